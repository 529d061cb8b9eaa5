// The journal's segments: made ahead of need (or spares used again), each job of the journal
// given its place in the segment written to, and a segment retired once none of its jobs waits.
// What the writer, the housekeeper and the disk's worker share here is under the journal lock.
#include "spool/spool_journal.hpp"

#include "spool/spool_codec.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rawspool {

namespace {

namespace codec = spool_codec;
using codec::Header;
using codec::sequenceLimit;

} // namespace

bool Journal::wantsSegment() {
    const std::lock_guard<std::mutex> lock{lock_};
    // One made ahead once the segment written to is half full, or a larger job went into it,
    // or a job found no room: a segment's making writes it whole, which slows the flushes of
    // the jobs meanwhile, so receipts do not have it made long before need. A second while a
    // spare can be used again, which costs no new space.
    const bool needed = !current_ || current_->gone || current_->used >= current_->capacity / 2 || wantedAhead_;
    const bool wanted = (ready_.empty() && needed) || (ready_.size() < 2 && !spare_.empty());
    if (!wanted || making_ || std::chrono::steady_clock::now() - segmentFailed_ < std::chrono::seconds{1}) return false;
    if (storage_ == StorageChoice::ownFiles || gone_.has_value() || nextSegment_ >= sequenceLimit) return false;
    making_ = true;
    return true;
}

Result<> Journal::makeSegment() {
    auto segment = std::make_shared<JournalSegment>();
    segment->number = nextSegment_++;
    segment->name = codec::numbered(segment->number, codec::segmentExtension);
    segment->reusable = true;
    segment->capacity = segmentSize;
    std::string spare;
    {
        const std::lock_guard<std::mutex> lock{lock_};
        if (!spare_.empty()) {
            spare = std::move(spare_.back());
            spare_.pop_back();
        } else if (!madeFirst_) {
            segment->capacity = firstSegmentSize;
            madeFirst_ = true;
        }
    }
    const Result<> made = spare.empty() ? makeFresh(*segment) : reuseSpare(*segment, spare);
    {
        const std::lock_guard<std::mutex> lock{lock_};
        making_ = false;
        if (made) {
            wantedAhead_ = false;
            ready_.push_back(std::move(segment));
        } else {
            segmentFailed_ = std::chrono::steady_clock::now();
        }
    }
    segmentMade_.notify_all();
    return made;
}

namespace {

// Should a step of a segment's making fail, what was begun goes: the file under its passing
// name and its own.
void discard(const files::Folder& dir, JournalSegment& segment, const std::string& passing) {
    segment.file = files::File{};
    (void)files::removeFile(dir, passing);
    (void)files::removeFile(dir, segment.name);
}

} // namespace

// Zeros written and flushed under a passing name, then named and the name flushed. Written,
// not only reserved: a write into it later changes no block map and no size, so its flush is
// of its data alone.
Result<> Journal::makeFresh(JournalSegment& segment) {
    const std::string making = segment.name.substr(0, segment.name.size() - std::strlen(codec::segmentExtension)) +
                               codec::makingExtension;
    Result<files::File> created = files::createNew(folder_, making);
    if (!created) return created.failure();
    segment.file = std::move(created.value());
    Result<> made;
    const std::vector<unsigned char> zeros(std::size_t{1} << 20);
    for (std::uint64_t at = 0; made && at < segment.capacity; at += zeros.size()) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), segment.capacity - at));
        made = files::writeAt(segment.file, at, zeros.data(), length);
    }
    if (made) made = files::flushToDisk(folder_, {&segment.file}, false);
    if (made) made = files::renameFile(folder_, making, segment.name);
    if (made) made = files::flushToDisk(folder_, {}, true);
    if (!made) {
        discard(folder_, segment, making);
        return made;
    }
    const std::lock_guard<std::mutex> lock{lock_};
    ++made_;
    return made;
}

