// Event loop services shared by every subsystem.
#include "loop/loop.hpp"

#include "console/console.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <stdexcept>
#include <vector>

namespace rawspool {

asio::io_context& loop() {
    static asio::io_context context{1};
    return context;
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

// Ticks of a period of zero or less. They run after every turn of the loop, that is after
// every handler: everything a tick looks at is changed only by handlers, so a tick between
// two handlers sees each change as soon as a self-posting tick would, without keeping the
// loop spinning while nothing happens.
std::vector<std::function<void()>> everyTurn;

asio::awaitable<void> repeat(long long periodMs, std::function<void()> tick) {
    auto executor = co_await asio::this_coro::executor;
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

void runTurnTicks() {
    for (const auto& tick : everyTurn) tick();
}

} // namespace

void startRepeating(long long periodMs, std::function<void()> tick) {
    if (periodMs <= 0) {
        everyTurn.push_back(std::move(tick));
        return;
    }
    spawn("Timer", repeat(periodMs, std::move(tick)));
}

void runLoop() {
    asio::io_context& context = loop();
    // Lines are handed over after a batch of this many handlers at the latest.
    constexpr int batch = 64;
    const std::function<bool()> serveOne = [&context] {
        if (context.poll_one() == 0) return false;
        runTurnTicks();
        return true;
    };
    for (;;) {
        runTurnTicks();
        flushConsole();
        if (workerBusy() && !awaitWorker(serveOne)) {
            loopSleeping(true);
            collectFinishedWork(); // what finished before the worker could see the flag
        }
        const std::size_t ran = context.run_one();
        loopSleeping(false);
        if (ran == 0) return; // nothing left to wait for
        runTurnTicks();
        for (int count = 1; count < batch && context.poll_one() > 0; ++count) runTurnTicks();
    }
}

} // namespace rawspool
