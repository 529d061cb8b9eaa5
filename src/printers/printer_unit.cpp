#include "printers/printer_unit.hpp"

#include "loop/spawn.hpp"
#include "loop/wakeup.hpp"

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

namespace rawspool {

PrinterUnit::PrinterUnit(boost::asio::io_context& loop, const PrinterSettings& settings, Status& status,
                         JobMemory& memory, std::unique_ptr<SpoolFolder> spool, LinePrinter lines)
    : settings_(settings), lines_(std::move(lines)),
      report_(status.addPrinter(settings.name, outputName(settings.output), deviceName(settings))),
      spool_(std::move(spool)), printer_(makePrinter(loop, settings)),
      spooler_(loop, settings, *printer_, report_, memory, spool_.get(), lines_),
      listener_(loop, settings, spooler_, report_, lines_) {
    printer_->printLinesWith(lines_);
    report_.setTestPage(settings.printerStatus == StatusLanguage::escpos || settings.printerStatus == StatusLanguage::zpl);
    printer_->onCondition([this](PrinterCondition condition) { spooler_.conditionChanged(condition); });
    if (spool_) spooler_.restore(spool_->recover(memory, SpoolStore::residentLimit));
}

boost::asio::awaitable<void> PrinterUnit::stop() {
    spooler_.halt(); // nothing more starts printing while the clients are read
    auto reading = listener_.stop(); // named awaitable: see worker.hpp
    co_await std::move(reading);
    co_await spooler_.stop();
}

Result<std::deque<PrinterUnit>> makeUnits(boost::asio::io_context& loop, const Settings& settings, Status& status,
                                          JobMemory& memory) {
    const bool several = settings.printers.size() > 1;
    std::vector<LinePrinter> lines;
    std::vector<std::unique_ptr<SpoolFolder>> spools(settings.printers.size());
    for (std::size_t i = 0; i < settings.printers.size(); ++i) {
        const PrinterSettings& printer = settings.printers[i];
        lines.emplace_back(several ? "[" + printer.name + "] " : std::string());
        if (printer.spoolFolder.empty()) continue;
        Result<std::unique_ptr<SpoolFolder>> opened = openSpoolFolder(printer.spoolFolder, lines[i]);
        if (!opened) return opened.failure();
        spools[i] = std::move(opened.value());
    }
    std::deque<PrinterUnit> units;
    for (std::size_t i = 0; i < settings.printers.size(); ++i)
        units.emplace_back(loop, settings.printers[i], status, memory, std::move(spools[i]), lines[i]);
    return units;
}

namespace {

boost::asio::awaitable<void> stopOne(PrinterUnit& unit, std::size_t& left, Wakeup& allStopped) {
    try {
        co_await unit.stop();
    } catch (const std::exception&) {
        reportUnexpected(unit.lines().prefix() + "Stop", std::current_exception());
    }
    if (--left == 0) allStopped.notify();
}

} // namespace

boost::asio::awaitable<void> stopAll(boost::asio::io_context& loop, std::deque<PrinterUnit>& units) {
    if (units.size() == 1) {
        co_await units.front().stop();
        co_return;
    }
    std::size_t left = units.size();
    Wakeup allStopped{loop.get_executor()};
    for (PrinterUnit& unit : units) spawn(loop, "Stop", stopOne(unit, left, allStopped));
    while (left > 0) co_await allStopped.wait();
}

} // namespace rawspool
