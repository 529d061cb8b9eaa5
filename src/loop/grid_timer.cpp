#include "loop/grid_timer.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

GridTimer::GridTimer(const asio::any_io_executor& executor, std::chrono::milliseconds period)
    : timer_(executor), period_(toClock(period)), start_(Clock::now()) {}

asio::awaitable<void> GridTimer::next() {
    if (period_ <= Clock::duration::zero()) {
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        co_return;
    }
    timer_.expires_at(nextGridPoint(start_, period_, Clock::now()));
    co_await timer_.async_wait(asio::use_awaitable);
}

} // namespace rawspool
