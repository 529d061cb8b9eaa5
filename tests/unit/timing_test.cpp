// The grid of the dispatcher's ticks and the clock arithmetic that saturates instead of
// wrapping, as tables of cases.
#include "loop/clock.hpp"
#include "loop/grid_timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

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

TEST(Later, SaturatesAtTheLastTimePoint) {
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(later(now, Clock::duration::max()), Clock::time_point::max());
    EXPECT_EQ(later(now, toClock(milliseconds{9223372036854776})), Clock::time_point::max());
    EXPECT_EQ(later(now, milliseconds{7}), now + milliseconds{7});
    EXPECT_EQ(later(now, milliseconds{-7}), now); // a pause never goes back
}

} // namespace
} // namespace rawspool
