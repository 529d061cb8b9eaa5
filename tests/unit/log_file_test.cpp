// The service's log: lines go whole into rawspool.log; at the limit it moves to rawspool.1.log,
// the older files move up, and only the set number of them is kept.
#include "console/log_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace rawspool {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LogRotation : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("rawspool-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                              "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST_F(LogRotation, KeepsTheNewestLinesWithinTheLimit) {
    {
        LogFile log{folder, 20, 2}; // 20 bytes a file, 2 older files
        for (int n = 1; n <= 9; ++n) log.writeLine("line " + std::to_string(n)); // 7 bytes each
    }
    // Two lines fit in a file, the third would not: 1-2 | 3-4 | 5-6 | 7-8 | 9, of which three stay.
    EXPECT_EQ(contents(folder / "rawspool.log"), "line 9\n");
    EXPECT_EQ(contents(folder / "rawspool.1.log"), "line 7\nline 8\n");
    EXPECT_EQ(contents(folder / "rawspool.2.log"), "line 5\nline 6\n");
    EXPECT_FALSE(fs::exists(folder / "rawspool.3.log"));
}

TEST_F(LogRotation, ARestartAppendsAndCountsWhatIsThere) {
    { LogFile{folder, 20, 2}.writeLine("first"); }
    {
        LogFile log{folder, 20, 2};
        log.writeLine("second");
        log.writeLine("third line"); // 6 + 7 + 11 > 20: the file moves on first
    }
    EXPECT_EQ(contents(folder / "rawspool.1.log"), "first\nsecond\n");
    EXPECT_EQ(contents(folder / "rawspool.log"), "third line\n");
}

TEST_F(LogRotation, ALineLongerThanTheLimitStillGoesWhole) {
    {
        LogFile log{folder, 8, 1};
        log.writeLine("a line longer than the limit");
        log.writeLine("next");
    }
    EXPECT_EQ(contents(folder / "rawspool.1.log"), "a line longer than the limit\n");
    EXPECT_EQ(contents(folder / "rawspool.log"), "next\n");
}

// The service's log: every line of the file starts with the stamp, the lines of one text with
// the same one, and the limit counts the stamps too.
TEST_F(LogRotation, EveryLineStartsWithTheStamp) {
    {
        int taken = 0;
        LogFile log{folder, 1000, 1, [&taken] { return "T" + std::to_string(++taken); }};
        log.writeLine("first");
        log.writeLine("port: COM3\n"); // a text that ends in a line break: a line, then an empty one
        log.writeLine("\n");
        log.writeLine("");
    }
    EXPECT_EQ(contents(folder / "rawspool.log"), "T1 first\nT2 port: COM3\nT2 \nT3 \nT3 \nT4 \n");
}

TEST_F(LogRotation, TheLimitCountsTheStamps) {
    {
        LogFile log{folder, 20, 2, [] { return std::string("12:00"); }};
        log.writeLine("one");   // "12:00 one\n": 10 bytes
        log.writeLine("two");   // 20: still fits
        log.writeLine("a\nb"); // 16 more, whole in the next file
    }
    EXPECT_EQ(contents(folder / "rawspool.1.log"), "12:00 one\n12:00 two\n");
    EXPECT_EQ(contents(folder / "rawspool.log"), "12:00 a\n12:00 b\n");
}

TEST_F(LogRotation, TheDefaultLimitIsTenMebibytes) {
    // Lines of 1 KiB with their line end: 10 MiB of them stay in one file, the next one moves
    // it on. The service's log uses the default, so a smaller one would cut its history short.
    const std::string line(1023, 'x');
    {
        LogFile log{folder};
        for (int n = 0; n < 10 * 1024; ++n) log.writeLine(line);
    }
    EXPECT_EQ(fs::file_size(folder / "rawspool.log"), std::uintmax_t{10} << 20);
    EXPECT_FALSE(fs::exists(folder / "rawspool.1.log"));
    { LogFile{folder}.writeLine(line); }
    EXPECT_EQ(fs::file_size(folder / "rawspool.1.log"), std::uintmax_t{10} << 20);
    EXPECT_EQ(fs::file_size(folder / "rawspool.log"), line.size() + 1);
}

TEST_F(LogRotation, OpensOrSaysTheSystemsReason) {
    const LogFile log{folder};
    EXPECT_TRUE(log.opened());
    EXPECT_TRUE(log.isOpen());
#ifndef _WIN32
    const LogFile missing{folder / "no-such-folder"};
    ASSERT_FALSE(missing.opened());
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.opened().failure().code, ENOENT);
    EXPECT_EQ(missing.opened().failure().text, "No such file or directory");
#endif
}

} // namespace
} // namespace rawspool
