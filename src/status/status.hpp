// What the service is doing, as one value: the listener, the queue, the dispatcher and the
// printer report to it as things happen, and a reader takes a snapshot. Reporting is a few
// assignments; the queue is listed only when a snapshot is taken.
#pragma once

#include "loop/clock.hpp"
#include "status/condition.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rawspool {

enum class PrinterState {
    idle,     // nothing to print
    opening,  // opening the device for a job
    printing, // sending a job
    retrying, // a part failed: its jobs are held until the printer takes a part again
    stopping, // the service is stopping
};

// A state's code, as the status gives it ("held" for retrying), and its text for people.
std::string_view stateName(PrinterState state);
std::string_view stateText(PrinterState state);

using WallClock = std::chrono::system_clock;

// A job's state. `held`: its printer does not take it now (the printer's last error says why);
// `delivered`: all of it reached a printer that has not yet said it printed it.
enum class JobState { queued, printing, held, delivered, printed, cancelled };

std::string_view jobStateName(JobState state);
std::string_view jobStateText(JobState state);
// Printed or cancelled: it changes no more.
bool isFinished(JobState state);

struct JobStatus {
    std::uint64_t id = 0; // unique across the service's restarts
    std::uint64_t size = 0;
    std::uint64_t delivered = 0; // bytes known to have reached the printer
    std::uint64_t client = 0;    // the connection it came from (0: none)
    Clock::time_point arrived;
    JobState state = JobState::queued;
    std::string from; // the client as text ("127.0.0.1:50123", "http 127.0.0.1:50124"); empty: not known
    WallClock::time_point received{}; // when it came, by the wall clock (also before a restart); 0: not known
};

// The first job id of a service started at `started`: its wall-clock time in microseconds, so
// that no id of an earlier run comes again (an earlier run would have had to take more than
// one job a microsecond), and ids stay below 2^53, whole numbers to JavaScript.
std::uint64_t firstJobId(WallClock::time_point started);

// Wakes whoever follows the status: a count of changes, and one listener called at each.
// With no listener a change costs one increment.
class ChangeSignal {
public:
    void raise() {
        ++count_;
        if (listener_) listener_();
    }
    std::uint64_t count() const { return count_; }
    void listen(std::function<void()> listener) { listener_ = std::move(listener); }

private:
    std::uint64_t count_ = 0;
    std::function<void()> listener_;
};

// What a printer did since the service started, as the metrics count it.
struct PrinterCounts {
    std::uint64_t jobsPrinted = 0;
    std::uint64_t bytesPrinted = 0;
    std::uint64_t failures = 0; // failures told (a part's, a document's end, a lost device)
    std::uint64_t retries = 0;  // attempts at a job after one that failed
};

// A printer's link to a cloud print server, where it has one.
struct CloudLinkStatus {
    std::string url;
    std::optional<WallClock::time_point> lastPoll; // the last poll the server answered
    std::string lastError;                         // the last failure's line, kept after it recovered
    std::optional<WallClock::time_point> lastErrorAt;
    std::uint64_t jobsFetched = 0;
};

struct PrinterStatus {
    std::string name;   // empty for the one printer of a service
    std::string kind;   // serial, shared, printer or network
    std::string device; // the port, the share's path or the printer's name
    PrinterState state = PrinterState::idle;
    PrinterCondition condition = PrinterCondition::unknown; // what the printer says of itself
    std::string conditionReason;
    std::string holdReason; // why the queue holds (the printer cannot print); empty: it does not
    std::string lastError; // the last failure's line, kept after the printer recovered
    std::optional<WallClock::time_point> lastErrorAt;
    std::optional<std::uint64_t> inFlight; // the job being sent
    std::vector<JobStatus> queue;          // in print order
    std::size_t clientsConnected = 0;      // to its listener
    std::size_t clientsWaiting = 0;
    PrinterCounts counts;
    bool testPage = false; // it speaks a language whose test page the service knows
    std::optional<CloudLinkStatus> cloud;
};

// A job looked up by its id: where it is, and the printer's side of it.
struct JobLookup {
    JobStatus job;
    std::string printer;   // the printer's name
    PrinterState printerState = PrinterState::idle;
    std::string holdReason; // why its printer's queue holds; empty: it does not
    std::string lastError; // the printer's last failure
    std::optional<WallClock::time_point> lastErrorAt;
    PrinterCondition condition = PrinterCondition::unknown; // what the printer says of itself
};

struct StatusSnapshot {
    WallClock::time_point started;
    std::vector<PrinterStatus> printers;
    // Of every listener together.
    std::size_t clientsConnected = 0;
    std::size_t clientsWaiting = 0;
};

// One printer's side of the status.
class PrinterReport {
public:
    PrinterReport(std::string name, std::string kind, std::string device, ChangeSignal* changes = nullptr,
                  std::uint64_t* lastJobId = nullptr);

