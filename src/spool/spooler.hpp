// The spooler: the job queue in arrival order, and the dispatcher, which sends the oldest job
// part by part, one job at a time, on the ticks of its grid, and lets an idle printer go.
#pragma once

#include "loop/clock.hpp"
#include "loop/grid_timer.hpp"
#include "loop/wakeup.hpp"
#include "output/printer.hpp"
#include "settings/settings.hpp"
#include "spool/job.hpp"
#include "spool/job_memory.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <deque>

namespace rawspool {

class Spooler final : public JobSink {
public:
    Spooler(asio::io_context& loop, const Settings& settings, Printer& printer, JobMemory& memory);

    PrintJob newJob(std::size_t size) override;
    void add(PrintJob job) override;

    // Starts the dispatcher; its ticks fall on a grid of `interval_time` from now.
    void start();

private:
    asio::awaitable<void> dispatch();
    asio::awaitable<void> dispatchOnce(GridTimer& ticks);
    asio::awaitable<void> sendHeadJob();
    asio::awaitable<bool> sendParts(PrintJob& job);
    void noteJobRemoved();
    void armQuietTimer();
    void releaseMemoryWhenQuiet();

    asio::io_context& loop_;
    const Settings& settings_;
    Printer& printer_;
    JobMemory& memory_;
    // A deque keeps references to its elements valid while connections append at the tail.
    std::deque<PrintJob> queue_;
    Wakeup jobArrived_;
    asio::steady_timer quietTimer_;
    bool quietTimerArmed_ = false;
    Clock::time_point lastRemoval_;
};

} // namespace rawspool