// A spare used again: its first header cleared and flushed before it is renamed, so that it
// holds no job under either name; what it held beyond never checks under the new one.
Result<> Journal::reuseSpare(JournalSegment& segment, const std::string& spare) {
    Result<files::File> opened = files::openExisting(folder_, spare);
    Result<> made = opened ? Result<>{} : Result<>{opened.failure()};
    if (made) {
        segment.file = std::move(opened.value());
        const Header none{};
        made = files::writeAt(segment.file, 0, none.data(), none.size());
    }
    if (made) made = files::flushToDisk(folder_, {&segment.file}, false);
    if (made) made = files::renameFile(folder_, spare, segment.name);
    if (made) made = files::flushToDisk(folder_, {}, true);
    if (!made) {
        discard(folder_, segment, spare);
        const std::lock_guard<std::mutex> lock{lock_};
        --made_;
    }
    return made;
}

// A segment none of whose jobs waits, and that is not written to: kept to be used again if it
// is this run's and there is room among the spares, else removed. Under the journal lock.
void Journal::retire(JournalSegment& segment) {
    // That its jobs are done reaches the disk before it is closed (here only when its last job
    // was done while it was still written to: leave flushes it beforehand).
    if (segment.records != segment.recordsFlushed && segment.file.isOpen()) {
        if (const Result<> flushed = files::flushToDisk(folder_, {&segment.file}, false); flushed) {
            segment.recordsFlushed = segment.records;
        } else {
            progressLost_(flushed.failure().text);
        }
    }
    segment.file = files::File{};
    if (segment.reusable && !segment.gone && segment.capacity == segmentSize && spare_.size() < spareSegments) {
        spare_.push_back(segment.name);
        return;
    }
    (void)files::removeFile(folder_, segment.name);
    if (segment.reusable) --made_;
}

// The segment a job of `length` bytes (header and bytes) goes to, and where in it: the one
// written to, or the one made ahead once it has no room. None when no segment has room, or
// when a larger job finds the journal at its size; failed when the job had to wait for a
// segment to be made (StorageChoice::journal) and its making failed.
Result<Journal::Place> Journal::place(std::uint64_t length, bool larger) {
    std::unique_lock<std::mutex> lock{lock_};
    const bool always = storage_ == StorageChoice::journal;
    if (larger && !always && made_ - spare_.size() - ready_.size() >= bulkSegments)
        return Place{};
    const auto room = [&] { return current_ && !current_->gone && current_->used + length <= current_->capacity; };
    for (;;) {
        if (current_ && !room() && (!ready_.empty() || current_->gone)) {
            current_->current = false;
            if (current_->waiting == 0) retire(*current_);
            current_.reset();
        }
        if (!current_ && !ready_.empty()) {
            current_ = std::move(ready_.front());
            ready_.pop_front();
            current_->current = true;
        }
        if (room()) break;
        wantedAhead_ = true;
        if (!always) return Place{};
        // Every job to the journal (a test asks): it waits for the segment being made, or
        // makes the next itself.
        if (making_) {
            segmentMade_.wait(lock, [this] { return !making_; });
            continue;
        }
        making_ = true;
        lock.unlock();
        const Result<> made = makeSegment();
        lock.lock();
        if (!made) return made.failure();
    }
    ++current_->waiting;
    const Place place{current_, current_->used};
    current_->used += length;
    // Larger jobs fill a segment fast: the next is made at once.
    if (larger) wantedAhead_ = true;
    return place;
}

// One job of the segment is done with; a segment no job waits in, and that is not written
// to, is retired, once what its records say has reached the disk.
void Journal::leave(JournalSegment& segment) {
    std::uint64_t records = 0;
    bool clean = false;
    {
        const std::lock_guard<std::mutex> lock{lock_};
        if (--segment.waiting > 0 || segment.current) return;
        records = segment.records;
        clean = records == segment.recordsFlushed || !segment.file.isOpen();
    }
    // No job waits in it and none is written to it: its file is this thread's alone now, and
    // is flushed with no lock held.
    const Result<> flushed = clean ? Result<>{} : files::flushToDisk(folder_, {&segment.file}, false);
    if (!flushed) progressLost_(flushed.failure().text);
    const std::lock_guard<std::mutex> lock{lock_};
    if (flushed) segment.recordsFlushed = std::max(segment.recordsFlushed, records);
    retire(segment);
}

