// The spooler: the intake side of a printer's jobs. It owns the job queue in arrival order and
// wires it to the dispatcher (Dispatcher), which sends the oldest job to the printer. With a
// spool folder, its store (SpoolStore) makes each job durable before it is queued and reads
// back the parts that are not kept in memory.
#pragma once

#include "console/console.hpp"
#include "loop/clock.hpp"
#include "loop/wakeup.hpp"
#include "output/printer.hpp"
#include "settings/settings.hpp"
#include "spool/dispatcher.hpp"
#include "spool/job_answers.hpp"
#include "spool/job_book.hpp"
#include "spool/job.hpp"
#include "spool/job_memory.hpp"
#include "spool/job_queue.hpp"
#include "spool/spool_folder.hpp"
#include "spool/spool_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rawspool {

class Spooler final : public JobSink {
public:
    // With a spool folder, every job is kept in it until printed.
    // The printer's state, its failures and the queue are told to `report`; its lines are
    // printed by `lines`.
    Spooler(boost::asio::io_context& loop, const PrinterSettings& settings, Printer& printer, PrinterReport& report,
            JobMemory& memory, SpoolFolder* spool = nullptr, LinePrinter lines = {});

    PrintJob newJob(std::size_t size) override;
    void add(PrintJob job) override;
    void clientEnded(std::uint64_t client) override;
    void clientAdmitted() override {
        if (store_) store_->expectJob();
    }
    bool holdsReading() const override { return store_ && store_->reading().isShut(); }
    // In memory only, a block takes at most 256 KiB, so that the one loop thread, which clears
    // the fresh pages of what it reads, gets back to the printer before a serial port's buffer
    // (about 64 KiB: 0.6 ms of bytes when a pty is read at full speed) runs dry.
    std::size_t largestBlock() const override {
        return store_ ? SpoolStore::largestBlock : memoryOnlyLargestBlock;
    }
    static constexpr std::size_t memoryOnlyLargestBlock = std::size_t{1} << 18;
    boost::asio::awaitable<void> readingResumes() override { return store_->reading().pass(); }

    // A job handed in whole, a run of its own: `queued` is called once it is queued.
    using Queued = JobQueued;
    void addWhole(PrintJob job, Queued queued);

    // Cancels a queued job that has not started printing: it leaves the queue, its file and
    // its memory go, with one line.
    using Cancelling = rawspool::Cancelling;
    Cancelling cancel(std::uint64_t id);

    // Queues the jobs an earlier run left in the spool folder, with one line for them.
    void restore(SpoolFolder::Recovery recovery);

    // Starts the dispatcher; its ticks fall on a grid of `interval_time` from now.
    void start() { dispatcher_.start(); }

    // What the printer says of itself changed: the dispatcher holds while it cannot print.
    void conditionChanged(PrinterCondition condition) { dispatcher_.conditionChanged(condition); }

    // The dispatcher starts no more parts (the first step of the stop).
    void halt() { dispatcher_.halt(); }

    // Stops the dispatcher once the part in flight has been written and the jobs received have
    // been queued, and lets go of the printer; the jobs stay queued (and, with a spool folder,
    // on disk).
    boost::asio::awaitable<void> stop();

    struct Totals {
        std::size_t jobs = 0;
        std::uint64_t bytes = 0; // not yet known to be printed
    };
    Totals queued() const;
    bool keepsJobsOnDisk() const { return spool_ != nullptr; }


private:
    void listQueue(std::vector<JobStatus>& into) const;
    JobBook::Live liveInBook() const;
    void accept(PrintJob job, Queued queued);
    void enqueue(PrintJob job, const Queued& queued = {}, bool kept = false);
    void noteJobRemoved();
    void armQuietTimer();
    void releaseMemoryWhenQuiet();

    const PrinterSettings& settings_;
    PrinterReport& report_;
    JobMemory& memory_;
    SpoolFolder* spool_;
    LinePrinter lines_;
    // With a spool folder: what makes jobs durable and reads them back, and the book of their
    // ids and of the finished jobs.
    std::unique_ptr<SpoolStore> store_;
    std::unique_ptr<JobBook> book_;
    // References to its jobs stay valid while connections add more.
    JobQueue queue_;
    Dispatcher dispatcher_;
    boost::asio::steady_timer quietTimer_;
    bool quietTimerArmed_ = false;
    std::size_t keeping_ = 0; // jobs handed to the store and not yet queued
    Wakeup allKept_;
    Clock::time_point lastRemoval_;
};

} // namespace rawspool
