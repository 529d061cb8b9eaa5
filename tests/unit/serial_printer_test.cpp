// What the serial printer answers each part with, on a pseudo-terminal standing in for the
// printer's line: parts handed over (and when their bytes count), a part lost on the line
// after it was handed over, and a write refused because the port cannot be opened.
#include "output/serial_printer.hpp"
#include "status/status.hpp"
#include "support/loop_driving.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace rawspool {
namespace {

using testing_support::runUntil;

// What the printer end of the line does once the parts have been handed over.
enum class Reader {
    keepsUp,       // reads everything as it comes
    lateThenAll,   // reads nothing until every answer is in, then everything
    hangsUp,       // reads nothing, and goes away once the first part is written
};

struct SerialCase {
    const char* name;
    bool portMissing;
    Delivery start;                  // where the attempt begins
    std::vector<std::size_t> parts;  // their sizes, numbered and placed from `start`
    Reader reader;
    std::vector<std::optional<std::size_t>> answers; // each part's next part; none: refused
    Delivery end;                    // where the job stands at last
    bool lineFails;                  // a part was lost on the line, with its failure line
};

void PrintTo(const SerialCase& c, std::ostream* out) { *out << c.name; }

constexpr std::size_t big = std::size_t{8} << 20; // more than a terminal buffers

class SerialResult : public ::testing::TestWithParam<SerialCase> {};

// The printer's end of a pseudo-terminal; the port is its other end.
struct Line {
    int printerEnd = -1;
    std::string port;
    std::size_t received = 0;
    Line() {
        printerEnd = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (printerEnd < 0 || ::grantpt(printerEnd) != 0 || ::unlockpt(printerEnd) != 0) return;
        port = ::ptsname(printerEnd);
        ::fcntl(printerEnd, F_SETFL, ::fcntl(printerEnd, F_GETFL) | O_NONBLOCK);
    }
    ~Line() { hangUp(); }
    void readWhatCame() {
        static char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(printerEnd, buffer, sizeof buffer);
            if (n <= 0) return;
            received += static_cast<std::size_t>(n);
        }
    }
    void hangUp() {
        if (printerEnd >= 0) ::close(printerEnd);
        printerEnd = -1;
    }
};

TEST_P(SerialResult, AnswersSayWhatIsDeliveredAndWhichPartIsNext) {
    const SerialCase& c = GetParam();
    boost::asio::io_context loop{1};
    Line line;
    ASSERT_FALSE(line.port.empty()) << "no pseudo-terminal";
    Status status;
    PrinterReport& report = status.addPrinter("", "serial", line.port);
    SerialPrinter printer{loop, c.portMissing ? line.port + "-missing" : line.port, SerialLine{},
                          std::chrono::milliseconds{0}};
    printer.reportTo(report);
    printer.begin(1, c.start);
    EXPECT_EQ(printer.delivered().nextPart, c.start.nextPart);
    EXPECT_EQ(printer.delivered().bytes, c.start.bytes);

    std::size_t total = c.start.bytes;
    for (const std::size_t size : c.parts) total += size;
    auto bytes = std::make_shared<std::vector<unsigned char>>(total, 'x');
    testing::internal::CaptureStdout();

    std::size_t number = c.start.nextPart;
    std::size_t offset = c.start.bytes;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
        const Part part{std::shared_ptr<const unsigned char>(bytes, bytes->data() + offset), c.parts[i], number, offset};
        std::optional<Result<Delivery>> answer;
        const auto sendOne = [&]() -> boost::asio::awaitable<void> {
            auto sending = printer.send(part); // named awaitable: see worker.hpp
            answer.emplace(co_await std::move(sending));
        };
        boost::asio::co_spawn(loop, sendOne(), [](std::exception_ptr failed) {
            if (failed) std::rethrow_exception(failed);
        });
        runUntil(loop, [&] {
            if (c.reader == Reader::keepsUp) line.readWhatCame();
            return answer.has_value();
        });
        if (!c.answers.at(i)) {
            ASSERT_FALSE(answer->ok()) << "part " << number;
            EXPECT_EQ(answer->failure().text.rfind("Exception: ", 0), 0u) << answer->failure().text;
            // The caller prints the line of a refused part, not the printer.
            EXPECT_TRUE(status.snapshot().printers.at(0).lastError.empty());
        } else {
            ASSERT_TRUE(answer->ok()) << "part " << number << ": " << answer->failure().text;
            EXPECT_EQ(answer->value().nextPart, *c.answers.at(i)) << "part " << number;
            // Handed over is not written: its bytes count only as the line carries them.
            EXPECT_GE(answer->value().bytes, c.start.bytes) << "part " << number;
            EXPECT_LE(answer->value().bytes, offset + part.size) << "part " << number;
            if (part.size >= big) {
                EXPECT_LT(answer->value().bytes, offset + part.size) << "part " << number;
            }
        }
        ++number;
        offset += c.parts[i];
    }

    switch (c.reader) {
    case Reader::keepsUp:
    case Reader::lateThenAll:
        runUntil(loop, [&] {
            line.readWhatCame();
            return printer.delivered().bytes == c.end.bytes;
        });
        break;
    case Reader::hangsUp:
        runUntil(loop, [&] { return printer.delivered().bytes >= c.start.bytes + c.parts.front(); });
        line.hangUp();
        runUntil(loop, [&] { return printer.delivered().nextPart == c.end.nextPart; });
        break;
    }
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printer.delivered().nextPart, c.end.nextPart) << lines;
    EXPECT_EQ(printer.delivered().bytes, c.end.bytes) << lines;
    EXPECT_EQ(!status.snapshot().printers.at(0).lastError.empty(), c.lineFails) << lines;
    if (!c.portMissing && c.reader != Reader::hangsUp) {
        EXPECT_EQ(line.received, c.end.bytes - c.start.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialResult, ::testing::Values(
    SerialCase{"HandedOverPartsAreWrittenInOrder", false, {1, 0}, {100, 100, 50}, Reader::keepsUp,
               {2, 3, 4}, {4, 250}, false},
    SerialCase{"ResumedAttemptCountsFromWhereItBegan", false, {3, 200}, {100, 40}, Reader::keepsUp,
               {4, 5}, {5, 340}, false},
    // Answered at once, long before the line has carried it.
    SerialCase{"PartHandedOverBeforeItIsWritten", false, {1, 0}, {big}, Reader::lateThenAll,
               {2}, {2, big}, false},
    SerialCase{"PartsQueuedBehindAnUnwrittenOne", false, {2, 10}, {big, 30}, Reader::lateThenAll,
               {3, 4}, {4, 10 + big + 30}, false},
    // Part 2 is lost on the line after it was handed over, and part 3 behind it: the job goes
    // on from part 2, with part 1 delivered.
    SerialCase{"PartLostOnTheLineLater", false, {1, 0}, {100, big, 100}, Reader::hangsUp,
               {2, 3, 4}, {2, 100}, true},
    SerialCase{"PartLostOnTheLineInAResumedAttempt", false, {4, 300}, {100, big}, Reader::hangsUp,
               {5, 6}, {5, 400}, true},
    // The port cannot be opened: the part in hand comes again, nothing more is delivered.
    SerialCase{"WriteRefused", true, {1, 0}, {100}, Reader::keepsUp, {std::nullopt}, {1, 0}, false},
    SerialCase{"WriteRefusedInAResumedAttempt", true, {2, 100}, {100}, Reader::keepsUp, {std::nullopt}, {2, 100}, false}),
    [](const auto& param) { return std::string{param.param.name}; });

} // namespace
} // namespace rawspool
