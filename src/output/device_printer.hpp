// A printer device written as it is: a USB printer (/dev/usb/lp0), a parallel port, a FIFO.
// Opened on first need, kept open while the jobs come, closed when the queue is idle; no line
// settings. With a status language it is heard: opened for reading and writing at the start
// and kept open, its answers read back (and, on Linux, a printer port's own status, LPGETSTATUS).
// POSIX only: on Windows such printers are installed printers. (Platform code.)
#pragma once

#include "output/printer.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>

#include <memory>
#include <string>

namespace rawspool {

// Whether printer_name names a device rather than an installed printer (a path from '/').
bool isDevicePath(const std::string& name);

std::unique_ptr<Printer> makeDevicePrinter(boost::asio::io_context& loop, const std::string& path,
                                           StatusLanguage status = StatusLanguage::none,
                                           std::chrono::milliseconds statusInterval = {});

} // namespace rawspool
