// A wake-up for one waiting coroutine, with no timer armed while it waits.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

#include <system_error>

namespace rawspool {

class Wakeup {
public:
    explicit Wakeup(const asio::any_io_executor& executor) : channel_(executor, 1) {}

    // Waits until notify is called; a notify before the wait is not kept.
    asio::awaitable<void> wait();

    // Wakes the waiting coroutine, if there is one.
    void notify() {
        if (waiting_) channel_.try_send(asio::error_code{}, true);
    }

private:
    asio::experimental::channel<void(asio::error_code, bool)> channel_; // (a one-argument signature does not build with Asio 1.22)
    bool waiting_ = false;
};

} // namespace rawspool
