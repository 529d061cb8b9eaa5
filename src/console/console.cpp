// Console output: lines gather in one buffer that the event loop hands over before it waits.
#include "console/console.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace rawspool {

namespace {

// A buffer of our own for standard output, flushed by flushConsole and at exit; a crash
// still gets its last lines out (see the terminate handler). A console whose reader has gone
// (a log pipe that was closed) must not end the service and lose its queue: on POSIX a write
// to it then fails with EPIPE instead of raising SIGPIPE, and the lines are dropped.
struct ConsoleSetup {
    ConsoleSetup() {
#ifdef SIGPIPE
        std::signal(SIGPIPE, SIG_IGN);
#endif
        static char buffer[1 << 16];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        std::set_terminate([] {
            std::fflush(stdout);
            std::abort();
        });
    }
};

void setUpOnce() {
    static ConsoleSetup setup;
}

} // namespace

void printLine(std::string_view text) {
    setUpOnce();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void flushConsole() {
    std::fflush(stdout);
}

std::string logTimestamp(const LocalTime& t) {
    int hour12 = t.hour % 12;
    if (hour12 == 0) hour12 = 12;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%d", t.year, t.month, t.day,
                  hour12, t.minute, t.second, t.millisecond);
    return text;
}

} // namespace rawspool
