// Event loop services shared by every subsystem.
#include "loop/loop.hpp"

#include "console/console.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <stdexcept>

namespace rawspool {

asio::io_context& loop() {
    static asio::io_context context{1};
    return context;
}

asio::thread_pool& worker() {
    static asio::thread_pool pool{1};
    return pool;
}

asio::awaitable<void> pause(long long ms) {
    auto executor = co_await asio::this_coro::executor;
    if (ms <= 0) {
        co_await asio::post(executor, asio::use_awaitable);
        co_return;
    }
    asio::steady_timer timer{executor, std::chrono::milliseconds{ms}};
    co_await timer.async_wait(asio::use_awaitable);
}

void reportUnexpected(std::string_view activity, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        printLine(std::string{activity} + " failed: " + e.what());
    } catch (...) {
        printLine(std::string{activity} + " failed");
    }
}

namespace {

asio::awaitable<void> repeat(long long periodMs, std::function<void()> tick) {
    auto executor = co_await asio::this_coro::executor;
    if (periodMs <= 0) {
        for (;;) {
            co_await asio::post(executor, asio::use_awaitable);
            tick();
        }
    }
    const std::chrono::steady_clock::duration period = std::chrono::milliseconds{periodMs};
    asio::steady_timer timer{executor};
    auto due = std::chrono::steady_clock::now() + period;
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        tick();
        due += period;
        auto now = std::chrono::steady_clock::now();
        if (now > due) due += ((now - due) / period + 1) * period; // missed ticks are not made up
    }
}

} // namespace

void startRepeating(long long periodMs, std::function<void()> tick) {
    spawn("Timer", repeat(periodMs, std::move(tick)));
}

} // namespace rawspool
