// The log timestamp: 12-hour clock without AM/PM, millisecond without leading zeros.
#include "console/console.hpp"

#include <gtest/gtest.h>

namespace rawspool {
namespace {

struct TimestampCase {
    LocalTime time;
    const char* text;
};

void PrintTo(const TimestampCase& c, std::ostream* os) { *os << c.text; }

class Timestamp : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(Timestamp, Formats) { EXPECT_EQ(logTimestamp(GetParam().time), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Clock, Timestamp, ::testing::Values(
    TimestampCase{{2024, 1, 2, 0, 5, 9, 5}, "2024-01-02 12:05:09.5"},
    TimestampCase{{2024, 1, 2, 12, 0, 0, 0}, "2024-01-02 12:00:00.0"},
    TimestampCase{{2024, 1, 2, 13, 0, 0, 7}, "2024-01-02 01:00:00.7"},
    TimestampCase{{2024, 1, 2, 11, 59, 59, 999}, "2024-01-02 11:59:59.999"},
    TimestampCase{{2024, 1, 2, 23, 1, 2, 10}, "2024-01-02 11:01:02.10"},
    TimestampCase{{2024, 1, 2, 1, 0, 0, 100}, "2024-01-02 01:00:00.100"},
    TimestampCase{{999, 12, 31, 0, 0, 0, 0}, "0999-12-31 12:00:00.0"}));

} // namespace
} // namespace rawspool
