// What the platform calls return: a value or the system's failure, and the texts the console
// lines make of a failure (a file's, an installed printer's), byte for byte.
#include "console/console.hpp"
#include "console/result.hpp"
#include "output/print_queue.hpp"
#include "output/shared_path.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rawspool {
namespace {

TEST(Result, HoldsTheValueOrTheFailure) {
    const Result<int> value = 7;
    ASSERT_TRUE(value);
    EXPECT_EQ(value.value(), 7);

    const Result<int> failed = Failure{13, "Permission denied"};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.failure().code, 13);
    EXPECT_EQ(failed.failure().text, "Permission denied");

    Result<std::unique_ptr<int>> moved = std::make_unique<int>(3);
    ASSERT_TRUE(moved.ok());
    std::unique_ptr<int> taken = std::move(moved.value());
    EXPECT_EQ(*taken, 3);
}

TEST(Result, VoidIsASuccessUntilItHoldsAFailure) {
    const Result<> done;
    EXPECT_TRUE(done);
    const Result<> failed = Failure{0, "SetCommState error"};
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.failure().code, 0);
    EXPECT_EQ(failed.failure().text, "SetCommState error");
}

#ifndef _WIN32

struct MessageCase {
    const char* name;
    long code;
    const char* text;
};

class SystemMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SystemMessage, IsTheCLibrarysText) {
    EXPECT_EQ(systemMessage(GetParam().code), GetParam().text);
    EXPECT_EQ(systemFailure(GetParam().code).code, GetParam().code);
    EXPECT_EQ(systemFailure(GetParam().code).text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemMessage, ::testing::Values(
    MessageCase{"NoSuchFile", ENOENT, "No such file or directory"},
    MessageCase{"PermissionDenied", EACCES, "Permission denied"},
    MessageCase{"BrokenPipe", EPIPE, "Broken pipe"},
    MessageCase{"Busy", EBUSY, "Device or resource busy"},
    MessageCase{"ConnectionRefused", ECONNREFUSED, "Connection refused"},
    MessageCase{"Unknown", 99999, "Unknown error 99999"}),
    [](const auto& param) { return std::string{param.param.name}; });

TEST(SystemMessage, TheLastFailureIsThisThreadsErrno) {
    errno = EACCES;
    const Failure failure = lastSystemFailure();
    EXPECT_EQ(failure.code, EACCES);
    EXPECT_EQ(failure.text, "Permission denied");
}

// The printers' calls read their texts on worker threads at the same time as the loop does:
// each thread gets the text of its own code, also for codes without a fixed text.
TEST(SystemMessage, EachThreadGetsTheTextOfItsOwnCode) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &wrong] {
            const long code = 100000 + t;
            const std::string expected = "Unknown error " + std::to_string(code);
            for (int i = 0; i < 2000; ++i)
                if (systemMessage(code) != expected) ++wrong[static_cast<std::size_t>(t)];
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

struct ErrorTextCase {
    const char* name;
    boost::system::error_code ec;
    const char* text;
};

class ErrorText : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorText, IsWhatTheConsoleLineShows) { EXPECT_EQ(errorText(GetParam().ec), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, ErrorText, ::testing::Values(
    ErrorTextCase{"SystemCode", {EADDRINUSE, boost::system::system_category()}, "Address already in use"},
    ErrorTextCase{"GenericCode", {ECONNRESET, boost::system::generic_category()}, "Connection reset by peer"},
    ErrorTextCase{"AsioEndOfFile", boost::asio::error::eof, "End of file"},
    ErrorTextCase{"AsioRefused", boost::asio::error::connection_refused, "Connection refused"}),
    [](const auto& param) { return std::string{param.param.name}; });

#endif

struct LineCase {
    const char* name;
    Failure failure; // as the caller words it
    long code;
    const char* text;
};

class FailureLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(FailureLine, IsWordedAsBeforeAndKeepsTheSystemsCode) {
    EXPECT_EQ(GetParam().failure.text, GetParam().text);
    EXPECT_EQ(GetParam().failure.code, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureLine, ::testing::Values(
    LineCase{"FileOpen", fileFailure("Open", "\\\\pc\\printer", Failure{2, "No such file or directory"}), 2,
             "IOException: Open '\\\\pc\\printer' failed: No such file or directory (error 2)"},
    LineCase{"FileWrite", fileFailure("Write", "/dev/usb/lp0", Failure{5, "Input/output error"}), 5,
             "IOException: Write '/dev/usb/lp0' failed: Input/output error (error 5)"},
    LineCase{"PrinterCreateJob",
             printerFailure("Create job", "Office", Failure{1030, "The printer or class does not exist."}), 1030,
             "Printer 'Office': Create job failed: The printer or class does not exist. (error 1030)"},
    LineCase{"PrinterConnectionClosed",
             printerFailure("End document", "Office", Failure{0, "the print server closed the connection"}), 0,
             "Printer 'Office': End document failed: the print server closed the connection (error 0)"},
    LineCase{"PrinterWindowsCode", printerFailure("WritePrinter", "Kassa", Failure{-2147024891, "Access is denied"}),
             -2147024891, "Printer 'Kassa': WritePrinter failed: Access is denied (error -2147024891)"}),
    [](const auto& param) { return std::string{param.param.name}; });

} // namespace
} // namespace rawspool
