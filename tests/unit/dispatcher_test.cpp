// The dispatcher over a stand-in printer, the loop run step by step: what reaches the printer
// (every byte once, in order) through failures, runs, documents, the hold while the printer
// cannot print, the confirmation of a printer that is heard, the stop mid-part, the windows in
// which a job may still be cancelled, and a printer that stops taking data.
#include "spool/dispatcher.hpp"
#include "support/loop_driving.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace rawspool {
namespace {

using namespace std::chrono_literals;
using testing_support::runUntil;

// A printer that takes parts on the loop as it is told: it fails a part the first time it
// comes, holds one until let go, offers runs or documents, and is heard (confirms) if asked to.
class StandInPrinter final : public Printer, public RunSender, public PrinterVoice {
public:
    explicit StandInPrinter(boost::asio::io_context& loop) : held_(loop.get_executor()) {}

    bool offersRuns = false;
    bool documents = false;
    bool heard = false;
    std::map<std::pair<std::uint64_t, std::size_t>, int> failures; // (job, part): times it fails
    std::optional<std::pair<std::uint64_t, std::size_t>> holdAt;    // (job, part) waits until let go
    std::deque<std::optional<bool>> confirmations;                   // none: a failure; then true
    std::deque<std::optional<bool>> documentEnds;                    // none: a failure; then true
    std::function<void(const Part&)> atPart;                         // as each part comes

    std::string taken;                      // every byte the printer took, in order
    std::vector<std::string> printedDocuments;
    std::map<std::pair<std::uint64_t, std::size_t>, int> sends; // (job, part): times taken
    int confirmsAsked = 0;
    bool holding = false;

    void letGo() {
        holdAt.reset();
        held_.open();
    }

    boost::asio::awaitable<Result<Delivery>> send(Part part) override { co_return co_await take(part); }
    RunSender* runs() override { return offersRuns ? this : nullptr; }
    PrinterVoice* voice() override { return heard ? this : nullptr; }
    bool takesDocuments() const override { return documents; }

    boost::asio::awaitable<Result<Delivery>> sendRun(std::vector<Part> parts, LineOf lineOf,
                                                     std::shared_ptr<const std::atomic<bool>> halt) override {
        Result<Delivery> last = delivered();
        for (const Part& part : parts) {
            if (halt->load()) break;
            print(lineOf(part));
            last = co_await take(part);
            if (!last) break;
        }
        co_return last;
    }

    boost::asio::awaitable<Result<bool>> drain() override {
        if (!documents) co_return true;
        std::optional<bool> end = true;
        if (!documentEnds.empty()) {
            end = documentEnds.front();
            documentEnds.pop_front();
        }
        if (end && *end) printedDocuments.push_back(document_);
        document_.clear();
        if (!end) co_return Failure{0, "The document could not be ended"};
        co_return *end;
    }

    boost::asio::awaitable<Result<bool>> confirm() override {
        ++confirmsAsked;
        std::optional<bool> answer = true;
        if (!confirmations.empty()) {
            answer = confirmations.front();
            confirmations.pop_front();
        }
        if (!answer) co_return Failure{0, "The printer did not answer"};
        co_return *answer;
    }

protected:
    void beginning(std::uint64_t job, Delivery) override { job_ = job; }

private:
    boost::asio::awaitable<Result<Delivery>> take(const Part& part) {
        const std::pair<std::uint64_t, std::size_t> key{job_, part.number};
        if (atPart) atPart(part);
        if (holdAt == key) {
            holding = true;
            held_.shut();
            co_await held_.pass();
            holding = false;
        }
        if (auto failing = failures.find(key); failing != failures.end() && failing->second > 0) {
            --failing->second;
            co_return Failure{0, "The stand-in refused a part"};
        }
        ++sends[key];
        const std::string bytes(reinterpret_cast<const char*>(part.bytes.get()), part.size);
        taken += bytes;
        document_ += bytes;
        co_return written(part);
    }

