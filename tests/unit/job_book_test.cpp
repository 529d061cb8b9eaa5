// The book of jobs in a spool folder: what it reads back from what a run wrote, and from books
// cut short or written by someone else; its turn, which keeps what is live and nothing older.
#include "spool/job_book.hpp"
#include "spool/spool_folder.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace rawspool {
namespace {

namespace fs = std::filesystem;

// A spool folder of its own, opened and locked as the service opens it.
class BookFolder {
public:
    BookFolder() : path_(fs::temp_directory_path() / ("rawspool-book-" + std::to_string(std::random_device{}()))) {
        folder_ = std::make_unique<SpoolFolder>(path_.string());
        const Result<SpoolFolder::Opening> opened = folder_->open();
        EXPECT_TRUE(opened && opened.value() == SpoolFolder::Opening::ready) << (opened ? "in use" : opened.failure().text);
    }
    ~BookFolder() {
        folder_.reset();
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    SpoolFolder& folder() { return *folder_; }
    void write(const std::string& name, const std::string& text) {
        std::ofstream{path_ / name, std::ios::binary} << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in{path_ / name, std::ios::binary};
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool has(const std::string& name) const { return fs::exists(fs::symlink_status(path_ / name)); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::unique_ptr<SpoolFolder> folder_;
};

JobStatus job(std::uint64_t id, std::uint64_t size, JobState state = JobState::queued, std::uint64_t delivered = 0) {
    JobStatus status;
    status.id = id;
    status.size = size;
    status.state = state;
    status.delivered = delivered;
    status.from = "http 127.0.0.1:5000" + std::to_string(id % 10);
    status.received = WallClock::time_point{std::chrono::microseconds{1798978587653346 + id}};
    return status;
}

TEST(JobBook, WhatARunWroteIsReadBackAtTheNextStart) {
    BookFolder site;
    boost::asio::io_context loop{1};
    {
        JobBook book{loop, site.folder(), {}};
        EXPECT_TRUE(book.read().queued.empty());
        book.begin([] { return JobBook::Live{}; });
        book.queued(1, job(1798978587146459, 9));
        book.queued(2, job(1798978587146460, 90));
        book.queued(3, job(1798978587146461, 5));
        book.finished(job(1798978587146461, 5, JobState::cancelled));
        book.finished(job(1798978587146459, 9, JobState::printed, 9));
        loop.run(); // the lines are written at the end of the turn
        loop.restart();
    }
    JobBook again{loop, site.folder(), {}};
    const JobBook::Contents contents = again.read();
    // Queued: the one job that did not finish, by its sequence number, with its client and arrival.
    ASSERT_EQ(contents.queued.size(), 1u);
    ASSERT_TRUE(contents.queued.count(2));
    const JobStatus& waiting = contents.queued.at(2);
    EXPECT_EQ(waiting.id, 1798978587146460u);
    EXPECT_EQ(waiting.size, 90u);
    EXPECT_EQ(waiting.from, "http 127.0.0.1:50000");
    EXPECT_EQ(waiting.received, job(1798978587146460, 90).received);
    // Finished, in the order they finished, with their end.
    ASSERT_EQ(contents.finished.size(), 2u);
    EXPECT_EQ(contents.finished[0].state, JobState::cancelled);
    EXPECT_EQ(contents.finished[1].state, JobState::printed);
    EXPECT_EQ(contents.finished[1].delivered, 9u);
    EXPECT_EQ(contents.largestId, 1798978587146461u);
}

// Lines that do not read say nothing, and the rest still does: a line cut by the end of the
// process, a client with bytes no line may hold, numbers that are not ones the service writes.
TEST(JobBook, LinesThatDoNotReadAreSkipped) {
    BookFolder site;
    site.write("book.old", "Q 0000000000000001 100 5 7 older\n"
                           "F 100 printed 5 7 7 older\n");
    site.write("book", std::string("garbage\n"
                                   "Q 0000000000000002 200 6 8 a client\n"
                                   "Q 0000000000000003 0 6 8 id zero\n"
                                   "Q 0000000000000004 9007199254740992 6 8 id beyond 2^53\n"
                                   "Q zz 300 6 8 no sequence\n"
                                   "Q 0000000000000005 301 -6 8 a negative arrival\n"
                                   "F 200 lost 6 8 8 a state it never writes\n"
                                   "F 201 printed 6 8 9 more delivered than its size\n"
                                   "Q 0000000000000006 400 6 8 bytes \x01\x7f\xc3\xa9 in it\n"
                                   "Q 0000000000000007 ") +
                               std::string(600, '9') + " 6 8 too long\n" +
                               "Q 0000000000000008 500 6 8 cut by the end of the proc");
    boost::asio::io_context loop{1};
    JobBook book{loop, site.folder(), {}};
    const JobBook::Contents contents = book.read();
    std::vector<std::uint64_t> sequences;
    for (const auto& [sequence, status] : contents.queued) sequences.push_back(sequence);
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{2, 6}));
    EXPECT_EQ(contents.queued.at(2).from, "a client");
    EXPECT_EQ(contents.queued.at(6).from, "bytes ???? in it");
    ASSERT_EQ(contents.finished.size(), 1u);
    EXPECT_EQ(contents.finished[0].id, 100u);
    EXPECT_EQ(contents.largestId, 400u);
}

// A book that turns keeps what is live (the jobs still queued, the last finished ones) and
// nothing older; what it held before is in book.old, so a start that reads both loses nothing
// should the process end on the way.
TEST(JobBook, ATurnKeepsWhatIsLive) {
    BookFolder site;
    boost::asio::io_context loop{1};
    std::vector<std::pair<std::uint64_t, JobStatus>> queued{{7, job(7000, 3)}};
    std::deque<JobStatus> finished{job(6000, 4, JobState::printed, 4)}; // as the printer's report keeps them
    JobBook book{loop, site.folder(), {}};
    book.begin([&] { return JobBook::Live{queued, {finished.begin(), finished.end()}}; });
    EXPECT_TRUE(site.has("book"));
    // Far more lines than what is live: the book turns, once the turn's lines are written.
    for (std::uint64_t n = 0; n <= JobBook::slack + 10; ++n) {
        const JobStatus done = job(8000 + n, 1, JobState::printed, 1);
        book.finished(done);
        finished.push_back(done);
        if (finished.size() > PrinterReport::historyLength) finished.pop_front();
    }
    loop.run();
    const std::string now = site.read("book");
    EXPECT_EQ(now.substr(0, now.find('\n')), "Q 0000000000000007 7000 1798978587660346 3 http 127.0.0.1:50000");
    EXPECT_EQ(now.find("F 6000 "), std::string::npos) << "a finished job beyond the last ones in the new book";
    EXPECT_EQ(now.find("F 8000 "), std::string::npos) << "a finished job beyond the last ones in the new book";
    EXPECT_NE(now.find("F " + std::to_string(8000 + JobBook::slack + 10) + " printed"), std::string::npos);
    EXPECT_NE(site.read("book.old").find("F 8000 printed"), std::string::npos);
    // Read back: the live job, and the finished ones of both books, the last historyLength.
    JobBook again{loop, site.folder(), {}};
    const JobBook::Contents contents = again.read();
    ASSERT_EQ(contents.queued.size(), 1u);
    EXPECT_EQ(contents.queued.at(7).id, 7000u);
    // (Both books name the last ones: each once, in the order they finished.)
    ASSERT_EQ(contents.finished.size(), PrinterReport::historyLength);
    for (std::size_t n = 0; n < contents.finished.size(); ++n)
        EXPECT_EQ(contents.finished[n].id, finished[n].id) << n;
}

// Something other than a file where the book goes (a link to elsewhere) is never followed: the
// book is not read through it, and nothing is written where it points.
TEST(JobBook, ALinkInItsPlaceIsNotFollowed) {
    BookFolder site;
    const fs::path outside = site.path().parent_path() / (site.path().filename().string() + "-outside");
    std::ofstream{outside} << "Q 0000000000000001 100 5 7 planted\n";
    fs::create_symlink(outside, site.path() / "book");
    boost::asio::io_context loop{1};
    JobBook book{loop, site.folder(), {}};
    EXPECT_TRUE(book.read().queued.empty());
    book.begin([] { return JobBook::Live{}; });
    book.queued(1, job(1798978587146459, 9));
    loop.run();
    std::ifstream in{outside};
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "Q 0000000000000001 100 5 7 planted\n");
    EXPECT_NE(site.read("book").find("1798978587146459"), std::string::npos);
    fs::remove(outside);
}

} // namespace
} // namespace rawspool
