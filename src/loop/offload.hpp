// Work that could block the loop (a write to a network path) runs on a thread pool; the
// coroutine that waits for it resumes on its own executor with the result, or the exception.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace rawspool {

template <typename Job>
asio::awaitable<std::invoke_result_t<Job>> runOn(asio::thread_pool& pool, Job job) {
    using Result = std::invoke_result_t<Job>;
    static_assert(std::is_default_constructible_v<Result>);
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
        [&pool](auto handler, Job task) {
            auto caller = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [handler = std::move(handler), task = std::move(task), caller = std::move(caller)]() mutable {
                std::exception_ptr failure;
                Result result{};
                try {
                    result = task();
                } catch (...) {
                    failure = std::current_exception();
                }
                auto executor = caller.get_executor();
                asio::post(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                    std::move(handler)(failure, std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(job));
}

} // namespace rawspool
