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

// The log file's stamp: ISO 8601, 24-hour clock, milliseconds of three digits, the offset.
class IsoTimestamp : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(IsoTimestamp, Formats) { EXPECT_EQ(isoTimestamp(GetParam().time), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Clock, IsoTimestamp, ::testing::Values(
    TimestampCase{{2026, 12, 30, 14, 40, 6, 891, 60}, "2026-12-30T14:40:06.891+01:00"},
    TimestampCase{{2024, 1, 2, 0, 5, 9, 5, 0}, "2024-01-02T00:05:09.005+00:00"},
    TimestampCase{{2024, 7, 1, 23, 59, 59, 999, -300}, "2024-07-01T23:59:59.999-05:00"},
    TimestampCase{{2024, 7, 1, 12, 0, 0, 40, 330}, "2024-07-01T12:00:00.040+05:30"},
    TimestampCase{{2024, 7, 1, 1, 2, 3, 100, -570}, "2024-07-01T01:02:03.100-09:30"},
    TimestampCase{{999, 3, 4, 13, 0, 0, 0, 840}, "0999-03-04T13:00:00.000+14:00"}));

} // namespace
} // namespace rawspool