void Journal::found(std::uint64_t number) {
    const std::lock_guard<std::mutex> lock{lock_};
    nextSegment_ = std::max(nextSegment_, number + 1);
}

void Journal::hold(JournalSegment& segment) {
    const std::lock_guard<std::mutex> lock{lock_};
    ++segment.waiting;
}

std::size_t Journal::waiting(const JournalSegment& segment) {
    const std::lock_guard<std::mutex> lock{lock_};
    return segment.waiting;
}

void Journal::close(JournalSegment& segment) {
    const std::lock_guard<std::mutex> lock{lock_};
    segment.file = files::File{};
}

Result<const files::File*> Journal::fileOf(JournalSegment& segment) {
    const std::lock_guard<std::mutex> lock{lock_};
    if (!segment.file.isOpen()) {
        Result<files::File> opened = files::openExisting(folder_, segment.name);
        if (!opened) return opened.failure();
        segment.file = std::move(opened.value());
    }
    return &segment.file;
}

void Journal::recordWritten(const std::shared_ptr<JournalSegment>& segment) {
    const std::lock_guard<std::mutex> lock{lock_};
    ++segment->records;
    if (!segment->recordsListed) {
        segment->recordsListed = true;
        segmentsWithRecords_.push_back(segment);
    }
}

std::vector<std::uint64_t> Journal::records(const std::vector<JournalSegment*>& segments) {
    std::vector<std::uint64_t> records;
    const std::lock_guard<std::mutex> lock{lock_};
    for (const JournalSegment* segment : segments) records.push_back(segment->records);
    return records;
}

void Journal::recordsFlushed(const std::vector<JournalSegment*>& segments, const std::vector<std::uint64_t>& records) {
    const std::lock_guard<std::mutex> lock{lock_};
    for (std::size_t i = 0; i < segments.size(); ++i)
        segments[i]->recordsFlushed = std::max(segments[i]->recordsFlushed, records[i]);
}

std::optional<Failure> Journal::flushRecords() {
    std::optional<Failure> failed;
    // A second handle of each, as the writer may retire one meanwhile (which flushes it first)
    // and close its file.
    struct Waiting {
        std::shared_ptr<JournalSegment> segment;
        files::File file;
        std::uint64_t records = 0;
    };
    std::vector<Waiting> segments;
    {
        const std::lock_guard<std::mutex> lock{lock_};
        std::vector<std::weak_ptr<JournalSegment>> listed = std::move(segmentsWithRecords_);
        segmentsWithRecords_.clear();
        for (std::weak_ptr<JournalSegment>& entry : listed) {
            std::shared_ptr<JournalSegment> segment = entry.lock();
            if (!segment) continue;
            if (segment->records == segment->recordsFlushed || !segment->file.isOpen()) {
                segment->recordsListed = false;
                continue;
            }
            if (Result<files::File> copy = files::duplicate(segment->file); copy) {
                segment->recordsListed = false;
                segments.push_back(Waiting{segment, std::move(copy.value()), segment->records});
            } else {
                failed = copy.failure();
                segmentsWithRecords_.push_back(std::move(entry)); // tried again
            }
        }
    }
    for (Waiting& waiting : segments) {
        const Result<> done = files::flushToDisk(folder_, {&waiting.file}, false);
        const std::lock_guard<std::mutex> lock{lock_};
        JournalSegment& segment = *waiting.segment;
        if (done) {
            segment.recordsFlushed = std::max(segment.recordsFlushed, waiting.records);
        } else {
            failed = done.failure();
        }
        if (segment.records != segment.recordsFlushed && !segment.recordsListed) { // tried again
            segment.recordsListed = true;
            segmentsWithRecords_.push_back(waiting.segment);
        }
    }
    return failed;
}

void Journal::lost(JournalSegment& segment) {
    const std::lock_guard<std::mutex> lock{lock_};
    segment.gone = true;
}

void Journal::folderGone(Failure failure) {
    const std::lock_guard<std::mutex> lock{lock_};
    gone_ = std::move(failure);
}

std::optional<Failure> Journal::gone() {
    const std::lock_guard<std::mutex> lock{lock_};
    return gone_;
}

} // namespace rawspool
