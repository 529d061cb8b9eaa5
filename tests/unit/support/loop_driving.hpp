// For tests that drive the real loop: run it until something holds, and a job sink that
// hands out job memory and leaves what is added to the test.
#pragma once

#include "settings/settings.hpp"
#include "spool/job.hpp"
#include "spool/job_memory.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace rawspool::testing_support {

// Runs the loop until `done` holds; the deadline only guards against a hang.
inline void runUntil(boost::asio::io_context& loop, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the loop never got there";
        loop.run_one_for(std::chrono::milliseconds{10});
    }
}

// The shared output with parts of `partSize` bytes, no pause after them, and a tick every 5 ms.
inline PrinterSettings sharedOutput(std::int64_t partSize) {
    PrinterSettings settings;
    settings.output = OutputKind::shared;
    settings.partSize = partSize;
    settings.delay = std::chrono::milliseconds{0};
    settings.interval = std::chrono::milliseconds{5};
    return settings;
}

class MemorySink : public JobSink {
public:
    explicit MemorySink(JobMemory& memory) : memory_(memory) {}
    PrintJob newJob(std::size_t size) override {
        PrintJob job;
        job.bytes = memory_.allocate(size);
        job.size = size;
        return job;
    }
    void clientEnded(std::uint64_t) override {}

private:
    JobMemory& memory_;
};

} // namespace rawspool::testing_support
