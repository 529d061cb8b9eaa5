// The spool folder's journal: segments of 4 MiB ("<16 hex digits>.jnl"), each made ahead of
// need with its bytes written as zeros and flushed, into which small jobs are written one after
// another, header and bytes, from its start; the first header that does not check ends a
// segment. A job there is durable with one flush of data already in place, with no file made
// and no folder entry changed. A segment goes once no job in it waits, and none is being
// written to it; a few of this run's are kept as spares, to be used again.
//
// Its bookkeeping is shared by the store's workers (the writer places jobs, the housekeeper
// makes segments, the disk's worker records progress and lets jobs go), under one lock.
#pragma once

#include "console/result.hpp"
#include "spool/spool_files.hpp"
#include "spool/storage_choice.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rawspool {

// A segment of the journal. Its bookkeeping is the journal's, under its lock.
struct JournalSegment {
    std::string name;       // within the folder
    std::uint64_t number = 0; // in its name
    bool reusable = false;  // made by this run: used again once none of its jobs waits
    std::uint64_t capacity = 0; // its length: what it holds
    std::uint64_t used = 0; // bytes taken from its start
    std::size_t waiting = 0; // its jobs not yet printed
    bool current = false;   // jobs are being written to it
    bool gone = false;      // removed (with the folder) while the service ran: no more jobs go to it
    std::uint64_t records = 0;        // progress records written to it
    std::uint64_t recordsFlushed = 0; // of those, the ones known to be on the disk
    bool recordsListed = false;       // among the segments whose records wait for a flush
    files::File file;       // open while it is written to or one of its jobs waits
};

class Journal {
public:
    // Progress that may not reach the disk, with the reason (a line, once).
    using ProgressLost = std::function<void(const std::string& reason)>;

    // Its segments are files of `folder`, which stays open for as long as it is used.
    Journal(const files::Folder& folder, StorageChoice storage, ProgressLost progressLost)
        : folder_(folder), storage_(storage), progressLost_(std::move(progressLost)) {}

    static constexpr std::uint64_t segmentSize = std::uint64_t{4} << 20;
    // A run's first segment is smaller: made as the service starts, while the first receipts
    // may already be flushed, it costs them little; the next are made as it fills.
    static constexpr std::uint64_t firstSegmentSize = std::uint64_t{256} << 10;
    // Jobs up to this length go to the journal.
    static constexpr std::size_t journalLimit = std::size_t{64} << 10;
    // Larger jobs up to this length go to it too while fewer than `bulkSegments` of its
    // segments hold jobs: while the printer keeps up, the same few segments serve stream after
    // stream; a queue that grows keeps its larger jobs in files of their own rather than have
    // segments made for them.
    static constexpr std::size_t bulkLimit = std::size_t{1} << 20;
    static constexpr std::size_t bulkSegments = 16;
    // Segments whose jobs are all done that are kept to be used again.
    static constexpr std::size_t spareSegments = 4;

    // At start: a segment found (the next one made is numbered after it); one more of a found
    // segment's jobs waits; how many wait; its file closed until they are read.
    void found(std::uint64_t number);
    void hold(JournalSegment& segment);
    std::size_t waiting(const JournalSegment& segment);
    void close(JournalSegment& segment);

    // Whether it wants a segment made ahead (none ready, none being made, and the last try not
    // just failed); if so, the caller makes it next.
    bool wantsSegment();
    // Makes the next segment: zeros written and flushed under a passing name, then named and
    // the name flushed; or a spare one used again: its first header cleared and flushed, then
    // given the next name. From then on jobs are written to it.
    Result<> makeSegment();

    // A job's place: the segment it is written to and where in it. None when it goes to a file
    // of its own (no segment has room, or a larger job finds the journal at its size).
    struct Place {
        std::shared_ptr<JournalSegment> segment;
        std::uint64_t at = 0;
    };
    // `length`: its header and bytes; `larger`: beyond journalLimit.
    Result<Place> place(std::uint64_t length, bool larger);

    // The segment's file, opened when needed (and open for as long as one of its jobs waits).
    Result<const files::File*> fileOf(JournalSegment& segment);

    // A progress record was written to the segment; it reaches the disk with the segment's next
    // flush (a new job's, or flushRecords).
    void recordWritten(const std::shared_ptr<JournalSegment>& segment);
    // The records written to these segments so far; after their flush, those are on the disk.
    std::vector<std::uint64_t> records(const std::vector<JournalSegment*>& segments);
    void recordsFlushed(const std::vector<JournalSegment*>& segments, const std::vector<std::uint64_t>& records);
    // Makes the records written so far durable, each segment with one flush; the last failure.
    std::optional<Failure> flushRecords();

    // The segment was removed with the folder: no more jobs go to it.
    void lost(JournalSegment& segment);
    // The folder's path names another folder, or none: no job is written any more.
    void folderGone(Failure failure);
    std::optional<Failure> gone();

    // One job of the segment is done with; a segment no job waits in, and that is not written
    // to, is retired, once what its records say has reached the disk.
    void leave(JournalSegment& segment);

private:
    Result<> makeFresh(JournalSegment& segment);
    Result<> reuseSpare(JournalSegment& segment, const std::string& spare);
    void retire(JournalSegment& segment);

    const files::Folder& folder_;
    const StorageChoice storage_;
    ProgressLost progressLost_;
    std::mutex lock_;
    // The segment written to, those made ahead, and those whose records wait for a flush.
    std::shared_ptr<JournalSegment> current_;
    std::deque<std::shared_ptr<JournalSegment>> ready_;
    std::vector<std::weak_ptr<JournalSegment>> segmentsWithRecords_;
    std::optional<Failure> gone_;
    bool making_ = false;
    std::condition_variable segmentMade_; // making_ ended (a job waits for it: StorageChoice::journal)
    bool wantedAhead_ = false; // a larger job went into the journal, or a job found no room
    bool madeFirst_ = false;   // the run's first segment has been begun
    std::uint64_t nextSegment_ = 1;
    std::size_t made_ = 0;           // segments of this run that are kept (in use, ready or spare)
    std::vector<std::string> spare_; // segments of this run none of whose jobs waits
    std::chrono::steady_clock::time_point segmentFailed_{};
};

} // namespace rawspool
