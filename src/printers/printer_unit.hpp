// One printer and everything that serves it: its listener, its queue and dispatcher, its
// output and its spool folder, as one unit the service builds for each printer it has.
#pragma once

#include "console/console.hpp"
#include "intake/listener.hpp"
#include "output/printer.hpp"
#include "settings/settings.hpp"
#include "console/result.hpp"
#include "spool/spool.hpp"
#include "status/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <memory>
#include <string>

namespace rawspool {

class PrinterUnit {
public:
    // With a spool folder (already locked for this process: see makeUnits), the jobs it kept
    // are queued again, with their line. Every line of the unit is printed by `lines`.
    // `settings` outlives it.
    PrinterUnit(boost::asio::io_context& loop, const PrinterSettings& settings, Status& status, JobMemory& memory,
                std::unique_ptr<SpoolFolder> spool, LinePrinter lines = {});
    PrinterUnit(const PrinterUnit&) = delete;
    PrinterUnit& operator=(const PrinterUnit&) = delete;

    // Opens its listener; or the failure with the system's reason.
    Result<> open() { return listener_.open(); }

    // Starts its dispatcher.
    void start() { spooler_.start(); }

    // Stops taking clients and reads what they sent, lets the part in flight finish and the
    // printer go; the jobs left stay queued (and, with a spool folder, on disk).
    boost::asio::awaitable<void> stop();

    const PrinterSettings& settings() const { return settings_; }
    const LinePrinter& lines() const { return lines_; }
    PrinterReport& report() { return report_; }
    Spooler::Totals queued() const { return spooler_.queued(); }

    // A job handed in whole (the HTTP intake's), and the cancelling of one not yet started.
    PrintJob newJob(std::size_t size) { return spooler_.newJob(size); }
    void addWhole(PrintJob job, Spooler::Queued queued) { spooler_.addWhole(std::move(job), std::move(queued)); }
    Spooler::Cancelling cancel(std::uint64_t id) { return spooler_.cancel(id); }
    bool keepsJobsOnDisk() const { return spooler_.keepsJobsOnDisk(); }

private:
    const PrinterSettings& settings_;
    LinePrinter lines_;
    PrinterReport& report_;
    // In this order, so that the listener goes first (its connections tell the queue they
    // end) and the spool folder last.
    std::unique_ptr<SpoolFolder> spool_;
    std::unique_ptr<Printer> printer_;
    Spooler spooler_;
    Listener listener_;
};

// A unit for each printer of `settings`, in their order: first each one's spool folder opened
// and locked (with its lines), then each unit made, with the jobs its folder kept. With several
// printers, each line of a unit starts with its printer's name. Failed (its line printed) when
// another process holds one of the folders.
Result<std::deque<PrinterUnit>> makeUnits(boost::asio::io_context& loop, const Settings& settings, Status& status,
                                          JobMemory& memory);

// Stops every unit at once (none prints on while another waits for its part in flight), and
// returns once all have stopped.
boost::asio::awaitable<void> stopAll(boost::asio::io_context& loop, std::deque<PrinterUnit>& units);

} // namespace rawspool
