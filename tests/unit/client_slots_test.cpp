// The listener's client slots on the real loop: a slot that frees goes to the client that has
// waited longest, also when a newcomer arrives in the same turn of the loop, before the freed
// slot has been handed on.
#include "intake/listener.hpp"
#include "spool/job_memory.hpp"
#include "status/status.hpp"
#include "support/loop_driving.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>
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

TEST(ClientSlots, FreedSlotGoesToTheWaitingClientBeforeANewcomerOfTheSameTurn) {
    // The holder leaves and a newcomer connects while the loop is not running, so the loop
    // sees both in one turn: the holder's end first, then the newcomer's accept, before the
    // freed slot has gone to the waiting client. The newcomer must still wait behind it.
    // (Rounds, as the system may now and then deliver the two in separate turns.)
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        JobMemory memory;
        boost::asio::io_context loop{1};
        PrinterSettings settings;
        settings.maximumClients = 1;
        settings.serverPort = 0; // the system's choice
        RecordingSink sink{memory};
        Status status;
        PrinterReport& report = status.addPrinter("", "serial", "");
        Listener listener{loop, settings, sink, report};
        const Result<> opened = listener.open();
        ASSERT_TRUE(opened) << opened.failure().text;
        const tcp::endpoint where = listener.localEndpoint();
        const auto counts = [&] {
            const PrinterStatus now = report.snapshot();
            return std::pair{now.clientsConnected, now.clientsWaiting};
        };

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

} // namespace
} // namespace rawspool
