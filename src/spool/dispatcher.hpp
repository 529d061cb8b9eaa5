// The dispatcher: sends the oldest job of the queue part by part, one job at a time, on the
// ticks of its grid, with the pause after each part; tries a job again a second after a
// failure; lets an idle printer go; and at a stop lets the part in flight finish. What the
// printer answers each part with is recorded in the job (and, with a spool folder, its file).
// While the printer cannot print it holds at the next part boundary; a printer that is heard
// confirms each job before it counts as printed; a part the printer takes no byte of for the
// stall time makes it "not taking data" until bytes move again.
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
#include <optional>
#include <string>
#include <utility>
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

    // What the printer says of itself changed: while it cannot print, no job starts and the
    // job in flight stops at its next part boundary; once it can, they go on from there.
    void conditionChanged(PrinterCondition condition);

    // Whether a queued job has started printing (so it can no longer be cancelled).
    bool hasStarted(const PrintJob& job) const;
    // A queued job's state as the status shows it.
    JobState stateOf(const PrintJob& job) const;

    // The jobs handed whole into the printer's open document, printed once it has ended.
    template <typename Visit> void forEachInDocument(Visit visit) const {
        for (const InDocument& entry : document_.jobs) visit(entry.job);
    }

    // The stop, in two steps: no part is started after `halt`; `finish` lets the part in
    // flight end, lets go of the printer and records where the job in hand stands.
    void halt();
    boost::asio::awaitable<void> finish();

    // What the dispatcher is doing.
    enum class Activity {
        waiting,    // for a job or a tick, holding no job
        printed,    // a job just printed: the next tick may be this turn of the loop
        starting,   // an attempt at the head job goes on to its next step
        loading,    // the next part is read back from the spool folder
        sending,    // a part (or a run of them) of the job in hand is being handed over
        pausing,    // the pause after a part
        draining,   // every part handed over: waiting for the bytes to reach the device
        confirming, // drained: waiting for the printer to say it printed the job
        holding,    // the printer cannot print: waiting for it to come back
        retrying,   // the pause after a failure, before the head job is tried again
        stopping,   // halted with a part in flight: waiting for its answer
        stopped,    // halted: nothing more starts
    };
    Activity activity() const { return activity_; }

private:
    // Where each part of a job lies: the same for a run and for single parts.
    struct PartPlan {
        std::size_t firstByte = 0;
        std::size_t size = 0;
        std::size_t bytesPerPart = 0;
        std::size_t count = 0;
        std::size_t offset(std::size_t number) const;
        std::size_t length(std::size_t number) const;
    };
    PartPlan planOf(const PrintJob& job) const;

    boost::asio::awaitable<void> dispatch();
    boost::asio::awaitable<void> dispatchOnce(GridTimer& ticks);
    boost::asio::awaitable<void> sendHeadJob(PrintJob& job);
    boost::asio::awaitable<bool> sendParts(PrintJob& job);
    boost::asio::awaitable<bool> sendRun(PrintJob& job, const PartPlan& plan);
    boost::asio::awaitable<bool> sendPart(PrintJob& job, const PartPlan& plan);
    boost::asio::awaitable<bool> handOver(PrintJob& job, boost::asio::awaitable<Result<Delivery>> sending);
    boost::asio::awaitable<bool> drainJob(PrintJob& job, const PartPlan& plan);
    boost::asio::awaitable<bool> confirmJob(PrintJob& job);
    boost::asio::awaitable<bool> holdWhileUnable(Activity after);
    std::string holdReason() const;
    boost::asio::awaitable<void> retryLater(PrintJob& job);
    boost::asio::awaitable<void> endDocument();
    boost::asio::awaitable<void> watchStall();
    void settleDocument(bool taken);
    void finishPrintedInDocument();
    void finishJob(PrintJob& job);
    void tell(const Failure& failure);
    void record(PrintJob& job, const Delivery& delivery);
    void recordBytes(PrintJob& job, std::size_t delivered);

    // The transitions: each sets the activity and what goes with it.
    void beginAttempt(PrintJob& job);
    void toActivity(Activity next);
    void endAttempt(Activity next);
    bool stopping() const { return activity_ == Activity::stopping || activity_ == Activity::stopped; }
    bool movesBytes() const;
    void bytesMoved();

    boost::asio::io_context& loop_;
    const PrinterSettings& settings_;
    JobQueue& queue_;
    Printer& printer_;
    PrinterReport& report_;
    SpoolStore* store_;
    LinePrinter lines_;
    std::function<void()> jobLeft_;
    Activity activity_ = Activity::waiting;
    PrintJob* job_ = nullptr;   // the head job while an attempt holds it (not cancelled meanwhile)
    std::uint64_t begun_ = 0;   // the job the printer was last told to begin
    std::size_t handedTo_ = 0;  // of the job in hand, the end of the last part handed over
    std::uint64_t unconfirmed_ = 0; // the head job, drained, until its printer confirms it printed
    // Set at the stop or a hold, for a run of parts on the printer's thread (which may outlive this).
    std::shared_ptr<std::atomic<bool>> runHalt_ = std::make_shared<std::atomic<bool>>(false);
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
    // Not taking data: since when the bytes in flight have not moved, and the condition the
    // printer had before it was said.
    Clock::time_point lastMove_;
    std::optional<std::pair<PrinterCondition, std::string>> beforeStall_;
    Wakeup jobArrived_;
    Wakeup partWritten_;   // for the stop, which lets the part being handed over finish
    Wakeup printerBack_;   // for the hold and the confirmation: the printer's condition changed
    Wakeup stallWatch_;    // bytes are in flight: the stall watch begins to look
    std::string lastSaid_; // the failure last said on standard error, until the printer takes a part
};

} // namespace rawspool
