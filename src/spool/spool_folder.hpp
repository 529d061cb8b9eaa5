// The spool folder: each job kept on disk from the moment it is queued until it is printed,
// so that a crash, a power cut or a restart loses none.
//
// A job is kept as a header of 64 bytes followed by the job's bytes exactly as received (the
// header's layout, by version, is spool_codec.hpp's).
//
// A small job is kept in the journal (spool_journal.hpp: its segments, "<16 hex digits>.jnl");
// a job printed, or cancelled, has its progress set to its length there. A job too large for
// the journal, or one that comes while no segment is ready, has a file of its own ("<16 hex
// digits>.job", its sequence number), removed once it is printed.
//
// A job whose length or checksums do not match was being written when the process ended; it
// is moved aside (a job of the journal copied aside), never printed.
#pragma once

#include "console/console.hpp"
#include "console/result.hpp"
#include "spool/job.hpp"
#include "spool/job_memory.hpp"
#include "spool/spool_codec.hpp"
#include "spool/spool_files.hpp"
#include "spool/spool_journal.hpp"
#include "spool/storage_choice.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rawspool {

struct SpoolFile {
    std::string name;               // its file within the folder; for a job of the journal, the
                                    // name it is moved aside under
    std::shared_ptr<JournalSegment> segment; // the journal's segment that holds it, if so
    std::uint64_t at = 0;           // where its header starts in its file
    std::uint64_t sequence = 0;     // its number in the folder
    std::uint64_t size = 0;         // the job's length
    std::uint64_t progressAt = 56;  // where its header keeps the bytes known to be printed
    std::uint64_t checksum = 0;     // of the job's bytes, as its header gives it
    bool checked = false;           // its bytes were read back whole and match the checksum
    bool setAside = false;          // it could not be read: moved aside, the job is dropped
    // Progress records written to a file of its own, and those known to be on the disk (on
    // the thread that records progress).
    std::uint64_t records = 0;
    std::uint64_t recordsFlushed = 0;
    files::File file;               // open only while it is used (a file of its own only)
};

class SpoolFolder {
public:
    // Its lines are printed by `lines` (with its printer's name when the service has several).
    // Its work runs on the thread that made it until the jobs are recovered, then on the
    // spool store's workers: new jobs are written on one, flushed on one, the queued jobs'
    // bytes read back, progress recorded and jobs removed on one, and journal segments made
    // on one; what they share is the journal's bookkeeping, under its lock. A line that comes
    // from another thread than the one that made it is printed by the loop given to
    // `printLinesOn`, in the order they came.
    explicit SpoolFolder(std::string folder, LinePrinter lines = {})
        : folder_(std::move(folder)), lines_(std::move(lines)), owner_(std::this_thread::get_id()),
          storage_(storageChoice()), journal_(dir_, storage_, [this](const std::string& reason) { progressLost(reason); }) {}

    void printLinesOn(boost::asio::io_context& loop) { loop_ = &loop; }

    enum class Opening { ready, inUse };

    // Makes the folder if it is missing (0700, and the folders above it that are missing),
    // opens it and takes its lock: ready, in use by another process, or failed with the reason
    // it cannot be used. A folder of another user is not used; one whose mode gives others
    // rights is narrowed to 0700, with a line, and so is damaged/; a damaged/ that is not a
    // folder of the service's own (a link, a file) is renamed out of the way, with a line, and
    // made anew when it is needed. From then on every file is named within the folder opened
    // here.
    Result<Opening> open();

    const std::string& name() const { return folder_; }
    // The folder as opened: for the files kept beside the jobs (the book of jobs).
    const files::Folder& handle() const { return dir_; }

    struct Recovery {
        std::vector<PrintJob> jobs; // oldest first
        std::uint64_t bytes = 0;
        std::vector<std::string> damaged;                          // file names moved aside, torn
        std::vector<std::pair<std::string, std::string>> setAside; // moved aside for a reason: name, reason
        std::vector<std::pair<std::string, std::string>> left;     // left for the next start: name, reason
        std::vector<std::pair<std::string, std::string>> dropped;  // of the journal, not copied aside: name, reason
        std::string damagedFolder;
    };

    // The jobs an earlier run left, with their progress; their bytes are read into memory up
    // to `keepInMemory` in all, the rest stay in their files and are checked when they are
    // first read.
    Recovery recover(JobMemory& memory, std::size_t keepInMemory);

    // Writes the job to the journal, or to a file of its own; durable only after `flush`.
    Result<> write(PrintJob& job);

