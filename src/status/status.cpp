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

PrinterReport::PrinterReport(std::string name, std::string kind, std::string device)
    : name_(std::move(name)), kind_(std::move(kind)), device_(std::move(device)) {}

void PrinterReport::failed(std::string line, WallClock::time_point at) {
    lastError_ = std::move(line);
    lastErrorAt_ = at;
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
    status.clientsConnected = clientsConnected_;
    status.clientsWaiting = clientsWaiting_;
    if (lister_) lister_(status.queue);
    return status;
}

PrinterReport& Status::addPrinter(std::string name, std::string kind, std::string device) {
    return printers_.emplace_back(std::move(name), std::move(kind), std::move(device));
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
