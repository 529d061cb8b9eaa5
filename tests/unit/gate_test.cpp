// The gate: open, every coroutine passes at once; shut, they all wait until it opens, and one
// that finds it shut again when its turn comes waits on.
#include "loop/wakeup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <string>

namespace rawspool {
namespace {

TEST(Gate, LetsEveryWaitingCoroutineGoWhenItOpens) {
    boost::asio::io_context loop{1};
    Gate gate{loop.get_executor()};
    std::string passed;
    const auto passer = [&](char name) -> boost::asio::awaitable<void> {
        co_await gate.pass();
        passed += name;
        if (name == 'b') gate.shut(); // the ones after it wait for the next opening
    };
    boost::asio::co_spawn(loop, passer('a'), boost::asio::detached);
    loop.run();
    EXPECT_EQ(passed, "a"); // open: at once
    loop.restart();

    gate.shut();
    for (const char name : std::string{"bcd"}) boost::asio::co_spawn(loop, passer(name), boost::asio::detached);
    loop.poll();
    EXPECT_EQ(passed, "a");
    EXPECT_TRUE(gate.isShut());
    gate.open();
    loop.poll();
    EXPECT_EQ(passed, "ab");
    EXPECT_TRUE(gate.isShut());
    gate.open();
    loop.run(); // nothing is left waiting, so the loop ends
    EXPECT_EQ(passed, "abcd");
}

} // namespace
} // namespace rawspool