    // Whether the journal wants a segment made ahead (none ready, none being made, and the
    // last try not just failed).
    bool wantsSegment() { return journal_.wantsSegment(); }
    // Makes the next segment: zeros written and flushed under a passing name, then named and
    // the name flushed; or a spare one used again: its first header cleared and flushed, then
    // given the next name. From then on jobs are written to it.
    Result<> makeSegment() { return journal_.makeSegment(); }

    // Makes every written job of the batch durable, with as few flushes as the system allows.
    Result<> flush(const std::vector<const PrintJob*>& batch);

    // The first `bytes` of the job in `stored` have reached the printer. The record reaches the
    // disk with the next flush of its file: a new job's in the same journal segment, or
    // flushRecords.
    void recordDelivered(const std::shared_ptr<SpoolFile>& stored, std::uint64_t bytes);

    // Makes the progress records written so far durable, each file with one flush (on the
    // thread that records progress).
    void flushRecords();
    // Makes the removals of jobs' own files so far durable: the folder's entries flushed if
    // any was removed (on the thread that removes them).
    void flushRemovals();

    // Reads bytes of a job of `jobSize` bytes that waits in its file `stored` only; the first
    // read checks the whole file against its checksum. A file found damaged is moved aside
    // with one line and marked `setAside`: the job cannot be printed.
    Result<> read(SpoolFile& stored, std::size_t jobSize, std::uint64_t offset, unsigned char* to, std::size_t size);

    // Deletes a job's file (printed, or never made durable); `stored` is its last holder.
    void remove(std::shared_ptr<SpoolFile> stored);

    static constexpr std::size_t headerSize = spool_codec::headerSize;
    static constexpr std::size_t bulkLimit = Journal::bulkLimit; // the longest job the journal takes

private:
    struct Found;
    struct Listing;
    // Recovery's steps: the folder's names, a segment's jobs, each job found, the segments after.
    Listing list(Recovery& recovery);
    void scanSegment(std::uint64_t number, const std::string& name, std::vector<Found>& found, Recovery& recovery);
    Result<std::vector<unsigned char>> readSegment(JournalSegment& segment, std::uint64_t length);
    void copyDamage(const std::string& name, std::span<const unsigned char> bytes, spool_codec::SegmentDamage damage,
                    Recovery& recovery);
    void restore(const Found& entry, JobMemory& memory, std::size_t keepInMemory, std::size_t& inMemory,
                 Recovery& recovery);
    Result<std::optional<spool_codec::HeaderFields>> ownHeader(SpoolFile& stored);
    Result<bool> readBack(SpoolFile& stored, PrintJob& job, JobMemory& memory);
    void requeue(std::shared_ptr<SpoolFile> stored, PrintJob job, const spool_codec::HeaderFields& header,
                 Recovery& recovery);
    void putAside(SpoolFile& stored, std::string reason, Recovery& recovery);
    void leave(SpoolFile& stored, const std::string& reason, Recovery& recovery);
    void closeSegments(const std::vector<Found>& found, const Listing& listing, const Recovery& recovery);
    void moveOut(const std::string& name, std::string reason, Recovery& recovery);
    Result<bool> writeToJournal(PrintJob& job);
    // A job's own file, or its place in its segment.
    Result<const files::File*> fileOf(SpoolFile& stored);
    Result<> copyAside(SpoolFile& stored);
    bool writeRecord(SpoolFile& stored, std::uint64_t bytes);
    void markDone(SpoolFile& stored);
    Result<> check(SpoolFile& stored, std::uint64_t size, unsigned char* into = nullptr);
    Result<> openFile(SpoolFile& stored);
    void setAside(SpoolFile& stored, const std::string& reason);
    void progressLost(const std::string& reason);
    void line(std::string text) const;

    std::string folder_;
    LinePrinter lines_;
    std::thread::id owner_;
    boost::asio::io_context* loop_ = nullptr;
    files::Folder dir_;
    files::File lock_;
    std::uint64_t nextSequence_ = 1;
    const StorageChoice storage_;
    std::atomic<bool> progressLost_{false}; // since the last record that worked (or removal)
    std::atomic<bool> removals_{false};     // jobs' own files removed since the folder's last flush
    // Files of their own whose progress records wait for a flush (on the thread that records).
    std::vector<std::weak_ptr<SpoolFile>> recordsWaiting_;
    Journal journal_;
    std::vector<unsigned char> record_; // the writer's: a job of the journal, header and bytes
};

} // namespace rawspool
