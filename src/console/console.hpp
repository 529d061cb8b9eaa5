// Console lines and the log timestamp: every message of the service goes through printLine.
// The console's door: with it come the texts of its lines, the results of platform calls and
// paths made from UTF-8 text.
#pragma once

#include "console/result.hpp"
#include "console/texts.hpp"
#include "console/utf8_path.hpp"

#include <boost/asio/io_context.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace rawspool {

// Writes the text and one line end. Once the console is attached to the loop, the lines of
// one turn of the loop reach standard output together, in one posted flush; before that each
// line is flushed at once.
void printLine(std::string_view text);

// The lines about one printer, as printLine prints them: with several printers, each starts
// with the printer's name in brackets ("[kitchen] Write 120 bytes de ..."), and with one
// printer (an empty prefix) it is printLine itself. Each part of a printer's unit holds one.
class LinePrinter {
public:
    LinePrinter() = default;
    explicit LinePrinter(std::string prefix) : prefix_(std::move(prefix)) {}

    void operator()(std::string_view text) const;
    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
};

// From now on lines are flushed once per loop turn that printed, by a handler posted to `loop`.
void flushOncePerTurn(boost::asio::io_context& loop);

// Service mode: from now on the lines go to rawspool.log in `folder` instead, flushed line by
// line (see LogFile). The system's failure when the log cannot be opened.
Result<> logToFile(const std::string& folder);

// What goes to standard error (a settings file that does not read, what the system said of a
// printer's failure); in service mode, which has no standard error, it goes to the log like
// every line.
void printError(std::string_view text);

// Hands what is buffered to the system (before the process ends without unwinding).
void flushConsole();

// Hands what is buffered to the system and flushes each line at once from now on: the loop
// that flushed once per turn is going away.
void flushEachLine();

// The text of an error for a console line, as UTF-8: on Windows a system error code's message
// in the user's language (platform code).
std::string errorText(const std::error_code& ec);

// A local clock reading, broken down; hour is 0..23. The offset is local time minus UTC.
struct LocalTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    int utcOffsetMinutes = 0;
};

// Reads the computer's local clock (platform code).
LocalTime localClock();

// "yyyy-MM-dd hh:mm:ss.m": 12-hour clock without AM/PM (0 and 12 print as 12),
// millisecond without leading zeros.
std::string logTimestamp(const LocalTime& t);

// ISO 8601 with milliseconds and the offset from UTC, "2026-12-30T14:40:06.891+01:00": what
// each line of rawspool.log starts with.
std::string isoTimestamp(const LocalTime& t);

} // namespace rawspool
