// The outputs' door: the printer a printer's settings name (printer.hpp), and what this
// machine offers to print to, as the start lists it: its serial ports (serial_port.hpp), its
// installed printers (print_queue.hpp) and device paths (device_printer.hpp).
#pragma once

#include "output/device_printer.hpp"
#include "output/print_queue.hpp"
#include "output/printer.hpp"
#include "output/serial_port.hpp"