    Gate held_;
    std::uint64_t job_ = 0;
    std::string document_;
};

// The jobs' contents: job k is `size` bytes of the letter 'a' + k, so a part sent twice or
// out of place shows in what the printer took.
std::string contents(std::size_t index, std::size_t size) { return std::string(size, static_cast<char>('a' + index)); }

// The stop's second step, as the service awaits it.
boost::asio::awaitable<void> finishing(Dispatcher& dispatcher, bool& finished) {
    co_await dispatcher.finish();
    finished = true;
}

struct Bench {
    boost::asio::io_context loop{1};
    PrinterSettings settings;
    JobQueue queue{1000ms};
    StandInPrinter printer{loop};
    PrinterReport report{"", "serial", "stand-in"};
    std::unique_ptr<Dispatcher> dispatcher;
    std::string expected; // every job's bytes, in order
    int left = 0;
    std::uint64_t lastNumber = 0;

    explicit Bench(std::int64_t partSize, std::chrono::milliseconds delay = 0ms) {
        settings.partSize = partSize;
        settings.delay = delay;
        settings.interval = 1ms;
    }
    void start() {
        dispatcher = std::make_unique<Dispatcher>(loop, settings, queue, printer, report, nullptr, LinePrinter{},
                                                  [this] { ++left; });
        printer.onCondition([this](PrinterCondition condition) { dispatcher->conditionChanged(condition); });
        report.listQueueWith([this](std::vector<JobStatus>& into) {
            queue.forEach([&](const PrintJob& job) { into.push_back(statusOf(job, dispatcher->stateOf(job))); });
        });
        dispatcher->start();
    }
    std::uint64_t add(std::size_t size) {
        PrintJob job;
        const std::string bytes = contents(lastNumber, size);
        job.bytes = std::shared_ptr<unsigned char>(new unsigned char[size], std::default_delete<unsigned char[]>());
        std::memcpy(job.bytes.get(), bytes.data(), size);
        job.size = size;
        job.number = ++lastNumber;
        job.arrived = Clock::now();
        job.run = queue.soleRun(job.arrived);
        queue.push(std::move(job));
        expected += bytes;
        dispatcher->wake();
        return lastNumber;
    }
    std::vector<std::uint64_t> printed() const {
        std::vector<std::uint64_t> numbers;
        for (const JobStatus& job : report.finishedJobs()) numbers.push_back(job.id);
        return numbers;
    }
    std::vector<std::uint64_t> all() const {
        std::vector<std::uint64_t> numbers;
        for (std::uint64_t n = 1; n <= lastNumber; ++n) numbers.push_back(n);
        return numbers;
    }
    void runUntilAllPrinted() {
        runUntil(loop, [this] { return left == static_cast<int>(lastNumber) && queue.empty(); });
    }
    std::optional<JobState> shown(std::uint64_t number) const {
        for (const JobStatus& job : report.snapshot().queue)
            if (job.id == number) return job.state;
        return std::nullopt;
    }
    ~Bench() {
        if (dispatcher && !stopped) stop();
    }
    // Halts and finishes as the service's stop does.
    bool stopped = false;
    void stop() {
        stopped = true;
        loop.restart(); // it may have run out of work
        dispatcher->halt();
        bool finished = false;
        boost::asio::co_spawn(loop, finishing(*dispatcher, finished), boost::asio::detached);
        runUntil(loop, [&] { return finished && dispatcher->activity() == Dispatcher::Activity::stopped; });
        loop.run_for(20ms);
    }
};

// ---- What reaches the printer ----

struct SendCase {
    const char* name;
    std::int64_t partSize;
    std::chrono::milliseconds delay;
    bool runs;
    bool documents;
    std::vector<std::size_t> jobs;                           // their sizes
    std::vector<std::pair<std::uint64_t, std::size_t>> fail; // (job, part) refused once
    std::vector<std::optional<bool>> documentEnds;
    std::size_t documentsPrinted; // with documents: how many the printer printed
};

void PrintTo(const SendCase& c, std::ostream* out) { *out << c.name; }

class Sending : public ::testing::TestWithParam<SendCase> {};

TEST_P(Sending, EveryByteReachesThePrinterOnceInOrder) {
    const SendCase& c = GetParam();
    Bench bench{c.partSize, c.delay};
    bench.printer.offersRuns = c.runs;
    bench.printer.documents = c.documents;
    for (const auto& at : c.fail) bench.printer.failures[at] = 1;
    bench.printer.documentEnds.assign(c.documentEnds.begin(), c.documentEnds.end());
    bench.start();
    for (std::size_t size : c.jobs) bench.add(size);
    bench.runUntilAllPrinted();

    EXPECT_EQ(bench.printed(), bench.all());
    if (!c.documents) {
        EXPECT_EQ(bench.printer.taken, bench.expected);
        for (const auto& [part, times] : bench.printer.sends) EXPECT_EQ(times, 1) << "part " << part.second;
        return;
    }
    std::string printed;
    for (const std::string& document : bench.printer.printedDocuments) printed += document;
    EXPECT_EQ(printed, bench.expected);
    EXPECT_EQ(bench.printer.printedDocuments.size(), c.documentsPrinted);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, Sending,
    ::testing::Values(
        SendCase{"one_part", 0, 0ms, false, false, {10}, {}, {}, 0},
        SendCase{"parts_of_a_size_with_a_short_last", 4, 0ms, false, false, {10, 3, 8}, {}, {}, 0},
        SendCase{"parts_with_a_pause", 4, 2ms, false, false, {10, 5}, {}, {}, 0},
        SendCase{"first_part_refused_then_again", 4, 0ms, false, false, {10, 4}, {{1, 1}}, {}, 0},
        SendCase{"middle_part_refused_resumes_there", 3, 0ms, false, false, {11}, {{1, 3}}, {}, 0},
        SendCase{"middle_part_refused_with_a_pause", 3, 2ms, false, false, {11, 2}, {{1, 2}, {2, 1}}, {}, 0},
        SendCase{"a_run", 4, 0ms, true, false, {17, 9}, {}, {}, 0},
        SendCase{"a_run_refused_midway_resumes_at_that_part", 4, 0ms, true, false, {17, 9}, {{1, 3}, {2, 2}}, {}, 0},
        SendCase{"documents", 4, 0ms, false, true, {9, 6}, {}, {}, 2},
        SendCase{"a_document_lost_prints_again_whole", 4, 0ms, false, true, {9, 6}, {}, {false, true, true}, 2},
        SendCase{"a_document_whose_end_failed_prints_again", 4, 0ms, false, true, {9}, {}, {std::nullopt}, 1},
        SendCase{"a_document_part_refused", 4, 0ms, false, true, {9}, {{1, 2}}, {}, 2}),
    [](const auto& param) { return std::string{param.param.name}; });

// ---- The hold ----

struct HoldCase {
    const char* name;
    std::int64_t partSize;
    std::chrono::milliseconds delay;
    bool runs;
    std::size_t heldAtPart; // of job 1: the printer says it cannot print as it takes this part (0: before any job)
    PrinterCondition condition;
    bool holds; // whether the condition stops the queue
};

void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }

