// Console lines and the log timestamp: every message of the service goes through printLine.
#pragma once

#include <string>
#include <string_view>

namespace rawspool {

// Writes the text and one line end. Lines reach standard output before the event loop next
// waits (see flushConsole), so they show at once on a pipe or in a file.
void printLine(std::string_view text);

// Hands every line printed so far to the system. The event loop calls it before each wait
// and after each batch of handlers, so a burst of lines costs one system call, not one each.
void flushConsole();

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
