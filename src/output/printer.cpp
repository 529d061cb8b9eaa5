#include "output/printer.hpp"

#include "output/device_printer.hpp"
#include "output/installed_printer.hpp"
#include "output/serial_printer.hpp"
#include "output/shared_path.hpp"
#include "output/shared_printer.hpp"

namespace rawspool {

std::unique_ptr<Printer> makePrinter(asio::io_context& loop, const Settings& settings) {
    switch (settings.output) {
    case OutputKind::serial:
        return std::make_unique<SerialPrinter>(loop, settings.serialPort, settings.serialLine, settings.serialDelay);
    case OutputKind::shared:
        return std::make_unique<SharedPrinter>(loop, sharedPrinterPath(settings.sharedPc, settings.sharedPrinter));
    case OutputKind::printer:
        if (isDevicePath(settings.printerName)) return makeDevicePrinter(loop, settings.printerName);
        return std::make_unique<InstalledPrinter>(loop, settings.printerName);
    }
    return nullptr;
}

} // namespace rawspool
