// The status value: what the parts report, as a snapshot shows it; and the status read at each
// step of one job through the real spooler and of two clients through the real listener.
#include "intake/listener.hpp"
#include "support/loop_driving.hpp"
#include "loop/wakeup.hpp"
#include "output/printer.hpp"
#include "spool/job_memory.hpp"
#include "spool/spooler.hpp"
#include "status/status.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace rawspool {
namespace {

using namespace std::chrono_literals;

using testing_support::runUntil;

// (what is reported, in order) -> what a snapshot then shows.
struct Report {
    std::string what;
    std::function<void(Status&, PrinterReport&)> steps;
    std::function<void(const StatusSnapshot&)> check;
};

const WallClock::time_point noon = WallClock::time_point{} + std::chrono::hours{24 * 365 * 50};

class StatusReports : public testing::TestWithParam<Report> {};

TEST_P(StatusReports, Snapshot) {
    Status status{noon};
    PrinterReport& printer = status.addPrinter("", "serial", "ttyUSB0");
    GetParam().steps(status, printer);
    const StatusSnapshot snapshot = status.snapshot();
    EXPECT_EQ(snapshot.started, noon);
    ASSERT_EQ(snapshot.printers.size(), 1u);
    EXPECT_EQ(snapshot.printers[0].kind, "serial");
    EXPECT_EQ(snapshot.printers[0].device, "ttyUSB0");
    GetParam().check(snapshot);
}

INSTANTIATE_TEST_SUITE_P(
    Status, StatusReports,
    testing::Values(
        Report{"nothing reported: idle, no error, nothing queued", [](Status&, PrinterReport&) {},
               [](const StatusSnapshot& s) {
                   EXPECT_EQ(s.printers[0].state, PrinterState::idle);
                   EXPECT_EQ(s.printers[0].lastError, "");
                   EXPECT_FALSE(s.printers[0].lastErrorAt);
                   EXPECT_FALSE(s.printers[0].inFlight);
                   EXPECT_TRUE(s.printers[0].queue.empty());
                   EXPECT_EQ(s.clientsConnected + s.clientsWaiting, 0u);
               }},
        Report{"the last state reported holds",
               [](Status&, PrinterReport& p) {
                   p.setState(PrinterState::opening);
                   p.setState(PrinterState::printing);
               },
               [](const StatusSnapshot& s) { EXPECT_EQ(s.printers[0].state, PrinterState::printing); }},
        Report{"a failure is kept, with its time, after the printer is back",
               [](Status&, PrinterReport& p) {
                   p.failed("Exception: first", noon + 1s);
                   p.failed("Exception: second", noon + 2s);
                   p.setState(PrinterState::printing);
               },
               [](const StatusSnapshot& s) {
                   EXPECT_EQ(s.printers[0].lastError, "Exception: second");
                   EXPECT_EQ(s.printers[0].lastErrorAt, noon + 2s);
                   EXPECT_EQ(s.printers[0].state, PrinterState::printing);
               }},
        Report{"the job in flight, then none",
               [](Status&, PrinterReport& p) {
                   p.setInFlight(7);
                   p.setInFlight(std::nullopt);
                   p.setInFlight(8);
               },
               [](const StatusSnapshot& s) { EXPECT_EQ(s.printers[0].inFlight, 8u); }},
        Report{"the queue as its owner lists it",
               [](Status&, PrinterReport& p) {
                   p.listQueueWith([](std::vector<JobStatus>& into) {
                       into.push_back({3, 100, 40, 2, {}, JobState::printing, "127.0.0.1:50001"});
                       into.push_back({4, 10, 0, 5, {}, JobState::queued, "http 127.0.0.1:50002"});
                   });
               },
               [](const StatusSnapshot& s) {
                   ASSERT_EQ(s.printers[0].queue.size(), 2u);
                   EXPECT_EQ(s.printers[0].queue[0].id, 3u);
                   EXPECT_EQ(s.printers[0].queue[0].delivered, 40u);
                   EXPECT_EQ(s.printers[0].queue[1].client, 5u);
                   EXPECT_EQ(s.printers[0].queue[1].from, "http 127.0.0.1:50002");
               }},
        Report{"clients connected and waiting",
               [](Status& status, PrinterReport&) {
                   status.setClients(1, 3);
                   status.setClients(1, 2);
               },
               [](const StatusSnapshot& s) {
                   EXPECT_EQ(s.clientsConnected, 1u);
                   EXPECT_EQ(s.clientsWaiting, 2u);
               }}),
    [](const testing::TestParamInfo<Report>& param) {
        std::string name;
        for (char c : param.param.what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(Status, QueueIsListedOnlyWhenASnapshotIsTaken) {
    Status status;
    int listed = 0;
    status.addPrinter("", "shared", "").listQueueWith([&listed](std::vector<JobStatus>&) { ++listed; });
    EXPECT_EQ(listed, 0);
    (void)status.snapshot();
    (void)status.snapshot();
    EXPECT_EQ(listed, 2);
}

TEST(Status, StateCodesAndTexts) {
    EXPECT_EQ(stateName(PrinterState::idle), "idle");
    EXPECT_EQ(stateName(PrinterState::opening), "opening");
    EXPECT_EQ(stateName(PrinterState::printing), "printing");
    EXPECT_EQ(stateName(PrinterState::retrying), "held");
    EXPECT_EQ(stateName(PrinterState::stopping), "stopping");
    EXPECT_EQ(stateText(PrinterState::retrying), "waiting for the printer");
    for (const JobState state : {JobState::queued, JobState::printing, JobState::held, JobState::delivered,
                                 JobState::printed, JobState::cancelled})
        EXPECT_FALSE(jobStateText(state).empty()) << jobStateName(state);
    EXPECT_EQ(jobStateName(JobState::held), "held");
    EXPECT_EQ(jobStateName(JobState::delivered), "delivered");
    EXPECT_TRUE(isFinished(JobState::printed));
    EXPECT_TRUE(isFinished(JobState::cancelled));
    EXPECT_FALSE(isFinished(JobState::delivered));
}

// A failure holds the printer and its jobs through its next tries, until a part reaches it:
// two changes for a failure, not one at every try.
TEST(Status, AFailedPrinterIsHeldUntilAPartReachesIt) {
    Status status;
    PrinterReport& printer = status.addPrinter("", "serial", "ttyUSB0");
    printer.listQueueWith([](std::vector<JobStatus>& into) {
        into.push_back({7, 100, 0, 1, {}, JobState::printing, "127.0.0.1:50001"});
        into.push_back({8, 10, 0, 2, {}, JobState::queued, "127.0.0.1:50002"});
    });
    const auto states = [&] {
        const PrinterStatus now = status.snapshot().printers[0];
        return std::vector<std::string_view>{stateName(now.state), jobStateName(now.queue[0].state),
                                             jobStateName(now.queue[1].state), jobStateName(status.job(8)->job.state)};
    };
    printer.setState(PrinterState::printing);
    EXPECT_EQ(states(), (std::vector<std::string_view>{"printing", "printing", "queued", "queued"}));
    printer.setState(PrinterState::retrying);
    EXPECT_EQ(states(), (std::vector<std::string_view>{"held", "held", "held", "held"}));
    // The next tries: still held.
    const std::uint64_t changes = status.changes().count();
    for (int attempt = 0; attempt < 3; ++attempt) {
        printer.setState(PrinterState::printing);
        printer.setState(PrinterState::retrying);
    }
    EXPECT_EQ(status.changes().count(), changes);
    EXPECT_EQ(states(), (std::vector<std::string_view>{"held", "held", "held", "held"}));
    printer.progressed();
    EXPECT_EQ(states(), (std::vector<std::string_view>{"printing", "printing", "queued", "queued"}));
    // Held again, and a job printed whole at the next try lets it go too; so does an empty queue.
    printer.setState(PrinterState::retrying);
    printer.finished({7, 100, 100, 1, {}, JobState::printed, "127.0.0.1:50001"});
    EXPECT_EQ(stateName(status.snapshot().printers[0].state), "printing");
    printer.setState(PrinterState::retrying);
    printer.setState(PrinterState::idle);
    EXPECT_EQ(stateName(status.snapshot().printers[0].state), "idle");
}

// Ids of a run start above every id of an earlier one: they follow the wall clock at the start,
// and never fall below an id an earlier run gave.
TEST(Status, JobIdsOfARunStartAboveThoseOfEarlierRuns) {
    const WallClock::time_point first = WallClock::time_point{} + std::chrono::hours{24 * 365 * 57};
    Status earlier{first};
    PrinterReport& before = earlier.addPrinter("", "serial", "ttyUSB0");
    std::uint64_t last = 0;
    for (int n = 0; n < 1000; ++n) last = before.newJobId();
    Status later{first + std::chrono::seconds{1}};
    PrinterReport& after = later.addPrinter("", "serial", "ttyUSB0");
    EXPECT_GT(after.newJobId(), last);
    EXPECT_LT(last, std::uint64_t{1} << 53); // whole numbers to JavaScript
    // A clock set back: the ids an earlier run left stay below the next ones.
    Status setBack{first - std::chrono::hours{1}};
    PrinterReport& back = setBack.addPrinter("", "serial", "ttyUSB0");
    back.idTaken(last);
    EXPECT_EQ(back.newJobId(), last + 1);
}

// A printer whose every write waits at a gate the test opens; the next write may be set to fail.
class GatedPrinter final : public Printer {
public:
    explicit GatedPrinter(boost::asio::io_context& loop) : gate(loop.get_executor()) {}
    boost::asio::awaitable<Result<Delivery>> send(Part part) override {
        writing = true;
        ++writes;
        co_await gate.wait();
        writing = false;
        if (failNext) {
            failNext = false;
            co_return Failure{0, "Exception: the printer went away"};
        }
        co_return written(part);
    }
    Wakeup gate;
    bool writing = false;
    bool failNext = false;
    int writes = 0;
};

TEST(Status, ReadAtEachStepOfOneJob) {
    JobMemory memory;
    boost::asio::io_context loop{1};
    const PrinterSettings settings = testing_support::sharedOutput(4);
    Status status;
    PrinterReport& report = status.addPrinter("", "shared", "\\\\PC\\SHARE");
    GatedPrinter printer{loop};
    Spooler spooler{loop, settings, printer, report, memory};
    const auto printerNow = [&status] { return status.snapshot().printers.at(0); };

    testing::internal::CaptureStdout();
    spooler.start();
    PrintJob job = spooler.newJob(8);
    std::fill_n(job.bytes.get(), 8, 'x');
    job.client = 7;
    spooler.add(std::move(job));

    // Queued: two parts to send.
    PrinterStatus now = printerNow();
    EXPECT_EQ(now.state, PrinterState::idle);
    ASSERT_EQ(now.queue.size(), 1u);
    const std::uint64_t id = now.queue[0].id;
    EXPECT_NE(id, 0u);
    EXPECT_EQ(now.queue[0].size, 8u);
    EXPECT_EQ(now.queue[0].client, 7u);
    EXPECT_EQ(now.queue[0].delivered, 0u);

    // The first part being written.
    runUntil(loop, [&] { return printer.writing; });
    now = printerNow();
    EXPECT_EQ(now.state, PrinterState::printing);
    EXPECT_EQ(now.inFlight, id);
    EXPECT_EQ(now.queue.at(0).delivered, 0u);

    // The second, after the first was delivered.
    printer.gate.notify();
    runUntil(loop, [&] { return printer.writes == 2 && printer.writing; });
    EXPECT_EQ(printerNow().queue.at(0).delivered, 4u);

    // It fails: the printer waits to try again, with the failure kept.
    printer.failNext = true;
    printer.gate.notify();
    runUntil(loop, [&] { return printerNow().state == PrinterState::retrying; });
    now = printerNow();
    EXPECT_EQ(now.lastError, "Exception: the printer went away");
    EXPECT_TRUE(now.lastErrorAt);
    EXPECT_FALSE(now.inFlight);
    ASSERT_EQ(now.queue.size(), 1u);
    EXPECT_EQ(now.queue[0].delivered, 4u);

    // The next attempt sends the rest, the printer still held until the part reaches it (a
    // try is no news to whoever follows the job); then nothing is queued and the printer is
    // idle, its last error still there to read.
    runUntil(loop, [&] { return printer.writing; });
    EXPECT_EQ(printerNow().state, PrinterState::retrying);
    EXPECT_EQ(printerNow().queue.at(0).state, JobState::held);
    printer.gate.notify();
    runUntil(loop, [&] { return printerNow().queue.empty() && printerNow().state == PrinterState::idle; });
    EXPECT_EQ(printerNow().lastError, "Exception: the printer went away");
    EXPECT_EQ(printer.writes, 3);
    (void)testing::internal::GetCapturedStdout();
}

// Several printers: a report each, in the order they were added, each with its own name, state
// and clients; the service's clients are theirs added up.
TEST(Status, OneReportPerPrinterAndTheirClientsAddUp) {
    Status status{noon};
    PrinterReport& kitchen = status.addPrinter("kitchen", "serial", "ttyUSB0");
    PrinterReport& bar = status.addPrinter("bar", "shared", "\\\\PC\\BAR");
    kitchen.setState(PrinterState::retrying);
    kitchen.failed("Exception: ttyUSB0 is not available", noon);
    kitchen.setClients(1, 2);
    bar.setClients(3, 0);
    status.setClients(0, 1); // clients of no printer's listener
    const StatusSnapshot s = status.snapshot();
    ASSERT_EQ(s.printers.size(), 2u);
    EXPECT_EQ(s.printers[0].name, "kitchen");
    EXPECT_EQ(s.printers[0].state, PrinterState::retrying);
    EXPECT_EQ(s.printers[0].lastError, "Exception: ttyUSB0 is not available");
    EXPECT_EQ(s.printers[0].clientsConnected, 1u);
    EXPECT_EQ(s.printers[0].clientsWaiting, 2u);
    EXPECT_EQ(s.printers[1].name, "bar");
    EXPECT_EQ(s.printers[1].device, "\\\\PC\\BAR");
    EXPECT_EQ(s.printers[1].state, PrinterState::idle);
    EXPECT_EQ(s.printers[1].lastError, "");
    EXPECT_EQ(s.printers[1].clientsConnected, 3u);
    EXPECT_EQ(s.clientsConnected, 4u);
    EXPECT_EQ(s.clientsWaiting, 3u);
}

// A sink that only counts.
class CountingSink final : public testing_support::MemorySink {
public:
    using MemorySink::MemorySink;
    void add(PrintJob) override { ++jobs; }
    void clientEnded(std::uint64_t) override { ++ended; }
    int jobs = 0;
    int ended = 0;
};

TEST(Status, ClientsConnectedAndWaiting) {
    JobMemory memory;
    boost::asio::io_context loop{1};
    PrinterSettings settings;
    settings.maximumClients = 1;
    settings.serverPort = 0;
    Status status;
    CountingSink sink{memory};
    Listener listener{loop, settings, sink, status.addPrinter("", "shared", "")};
    const Result<> opened = listener.open();
    ASSERT_TRUE(opened) << opened.failure().text;
    // The printer's own counts, and the service's, which add every printer's up.
    const auto counts = [&status] {
        const StatusSnapshot s = status.snapshot();
        EXPECT_EQ(s.clientsConnected, s.printers.at(0).clientsConnected);
        EXPECT_EQ(s.clientsWaiting, s.printers.at(0).clientsWaiting);
        return std::pair{s.clientsConnected, s.clientsWaiting};
    };

    testing::internal::CaptureStdout();
    boost::asio::ip::tcp::socket first{loop}, second{loop};
    first.connect(listener.localEndpoint());
    runUntil(loop, [&] { return counts() == std::pair<std::size_t, std::size_t>{1, 0}; });
    second.connect(listener.localEndpoint());
    runUntil(loop, [&] { return counts() == std::pair<std::size_t, std::size_t>{1, 1}; });
    first.close();
    runUntil(loop, [&] { return sink.ended == 1; });
    runUntil(loop, [&] { return counts() == std::pair<std::size_t, std::size_t>{1, 0}; });
    second.close();
    runUntil(loop, [&] { return counts() == std::pair<std::size_t, std::size_t>{0, 0}; });
    (void)testing::internal::GetCapturedStdout();
}

} // namespace
} // namespace rawspool
