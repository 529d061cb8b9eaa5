#include "loop/wakeup.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace rawspool {

asio::awaitable<void> Wakeup::wait() {
    waiting_ = true;
    asio::error_code ignored;
    (void)co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    waiting_ = false;
}

asio::awaitable<void> Wakeup::waitUntil(Clock::time_point until) {
    // A timer alone serves: notify cancels it.
    deadline_.expires_at(until);
    waitingForDeadline_ = true;
    asio::error_code ignored;
    co_await deadline_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    waitingForDeadline_ = false;
}

} // namespace rawspool
