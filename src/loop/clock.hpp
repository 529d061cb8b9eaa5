// The loop's clock and saturating arithmetic on it: a pause or period too large for the clock
// waits as long as the clock can hold, never wrapping into no wait at all.
#pragma once

#include <chrono>

namespace rawspool {

using Clock = std::chrono::steady_clock;

// The clock's duration for `ms`, or the largest (smallest) one the clock holds.
constexpr Clock::duration toClock(std::chrono::milliseconds ms) {
    constexpr auto most = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
    constexpr auto least = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::min());
    if (ms >= most) return Clock::duration::max();
    if (ms <= least) return Clock::duration::min();
    return std::chrono::duration_cast<Clock::duration>(ms);
}

// `at` + `span` for a non-negative span, or the clock's last time point.
constexpr Clock::time_point later(Clock::time_point at, Clock::duration span) {
    if (span <= Clock::duration::zero()) return at;
    if (Clock::time_point::max() - at <= span) return Clock::time_point::max();
    return at + span;
}

} // namespace rawspool
