// Pauses on the loop, and coroutines started on it that report what escapes them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace rawspool {

// Waits `ms`; zero or less only lets the loop take one turn. A pause too long for the clock
// waits as long as the clock can hold.
boost::asio::awaitable<void> pause(std::chrono::milliseconds ms);

// One console line for an exception nobody expected: "<activity> failed: <what>".
void reportUnexpected(std::string_view activity, std::exception_ptr error);

// Starts a coroutine on the loop; an escaping exception becomes one console line.
template <typename Awaitable>
void spawn(boost::asio::io_context& loop, std::string activity, Awaitable work) {
    boost::asio::co_spawn(loop, std::move(work), [activity = std::move(activity)](std::exception_ptr e) {
        if (e) reportUnexpected(activity, e);
    });
}

} // namespace rawspool
