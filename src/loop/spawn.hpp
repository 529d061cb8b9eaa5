// Coroutines started on the loop, and what escapes them: one console line each, so that
// nothing fails silently.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace rawspool {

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
