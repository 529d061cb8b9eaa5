// The grid of the dispatcher's ticks and the clock arithmetic that saturates instead of
// wrapping, as tables of cases.
#include "loop/clock.hpp"
#include "loop/grid_timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace rawspool {
namespace {

using std::chrono::milliseconds;

struct GridCase {
    const char* name;
    std::int64_t periodMs;
    std::int64_t nowMs;  // since the start of the grid
    std::int64_t nextMs; // since the start; -1 for the clock's last time point
};

class NextGridPoint : public ::testing::TestWithParam<GridCase> {};

TEST_P(NextGridPoint, KeepsTheGrid) {
    const GridCase& c = GetParam();
    const Clock::time_point start = Clock::now();
    const Clock::time_point next = nextGridPoint(start, toClock(milliseconds{c.periodMs}), start + milliseconds{c.nowMs});
    if (c.nextMs < 0) {
        EXPECT_EQ(next, Clock::time_point::max());
    } else {
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(next - start).count(), c.nextMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NextGridPoint, ::testing::Values(
    GridCase{"FirstTickOnePeriodAfterTheStart", 50, 0, 50},
    // A tick whose work took most of a period: the next comes on the grid, not a period later.
    GridCase{"TickThatTookMostOfAPeriod", 50, 40, 50},
    GridCase{"TickThatTookMostOfTheSecondPeriod", 50, 95, 100},
    GridCase{"ExactlyOnAGridPointWaitsForTheNext", 50, 100, 150},
    // Late by several periods: one tick, at the next grid point; the missed ones are not made up.
    GridCase{"MissedPeriodsAreSkipped", 50, 1234, 1250},
    GridCase{"PeriodOfZeroHasNoGrid", 0, 40, 40},
    GridCase{"NegativePeriodHasNoGrid", -5, 40, 40},
    GridCase{"PeriodTooLargeForTheClock", INT64_MAX, 0, -1},
    GridCase{"PeriodTooLargeForTheClockLater", 9223372036854776, 10000, -1}),
    [](const auto& param) { return std::string{param.param.name}; });

struct ClockCase {
    const char* name;
    std::int64_t ms;
    Clock::duration expected;
};

class ToClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ToClock, SaturatesAtTheClocksLimits) {
    EXPECT_EQ(toClock(milliseconds{GetParam().ms}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToClock, ::testing::Values(
    ClockCase{"Zero", 0, Clock::duration::zero()},
    ClockCase{"Ordinary", 50, std::chrono::milliseconds{50}},
    ClockCase{"Negative", -5, std::chrono::milliseconds{-5}},
    ClockCase{"JustBeyondTheClock", 9223372036854776, Clock::duration::max()},
    ClockCase{"LargestSetting", INT64_MAX, Clock::duration::max()},
    ClockCase{"SmallestSetting", INT64_MIN, Clock::duration::min()}),
    [](const auto& param) { return std::string{param.param.name}; });

// A clock that stands still until the test moves it, with the loop clock's time points; the
// timer looks at it every millisecond, so a tick comes soon after its time point is reached.
struct ManualClock {
    using duration = Clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = Clock::time_point;
    static constexpr bool is_steady = true;
    static inline time_point current{};
    static time_point now() { return current; }
};

struct LookEveryMillisecond {
    static Clock::duration to_wait_duration(const Clock::duration& d) {
        return std::min<Clock::duration>(d, milliseconds{1});
    }
    static Clock::duration to_wait_duration(const Clock::time_point& t) {
        return to_wait_duration(t - ManualClock::now());
    }
};

struct TickCase {
    std::int64_t calledMs; // since the start of the grid: when the wait for the tick begins
    std::int64_t tickMs;   // when the tick must come, and not a moment before
};

TEST(GridTimer, WaitsForTheGridPointNotAPeriodFromNow) {
    // Ticks whose work took most of a period, then one late by many periods: each wait ends
    // on the grid, where nextGridPoint puts it.
    const std::vector<TickCase> ticks{{70, 100}, {195, 200}, {1234, 1300}, {1300, 1400}};
    const milliseconds period{100};
    boost::asio::io_context loop;
    const Clock::time_point start = Clock::now();
    ManualClock::current = start;
    BasicGridTimer<ManualClock, LookEveryMillisecond> timer{loop.get_executor(), period};
    for (const TickCase& tick : ticks) {
        SCOPED_TRACE("wait begun at " + std::to_string(tick.calledMs) + " ms");
        ManualClock::current = start + milliseconds{tick.calledMs};
        bool ticked = false;
        boost::asio::co_spawn(loop, [&]() -> boost::asio::awaitable<void> {
            co_await timer.next();
            ticked = true;
        }, boost::asio::detached);
        // A moment before the grid point: no tick, however long the loop runs.
        ManualClock::current = start + milliseconds{tick.tickMs - 1};
        loop.run_for(std::chrono::milliseconds{20});
        EXPECT_FALSE(ticked) << "the tick came before its grid point";
        ManualClock::current = start + milliseconds{tick.tickMs};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (!ticked && std::chrono::steady_clock::now() < deadline) loop.run_for(std::chrono::milliseconds{5});
        ASSERT_TRUE(ticked) << "no tick at the grid point";
        loop.restart();
    }
}

TEST(Later, SaturatesAtTheLastTimePoint) {
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(later(now, Clock::duration::max()), Clock::time_point::max());
    EXPECT_EQ(later(now, toClock(milliseconds{9223372036854776})), Clock::time_point::max());
    EXPECT_EQ(later(now, milliseconds{7}), now + milliseconds{7});
    EXPECT_EQ(later(now, milliseconds{-7}), now); // a pause never goes back
}

} // namespace
} // namespace rawspool
