// On Windows a USB or parallel printer is an installed printer, reached through the spooler.
#include "output/device_printer.hpp"

namespace rawspool {

bool isDevicePath(const std::string&) { return false; }

std::unique_ptr<Printer> makeDevicePrinter(boost::asio::io_context&, const std::string&, StatusLanguage, std::chrono::milliseconds) {
    return nullptr;
}

} // namespace rawspool
