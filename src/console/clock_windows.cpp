// Local clock on Windows: GetLocalTime, which follows the system's time zone
// (the C runtime's localtime_s would read TZ as a Windows-style string instead).
#include "console/console.hpp"

#include <windows.h>

namespace rawspool {

LocalTime localClock() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return LocalTime{now.wYear, now.wMonth,  now.wDay,         now.wHour,
                     now.wMinute, now.wSecond, now.wMilliseconds};
}

} // namespace rawspool
