// Console lines and the log timestamp: every message of the service goes through printLine.
#pragma once

#include <string>
#include <string_view>

namespace rawspool {

// Writes the text and one line end, then flushes, so a line shows at once on a pipe.
void printLine(std::string_view text);

// A local clock reading, broken down; hour is 0..23.
struct LocalTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Reads the computer's local clock (platform code).
LocalTime localClock();

// "yyyy-MM-dd hh:mm:ss.m": 12-hour clock without AM/PM (0 and 12 print as 12),
// millisecond without leading zeros.
std::string logTimestamp(const LocalTime& t);

} // namespace rawspool
