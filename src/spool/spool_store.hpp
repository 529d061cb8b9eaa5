// The spool folder's store: what makes received jobs durable before they are queued, and
// what decides which bytes of the queued jobs stay in memory. Its disk work runs off the
// loop, on four workers, each in the order it was handed over: the new jobs are written
// (with their checksums) on one, flushed on another, the queued jobs' bytes read back and
// their progress recorded on the third, and on the fourth the journal's segments made ahead
// of need and the printed jobs' own files removed. So the loop never waits for the disk, the
// next blocks are written while a flush runs, and the printer's parts are read back while
// new jobs are written and printed ones removed. (A job's file, below, is where the folder keeps it: a file of its own, or its
// place in the journal.)
#pragma once

#include "console/console.hpp"
#include "console/result.hpp"
#include "loop/wakeup.hpp"
#include "loop/worker.hpp"
#include "spool/job.hpp"
#include "spool/job_memory.hpp"
#include "spool/spool_folder.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rawspool {

class SpoolStore {
public:
    SpoolStore(boost::asio::io_context& loop, SpoolFolder& folder, JobMemory& memory, LinePrinter lines);
    SpoolStore(const SpoolStore&) = delete;
    SpoolStore& operator=(const SpoolStore&) = delete;

    // Job bytes kept in memory for queued jobs that also wait in the spool folder; beyond
    // it, a job's bytes are read back from its file part by part.
    static constexpr std::size_t residentLimit = std::size_t{4} << 20;

    // Job bytes received and not yet made durable beyond which reading from clients waits
    // for the flush under way to end: however slow the disk, what waits for it stays bounded.
    static constexpr std::size_t unflushedLimit = std::size_t{16} << 20;
    // The most one block read from a client takes: a read may come while reading still goes
    // on, and a client's socket may hold tens of MiB, so this bounds what one read brings
    // beyond unflushedLimit.
    static constexpr std::size_t largestBlock = std::size_t{1} << 20;

    // The buffer for a block of `size` bytes: in the job memory while it fits beside the
    // bytes kept for other jobs, else apart, held just until it has been written to its file.
    std::shared_ptr<unsigned char> allocate(std::size_t size);

    // Writes the job's file and makes it durable with the other jobs of its batch; then calls
    // `kept` with the job and whether it is kept on disk (if not, its line has been printed
    // and it prints from memory). Jobs come out in the order they went in.
    using Kept = std::function<void(PrintJob job, bool kept)>;
    void keep(PrintJob job, Kept kept);

    // Where its failures' lines (a job not kept, a part that cannot be read back) are also
    // told: the printer's last error.
    void reportFailuresTo(std::function<void(const std::string&)> failed) { failed_ = std::move(failed); }

    // A job is likely soon (a client has just been admitted): the writer, if it sleeps, is
    // woken now, so that the job's write does not wait for the thread to be woken.
    void expectJob() {
        if (!*writing_) writer_.expect();
    }

    // Shut while more than unflushedLimit waits for its flush, or while a write is under way
    // and the next batch is full.
    Gate& reading() { return reading_; }

    // A kept job joins the queue: its bytes stay in memory if they fit, else they are read
    // back from its file when it is printed.
    void queued(PrintJob& job);
    // A job an earlier run left, queued with the bytes recovery read.
    void restored(const PrintJob& job);
    // Once the jobs are recovered: the journal's first segment is made, and what recovery
    // marked done or removed is flushed, off the loop.
    void recovered();
    // The journal's next segment made, off the loop, when it wants one.
    void prepare();
    // The job has left the queue (printed, or cancelled): its file goes.
    void removed(PrintJob& job);

    // The part's bytes: a view into the job, or read back from its file. False, with its line
    // printed, when it could not be read (the job's file may have been set aside).
    boost::asio::awaitable<bool> loadPart(const PrintJob& job, std::size_t offset, std::size_t length,
                                          std::shared_ptr<const unsigned char>& bytes);

    // The first `delivered` bytes of the job have reached the printer.
    void recordDelivered(const PrintJob& job, std::size_t delivered);

    // Progress records and removals reach the disk this long after they were made at the
    // latest: with the flushes the next blocks need when those go to the same file, else
    // with one flush of each file changed (and of the folder, when files were removed). So a
    // job printed a second before a power cut does not print again.
    static constexpr std::chrono::milliseconds recordsFlushedWithin{250};

    // Returns once what was handed to the disk before has been done.
    boost::asio::awaitable<void> settle();

    // Reading from clients is never held again.
    void stop();

    // Memory held for the next parts read back goes, in a service that has gone quiet.
    void releaseIdle() {
        partBuffer_.reset();
        ahead_ = {};
    }

    // Bytes of a job's file read back in one piece: the part asked for and those after it.
    static constexpr std::size_t readAhead = std::size_t{1} << 20;

    // Jobs received and not yet being written.
    template <typename Visit> void forEachWaiting(Visit visit) const {
        for (const Pending& pending : pending_) visit(pending.job);
    }

private:
    struct Pending {
        PrintJob job;
        std::string notKept; // why it could not be kept on disk, if so
        Kept kept;
        bool fileOnly = false; // its bytes wait for the flush in its file only, once written
    };

    // A batch up to this size, while no flush is under way, is flushed by the writer.
    static constexpr std::size_t flushWithWrite = std::size_t{256} << 10;

    // Jobs that may wait for the next write while one is under way before reading waits.
    static constexpr std::size_t batchJobs = 4;

    void updateReading();
    bool fits(std::size_t size) const { return residentBytes_ + pendingBytes_ + size <= residentLimit; }
    boost::asio::awaitable<void> writePending();
    boost::asio::awaitable<void> commitWritten();
    boost::asio::awaitable<void> handOn(std::vector<Pending>& batch, Result<> flushed);
    boost::asio::awaitable<bool> takeBackIntoMemory(PrintJob& job);
    void removeFile(PrintJob& job);
    void flushRecordsSoon();

    boost::asio::io_context& loop_;
    SpoolFolder& folder_;
    JobMemory& memory_;
    LinePrinter lines_;
    std::function<void(const std::string&)> failed_;
    // Jobs received while a write is under way, written to the spool folder together; then,
    // written, made durable together.
    std::vector<Pending> pending_;
    std::vector<Pending> written_;
    std::shared_ptr<bool> writing_ = std::make_shared<bool>(false);    // writePending runs
    bool writingBatch_ = false;                                       // a batch is being written
    std::shared_ptr<bool> committing_ = std::make_shared<bool>(false); // commitWritten runs
    bool stopping_ = false;
    std::size_t residentBytes_ = 0;  // of queued jobs that have a file
    std::size_t pendingBytes_ = 0;   // of jobs waiting for their flush, in memory
    std::size_t unflushedBytes_ = 0; // of jobs waiting for their flush, in memory or not
    Gate reading_;
    std::shared_ptr<unsigned char> partBuffer_; // for parts read back from their files
    std::size_t partBufferSize_ = 0;
    struct ReadAhead { // what partBuffer_ holds
        std::weak_ptr<SpoolFile> file;
        std::size_t from = 0;
        std::size_t length = 0;
    } ahead_;
    boost::asio::steady_timer recordsTimer_; // armed while records wait for their flush
    bool recordsTimerArmed_ = false;
    // Last, so that they are done with their work before the rest goes; the disk's worker
    // first, as it hands removals on to the housekeeper.
    Worker writer_;
    Worker flusher_;
    Worker housekeeper_; // makes the journal's segments, removes printed jobs' own files
    Worker disk_;        // for the queued jobs' files
};

} // namespace rawspool
