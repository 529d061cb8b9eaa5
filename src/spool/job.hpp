// One print job, the way into the queue, and the arithmetic of its parts.
#pragma once

#include "loop/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace rawspool {

// One block of bytes exactly as received, in the service's own buffer (shared, so that parts
// handed to the printer can keep it alive without a copy).
struct SpoolFile;

struct PrintJob {
    std::shared_ptr<unsigned char> bytes; // none while the job waits in the spool folder only
    std::size_t size = 0;
    std::size_t nextPart = 1;  // the first part not known to have reached the printer
    std::size_t firstByte = 0; // bytes printed before a restart that cut parts of another size
    std::size_t delivered = 0; // bytes known to have reached the printer (firstByte included)
    std::shared_ptr<SpoolFile> stored; // its file in the spool folder, if it has one
    std::uint64_t number = 0;          // its place among the jobs queued since the start, from 1
    std::uint64_t client = 0;          // the connection it came from (0: none)
    std::uint64_t run = 0;             // the client's run of jobs it belongs to (see JobQueue)
    Clock::time_point arrived;         // when its block was received
    std::string from;                  // the client as the status shows it; empty: not known
    std::chrono::system_clock::time_point received{}; // the same by the wall clock, kept over a restart
};

// Where received blocks go: the intake asks for a buffer, fills it and adds the job.
class JobSink {
public:
    virtual ~JobSink() = default;
    // A job of `size` bytes whose contents the caller fills in.
    virtual PrintJob newJob(std::size_t size) = 0;
    // Logs the "Add" line for the job (its `client` set) and queues it.
    virtual void add(PrintJob job) = 0;
    // The client has ended: nothing more of it will come.
    virtual void clientEnded(std::uint64_t client) = 0;
    // A client was admitted: its first block is likely on its way.
    virtual void clientAdmitted() {}
    // While this holds, the intake reads no more blocks until readingResumes() returns: the
    // sink has more waiting than it takes. (It never holds unless the sink says so.)
    virtual bool holdsReading() const { return false; }
    // The most bytes one block may take from a client at once (what the system holds for it
    // may be far more): none but the system's own unless the sink bounds what waits for it.
    virtual std::size_t largestBlock() const { return static_cast<std::size_t>(-1); }
    virtual boost::asio::awaitable<void> readingResumes() { co_return; }
};

// Bytes per part for a job: `buffer`, or the whole job when `buffer` is zero or less.
std::size_t partSize(std::size_t jobSize, std::int64_t buffer);

// Number of parts of `partBytes` each for a job; never zero for a non-empty job.
std::size_t partCount(std::size_t jobSize, std::size_t partBytes);

} // namespace rawspool
