// A printer device written as it is: a USB printer (/dev/usb/lp0), a parallel port, a FIFO.
// Opened on first need, kept open while the jobs come, closed when the queue is idle; no line
// settings. POSIX only: on Windows such printers are installed printers. (Platform code.)
#pragma once

#include "output/printer.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace rawspool {

// Whether printer_name names a device rather than an installed printer (a path from '/').
bool isDevicePath(const std::string& name);

std::unique_ptr<Printer> makeDevicePrinter(boost::asio::io_context& loop, const std::string& path);

} // namespace rawspool
