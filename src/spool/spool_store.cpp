#include "spool/spool_store.hpp"

#include "console/texts.hpp"
#include "loop/spawn.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace rawspool {

namespace {

// Clears the flag however the coroutine ends; should the coroutine be destroyed with the loop
// after the store has gone (a write still under way at a stop), the flag outlives the store.
struct Running {
    std::shared_ptr<bool> flag;
    ~Running() { *flag = false; }
};

} // namespace

SpoolStore::SpoolStore(boost::asio::io_context& loop, SpoolFolder& folder, JobMemory& memory, LinePrinter lines)
    : loop_(loop), folder_(folder), memory_(memory), lines_(std::move(lines)), reading_(loop.get_executor()),
      recordsTimer_(loop), writer_(loop), flusher_(loop), housekeeper_(loop), disk_(loop) {
    folder_.printLinesOn(loop);
}

std::shared_ptr<unsigned char> SpoolStore::allocate(std::size_t size) {
    // A block that waits for its flush in its file only (see keep) is held just until it has
    // been written there: its memory goes back at once rather than filling a chunk that the
    // jobs kept in memory hold on to.
    return fits(size) ? memory_.allocate(size) : JobMemory::allocateApart(size);
}

void SpoolStore::keep(PrintJob job, Kept kept) {
    Pending pending{std::move(job), {}, std::move(kept)};
    // While a slow disk flushes, blocks keep coming: beyond the memory kept for queued jobs,
    // a block waits for its flush in its file only, once it has been written there.
    if (fits(pending.job.size)) {
        pendingBytes_ += pending.job.size;
    } else {
        pending.fileOnly = true;
    }
    unflushedBytes_ += pending.job.size;
    pending_.push_back(std::move(pending));
    updateReading();
    prepare();
    if (*writing_) return; // it joins the next batch
    *writing_ = true;
    spawn(loop_, lines_.prefix() + "Spool", writePending());
}

namespace {

// The jobs of a batch whose files were written, for the flush.
template <typename Batch> std::vector<const PrintJob*> writtenOf(const Batch& batch) {
    std::vector<const PrintJob*> written;
    for (const auto& pending : batch)
        if (pending.notKept.empty()) written.push_back(&pending.job);
    return written;
}

} // namespace

// Writes the pending jobs' files (their checksums with them) on the writer, batch after
// batch: a block that finds the writer idle goes over at once, and the blocks that come while
// a write is under way go over together in the next hand-off. Each batch written then waits
// for its flush; a small one while no flush is under way (a job alone, as most are) is
// flushed by the writer right away, so that its receipt waits for one hand-off only.
boost::asio::awaitable<void> SpoolStore::writePending() {
    Running running{writing_};
    while (!pending_.empty()) {
        std::vector<Pending> batch = std::move(pending_);
        pending_.clear();
        std::size_t bytes = 0;
        for (const Pending& pending : batch) bytes += pending.job.size;
        const bool flushHere = !*committing_ && written_.empty() && bytes <= flushWithWrite;
        auto writing = writer_.run([this, &batch, flushHere] { // named: see Worker::run
            for (Pending& pending : batch) {
                if (const Result<> written = folder_.write(pending.job); !written)
                    pending.notKept = written.failure().text.empty() ? "write failed" : written.failure().text;
            }
            if (!flushHere) return Result<>{};
            const std::vector<const PrintJob*> written = writtenOf(batch);
            return written.empty() ? Result<>{} : folder_.flush(written);
        });
        writingBatch_ = true;
        const Result<> flushed = co_await std::move(writing);
        writingBatch_ = false;
        updateReading();
        if (flushHere) {
            auto handing = handOn(batch, flushed); // named: see Worker::run
            co_await std::move(handing);
            continue;
        }
        for (Pending& pending : batch) {
            if (pending.fileOnly && pending.notKept.empty()) pending.job.bytes.reset();
            written_.push_back(std::move(pending));
        }
        if (!*committing_) {
            *committing_ = true;
            spawn(loop_, lines_.prefix() + "Spool", commitWritten());
        }
    }
}

