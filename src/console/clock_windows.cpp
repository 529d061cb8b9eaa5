// Local clock on Windows: GetLocalTime, which follows the system's time zone
// (the C runtime's localtime_s would read TZ as a Windows-style string instead).
#include "console/console.hpp"

#include <windows.h>

#include <cstdint>

namespace rawspool {

namespace {

std::int64_t ticksOf(const SYSTEMTIME& time) {
    FILETIME file{};
    SystemTimeToFileTime(&time, &file);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime);
}

} // namespace

// The local time is the UTC reading turned into this zone's time, so that the offset is the
// one in force at that moment (summer time included).
LocalTime localClock() {
    SYSTEMTIME utc{}, now{};
    GetSystemTime(&utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &now)) GetLocalTime(&now);
    constexpr std::int64_t ticksPerMinute = 60LL * 10000000LL;
    const auto offset = static_cast<int>((ticksOf(now) - ticksOf(utc)) / ticksPerMinute);
    return LocalTime{now.wYear,   now.wMonth,  now.wDay,          now.wHour,
                     now.wMinute, now.wSecond, now.wMilliseconds, offset};
}

} // namespace rawspool
