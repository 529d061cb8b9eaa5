// A repeating wait that keeps its grid: the ticks fall on start + k * period, whenever the
// work between two waits ends; a wait that comes late skips the missed periods.
#pragma once

#include "loop/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>

#include <chrono>

namespace rawspool {

// The first grid point start + k * period (k >= 1) after `now`. A period of zero or less
// has no grid: `now` itself. Saturates at the clock's last time point.
Clock::time_point nextGridPoint(Clock::time_point start, Clock::duration period, Clock::time_point now);

// The timer's clock is a parameter so that a test can drive the timer by a clock of its own
// (with the loop clock's time points), and see where a tick falls without waiting for it.
template <typename TimerClock, typename WaitTraits = boost::asio::wait_traits<TimerClock>>
class BasicGridTimer {
public:
    // The grid starts now.
    BasicGridTimer(const boost::asio::any_io_executor& executor, std::chrono::milliseconds period)
        : timer_(executor), period_(toClock(period)), start_(TimerClock::now()) {}

    // Waits for the next grid point; with a period of zero or less, for one turn of the loop.
    boost::asio::awaitable<void> next() {
        if (period_ <= Clock::duration::zero()) {
            const auto executor = co_await boost::asio::this_coro::executor;
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
            co_return;
        }
        // From the grid, not from now: the work since the last tick does not move the next.
        timer_.expires_at(nextGridPoint(start_, period_, TimerClock::now()));
        co_await timer_.async_wait(boost::asio::use_awaitable);
    }

private:
    boost::asio::basic_waitable_timer<TimerClock, WaitTraits> timer_;
    Clock::duration period_;
    Clock::time_point start_;
};

using GridTimer = BasicGridTimer<Clock>;

} // namespace rawspool