// Makes the written jobs durable and hands them on, in order, batch after batch: jobs written
// while a flush is under way share the next one, and are written while it runs.
boost::asio::awaitable<void> SpoolStore::commitWritten() {
    Running running{committing_};
    while (!written_.empty()) {
        std::vector<Pending> batch = std::move(written_);
        written_.clear();
        const std::vector<const PrintJob*> written = writtenOf(batch);
        Result<> flushed;
        if (!written.empty()) {
            auto flushing = flusher_.run([this, written] { return folder_.flush(written); }); // named: see Worker::run
            flushed = co_await std::move(flushing);
        }
        auto handing = handOn(batch, flushed); // named: see Worker::run
        co_await std::move(handing);
    }
}

// The jobs of a batch whose flush has ended go on, in order, each kept or not.
boost::asio::awaitable<void> SpoolStore::handOn(std::vector<Pending>& batch, Result<> flushed) {
    for (Pending& pending : batch) {
        if (!pending.fileOnly) pendingBytes_ -= pending.job.size;
        if (!flushed && pending.notKept.empty()) pending.notKept = flushed.failure().text;
        if (!pending.notKept.empty()) {
            // Never dropped: without its file the job still prints, from memory.
            // (Should its file not even read back, the job goes on from the file it has.)
            bool inMemory = pending.job.bytes != nullptr;
            if (!inMemory) {
                auto taking = takeBackIntoMemory(pending.job); // named: see Worker::run
                inMemory = co_await std::move(taking);
            }
            if (inMemory) removeFile(pending.job);
            const std::string line = std::string{texts::spoolNotKept} + std::to_string(pending.job.size) +
                                     std::string{texts::spoolNotKeptEnd} + pending.notKept;
            lines_(line);
            if (failed_) failed_(line);
        } else if (pending.fileOnly) {
            pending.job.bytes.reset();
        }
        unflushedBytes_ -= pending.job.size;
        pending.kept(std::move(pending.job), pending.notKept.empty());
    }
    updateReading();
}

// Reading from clients waits while more than unflushedLimit waits for its flush, and while a
// write is under way with the next batch already full: the blocks then gather in the
// connections, so a stream of small blocks becomes fewer jobs, and fewer files.
void SpoolStore::updateReading() {
    const bool hold = unflushedBytes_ > unflushedLimit || (writingBatch_ && pending_.size() >= batchJobs);
    if (hold && !stopping_) {
        reading_.shut();
    } else if (reading_.isShut() && !hold) {
        reading_.open();
    }
}

// A job whose bytes wait in its file only, and whose file could not be made durable: its
// bytes come back into memory (the file's pages are still readable), so the file can go.
boost::asio::awaitable<bool> SpoolStore::takeBackIntoMemory(PrintJob& job) {
    std::shared_ptr<unsigned char> bytes = memory_.allocate(job.size);
    auto reading = disk_.run([this, stored = job.stored, size = job.size, to = bytes.get()] {
        return folder_.read(*stored, size, 0, to, size).ok();
    });
    if (!co_await std::move(reading)) co_return false;
    job.bytes = std::move(bytes);
    co_return true;
}

// The job's file goes, after what the disk's worker was handed before for it. A job of the
// journal is marked done there; a file of its own is removed on the housekeeper, as the
// removal of a large file takes longer than reading the next job back.
void SpoolStore::removeFile(PrintJob& job) {
    if (!job.stored) return;
    flushRecordsSoon();
    disk_.post([this, stored = std::move(job.stored)]() mutable {
        if (stored->segment) {
            folder_.remove(std::move(stored));
        } else {
            housekeeper_.post([this, stored = std::move(stored)]() mutable { folder_.remove(std::move(stored)); });
        }
    });
}

