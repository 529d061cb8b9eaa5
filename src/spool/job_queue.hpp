// The job queue. Jobs are grouped in runs: the blocks one client sends without a pause longer
// than the idle time. Runs print whole, one after the other, in the order in which their first
// block arrived, so that two clients sending at the same moment never mix their documents.
#pragma once

#include "loop/clock.hpp"
#include "spool/job.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

namespace rawspool {

class JobQueue {
public:
    // An idle time of 0 or less ends every run after one block: jobs print in arrival order.
    explicit JobQueue(Clock::duration idleTime) : idleTime_(idleTime) {}
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // The run for a block of `client` that arrived at `at`: the client's own run while it is
    // open, else a new one at the tail. The job joins it with `push`, in the same order.
    std::uint64_t runFor(std::uint64_t client, Clock::time_point at);
    // A run for one job handed in whole, which takes nothing more; the job joins it with `push`.
    std::uint64_t soleRun(Clock::time_point at);
    void push(PrintJob job);

    // The queued job numbered `number`, if any.
    const PrintJob* find(std::uint64_t number) const;
    // Takes the job numbered `number` out of the queue (never the one `next` gave and that is
    // being sent); references to the other jobs stay valid.
    std::optional<PrintJob> remove(std::uint64_t number);

    // Jobs an earlier process left, oldest first, each with the run it belonged to: queued
    // grouped by run, the runs in their first order. New runs come after them.
    void restore(std::vector<PrintJob> jobs);

    // The client has gone: its run takes nothing more.
    void clientEnded(std::uint64_t client);

    // The job to print now, or none: the queue is empty, or the run being printed waits for
    // more of its client, until `holdEnds` (none: until a job is pushed or a client ends).
    PrintJob* next(Clock::time_point now);
    std::optional<Clock::time_point> holdEnds() const;

    // Whether run `run` still has jobs queued, or on their way.
    bool runHasMore(std::uint64_t run) const;
    // The same, or its client may still send more to it at `now`.
    bool runMayHaveMore(std::uint64_t run, Clock::time_point now) const;

    // Jobs of the head run taken out and handed back (their printer document was lost), in
    // their order: they print first.
    void pushFront(std::vector<PrintJob> jobs);

    // Removes the job `next` gave; it is handed back.
    PrintJob popHead();

    bool empty() const { return jobCount_ == 0; }

    // Every queued job, in the order they print.
    template <typename Visit> void forEach(Visit visit) const {
        for (const Run& run : runs_)
            for (const PrintJob& job : run.jobs) visit(job);
    }

private:
    struct Run {
        std::uint64_t id = 0;
        std::uint64_t client = 0;
        std::list<PrintJob> jobs; // keeps references valid while jobs join or leave
        std::size_t coming = 0;    // given this run by runFor, not yet pushed
        bool clientEnded = false;
        Clock::time_point lastArrival;
    };

    bool open(const Run& run, Clock::time_point at) const;
    Run& newRun(std::uint64_t id, std::uint64_t client);

    Clock::duration idleTime_;
    std::deque<Run> runs_; // in print order; a deque keeps the runs in place as new ones join
    std::unordered_map<std::uint64_t, Run*> byId_;
    std::unordered_map<std::uint64_t, Run*> byClient_; // the open run of each client
    std::uint64_t nextRun_ = 1;
    std::size_t jobCount_ = 0;
};

} // namespace rawspool
