#include "loop/wakeup.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rawspool {

boost::asio::awaitable<void> Wakeup::wait() {
    waiting_ = true;
    boost::system::error_code ignored;
    (void)co_await channel_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    waiting_ = false;
}

boost::asio::awaitable<void> Wakeup::waitUntil(Clock::time_point until) {
    // A timer alone serves: notify cancels it.
    deadline_.expires_at(until);
    waitingForDeadline_ = true;
    boost::system::error_code ignored;
    co_await deadline_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    waitingForDeadline_ = false;
}

boost::asio::awaitable<void> Gate::pass() {
    while (shut_) {
        boost::system::error_code ignored;
        (void)co_await opened_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
}

} // namespace rawspool