// Once the records and removals handed over so far have been made (on the disk's worker and
// the housekeeper, each in order), they are flushed, all of them together.
void SpoolStore::flushRecordsSoon() {
    if (recordsTimerArmed_ || stopping_) return;
    recordsTimerArmed_ = true;
    recordsTimer_.expires_after(recordsFlushedWithin);
    recordsTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return; // the store is going
        recordsTimerArmed_ = false;
        disk_.post([this] {
            folder_.flushRecords();
            housekeeper_.post([this] { folder_.flushRemovals(); });
        });
    });
}

void SpoolStore::queued(PrintJob& job) {
    if (!job.stored || !job.bytes) return;
    if (fits(job.size)) {
        residentBytes_ += job.size;
    } else {
        job.bytes.reset(); // read back from its file when it is printed
    }
}

void SpoolStore::prepare() {
    if (!stopping_ && folder_.wantsSegment()) housekeeper_.post([this] { (void)folder_.makeSegment(); });
}

void SpoolStore::recovered() {
    prepare();
    flushRecordsSoon(); // what recovery marked done, or removed
}

void SpoolStore::restored(const PrintJob& job) {
    if (job.stored && job.bytes) residentBytes_ += job.size;
}

void SpoolStore::removed(PrintJob& job) {
    if (job.stored && job.bytes) residentBytes_ -= job.size;
    removeFile(job);
}

boost::asio::awaitable<bool> SpoolStore::loadPart(const PrintJob& job, std::size_t offset, std::size_t length,
                                                  std::shared_ptr<const unsigned char>& bytes) {
    if (job.bytes) {
        bytes = std::shared_ptr<const unsigned char>(job.bytes, job.bytes.get() + offset);
        co_return true;
    }
    // The parts that follow are read with it, up to readAhead bytes in all: one hand-off to
    // the disk's worker serves several parts.
    if (partBuffer_ && ahead_.file.lock() == job.stored && offset >= ahead_.from &&
        offset + length <= ahead_.from + ahead_.length) {
        bytes = std::shared_ptr<const unsigned char>(partBuffer_, partBuffer_.get() + (offset - ahead_.from));
        co_return true;
    }
    const std::size_t span = std::max(length, std::min(readAhead, job.size - offset));
    // One buffer serves read after read, once the printer is done with the parts of the one
    // before: parts read back take no place in the chunks that the jobs kept in memory hold on to.
    ahead_ = {};
    if (!partBuffer_ || partBuffer_.use_count() > 1 || partBufferSize_ < span) {
        partBuffer_ = JobMemory::allocateApart(span);
        partBufferSize_ = span;
    }
    std::shared_ptr<unsigned char> buffer = partBuffer_;
    if (span > residentLimit) partBuffer_.reset(); // not kept for the next
    auto reading = disk_.run([this, stored = job.stored, size = job.size, offset, to = buffer.get(), span] {
        return folder_.read(*stored, size, offset, to, span);
    });
    const Result<> read = co_await std::move(reading);
    if (!read) {
        if (!job.stored->setAside) { // tried again
            lines_(std::string{texts::exception} + read.failure().text);
            if (failed_) failed_(std::string{texts::exception} + read.failure().text);
        }
        co_return false;
    }
    if (partBuffer_ == buffer) ahead_ = {job.stored, offset, span};
    bytes = std::move(buffer);
    co_return true;
}

void SpoolStore::recordDelivered(const PrintJob& job, std::size_t delivered) {
    if (!job.stored) return;
    disk_.post([this, stored = job.stored, delivered] { folder_.recordDelivered(stored, delivered); });
    flushRecordsSoon();
}

boost::asio::awaitable<void> SpoolStore::settle() {
    // The records and removals handed over, flushed: a power cut after the stop prints none
    // of the jobs printed again.
    auto settling = disk_.run([this] { // named: see Worker::run
        folder_.flushRecords();
        return true;
    });
    co_await std::move(settling);
    // Then the removals it handed on.
    auto tidying = housekeeper_.run([this] {
        folder_.flushRemovals();
        return true;
    });
    co_await std::move(tidying);
}

void SpoolStore::stop() {
    stopping_ = true;
    reading_.open(); // the connections it held back have been closed
}

} // namespace rawspool
