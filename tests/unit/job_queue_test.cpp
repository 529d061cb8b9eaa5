// The job queue's runs: which job prints next as clients send, pause and leave.
#include "spool/job_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rawspool {
namespace {

using namespace std::chrono_literals;

constexpr auto idle = 1000ms;
const Clock::time_point t0 = Clock::time_point{} + 1h;

// A script of events; each job is named by its size, so the print order reads as sizes.
struct Step {
    enum Kind { block, end, print } kind;
    std::uint64_t client = 0;
    std::chrono::milliseconds at{};
    std::size_t size = 0; // block: the job's size; print: the job expected next (0: none)
};

Step block(std::uint64_t client, std::chrono::milliseconds at, std::size_t size) {
    return {Step::block, client, at, size};
}
Step ends(std::uint64_t client, std::chrono::milliseconds at) { return {Step::end, client, at, 0}; }
Step prints(std::chrono::milliseconds at, std::size_t size) { return {Step::print, 0, at, size}; }

struct Case {
    std::string what;
    std::vector<Step> steps;
};

class Runs : public testing::TestWithParam<Case> {};

TEST_P(Runs, PrintOrder) {
    JobQueue queue{idle};
    for (const Step& step : GetParam().steps) {
        const Clock::time_point at = t0 + step.at;
        switch (step.kind) {
        case Step::block: {
            PrintJob job;
            job.size = step.size;
            job.client = step.client;
            job.run = queue.runFor(step.client, at);
            queue.push(std::move(job));
            break;
        }
        case Step::end: queue.clientEnded(step.client); break;
        case Step::print: {
            PrintJob* next = queue.next(at);
            if (step.size == 0) {
                EXPECT_EQ(next, nullptr) << "at " << step.at.count() << " ms";
            } else {
                ASSERT_NE(next, nullptr) << "at " << step.at.count() << " ms";
                EXPECT_EQ(next->size, step.size) << "at " << step.at.count() << " ms";
                queue.popHead();
            }
            break;
        }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    JobQueue, Runs,
    testing::Values(
        Case{"one client: in arrival order", {block(1, 0ms, 1), block(1, 5ms, 2), prints(6ms, 1), prints(6ms, 2)}},
        Case{"interleaved blocks of two clients print client by client",
             {block(1, 0ms, 1), block(2, 1ms, 10), block(1, 2ms, 2), block(2, 3ms, 20), prints(4ms, 1),
              prints(4ms, 2), ends(1, 5ms), prints(5ms, 10), prints(5ms, 20)}},
        Case{"the client being printed keeps the printer while it may send more",
             {block(1, 0ms, 1), prints(1ms, 1), block(2, 2ms, 10), prints(3ms, 0), prints(999ms, 0),
              block(1, 500ms, 2), prints(600ms, 2), prints(1499ms, 0), prints(1500ms, 10)}},
        Case{"a client gone lets the next one print at once",
             {block(1, 0ms, 1), prints(1ms, 1), block(2, 2ms, 10), ends(1, 3ms), prints(3ms, 10)}},
        Case{"after a quiet spell a client's next block waits for the others",
             {block(1, 0ms, 1), prints(1ms, 1), block(2, 2ms, 10), prints(999ms, 0), prints(1000ms, 10),
              block(2, 1001ms, 20), block(1, 1100ms, 2), prints(1100ms, 20), prints(1100ms, 0), ends(2, 1150ms),
              prints(1150ms, 2)}},
        Case{"runs print in the order their first block came",
             {block(3, 0ms, 100), block(1, 1ms, 1), block(2, 2ms, 10), block(1, 3ms, 2), ends(3, 4ms),
              ends(1, 4ms), ends(2, 4ms), prints(5ms, 100), prints(5ms, 1), prints(5ms, 2), prints(5ms, 10)}},
        Case{"a client's blocks after it has gone are a run of their own",
             {block(1, 0ms, 1), ends(1, 1ms), block(2, 2ms, 10), block(1, 3ms, 2), prints(4ms, 1), prints(4ms, 10),
              ends(2, 5ms), prints(5ms, 2)}},
        Case{"empty", {prints(0ms, 0)}}),
    [](const testing::TestParamInfo<Case>& param) {
        std::string name;
        for (char c : param.param.what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(JobQueue, NoIdleTimeKeepsArrivalOrder) {
    JobQueue queue{0ms};
    for (std::size_t size : {1u, 10u, 2u, 20u}) {
        PrintJob job;
        job.size = size;
        job.client = size < 10 ? 1 : 2;
        job.run = queue.runFor(job.client, t0);
        queue.push(std::move(job));
    }
    std::vector<std::size_t> order;
    while (PrintJob* next = queue.next(t0)) {
        order.push_back(next->size);
        queue.popHead();
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 10, 2, 20}));
}

TEST(JobQueue, AJobStillBeingKeptHoldsItsPlace) {
    // A block given its run and not yet queued (its file being flushed) keeps the run's turn,
    // and holds the printer, without a deadline, until it comes.
    JobQueue queue{idle};
    const std::uint64_t first = queue.runFor(1, t0);
    PrintJob other;
    other.size = 10;
    other.run = queue.runFor(2, t0 + 1ms);
    queue.push(std::move(other));
    queue.clientEnded(1);
    EXPECT_EQ(queue.next(t0 + 5s), nullptr);
    EXPECT_FALSE(queue.holdEnds().has_value());
    PrintJob job;
    job.size = 1;
    job.run = first;
    queue.push(std::move(job));
    ASSERT_NE(queue.next(t0 + 5s), nullptr);
    EXPECT_EQ(queue.next(t0 + 5s)->size, 1u);
}

TEST(JobQueue, RestoredJobsAreGroupedByRunInTheirOrder) {
    JobQueue queue{idle};
    std::vector<PrintJob> left;
    for (auto [size, run] : {std::pair{1u, 7u}, {10u, 9u}, {2u, 7u}, {20u, 9u}, {3u, 8u}}) {
        PrintJob job;
        job.size = size;
        job.run = run;
        left.push_back(std::move(job));
    }
    queue.restore(std::move(left));
    // A new client's run comes after them, whatever its number would have been.
    PrintJob fresh;
    fresh.size = 100;
    fresh.run = queue.runFor(1, t0);
    EXPECT_GT(fresh.run, 9u);
    queue.push(std::move(fresh));
    std::vector<std::size_t> order;
    while (PrintJob* next = queue.next(t0)) {
        order.push_back(next->size);
        queue.popHead();
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 3, 10, 20, 100}));
}

TEST(JobQueue, HoldEndsWhenTheClientHasBeenQuietForTheIdleTime) {
    JobQueue queue{idle};
    for (std::uint64_t client : {1u, 2u}) {
        PrintJob job;
        job.size = client;
        job.client = client;
        job.run = queue.runFor(client, t0 + std::chrono::milliseconds{client});
        queue.push(std::move(job));
    }
    ASSERT_NE(queue.next(t0 + 3ms), nullptr);
    const std::uint64_t run = queue.next(t0 + 3ms)->run;
    EXPECT_TRUE(queue.runHasMore(run));
    queue.popHead();
    EXPECT_FALSE(queue.runHasMore(run));
    EXPECT_EQ(queue.next(t0 + 3ms), nullptr);
    EXPECT_FALSE(queue.empty());
    ASSERT_TRUE(queue.holdEnds().has_value());
    EXPECT_EQ(*queue.holdEnds(), t0 + 1ms + idle);
    // With nothing of it queued, the run may still have more while its client may send.
    EXPECT_TRUE(queue.runMayHaveMore(run, t0 + 3ms));
    EXPECT_FALSE(queue.runMayHaveMore(run, t0 + 1ms + idle));
    queue.clientEnded(1);
    EXPECT_FALSE(queue.runMayHaveMore(run, t0 + 3ms));
}

} // namespace
} // namespace rawspool