class Holding : public ::testing::TestWithParam<HoldCase> {};

TEST_P(Holding, NothingMoreStartsUntilThePrinterIsBackThenItGoesOnFromThere) {
    const HoldCase& c = GetParam();
    Bench bench{c.partSize, c.delay};
    bench.printer.offersRuns = c.runs;
    bool said = false;
    bench.printer.atPart = [&](const Part& part) {
        if (c.heldAtPart == 0 || said || part.number != c.heldAtPart) return;
        said = true;
        bench.printer.reportCondition(c.condition);
    };
    bench.start();
    if (c.heldAtPart == 0) {
        bench.printer.reportCondition(c.condition);
        said = true;
    }
    bench.add(12);
    runUntil(bench.loop, [&] { return said; });
    bench.add(5); // jobs keep coming
    if (!c.holds) {
        bench.runUntilAllPrinted();
        EXPECT_EQ(bench.printer.taken, bench.expected);
        return;
    }
    runUntil(bench.loop, [&] { return bench.dispatcher->activity() == Dispatcher::Activity::holding; });
    const std::string takenWhenHeld = bench.printer.taken;
    // Jobs keep coming and being kept; none of them, and no more of the first, is sent.
    bench.add(7);
    bench.loop.run_for(30ms);
    EXPECT_EQ(bench.printer.taken, takenWhenHeld);
    // The part in hand when the printer said so was taken whole, and the job stopped after it
    // (or, its last, it printed).
    const std::size_t partBytes = static_cast<std::size_t>(c.partSize);
    const bool firstDone = c.heldAtPart * partBytes >= 12;
    EXPECT_EQ(takenWhenHeld.size(), firstDone ? 12 : c.heldAtPart * partBytes);
    EXPECT_EQ(bench.printed(), firstDone ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{});
    EXPECT_EQ(bench.report.holdReason(), std::string{conditionText(c.condition)});
    EXPECT_EQ(bench.report.snapshot().state, PrinterState::retrying) << "said to be printing";
    for (std::uint64_t job = firstDone ? 2 : 1; job <= 3; ++job)
        EXPECT_EQ(bench.shown(job), JobState::held) << "job " << job;

    bench.printer.reportCondition(PrinterCondition::ok);
    bench.runUntilAllPrinted();
    EXPECT_EQ(bench.printer.taken, bench.expected);
    for (const auto& [part, times] : bench.printer.sends) EXPECT_EQ(times, 1) << "part " << part.second;
    EXPECT_EQ(bench.printed(), bench.all());
    EXPECT_EQ(bench.report.holdReason(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, Holding,
    ::testing::Values(
        HoldCase{"paper_out_before_any_job", 4, 0ms, false, 0, PrinterCondition::paperOut, true},
        HoldCase{"paper_out_at_the_first_part", 4, 0ms, false, 1, PrinterCondition::paperOut, true},
        HoldCase{"cover_open_mid_job", 4, 0ms, false, 2, PrinterCondition::coverOpen, true},
        HoldCase{"not_answering_mid_job_with_a_pause", 4, 2ms, false, 2, PrinterCondition::notAnswering, true},
        HoldCase{"offline_in_a_run", 2, 0ms, true, 2, PrinterCondition::offline, true},
        HoldCase{"paused_at_the_last_part", 4, 0ms, false, 3, PrinterCondition::paused, true},
        HoldCase{"paper_low_prints_on", 4, 0ms, false, 2, PrinterCondition::paperLow, false},
        HoldCase{"paper_low_in_a_run_prints_on", 2, 0ms, true, 2, PrinterCondition::paperLow, false}),
    [](const auto& param) { return std::string{param.param.name}; });

TEST(DispatcherHold, AJobWaitingInTheHoldMayBeCancelledAndTheRestPrint) {
    Bench bench{4};
    bench.start();
    bench.printer.reportCondition(PrinterCondition::paperOut);
    bench.add(8);
    bench.add(6);
    runUntil(bench.loop, [&] { return bench.dispatcher->activity() == Dispatcher::Activity::holding; });
    ASSERT_FALSE(bench.dispatcher->hasStarted(*bench.queue.find(1)));
    ASSERT_TRUE(bench.queue.remove(1).has_value());
    bench.printer.reportCondition(PrinterCondition::ok);
    runUntil(bench.loop, [&] { return bench.queue.empty(); });
    EXPECT_EQ(bench.printer.taken, contents(1, 6));
    EXPECT_EQ(bench.printed(), std::vector<std::uint64_t>{2});
}

TEST(DispatcherHold, AStopDuringTheHoldKeepsTheJobWhereItStood) {
    Bench bench{4};
    bench.printer.atPart = [&](const Part& part) {
        if (part.number == 2) bench.printer.reportCondition(PrinterCondition::paperOut);
    };
    bench.start();
    bench.add(12);
    runUntil(bench.loop, [&] { return bench.dispatcher->activity() == Dispatcher::Activity::holding; });
    bench.stop();
    const PrintJob* job = bench.queue.find(1);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->nextPart, 3u);
    EXPECT_EQ(job->delivered, 8u);
    EXPECT_EQ(bench.printer.taken, contents(0, 8));
}

// ---- The confirmation of a printer that is heard ----

struct ConfirmCase {
    const char* name;
    std::vector<std::optional<bool>> answers; // before the last, which is true
    bool heard;
    int asked; // confirmations asked for the job
};

void PrintTo(const ConfirmCase& c, std::ostream* out) { *out << c.name; }

class Confirming : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(Confirming, PrintedOnlyOnceThePrinterSaysSoAndNeverSentTwice) {
    const ConfirmCase& c = GetParam();
    Bench bench{4};
    bench.printer.heard = c.heard;
    bench.printer.confirmations.assign(c.answers.begin(), c.answers.end());
    bench.start();
    bench.add(10);
    if (c.heard) {
        runUntil(bench.loop, [&] { return bench.printer.confirmsAsked >= 1; });
        EXPECT_EQ(bench.printer.taken, bench.expected); // all of it handed over and drained
        if (!c.answers.empty()) {
            EXPECT_EQ(bench.shown(1), JobState::delivered);
            EXPECT_EQ(bench.left, 0);
        }
    }
    bench.add(3);
    bench.runUntilAllPrinted();
    EXPECT_EQ(bench.printer.taken, bench.expected);
    EXPECT_EQ(bench.printed(), bench.all());
    EXPECT_EQ(bench.printer.confirmsAsked, c.heard ? c.asked + 1 : 0); // the second job once
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, Confirming,
    ::testing::Values(ConfirmCase{"not_heard", {}, false, 0}, ConfirmCase{"confirmed_at_once", {}, true, 1},
                      ConfirmCase{"cannot_confirm_then_does", {false, false}, true, 3},
                      ConfirmCase{"no_answer_then_confirms", {std::nullopt}, true, 2}),
    [](const auto& param) { return std::string{param.param.name}; });

TEST(DispatcherConfirmation, APrinterNotAnsweringIsAskedAgainOnlyOnceItAnswers) {
    Bench bench{4};
    bench.printer.heard = true;
    bench.printer.confirmations = {false};
    bench.start();
    bench.add(6);
    runUntil(bench.loop, [&] { return bench.printer.confirmsAsked == 1; });
    bench.printer.reportCondition(PrinterCondition::notAnswering);
    // Far longer than the second between asks: while it does not answer it is not asked.
    bench.loop.run_for(1500ms);
    EXPECT_EQ(bench.printer.confirmsAsked, 1);
    EXPECT_EQ(bench.shown(1), JobState::delivered);
    EXPECT_EQ(bench.left, 0);
    bench.printer.reportCondition(PrinterCondition::ok);
    bench.runUntilAllPrinted();
    EXPECT_EQ(bench.printer.confirmsAsked, 2);
    EXPECT_EQ(bench.printer.taken, bench.expected);
}

TEST(DispatcherConfirmation, AStopBeforeTheConfirmationKeepsTheJobDelivered) {
    Bench bench{4};
    bench.printer.heard = true;
    bench.printer.confirmations = {false, false, false};
    bench.start();
    bench.add(6);
    runUntil(bench.loop, [&] { return bench.printer.confirmsAsked == 1; });
    bench.stop();
    const PrintJob* job = bench.queue.find(1);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->delivered, 6u);
    EXPECT_EQ(bench.left, 0);
    EXPECT_EQ(bench.printer.taken, bench.expected);
}

