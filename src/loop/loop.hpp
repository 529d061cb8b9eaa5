// The one event loop of the process, its pauses, its repeating timer and its worker thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>

#include "loop/worker.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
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

// Runs the event loop for good: handlers, the every-turn ticks, and the console's lines
// handed over before each wait.
void runLoop();

// Runs `job` on the worker thread and resumes the calling coroutine on the loop with its result.
template <typename Job>
asio::awaitable<std::invoke_result_t<Job>> runOnWorker(Job job) {
    using Result = std::invoke_result_t<Job>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [](auto handler, Job task) {
            using Handler = decltype(handler);
            struct Task final : WorkerTask {
                Task(Job j, Handler h) : job(std::move(j)), handler(std::move(h)) {}
                void run() override { result.emplace(job()); }
                void complete() override { std::move(handler)(std::move(*result)); }
                Job job;
                Handler handler;
                std::optional<Result> result;
                asio::executor_work_guard<asio::io_context::executor_type> keepLoop{loop().get_executor()};
            };
            submitToWorker(std::make_unique<Task>(std::move(task), std::move(handler)));
        },
        asio::use_awaitable, std::move(job));
}

} // namespace rawspool
