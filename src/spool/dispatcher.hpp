// The dispatcher: sends the oldest job of the queue part by part, one job at a time, on the
// ticks of its grid, with the pause after each part; tries a job again a second after a
// failure; lets an idle printer go; and at a stop lets the part in flight finish. What the
// printer answers each part with is recorded in the job (and, with a spool folder, its file).
#pragma once

#include "console/console.hpp"
#include "loop/grid_timer.hpp"
#include "loop/wakeup.hpp"
#include "output/printer.hpp"
#include "settings/settings.hpp"
#include "spool/job.hpp"
#include "spool/job_queue.hpp"
#include "spool/spool_store.hpp"
#include "status/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rawspool {

// A job as the status lists it.
inline JobStatus statusOf(const PrintJob& job, JobState state) {
    return {job.number, job.size, job.delivered, job.client, job.arrived, state, job.from, job.received};
}

class Dispatcher {
public:
    // Takes its jobs from `queue`; with a spool folder, `store` reads back parts not in memory
    // and keeps what was delivered. `jobLeft` is called as a job leaves the queue printed or
    // set aside. The printer's state and failures, and the jobs' progress, go to `report`.
    Dispatcher(boost::asio::io_context& loop, const PrinterSettings& settings, JobQueue& queue, Printer& printer,
               PrinterReport& report, SpoolStore* store, LinePrinter lines, std::function<void()> jobLeft);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Starts it; its ticks fall on a grid of the interval from now.
    void start();

    // A job was queued or left the queue, or a client ended: what it waits for may have come.
    void wake() { jobArrived_.notify(); }

    // Whether a queued job has started printing (so it can no longer be cancelled).
    bool hasStarted(const PrintJob& job) const;

    // The jobs handed whole into the printer's open document, printed once it has ended.
    template <typename Visit> void forEachInDocument(Visit visit) const {
        for (const InDocument& entry : document_.jobs) visit(entry.job);
    }

    // The stop, in two steps: no part is started after `halt`; `finish` lets the part in
    // flight end, lets go of the printer and records where the job in hand stands.
    void halt();
    boost::asio::awaitable<void> finish();

private:
    boost::asio::awaitable<void> dispatch();
    boost::asio::awaitable<void> dispatchOnce(GridTimer& ticks);
    boost::asio::awaitable<void> sendHeadJob(PrintJob& job);
    boost::asio::awaitable<bool> sendParts(PrintJob& job);
    boost::asio::awaitable<bool> handOver(PrintJob& job, boost::asio::awaitable<Result<Delivery>> sending);
    boost::asio::awaitable<void> endDocument();
    void settleDocument(bool taken);
    void finishPrintedInDocument();
    void finishJob(PrintJob& job);
    void tell(const Failure& failure);
    void record(PrintJob& job, const Delivery& delivery);
    void recordBytes(PrintJob& job, std::size_t delivered);

    boost::asio::io_context& loop_;
    const PrinterSettings& settings_;
    JobQueue& queue_;
    Printer& printer_;
    PrinterReport& report_;
    SpoolStore* store_;
    LinePrinter lines_;
    std::function<void()> jobLeft_;
    bool stopping_ = false;
    bool justPrinted_ = false; // the last attempt printed its job
    // Set with stopping_, for a run of parts on the printer's thread (which may outlive this).
    std::shared_ptr<std::atomic<bool>> halted_ = std::make_shared<std::atomic<bool>>(false);
    bool writing_ = false; // a part (or a run of them) is being handed to the printer
    PrintJob* sending_ = nullptr; // the job whose parts are being sent, for the printer's progress
    std::uint64_t begun_ = 0;     // the job the printer was last told to begin
    PrintJob* attempting_ = nullptr; // the head job while the dispatcher holds it (sent, retried): not cancelled
    // The head job in the pause before it is tried again, when none of it reached the printer:
    // it may be cancelled then, as the attempt touches it no more.
    PrintJob* untouchedInPause_ = nullptr;
    // With a printer that takes documents: the jobs of one client's run handed over whole into
    // the open document, printed once it has ended.
    struct InDocument {
        PrintJob job;
        std::size_t resumeAt; // its first part in this document, where it starts again if lost
    };
    struct Document {
        bool open = false;
        std::uint64_t run = 0;
        std::vector<InDocument> jobs;
    } document_;
    Wakeup jobArrived_;
    Wakeup partWritten_; // for the stop, which lets the part being handed over finish
    std::string lastSaid_; // the failure last said on standard error, until the printer takes a part
};

} // namespace rawspool
