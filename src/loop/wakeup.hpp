// A wake-up for one waiting coroutine, and a gate for any number of them; no timer is armed
// while they wait.
#pragma once

#include "loop/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <system_error>

namespace rawspool {

class Wakeup {
public:
    explicit Wakeup(const boost::asio::any_io_executor& executor) : channel_(executor, 1), deadline_(executor) {}

    // Waits until notify is called; a notify before the wait is not kept.
    boost::asio::awaitable<void> wait();

    // The same, or until `until`, whichever comes first.
    boost::asio::awaitable<void> waitUntil(Clock::time_point until);

    // Wakes the waiting coroutine, if there is one.
    void notify() {
        if (waiting_) channel_.try_send(boost::system::error_code{}, true);
        if (waitingForDeadline_) deadline_.cancel();
    }

private:
    boost::asio::experimental::channel<void(boost::system::error_code, bool)> channel_; // (a one-argument signature does not build with Asio 1.22)
    bool waiting_ = false;
    boost::asio::steady_timer deadline_;
    bool waitingForDeadline_ = false;
};

// Open, it lets every coroutine pass at once; shut, they wait at it until it opens again.
class Gate {
public:
    explicit Gate(const boost::asio::any_io_executor& executor) : opened_(executor, 0) {}

    bool isShut() const { return shut_; }
    void shut() { shut_ = true; }
    void open() {
        shut_ = false;
        opened_.cancel(); // every waiting coroutine goes on
    }

    // Returns once the gate is open.
    boost::asio::awaitable<void> pass();

private:
    boost::asio::experimental::channel<void(boost::system::error_code, bool)> opened_; // nothing is ever sent
    bool shut_ = false;
};

} // namespace rawspool