// ---- The stop, and the windows in which a job may be cancelled ----

TEST(DispatcherStop, APartInFlightAtTheStopEndsAndNothingMoreIsSent) {
    for (std::size_t at : {1u, 2u, 3u}) {
        Bench bench{4};
        bench.printer.holdAt = std::pair<std::uint64_t, std::size_t>{1, at};
        bench.start();
        bench.add(12);
        {
            SCOPED_TRACE("holding");
            runUntil(bench.loop, [&] { return bench.printer.holding; });
        }
        bench.dispatcher->halt();
        bench.dispatcher->halt(); // as the service does, before and after reading its clients
        EXPECT_EQ(bench.dispatcher->activity(), Dispatcher::Activity::stopping);
        bool finished = false;
        boost::asio::co_spawn(bench.loop, finishing(*bench.dispatcher, finished), boost::asio::detached);
        bench.loop.run_for(20ms);
        EXPECT_FALSE(finished) << "the stop waits for the part in flight";
        bench.printer.letGo();
        {
            SCOPED_TRACE("finished");
            runUntil(bench.loop, [&] { return finished; });
        }
        bench.loop.run_for(20ms);
        EXPECT_EQ(bench.dispatcher->activity(), Dispatcher::Activity::stopped);
        EXPECT_EQ(bench.printer.taken, contents(0, 4 * at)) << "part " << at;
        if (at < 3) {
            const PrintJob* job = bench.queue.find(1);
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->nextPart, at + 1);
            EXPECT_EQ(job->delivered, 4 * at);
        }
    }
}

