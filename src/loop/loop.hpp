// The one event loop of the process, its pauses, its repeating timer and its worker thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace rawspool {

asio::io_context& loop();

// Waits `ms` milliseconds; zero or less only lets the loop take one turn.
asio::awaitable<void> pause(long long ms);

// Prints one console line if `activity` ended with an exception nobody expected.
void reportUnexpected(std::string_view activity, std::exception_ptr error);

// Starts a coroutine on the loop; an escaping exception becomes one console line.
template <typename Awaitable>
void spawn(std::string activity, Awaitable work) {
    asio::co_spawn(loop(), std::move(work), [activity = std::move(activity)](std::exception_ptr e) {
        if (e) reportUnexpected(activity, e);
    });
}

// Runs `tick` on a fixed grid of `periodMs` milliseconds from now. A late loop gets one tick
// and the grid skips the missed periods; a period of zero or less ticks on every loop turn.
void startRepeating(long long periodMs, std::function<void()> tick);

// The thread that takes blocking file writes off the loop.
asio::thread_pool& worker();

// Runs `job` on the worker thread and resumes the calling coroutine on the loop with its result.
template <typename Job>
asio::awaitable<std::invoke_result_t<Job>> runOnWorker(Job job) {
    using Result = std::invoke_result_t<Job>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [](auto handler, Job task) {
            auto keepLoop = asio::make_work_guard(loop());
            asio::post(worker(), [handler = std::move(handler), task = std::move(task),
                                  keepLoop = std::move(keepLoop)]() mutable {
                Result result = task();
                auto back = asio::get_associated_executor(handler, loop().get_executor());
                asio::post(back, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(job));
}

} // namespace rawspool
