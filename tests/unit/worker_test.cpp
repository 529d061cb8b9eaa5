// The worker's hand-off: a result and an exception come back to the awaiting coroutine, both
// when the next job comes while the worker still looks for it, when the worker has slept, and
// when it was woken ahead of the job; jobs handed over without waiting are done in order with
// the awaited ones.
#include "loop/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rawspool {
namespace {

using namespace std::chrono_literals;

struct HandOffCase {
    const char* name;
    std::chrono::milliseconds jobTime; // how long each job takes
    bool raises;
    std::chrono::milliseconds gap{0};   // between a result and the next job: longer, the worker sleeps
    bool expected = false;               // the worker is told a job is coming before each
    std::chrono::milliseconds afterTold{0}; // and the job comes this much later: longer, it has slept again
};

class WorkerHandOff : public ::testing::TestWithParam<HandOffCase> {};

TEST_P(WorkerHandOff, CarriesTheResultOrTheExceptionBack) {
    const HandOffCase& c = GetParam();
    boost::asio::io_context loop{1};
    Worker worker{loop};
    std::string outcome;
    auto held = std::make_shared<int>(7); // captured by the job, as a part is
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            for (int round = 0; round < 20; ++round) {
                if (c.expected) {
                    worker.expect();
                    std::this_thread::sleep_for(c.afterTold);
                }
                try {
                    auto running = worker.run([c, held] {
                        if (c.jobTime > 0ms) std::this_thread::sleep_for(c.jobTime);
                        if (c.raises) throw std::runtime_error("refused");
                        return std::string(static_cast<std::size_t>(*held), 'x');
                    });
                    outcome += co_await std::move(running) + ";";
                } catch (const std::runtime_error& e) {
                    outcome += std::string{e.what()} + ";";
                }
                if (c.gap > 0ms) {
                    boost::asio::steady_timer gap{loop, c.gap};
                    auto waiting = gap.async_wait(boost::asio::use_awaitable); // named: see Worker::run
                    co_await std::move(waiting);
                }
            }
        },
        boost::asio::detached);
    loop.run();
    std::string expected;
    for (int round = 0; round < 20; ++round) expected += c.raises ? "refused;" : "xxxxxxx;";
    EXPECT_EQ(outcome, expected);
    EXPECT_EQ(held.use_count(), 1); // every copy the jobs held is gone
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerHandOff, ::testing::Values(
    HandOffCase{"QuickResult", 0ms, false}, HandOffCase{"QuickException", 0ms, true},
    HandOffCase{"SlowResult", 3ms, false}, HandOffCase{"SlowException", 3ms, true},
    HandOffCase{"ResultAfterTheWorkerSlept", 0ms, false, 2ms},
    HandOffCase{"ExceptionAfterTheWorkerSlept", 0ms, true, 2ms},
    HandOffCase{"ResultWhileTheWorkerLooksAhead", 0ms, false, 2ms, true},
    HandOffCase{"ResultAfterTheWorkerLookedAheadAndSlept", 0ms, false, 2ms, true, 3ms}),
    [](const auto& param) { return std::string{param.param.name}; });

// Jobs posted without waiting run in the order handed over, before a later awaited job
// returns (a progress record before the removal, both before the stop's last look); one that
// raises is dropped without stopping the others; what they capture is let go.
TEST(WorkerPost, RunsInOrderBeforeALaterAwaitedJob) {
    for (const auto gap : {0ms, 2ms}) { // the worker still looking, or asleep
        boost::asio::io_context loop{1};
        Worker worker{loop};
        std::vector<int> done; // touched by the worker only until the awaited job returns
        std::vector<int> seenByTheAwaited;
        auto held = std::make_shared<int>(7);
        boost::asio::co_spawn(
            loop,
            [&]() -> boost::asio::awaitable<void> {
                for (int round = 0; round < 10; ++round) {
                    worker.post([&done, round, held] {
                        std::this_thread::sleep_for(round % 3 == 0 ? 1ms : 0ms);
                        done.push_back(2 * round);
                    });
                    worker.post([] { throw std::runtime_error("dropped"); });
                    worker.post([&done, round] { done.push_back(2 * round + 1); });
                    if (gap > 0ms) std::this_thread::sleep_for(gap);
                }
                auto settling = worker.run([&done] { return done; }); // named: see Worker::run
                seenByTheAwaited = co_await std::move(settling);
            },
            boost::asio::detached);
        loop.run();
        std::vector<int> expected;
        for (int i = 0; i < 20; ++i) expected.push_back(i);
        EXPECT_EQ(seenByTheAwaited, expected);
        EXPECT_EQ(held.use_count(), 1);
    }
}

// A worker told a job is coming, and then let go before any comes, ends.
TEST(WorkerExpect, GoesWhileItLooksAhead) {
    boost::asio::io_context loop{1};
    int done = 0;
    {
        Worker worker{loop};
        worker.post([&done] { ++done; }); // its thread runs, then sleeps
        std::this_thread::sleep_for(2ms);
        worker.expect();
    }
    EXPECT_EQ(done, 1);
}

// What was posted and not yet done when the worker goes is done before its destructor returns.
TEST(WorkerPost, IsDoneBeforeTheWorkerGoes) {
    boost::asio::io_context loop{1};
    int done = 0;
    {
        Worker worker{loop};
        for (int i = 0; i < 5; ++i)
            worker.post([&done] {
                std::this_thread::sleep_for(1ms);
                ++done;
            });
    }
    EXPECT_EQ(done, 5);
}

} // namespace
} // namespace rawspool
