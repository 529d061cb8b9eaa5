#include "output/printer.hpp"

#include "console/console.hpp"
#include "console/system_log.hpp"
#include "console/texts.hpp"
#include "output/device_printer.hpp"
#include "output/installed_printer.hpp"
#include "output/network_printer.hpp"
#include "output/serial_printer.hpp"
#include "output/shared_path.hpp"
#include "output/shared_printer.hpp"

namespace rawspool {

void Printer::fail(const std::string& line) {
    lines_(line);
    if (report_) report_->failed(line);
}

void Printer::note(const std::string& said) {
    printError(lines_.prefix() + said);
    if (report_) report_->failed(said);
}

void Printer::reportCondition(PrinterCondition condition, std::string reason) {
    if (condition == condition_ && reason == conditionReason_) return;
    std::string line = std::string{texts::printerStatusIs} + std::string{conditionText(condition)};
    if (!reason.empty()) line += " (" + reason + ")";
    lines_(line);
    // Where a shop's monitoring looks: a printer that stopped printing needs someone.
    if (!canPrint(condition)) warnSystemLog(lines_.prefix() + line);
    condition_ = condition;
    conditionReason_ = reason;
    if (report_) report_->setCondition(condition, std::move(reason));
    if (conditionChanged_) conditionChanged_(condition);
}

std::unique_ptr<Printer> makePrinter(boost::asio::io_context& loop, const PrinterSettings& settings) {
    switch (settings.output) {
    case OutputKind::serial:
        return std::make_unique<SerialPrinter>(loop, settings.serialPort, settings.serialLine, settings.delay,
                                               settings.printerStatus, settings.statusInterval);
    case OutputKind::shared:
        return std::make_unique<SharedPrinter>(loop, sharedPrinterPath(settings.sharedPc, settings.sharedPrinter));
    case OutputKind::printer:
        if (isDevicePath(settings.printerName))
            return makeDevicePrinter(loop, settings.printerName, settings.printerStatus, settings.statusInterval);
        return std::make_unique<InstalledPrinter>(loop, settings.printerName, settings.cupsServer, settings.printerStatus,
                                                  settings.statusInterval);
    case OutputKind::network:
        return std::make_unique<NetworkPrinter>(loop, settings.networkHost, static_cast<std::uint16_t>(settings.networkPort),
                                                settings.networkTimeout, settings.printerStatus, settings.statusInterval);
    }
    return nullptr;
}

std::string outputName(OutputKind output) {
    switch (output) {
    case OutputKind::serial: return "serial";
    case OutputKind::shared: return "shared";
    case OutputKind::printer: return "printer";
    case OutputKind::network: return "network";
    }
    return "serial";
}

std::string deviceName(const PrinterSettings& settings) {
    switch (settings.output) {
    case OutputKind::serial: return settings.serialPort;
    case OutputKind::shared: return sharedPrinterPath(settings.sharedPc, settings.sharedPrinter);
    case OutputKind::printer: return settings.printerName;
    case OutputKind::network: return networkPrinterName(settings.networkHost, settings.networkPort);
    }
    return {};
}

} // namespace rawspool
