// The listener's client slots on the real loop: a slot that frees goes to the client that has
// waited longest, also when a newcomer arrives in the same turn of the loop, before the freed
// slot has been handed on; at a stop every client is read, those that wait for a slot and
// those the system has accepted and not yet handed over too.
#include "intake/listener.hpp"
#include "spool/job_memory.hpp"
#include "status/status.hpp"
#include "support/loop_driving.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace rawspool {
namespace {

using boost::asio::ip::tcp;
using testing_support::runUntil;

// What each admitted client sent, by its number.
class RecordingSink final : public testing_support::MemorySink {
public:
    using MemorySink::MemorySink;
    void add(PrintJob job) override {
        received.emplace_back(reinterpret_cast<const char*>(job.bytes.get()), job.size);
    }
    std::vector<std::string> received;
};

// A listener of one slot on a port of the system's choice, on a loop of its own.
struct OneSlot {
    OneSlot() {
        settings.maximumClients = 1;
        settings.serverPort = 0;
    }
    // (connected, waiting), as the listener reports them.
    std::pair<std::size_t, std::size_t> counts() const {
        const PrinterStatus now = report.snapshot();
        return {now.clientsConnected, now.clientsWaiting};
    }

    JobMemory memory;
    boost::asio::io_context loop{1};
    PrinterSettings settings;
    RecordingSink sink{memory};
    Status status;
    PrinterReport& report = status.addPrinter("", "serial", "");
    Listener listener{loop, settings, sink, report};
};

TEST(ClientSlots, FreedSlotGoesToTheWaitingClientBeforeANewcomerOfTheSameTurn) {
    // The holder leaves and a newcomer connects while the loop is not running, so the loop
    // sees both in one turn: the holder's end first, then the newcomer's accept, before the
    // freed slot has gone to the waiting client. The newcomer must still wait behind it.
    // (Rounds, as the system may now and then deliver the two in separate turns.)
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        OneSlot intake;
        auto [loop, sink, listener] = std::tie(intake.loop, intake.sink, intake.listener);
        const Result<> opened = listener.open();
        ASSERT_TRUE(opened) << opened.failure().text;
        const tcp::endpoint where = listener.localEndpoint();
        const auto counts = [&] { return intake.counts(); };

        testing::internal::CaptureStdout();
        tcp::socket holder{loop};
        holder.connect(where);
        runUntil(loop, [&] { return counts() == std::pair<std::size_t, std::size_t>{1, 0}; });
        tcp::socket waiter{loop};
        waiter.connect(where);
        boost::asio::write(waiter, boost::asio::buffer(std::string{"waited"}));
        runUntil(loop, [&] { return counts() == std::pair<std::size_t, std::size_t>{1, 1}; });

        holder.close();
        tcp::socket newcomer{loop};
        newcomer.connect(where);
        boost::asio::write(newcomer, boost::asio::buffer(std::string{"came later"}));
        runUntil(loop, [&] { return !sink.received.empty() && counts().second == 1; });
        const std::string lines = testing::internal::GetCapturedStdout();

        EXPECT_EQ(sink.received, std::vector<std::string>{"waited"}) << lines;
        EXPECT_EQ(counts(), (std::pair<std::size_t, std::size_t>{1, 1})) << lines;
    }
}

TEST(ClientSlots, StopReadsEveryClientItWasToldOf) {
    // A holder with the slot, a client waiting for it, and one that connects and sends while
    // the loop does not run, so that the system has accepted it when the stop begins: each has
    // been told its bytes arrived, and the stop reads them all before it closes them.
    OneSlot intake;
    auto [loop, sink, listener] = std::tie(intake.loop, intake.sink, intake.listener);
    const Result<> opened = listener.open();
    ASSERT_TRUE(opened) << opened.failure().text;
    const tcp::endpoint where = listener.localEndpoint();

    testing::internal::CaptureStdout();
    tcp::socket holder{loop};
    holder.connect(where);
    boost::asio::write(holder, boost::asio::buffer(std::string{"held"}));
    runUntil(loop, [&] { return sink.received.size() == 1; });
    tcp::socket waiter{loop};
    waiter.connect(where);
    boost::asio::write(waiter, boost::asio::buffer(std::string{"waited"}));
    runUntil(loop, [&] { return intake.counts().second == 1; });
    tcp::socket late{loop};
    late.connect(where);
    boost::asio::write(late, boost::asio::buffer(std::string{"came as it stopped"}));
    late.shutdown(tcp::socket::shutdown_send);

    bool stopped = false;
    boost::asio::co_spawn(loop, listener.stop(), [&](std::exception_ptr) { stopped = true; });
    runUntil(loop, [&] { return stopped; });
    const std::string lines = testing::internal::GetCapturedStdout();

    std::vector<std::string> received = sink.received;
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::string>{"came as it stopped", "held", "waited"})) << lines;
}

} // namespace
} // namespace rawspool
