#include "loop/grid_timer.hpp"

namespace rawspool {

Clock::time_point nextGridPoint(Clock::time_point start, Clock::duration period, Clock::time_point now) {
    if (period <= Clock::duration::zero()) return now;
    if (now < start) return later(start, period);
    const auto periodsPassed = (now - start) / period; // whole periods since the start
    // start + (periodsPassed + 1) * period, saturating
    const Clock::duration span = periodsPassed >= Clock::duration::max() / period - 1
                                     ? Clock::duration::max()
                                     : period * (periodsPassed + 1);
    return later(start, span);
}

} // namespace rawspool
