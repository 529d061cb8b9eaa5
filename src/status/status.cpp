#include "status/status.hpp"

#include <utility>

namespace rawspool {

std::string_view stateName(PrinterState state) {
    switch (state) {
    case PrinterState::idle: return "idle";
    case PrinterState::opening: return "opening";
    case PrinterState::printing: return "printing";
    case PrinterState::retrying: return "held";
    case PrinterState::stopping: return "stopping";
    }
    return "idle";
}

std::string_view stateText(PrinterState state) {
    switch (state) {
    case PrinterState::idle: return "idle";
    case PrinterState::opening: return "opening the printer";
    case PrinterState::printing: return "printing";
    case PrinterState::retrying: return "waiting for the printer";
    case PrinterState::stopping: return "stopping";
    }
    return "idle";
}

std::string_view jobStateName(JobState state) {
    switch (state) {
    case JobState::queued: return "queued";
    case JobState::printing: return "printing";
    case JobState::held: return "held";
    case JobState::delivered: return "delivered";
    case JobState::printed: return "printed";
    case JobState::cancelled: return "cancelled";
    }
    return "queued";
}

std::string_view jobStateText(JobState state) {
    switch (state) {
    case JobState::queued: return "waiting to print";
    case JobState::printing: return "printing";
    case JobState::held: return "held: the printer does not take it now";
    case JobState::delivered: return "delivered to the printer";
    case JobState::printed: return "printed";
    case JobState::cancelled: return "cancelled";
    }
    return "waiting to print";
}

std::string_view conditionCode(PrinterCondition condition) {
    switch (condition) {
    case PrinterCondition::unknown: return "unknown";
    case PrinterCondition::ok: return "ok";
    case PrinterCondition::paperLow: return "paper_low";
    case PrinterCondition::paperOut: return "paper_out";
    case PrinterCondition::coverOpen: return "cover_open";
    case PrinterCondition::offline: return "offline";
    case PrinterCondition::paused: return "paused";
    case PrinterCondition::error: return "error";
    case PrinterCondition::notAnswering: return "not_answering";
    case PrinterCondition::notTakingData: return "not_taking_data";
    }
    return "unknown";
}

std::string_view conditionText(PrinterCondition condition) {
    switch (condition) {
    case PrinterCondition::unknown: return "Unknown";
    case PrinterCondition::ok: return "Ready";
    case PrinterCondition::paperLow: return "Paper low";
    case PrinterCondition::paperOut: return "Out of paper";
    case PrinterCondition::coverOpen: return "Cover open";
    case PrinterCondition::offline: return "Offline";
    case PrinterCondition::paused: return "Paused";
    case PrinterCondition::error: return "Printer error";
    case PrinterCondition::notAnswering: return "Not answering";
    case PrinterCondition::notTakingData: return "Not taking data";
    }
    return "Unknown";
}

bool isFinished(JobState state) { return state == JobState::printed || state == JobState::cancelled; }

std::uint64_t firstJobId(WallClock::time_point started) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(started.time_since_epoch()).count();
    return micros > 0 ? static_cast<std::uint64_t>(micros) : 1;
}

PrinterReport::PrinterReport(std::string name, std::string kind, std::string device, ChangeSignal* changes,
                             std::uint64_t* lastJobId)
    : name_(std::move(name)), kind_(std::move(kind)), device_(std::move(device)), changes_(changes),
      lastJobId_(lastJobId) {}

void PrinterReport::failed(std::string line, WallClock::time_point at) {
    lastError_ = std::move(line);
    lastErrorAt_ = at;
    ++counts_.failures;
    changed();
}

void PrinterReport::finished(JobStatus job) {
    if (job.state == JobState::printed && held_) { // the printer took it after all
        held_ = false;
        state_ = PrinterState::printing;
    }
    if (job.state == JobState::printed) {
        ++counts_.jobsPrinted;
        counts_.bytesPrinted += job.size;
    }
    if (recordFinished_) recordFinished_(job);
    if (history_.size() == historyLength) history_.pop_front();
    history_.push_back(std::move(job));
    changed();
    for (const auto& watcher : finishedWatchers_) watcher(history_.back());
}

void PrinterReport::restoreHistory(std::vector<JobStatus> jobs) {
    for (JobStatus& job : jobs) {
        idTaken(job.id);
        if (history_.size() == historyLength) history_.pop_front();
        history_.push_back(std::move(job));
    }
}

JobStatus PrinterReport::shown(JobStatus job) const {
    if ((held_ || !holdReason_.empty()) && (job.state == JobState::queued || job.state == JobState::printing)) job.state = JobState::held;
    return job;
}

std::optional<JobLookup> PrinterReport::job(std::uint64_t id) const {
    const auto lookup = [this](const JobStatus& job) {
        return JobLookup{job, name_, state_, holdReason_, lastError_, lastErrorAt_, condition_};
    };
    if (lister_) {
        std::vector<JobStatus> queue;
        lister_(queue);
        for (const JobStatus& job : queue)
            if (job.id == id) return lookup(shown(job));
    }
    // Ids grow with time: the newest finished jobs are at the back.
    for (auto job = history_.rbegin(); job != history_.rend(); ++job)
        if (job->id == id) return lookup(*job);
    return std::nullopt;
}

PrinterStatus PrinterReport::snapshot() const {
    PrinterStatus status;
    status.name = name_;
    status.kind = kind_;
    status.device = device_;
    status.state = state_;
    status.condition = condition_;
    status.conditionReason = conditionReason_;
    status.holdReason = holdReason_;
    status.lastError = lastError_;
    status.lastErrorAt = lastErrorAt_;
    status.inFlight = inFlight_;
    status.clientsConnected = clientsConnected_;
    status.clientsWaiting = clientsWaiting_;
    status.counts = counts_;
    status.testPage = testPage_;
    status.cloud = cloud_;
    if (lister_) lister_(status.queue);
    for (JobStatus& job : status.queue) job = shown(std::move(job));
    return status;
}

PrinterReport& Status::addPrinter(std::string name, std::string kind, std::string device) {
    return printers_.emplace_back(std::move(name), std::move(kind), std::move(device), &changes_, &lastJobId_);
}

std::optional<JobLookup> Status::job(std::uint64_t id) const {
    for (const PrinterReport& printer : printers_)
        if (auto found = printer.job(id)) return found;
    return std::nullopt;
}

StatusSnapshot Status::snapshot() const {
    StatusSnapshot snapshot;
    snapshot.started = started_;
    snapshot.clientsConnected = clientsConnected_;
    snapshot.clientsWaiting = clientsWaiting_;
    for (const PrinterReport& printer : printers_) {
        snapshot.printers.push_back(printer.snapshot());
        snapshot.clientsConnected += snapshot.printers.back().clientsConnected;
        snapshot.clientsWaiting += snapshot.printers.back().clientsWaiting;
    }
    return snapshot;
}

} // namespace rawspool
