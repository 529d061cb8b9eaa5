// The ear over a stand-in line: what it sends when, "not answering" only once the interval and
// the margin have passed without a reply, nothing sent within a job, and the confirmation.
#include "hearing/ear.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rawspool::hearing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string rtRequest = std::string{"\x10\x04\x01\x10\x04\x02\x10\x04\x04", 9};
const std::string gsR = "\x1d\x72\x01";

struct Line {
    boost::asio::io_context loop;
    std::vector<std::pair<Clock::time_point, std::string>> sent;
    std::vector<std::pair<Clock::time_point, PrinterCondition>> told;
    bool opens = true;
    std::chrono::milliseconds interval;
    Ear ear;
    explicit Line(std::chrono::milliseconds every, std::unique_ptr<StatusProtocol> protocol = std::make_unique<EscPos>())
        : interval(every),
          ear(loop.get_executor(), std::move(protocol), every,
              [this](std::string bytes) { sent.emplace_back(Clock::now(), std::move(bytes)); },
              [this](PrinterCondition c, std::string) { told.emplace_back(Clock::now(), c); },
              [this] {
                  if (opens) ear.opened();
              }) {}

    // Runs the loop until `done`, or for a long while (then the test fails on what it checks).
    void runUntil(const std::function<bool()>& done) {
        const auto giveUp = Clock::now() + 30s;
        while (!done() && Clock::now() < giveUp) loop.run_for(5ms);
    }
    std::size_t count(const std::string& bytes) const {
        std::size_t n = 0;
        for (const auto& [at, s] : sent) n += s == bytes;
        return n;
    }
};

TEST(Ear, OpensTheLineThenAsksAndHearsTheRound) {
    Line line{50ms};
    line.ear.start();
    line.runUntil([&] { return line.count(rtRequest) >= 1; });
    ASSERT_GE(line.sent.size(), 2u);
    EXPECT_EQ(line.sent[0].second, "\x1d\x61\x0e"); // the opening first
    EXPECT_EQ(line.sent[1].second, rtRequest);
    line.ear.heard("\x12\x12\x12");
    ASSERT_EQ(line.told.size(), 1u);
    EXPECT_EQ(line.told[0].second, PrinterCondition::ok);
}

TEST(Ear, ASilentPrinterIsNotAnsweringOnlyAfterTheIntervalAndTheMargin) {
    for (int round = 0; round < 3; ++round) {
        Line line{100ms};
        line.ear.start();
        line.runUntil([&] { return !line.told.empty(); });
        ASSERT_EQ(line.told.size(), 1u);
        EXPECT_EQ(line.told[0].second, PrinterCondition::notAnswering);
        ASSERT_GE(line.count(rtRequest), 1u);
        EXPECT_GE(line.told[0].first - line.sent[1].first, line.interval + Ear::margin);
        // Still asked at every tick; an answer then is heard.
        const std::size_t asked = line.count(rtRequest);
        line.runUntil([&] { return line.count(rtRequest) > asked; });
        line.ear.heard("\x1a\x32\x12");
        EXPECT_EQ(line.told.back().second, PrinterCondition::paperOut);
    }
}

TEST(Ear, ALineThatWillNotOpenIsNotAnswering) {
    Line line{50ms};
    line.opens = false;
    line.ear.start();
    line.runUntil([&] { return !line.told.empty(); });
    ASSERT_EQ(line.told.size(), 1u);
    EXPECT_EQ(line.told[0].second, PrinterCondition::notAnswering);
    EXPECT_TRUE(line.sent.empty());
}

TEST(Ear, SendsNothingWithinAJob) {
    Line line{20ms};
    line.ear.start();
    line.runUntil([&] { return line.count(rtRequest) >= 1; });
    line.ear.heard("\x12\x12\x12");
    line.ear.jobBegins();
    const std::size_t before = line.sent.size();
    const auto begun = Clock::now();
    line.runUntil([&] { return Clock::now() - begun > 10 * line.interval; });
    EXPECT_EQ(line.sent.size(), before);
    line.ear.jobEnds();
    line.runUntil([&] { return line.sent.size() > before; });
    EXPECT_EQ(line.sent.back().second, rtRequest);
}

TEST(Ear, AnOpeningWithinAJobWaitsForItsEnd) {
    Line line{20ms};
    line.ear.jobBegins();
    line.ear.opened();
    EXPECT_TRUE(line.sent.empty());
    line.ear.jobEnds();
    ASSERT_EQ(line.sent.size(), 1u);
    EXPECT_EQ(line.sent[0].second, "\x1d\x61\x0e");
}

