// The spool folder's book of jobs: for each job kept in the folder, the id the service gave it,
// when it came (by the wall clock) and from whom; and the jobs that finished, the last ones,
// with their end. So after a restart a job queued again keeps its id, its age and its client,
// and a till that follows a job across the restart learns its true state.
//
// The book is two files of text lines in the folder, `book` and, from before its last turn,
// `book.old`; read in that order, a later line about a job wins:
//   Q <sequence, 16 hex digits> <id> <arrival, microseconds since 1970> <size> <client>
//   F <id> <printed|cancelled> <arrival> <size> <delivered> <client>
// A Q line names the job by its sequence number in the folder. Lines are appended as jobs are
// queued and finish (written once a turn of the loop, before the answer that names the id, and
// not flushed: a crash loses none, a power cut may lose the last ones); when the book has grown
// well beyond what it must hold, it turns: `book` becomes `book.old` and a new `book` starts
// with the jobs still queued and the last finished ones. A line that does not read is skipped;
// a Q line whose job is not in the folder, or of another size, says nothing.
#pragma once

#include "console/console.hpp"
#include "spool/job.hpp"
#include "spool/spool_folder.hpp"
#include "status/status.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rawspool {

class JobBook {
public:
    // Its line, should the book not be written, is printed by `lines`.
    JobBook(boost::asio::io_context& loop, SpoolFolder& folder, LinePrinter lines);
    JobBook(const JobBook&) = delete;
    JobBook& operator=(const JobBook&) = delete;
    ~JobBook();

    struct Contents {
        std::map<std::uint64_t, JobStatus> queued; // by the job's sequence number in the folder
        std::vector<JobStatus> finished;           // oldest first, the last historyLength
        std::uint64_t largestId = 0;               // of every line read
    };
    // What an earlier run wrote (at start, before anything is written).
    Contents read();

    // What the book holds once it turns: a job queued (its sequence number, and the job as the
    // status shows it) for each job still in the folder, and the finished jobs.
    struct Live {
        std::vector<std::pair<std::uint64_t, JobStatus>> queued;
        std::vector<JobStatus> finished;
    };
    using LiveLister = std::function<Live()>;
    // Starts a new book from what is live, and lists it again with `lister` at each turn.
    void begin(LiveLister lister);

    // A job kept in the folder under `sequence` was queued; a job finished.
    void queued(std::uint64_t sequence, const JobStatus& job);
    void finished(const JobStatus& job);

    // Writes what waits for the end of the loop's turn now (at a stop).
    void flush();

    // Lines a book may hold beyond twice what is live before it turns.
    static constexpr std::size_t slack = 4096;

private:
    void append(std::string line);
    void turn();
    void write(const std::string& text);
    void failed(const std::string& reason);

    boost::asio::io_context& loop_;
    SpoolFolder& folder_;
    LinePrinter lines_;
    LiveLister lister_;
    files::File file_;
    std::uint64_t end_ = 0;    // where the next line goes
    std::size_t lineCount_ = 0; // in the current book
    std::size_t liveLines_ = 0; // what it started with
    std::string pending_;      // lines that wait for the end of the turn
    bool failing_ = false;     // since the last write that worked
    bool posted_ = false;      // a flush waits for the end of the turn
    // Shared with the posted flush, so that one that comes after the book has gone does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace rawspool
