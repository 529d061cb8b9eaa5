#include "spool/job_queue.hpp"

#include <algorithm>
#include <map>

namespace rawspool {

bool JobQueue::open(const Run& run, Clock::time_point at) const {
    return !run.clientEnded && idleTime_ > Clock::duration::zero() && at < later(run.lastArrival, idleTime_);
}

JobQueue::Run& JobQueue::newRun(std::uint64_t id, std::uint64_t client) {
    Run& run = runs_.emplace_back();
    run.id = id;
    run.client = client;
    byId_[id] = &run;
    nextRun_ = std::max(nextRun_, id + 1);
    return run;
}

std::uint64_t JobQueue::runFor(std::uint64_t client, Clock::time_point at) {
    if (client != 0) {
        if (const auto found = byClient_.find(client); found != byClient_.end()) {
            Run& run = *found->second;
            if (open(run, at)) {
                ++run.coming;
                run.lastArrival = std::max(run.lastArrival, at);
                return run.id;
            }
            byClient_.erase(found); // its run has ended; the client starts another
        }
    }
    Run& run = newRun(nextRun_, client);
    run.coming = 1;
    run.lastArrival = at;
    if (client != 0) byClient_[client] = &run;
    return run.id;
}

std::uint64_t JobQueue::soleRun(Clock::time_point at) {
    Run& run = newRun(nextRun_, 0);
    run.coming = 1;
    run.lastArrival = at;
    run.clientEnded = true;
    return run.id;
}

const PrintJob* JobQueue::find(std::uint64_t number) const {
    for (const Run& run : runs_)
        for (const PrintJob& job : run.jobs)
            if (job.number == number) return &job;
    return nullptr;
}

std::optional<PrintJob> JobQueue::remove(std::uint64_t number) {
    for (Run& run : runs_)
        for (auto job = run.jobs.begin(); job != run.jobs.end(); ++job)
            if (job->number == number) {
                PrintJob taken = std::move(*job);
                run.jobs.erase(job);
                --jobCount_;
                return taken;
            }
    return std::nullopt;
}

void JobQueue::push(PrintJob job) {
    const auto found = byId_.find(job.run);
    Run* run = found != byId_.end() ? found->second : nullptr;
    if (!run) { // not given by runFor: a run of its own
        run = &newRun(job.run != 0 ? job.run : nextRun_, 0);
        run->clientEnded = true;
    }
    if (run->coming > 0) --run->coming;
    run->jobs.push_back(std::move(job));
    ++jobCount_;
}

void JobQueue::restore(std::vector<PrintJob> jobs) {
    // Runs were made in print order, so their numbers give it back.
    std::map<std::uint64_t, std::vector<PrintJob*>> byRun;
    for (PrintJob& job : jobs) byRun[job.run].push_back(&job);
    for (auto& [id, members] : byRun) {
        Run& run = newRun(id, 0);
        run.clientEnded = true;
        for (PrintJob* job : members) run.jobs.push_back(std::move(*job));
        jobCount_ += members.size();
    }
}

void JobQueue::clientEnded(std::uint64_t client) {
    const auto found = byClient_.find(client);
    if (found == byClient_.end()) return;
    found->second->clientEnded = true;
    byClient_.erase(found);
}

PrintJob* JobQueue::next(Clock::time_point now) {
    while (!runs_.empty()) {
        Run& head = runs_.front();
        if (!head.jobs.empty()) return &head.jobs.front();
        if (head.coming > 0 || open(head, now)) return nullptr; // its client may send more
        // Done: the next run's turn.
        byId_.erase(head.id);
        if (const auto found = byClient_.find(head.client); found != byClient_.end() && found->second == &head)
            byClient_.erase(found);
        runs_.pop_front();
    }
    return nullptr;
}

std::optional<Clock::time_point> JobQueue::holdEnds() const {
    if (runs_.empty()) return std::nullopt;
    const Run& head = runs_.front();
    if (!head.jobs.empty() || head.coming > 0 || head.clientEnded) return std::nullopt;
    return later(head.lastArrival, idleTime_);
}

bool JobQueue::runHasMore(std::uint64_t run) const {
    const auto found = byId_.find(run);
    return found != byId_.end() && (!found->second->jobs.empty() || found->second->coming > 0);
}

bool JobQueue::runMayHaveMore(std::uint64_t run, Clock::time_point now) const {
    const auto found = byId_.find(run);
    return runHasMore(run) || (found != byId_.end() && open(*found->second, now));
}

void JobQueue::pushFront(std::vector<PrintJob> jobs) {
    if (jobs.empty()) return;
    // Back at the head of their run while it is still queued, so they go on together.
    const auto found = byId_.find(jobs.front().run);
    Run* run = found != byId_.end() && found->second == &runs_.front() ? found->second : nullptr;
    if (!run) {
        run = &runs_.emplace_front();
        run->id = found == byId_.end() ? jobs.front().run : nextRun_++;
        run->clientEnded = true;
        byId_[run->id] = run;
    }
    jobCount_ += jobs.size();
    for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) run->jobs.push_front(std::move(*job));
}

PrintJob JobQueue::popHead() {
    Run& head = runs_.front();
    PrintJob job = std::move(head.jobs.front());
    head.jobs.pop_front();
    --jobCount_;
    return job;
}

} // namespace rawspool
