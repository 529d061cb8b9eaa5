// A repeating wait that keeps its grid: the ticks fall on start + k * period, whenever the
// work between two waits ends; a wait that comes late skips the missed periods.
#pragma once

#include "loop/clock.hpp"

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

namespace rawspool {

// The first grid point start + k * period (k >= 1) after `now`. A period of zero or less
// has no grid: `now` itself. Saturates at the clock's last time point.
Clock::time_point nextGridPoint(Clock::time_point start, Clock::duration period, Clock::time_point now);

class GridTimer {
public:
    // The grid starts now.
    GridTimer(const asio::any_io_executor& executor, std::chrono::milliseconds period);

    // Waits for the next grid point; with a period of zero or less, for one turn of the loop.
    asio::awaitable<void> next();

private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point start_;
};

} // namespace rawspool
