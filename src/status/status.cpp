#include "status/status.hpp"

#include <utility>

namespace rawspool {

std::string_view stateName(PrinterState state) {
    switch (state) {
    case PrinterState::idle: return "idle";
    case PrinterState::opening: return "opening";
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
    case JobState::printed: return "printed";
    case JobState::cancelled: return "cancelled";
    }
    return "queued";
}

PrinterReport::PrinterReport(std::string name, std::string kind, std::string device, ChangeSignal* changes,
                             std::uint64_t* lastJobId)
    : name_(std::move(name)), kind_(std::move(kind)), device_(std::move(device)), changes_(changes),
      lastJobId_(lastJobId) {}

void PrinterReport::failed(std::string line, WallClock::time_point at) {
    lastError_ = std::move(line);
    lastErrorAt_ = at;
    changed();
}

void PrinterReport::finished(JobStatus job) {
    if (history_.size() == historyLength) history_.pop_front();
    history_.push_back(std::move(job));
    changed();
}

std::optional<JobLookup> PrinterReport::job(std::uint64_t id) const {
    const auto lookup = [this](const JobStatus& job) {
        return JobLookup{job, name_, state_, lastError_, lastErrorAt_};
    };
    if (lister_) {
        std::vector<JobStatus> queue;
        lister_(queue);
        for (const JobStatus& job : queue)
            if (job.id == id) return lookup(job);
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
    status.lastError = lastError_;
    status.lastErrorAt = lastErrorAt_;
    status.inFlight = inFlight_;
    if (lister_) lister_(status.queue);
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
    for (const PrinterReport& printer : printers_) snapshot.printers.push_back(printer.snapshot());
    snapshot.clientsConnected = clientsConnected_;
    snapshot.clientsWaiting = clientsWaiting_;
    return snapshot;
}

} // namespace rawspool
