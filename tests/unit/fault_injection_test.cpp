// An exception nobody expected, injected into a job and into a connection: one line, and the
// service goes on. The job stays at the head and is tried again after the usual second; the
// connection's client slot is given back.
#include "console/console.hpp"
#include "support/loop_driving.hpp"
#include "intake/listener.hpp"
#include "output/printer.hpp"
#include "spool/job_memory.hpp"
#include "spool/spooler.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rawspool {
namespace {

using namespace std::chrono_literals;

using testing_support::runUntil;

// A printer whose first write raises; it records the bytes of every later part and when.
class FaultyPrinter final : public Printer {
public:
    boost::asio::awaitable<Result<Delivery>> send(Part part) override {
        times.push_back(std::chrono::steady_clock::now());
        if (times.size() == 1) throw std::runtime_error("injected");
        printed.append(reinterpret_cast<const char*>(part.bytes.get()), part.size);
        co_return written(part);
    }
    std::vector<std::chrono::steady_clock::time_point> times;
    std::string printed;
};

TEST(FaultInjection, JobWhoseSendingRaisesIsTriedAgainAfterASecond) {
    JobMemory memory;
    boost::asio::io_context loop{1};
    const PrinterSettings settings = testing_support::sharedOutput(4);
    FaultyPrinter printer;
    Status status;
    Spooler spooler{loop, settings, printer, status.addPrinter("", "shared", ""), memory};
    spooler.start();

    const std::string text = "ticket 1";
    PrintJob job = spooler.newJob(text.size());
    std::copy(text.begin(), text.end(), job.bytes.get());
    testing::internal::CaptureStdout();
    spooler.add(std::move(job));
    runUntil(loop, [&] { return printer.printed.size() == text.size(); });
    loop.run_for(50ms); // the removal line
    const std::string lines = testing::internal::GetCapturedStdout();

    EXPECT_EQ(printer.printed, text); // each part once, none skipped
    ASSERT_EQ(printer.times.size(), 3u);
    EXPECT_GE(printer.times[1] - printer.times[0], 1s);
    EXPECT_NE(lines.find("Dispatcher failed: injected\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Removiendo Index 0\n"), std::string::npos) << lines;
}

// A sink whose first job raises, as if the queue could not take it.
class FaultySink final : public testing_support::MemorySink {
public:
    using MemorySink::MemorySink;
    void add(PrintJob job) override {
        if (++calls == 1) throw std::runtime_error("injected");
        received.append(reinterpret_cast<const char*>(job.bytes.get()), job.size);
    }
    int calls = 0;
    std::string received;
};

TEST(FaultInjection, ConnectionThatRaisesGivesItsSlotBack) {
    JobMemory memory;
    boost::asio::io_context loop{1};
    PrinterSettings settings;
    settings.maximumClients = 1;
    settings.serverPort = 0; // the system's choice
    FaultySink sink{memory};
    Status status;
    Listener listener{loop, settings, sink, status.addPrinter("", "shared", "")};
    const Result<> opened = listener.open();
    ASSERT_TRUE(opened) << opened.failure().text;
    const boost::asio::ip::tcp::endpoint where = listener.localEndpoint();

    testing::internal::CaptureStdout();
    boost::asio::ip::tcp::socket first{loop};
    first.connect(where);
    boost::asio::write(first, boost::asio::buffer(std::string{"lost to the fault"}));
    runUntil(loop, [&] { return sink.calls == 1; });
    loop.run_for(20ms); // the coroutine's end, reported

    // The first client is still connected; its connection is gone, and so is its slot.
    boost::asio::ip::tcp::socket second{loop};
    second.connect(where);
    boost::asio::write(second, boost::asio::buffer(std::string{"printed"}));
    runUntil(loop, [&] { return sink.received == "printed"; });
    const std::string lines = testing::internal::GetCapturedStdout();

    EXPECT_NE(lines.find("Connection failed: injected\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Exceso de conexiones se desconecto."), std::string::npos) << lines;
}

} // namespace
} // namespace rawspool