struct CancelCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::size_t>> fail; // (job, part) refused once
    std::size_t holdPart;                                    // the part held in flight (0: none)
    Dispatcher::Activity at;                                 // where the dispatcher is looked at
    bool started;
    JobState shown;
};

void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class CancelWindow : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelWindow, AJobHasStartedOnceAnyOfItIsInTheAttemptsHands) {
    const CancelCase& c = GetParam();
    Bench bench{4};
    for (const auto& at : c.fail) bench.printer.failures[at] = 1;
    if (c.holdPart) bench.printer.holdAt = std::pair<std::uint64_t, std::size_t>{1, c.holdPart};
    bench.start();
    bench.add(8);
    runUntil(bench.loop, [&] { return bench.dispatcher->activity() == c.at; });
    EXPECT_EQ(bench.dispatcher->hasStarted(*bench.queue.find(1)), c.started);
    EXPECT_EQ(bench.shown(1), c.shown);
    bench.printer.letGo();
    bench.runUntilAllPrinted();
    EXPECT_EQ(bench.printer.taken, bench.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, CancelWindow,
    ::testing::Values(
        CancelCase{"in_flight_first_part", {}, 1, Dispatcher::Activity::sending, true, JobState::printing},
        CancelCase{"in_flight_second_part", {}, 2, Dispatcher::Activity::sending, true, JobState::printing},
        CancelCase{"retry_pause_untouched", {{1, 1}}, 0, Dispatcher::Activity::retrying, false, JobState::held},
        CancelCase{"retry_pause_after_a_part", {{1, 2}}, 0, Dispatcher::Activity::retrying, true, JobState::held}),
    [](const auto& param) { return std::string{param.param.name}; });

// ---- A printer that stops taking data ----

TEST(DispatcherStall, APartThatTakesNothingForTheStallTimeSaysSoUntilBytesMove) {
    for (int round = 0; round < 3; ++round) {
        Bench bench{4};
        bench.settings.printerStallTime = 60ms;
        bench.printer.holdAt = std::pair<std::uint64_t, std::size_t>{1, 2};
        bench.start();
        bench.printer.reportCondition(PrinterCondition::ok, "heard");
        const auto since = Clock::now();
        bench.add(12);
        bench.add(4);
        runUntil(bench.loop, [&] { return bench.printer.holding; });
        EXPECT_EQ(bench.printer.condition(), PrinterCondition::ok);
        runUntil(bench.loop, [&] { return bench.printer.condition() == PrinterCondition::notTakingData; });
        EXPECT_GE(Clock::now() - since, 60ms) << "round " << round;
        EXPECT_EQ(bench.report.holdReason(), "Not taking data");
        EXPECT_EQ(bench.shown(1), JobState::held);
        bench.printer.letGo();
        bench.runUntilAllPrinted();
        EXPECT_EQ(bench.printer.condition(), PrinterCondition::ok) << "round " << round;
        EXPECT_EQ(bench.report.conditionReason(), "heard");
        EXPECT_EQ(bench.printer.taken, bench.expected);
        for (const auto& [part, times] : bench.printer.sends) EXPECT_EQ(times, 1);
    }
}

TEST(DispatcherStall, APrinterThatTakesItsPartsInTimeIsNeverSaidNotToTakeData) {
    // Its pauses are longer than the stall time, with nothing of it left to write.
    Bench bench{4, 40ms};
    bench.settings.printerStallTime = 30ms;
    bench.start();
    for (int job = 0; job < 2; ++job) bench.add(8);
    bench.runUntilAllPrinted();
    EXPECT_EQ(bench.printer.condition(), PrinterCondition::unknown);
    EXPECT_EQ(bench.printer.taken, bench.expected);
}

} // namespace
} // namespace rawspool
