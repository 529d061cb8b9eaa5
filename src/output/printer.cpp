#include "output/printer.hpp"

#include "output/serial_printer.hpp"
#include "output/shared_path.hpp"
#include "output/shared_printer.hpp"

namespace rawspool {

std::unique_ptr<Printer> makePrinter(asio::io_context& loop, const Settings& settings) {
    if (settings.output == OutputKind::serial)
        return std::make_unique<SerialPrinter>(loop, settings.serialPort, settings.serialDelay);
    return std::make_unique<SharedPrinter>(loop, sharedPrinterPath(settings.sharedPc, settings.sharedPrinter));
}

} // namespace rawspool
