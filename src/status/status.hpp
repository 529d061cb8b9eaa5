// What the service is doing, as one value: the listener, the queue, the dispatcher and the
// printer report to it as things happen, and a reader takes a snapshot. Reporting is a few
// assignments; the queue is listed only when a snapshot is taken.
#pragma once

#include "loop/clock.hpp"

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
    retrying, // a part failed: waiting to try the job again
    stopping, // the service is stopping
};

std::string_view stateName(PrinterState state);

using WallClock = std::chrono::system_clock;

struct JobStatus {
    std::uint64_t id = 0; // unique for the life of the process
    std::uint64_t size = 0;
    std::uint64_t delivered = 0; // bytes known to have reached the printer
    std::uint64_t client = 0;    // the connection it came from (0: none)
    Clock::time_point arrived;
};

struct PrinterStatus {
    std::string name;   // empty for the one printer of a service
    std::string kind;   // serial, shared or printer
    std::string device; // the port, the share's path or the printer's name
    PrinterState state = PrinterState::idle;
    std::string lastError; // the last failure's line, kept after the printer recovered
    std::optional<WallClock::time_point> lastErrorAt;
    std::optional<std::uint64_t> inFlight; // the job being sent
    std::vector<JobStatus> queue;          // in print order
    std::size_t clientsConnected = 0;      // to its listener
    std::size_t clientsWaiting = 0;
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
    PrinterReport(std::string name, std::string kind, std::string device);

    void setState(PrinterState state) { state_ = state; }
    void failed(std::string line, WallClock::time_point at = WallClock::now());
    void setInFlight(std::optional<std::uint64_t> job) { inFlight_ = job; }
    // Told by its listener.
    void setClients(std::size_t connected, std::size_t waiting) {
        clientsConnected_ = connected;
        clientsWaiting_ = waiting;
    }

    // Lists the queue into a snapshot: given by the queue's owner, called only by `snapshot`.
    using QueueLister = std::function<void(std::vector<JobStatus>&)>;
    void listQueueWith(QueueLister lister) { lister_ = std::move(lister); }

    PrinterStatus snapshot() const;

private:
    std::string name_;
    std::string kind_;
    std::string device_;
    PrinterState state_ = PrinterState::idle;
    std::string lastError_;
    std::optional<WallClock::time_point> lastErrorAt_;
    std::optional<std::uint64_t> inFlight_;
    std::size_t clientsConnected_ = 0;
    std::size_t clientsWaiting_ = 0;
    QueueLister lister_;
};

class Status {
public:
    explicit Status(WallClock::time_point started = WallClock::now()) : started_(started) {}
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    // The report of one more printer; it lives as long as the status.
    PrinterReport& addPrinter(std::string name, std::string kind, std::string device);

    // Clients of no printer's listener; a snapshot adds the printers' own.
    void setClients(std::size_t connected, std::size_t waiting) {
        clientsConnected_ = connected;
        clientsWaiting_ = waiting;
    }

    StatusSnapshot snapshot() const;

private:
    WallClock::time_point started_;
    std::deque<PrinterReport> printers_; // a deque keeps each report in place as more come
    std::size_t clientsConnected_ = 0;
    std::size_t clientsWaiting_ = 0;
};

} // namespace rawspool
