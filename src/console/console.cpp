// Console output: one write per line, flushed at once.
#include "console/console.hpp"

#include <cstdio>
#include <string>

namespace rawspool {

void printLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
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
