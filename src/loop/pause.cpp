#include "loop/pause.hpp"

#include "loop/clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rawspool {

boost::asio::awaitable<void> pause(std::chrono::milliseconds ms) {
    auto executor = co_await boost::asio::this_coro::executor;
    if (ms <= std::chrono::milliseconds::zero()) {
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        co_return;
    }
    boost::asio::steady_timer timer{executor};
    timer.expires_at(later(Clock::now(), toClock(ms)));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace rawspool