TEST(Ear, PushedStatusSparesTheNextRequest) {
    Line line{60ms};
    line.ear.start();
    line.runUntil([&] { return line.count(rtRequest) >= 1; });
    line.ear.heard("\x12\x12\x12");
    // Pushed in every interval: no request goes out.
    const std::size_t asked = line.count(rtRequest);
    const auto from = Clock::now();
    while (Clock::now() - from < 6 * line.interval) {
        line.ear.heard(std::string{"\x10\x00\x00\x00", 4});
        line.loop.run_for(line.interval / 4);
    }
    EXPECT_EQ(line.count(rtRequest), asked);
    EXPECT_EQ(line.told.back().second, PrinterCondition::ok);
}

// Started, its first request answered: a printer that is heard.
void startAnswered(Line& line) {
    line.ear.start();
    line.runUntil([&] { return line.count(rtRequest) >= 1; });
    line.ear.heard("\x12\x12\x12");
}

struct Confirming {
    std::optional<bool> answer;
};

void confirm(Line& line, Confirming& c) {
    boost::asio::co_spawn(
        line.loop, [&]() -> boost::asio::awaitable<void> { c.answer = co_await line.ear.confirm(); }, boost::asio::detached);
}

TEST(Ear, ConfirmsOnceTheConfirmationIsAnsweredNotBefore) {
    Line line{30ms};
    startAnswered(line);
    Confirming c;
    confirm(line, c);
    line.runUntil([&] { return line.count(gsR) == 1; });
    // Paper out: the printer answers the real-time requests, not GS r, for a while.
    for (int i = 0; i < 5; ++i) {
        const std::size_t asked = line.count(rtRequest);
        line.runUntil([&] { return line.count(rtRequest) > asked; });
        line.ear.heard("\x1a\x32\x72");
        EXPECT_FALSE(c.answer);
    }
    EXPECT_EQ(line.count(gsR), 1u); // asked once: the printer answers it once it printed
    EXPECT_TRUE(line.told.back().second == PrinterCondition::paperOut);
    line.ear.heard(std::string{"\x00", 1});
    line.runUntil([&] { return c.answer.has_value(); });
    EXPECT_EQ(c.answer, std::optional<bool>{true});
}

TEST(Ear, AnAnswerDueToAnEarlierConfirmationConfirmsNotTheNext) {
    Line line{30ms};
    startAnswered(line);
    Confirming first;
    confirm(line, first);
    line.runUntil([&] { return first.answer.has_value(); }); // silence: not answering
    EXPECT_EQ(first.answer, std::optional<bool>{false});
    Confirming second;
    confirm(line, second);
    line.runUntil([&] { return line.count(gsR) == 2; });
    line.ear.heard(std::string{"\x00", 1}); // the first job's, late
    line.loop.run_for(5ms);
    EXPECT_FALSE(second.answer);
    line.ear.heard(std::string{"\x00", 1});
    line.runUntil([&] { return second.answer.has_value(); });
    EXPECT_EQ(second.answer, std::optional<bool>{true});
}

TEST(Ear, AConfirmationEndsFalseWhenTheLineCloses) {
    Line line{30ms};
    startAnswered(line);
    Confirming c;
    confirm(line, c);
    line.runUntil([&] { return line.count(gsR) == 1; });
    line.opens = false;
    line.ear.closed();
    line.runUntil([&] { return c.answer.has_value(); });
    EXPECT_EQ(c.answer, std::optional<bool>{false});
}

TEST(Ear, ZplAsksAgainUntilThePrinterHoldsNothing) {
    Line line{30ms, std::make_unique<Zpl>()};
    line.ear.start();
    line.runUntil([&] { return line.count("~HS") >= 1; });
    Confirming c;
    confirm(line, c);
    const std::string busy = "\x02" "030,0,0,1245,001,0,0,0,000,0,0,0\x03\r\n\x02" "001,0,0,0,0,2,6,0,00000001,1,000\x03\r\n";
    const std::string idle = "\x02" "030,0,0,1245,000,0,0,0,000,0,0,0\x03\r\n\x02" "001,0,0,0,0,2,6,0,00000000,1,000\x03\r\n";
    for (int i = 0; i < 3; ++i) {
        const std::size_t asked = line.count("~HS");
        line.runUntil([&] { return line.count("~HS") > asked; });
        line.ear.heard(busy);
        EXPECT_FALSE(c.answer);
    }
    line.ear.heard(idle);
    line.runUntil([&] { return c.answer.has_value(); });
    EXPECT_EQ(c.answer, std::optional<bool>{true});
}

} // namespace
} // namespace rawspool::hearing
