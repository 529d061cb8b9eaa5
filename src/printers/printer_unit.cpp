#include "printers/printer_unit.hpp"

#include <utility>

namespace rawspool {

PrinterUnit::PrinterUnit(boost::asio::io_context& loop, const Settings& settings, Status& status, JobMemory& memory,
                         std::unique_ptr<SpoolFolder> spool)
    : spool_(std::move(spool)), printer_(makePrinter(loop, settings)),
      spooler_(loop, settings, *printer_, status.addPrinter("", outputName(settings.output), deviceName(settings)),
               memory, spool_.get()),
      listener_(loop, settings, spooler_, status) {
    if (spool_) spooler_.restore(spool_->recover(memory, Spooler::residentLimit));
}

boost::asio::awaitable<void> PrinterUnit::stop() {
    listener_.close();
    co_await spooler_.stop();
}

} // namespace rawspool
