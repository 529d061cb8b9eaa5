// Local clock on POSIX: the time zone comes from TZ or the system's setting.
#include "console/console.hpp"

#include <ctime>
#include <sys/time.h>

namespace rawspool {

LocalTime localClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts{};
    localtime_r(&now.tv_sec, &parts);
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour,        parts.tm_min,     parts.tm_sec,
                     static_cast<int>(now.tv_nsec / 1000000), static_cast<int>(parts.tm_gmtoff / 60)};
}

} // namespace rawspool