    // A printer that failed stays held (retrying, its jobs held) through its next attempts,
    // until a part reaches it, a job prints or the queue empties: its state and its jobs'
    // change twice for a failure, not at every try.
    void setState(PrinterState state) {
        if (state == PrinterState::retrying) {
            held_ = true;
            ++counts_.retries;
        }
        if (state == PrinterState::idle || state == PrinterState::stopping) held_ = false;
        if (held_) state = PrinterState::retrying;
        if (state_ == state) return;
        state_ = state;
        changed();
    }
    // Bytes of the job in flight reached the printer.
    void progressed() {
        if (held_) {
            held_ = false;
            state_ = PrinterState::printing;
        }
        changed();
    }
    void failed(std::string line, WallClock::time_point at = WallClock::now());
    // What the printer says of itself changed (`reason`: the detail, for people; may be empty).
    void setCondition(PrinterCondition condition, std::string reason = {}) {
        if (condition_ == condition && conditionReason_ == reason) return;
        condition_ = condition;
        conditionReason_ = std::move(reason);
        changed();
    }
    PrinterCondition condition() const { return condition_; }
    const std::string& conditionReason() const { return conditionReason_; }
    // The queue holds because the printer cannot print (`reason`, for people): its jobs waiting
    // or in flight are shown held. Empty: it does not.
    void setHold(std::string reason) {
        if (holdReason_ == reason) return;
        holdReason_ = std::move(reason);
        changed();
    }
    const std::string& holdReason() const { return holdReason_; }
    // Told by its listener.
    void setClients(std::size_t connected, std::size_t waiting) {
        clientsConnected_ = connected;
        clientsWaiting_ = waiting;
        changed();
    }
    void setInFlight(std::optional<std::uint64_t> job) {
        inFlight_ = job;
        changed();
    }
    // The queue or a job's progress changed.
    void changed() {
        if (changes_) changes_->raise();
    }

    // An id for a job just queued, unique among the jobs of every printer of the process.
    std::uint64_t newJobId() { return lastJobId_ ? ++*lastJobId_ : ++ownLastJobId_; }
    // An id an earlier run gave: ids given from now on are larger.
    void idTaken(std::uint64_t id) {
        std::uint64_t& last = lastJobId_ ? *lastJobId_ : ownLastJobId_;
        last = std::max(last, id);
    }

    // A job that left the queue, printed or cancelled: answerable a while longer, among the
    // last `historyLength`.
    static constexpr std::size_t historyLength = 1000;
    void finished(JobStatus job);
    // Told of each job that finished, as it finishes (to keep the history beyond a restart).
    void recordFinishedWith(std::function<void(const JobStatus&)> record) { recordFinished_ = std::move(record); }
    // One more that is told of each job as it finishes (the cloud link, to confirm it).
    void watchFinished(std::function<void(const JobStatus&)> watcher) { finishedWatchers_.push_back(std::move(watcher)); }
    // The printer's cloud link: what the status shows of it.
    void setCloud(CloudLinkStatus cloud) {
        cloud_ = std::move(cloud);
        changed();
    }
    // The finished jobs of an earlier run, oldest first.
    void restoreHistory(std::vector<JobStatus> jobs);
    const std::deque<JobStatus>& finishedJobs() const { return history_; }

    // The job of that id, queued or among the finished ones.
    std::optional<JobLookup> job(std::uint64_t id) const;
    const std::string& name() const { return name_; }
    // Its printer speaks a language whose test page the service knows.
    void setTestPage(bool known) { testPage_ = known; }

    // Lists the queue into a snapshot: given by the queue's owner, called only by `snapshot`.
    using QueueLister = std::function<void(std::vector<JobStatus>&)>;
    void listQueueWith(QueueLister lister) { lister_ = std::move(lister); }

    PrinterStatus snapshot() const;

private:
    // A queued job as the printer's state shows it: held while the printer is.
    JobStatus shown(JobStatus job) const;

    std::string name_;
    std::string kind_;
    std::string device_;
    PrinterState state_ = PrinterState::idle;
    PrinterCondition condition_ = PrinterCondition::unknown;
    std::string conditionReason_;
    std::string holdReason_;
    bool held_ = false;
    std::string lastError_;
    std::optional<WallClock::time_point> lastErrorAt_;
    std::optional<std::uint64_t> inFlight_;
    PrinterCounts counts_;
    bool testPage_ = false;
    std::size_t clientsConnected_ = 0;
    std::size_t clientsWaiting_ = 0;
    QueueLister lister_;
    ChangeSignal* changes_;
    std::uint64_t* lastJobId_;
    std::uint64_t ownLastJobId_ = 0;
    std::deque<JobStatus> history_; // the finished jobs, oldest first
    std::function<void(const JobStatus&)> recordFinished_;
    std::vector<std::function<void(const JobStatus&)>> finishedWatchers_;
    std::optional<CloudLinkStatus> cloud_;
};

class Status {
public:
    explicit Status(WallClock::time_point started = WallClock::now())
        : started_(started), lastJobId_(firstJobId(started) - 1) {}
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    // The report of one more printer; it lives as long as the status.
    PrinterReport& addPrinter(std::string name, std::string kind, std::string device);

    // Clients of no printer's listener; a snapshot adds the printers' own.
    void setClients(std::size_t connected, std::size_t waiting) {
        clientsConnected_ = connected;
        clientsWaiting_ = waiting;
        changes_.raise();
    }

    StatusSnapshot snapshot() const;

    // The job of that id on any printer.
    std::optional<JobLookup> job(std::uint64_t id) const;

    // Raised at every change the snapshot would show (not the jobs' ages).
    ChangeSignal& changes() { return changes_; }
    WallClock::time_point started() const { return started_; }

private:
    WallClock::time_point started_;
    std::deque<PrinterReport> printers_; // a deque keeps each report in place as more come
    std::size_t clientsConnected_ = 0;
    std::size_t clientsWaiting_ = 0;
    ChangeSignal changes_;
    std::uint64_t lastJobId_ = 0;
};

} // namespace rawspool
