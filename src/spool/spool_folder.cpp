#include "spool/spool_folder.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "console/utf8_path.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace rawspool {

namespace {

namespace codec = spool_codec;
using codec::Header;
using codec::sequenceLimit;
using codec::foundLimit;

constexpr const char* damagedName = "damaged";

// The same failure, its text after what it concerns ("damaged: ...").
Failure about(const std::string& what, Failure failure) {
    failure.text = what + ": " + failure.text;
    return failure;
}

} // namespace

// A job the folder holds, as recovery found it: a file, or a header of the journal.
struct SpoolFolder::Found {
    std::uint64_t sequence = 0;
    std::string name;
    std::shared_ptr<JournalSegment> segment; // set for a job of the journal
    std::uint64_t at = 0;
    codec::HeaderFields header{}; // read already and checked, for a job of the journal
    bool torn = false;            // of the journal: its bytes end early
};

// The folder's names as recovery sorts them: jobs' own files, and segments by their number.
struct SpoolFolder::Listing {
    std::vector<Found> jobs;
    std::vector<std::pair<std::uint64_t, std::string>> segments;
};

namespace {

std::string damagedFolderOf(const std::string& folder) { return utf8Of(pathFromUtf8(folder) / damagedName); }

// Why a file found at start stays where it is (or, of the journal, is dropped): why it was to
// go aside (empty: it was never written whole), and why it could not.
std::string notMoved(const std::string& reason, const char* how, const std::string& why) {
    return (reason.empty() ? std::string{"never written whole"} : reason) + ", and it cannot be " + how + " to " +
           damagedName + ": " + why;
}

std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

} // namespace

Result<SpoolFolder::Opening> SpoolFolder::open() {
    Result<files::Folder> opened = files::openFolder(folder_);
    if (!opened) return opened.failure();
    dir_ = std::move(opened.value());
    const auto narrowed = [this](const std::string& folder, unsigned mode) {
        line(std::string{texts::spoolFolder} + folder + std::string{texts::spoolNarrowed} + octal(mode) +
             std::string{texts::spoolNarrowedTo} + octal(mode & 0700));
    };
    // Another user could change what the service finds in a folder of theirs.
    const Result<files::Entry> own = files::inspectFolder(dir_, {});
    if (!own) return own.failure();
    if (own.value().standing == files::Standing::foreign) return files::fault("it belongs to another user");
    if (own.value().standing == files::Standing::narrowed) narrowed(folder_, own.value().mode);
    Result<files::Lock> lock = files::lockFolder(dir_);
    if (!lock) return lock.failure();
    if (lock.value().inUse) return Opening::inUse;
    lock_ = std::move(lock.value().file);
    // damaged/ takes files moved out of the folder: one that is not a folder of the service's
    // own (a link would take them elsewhere) is renamed out of the way, neither followed nor
    // emptied, and made anew when a file is first set aside.
    const Result<files::Entry> damaged = files::inspectFolder(dir_, damagedName);
    if (!damaged) return about(damagedName, damaged.failure());
    const files::Standing standing = damaged.value().standing;
    if (standing == files::Standing::narrowed) narrowed(damagedFolderOf(folder_), damaged.value().mode);
    if (standing != files::Standing::notAFolder && standing != files::Standing::foreign) return Opening::ready;
    std::string aside;
    for (unsigned number = 1;; ++number) {
        aside = std::string{damagedName} + "." + std::to_string(number);
        const Result<files::Entry> there = files::inspectFolder(dir_, aside);
        if (!there) return about(aside, there.failure());
        if (there.value().standing == files::Standing::missing) break;
    }
    if (const Result<> renamed = files::renameFile(dir_, damagedName, aside); !renamed)
        return about(damagedName, renamed.failure());
    line(std::string{texts::spoolFolder} + damagedFolderOf(folder_) + std::string{texts::spoolRemade} +
         utf8Of(pathFromUtf8(folder_) / aside));
    return Opening::ready;
}

Result<> SpoolFolder::openFile(SpoolFile& stored) {
    if (stored.file.isOpen()) return {};
    Result<files::File> opened = files::openExisting(dir_, stored.name);
    if (!opened) return opened.failure();
    stored.file = std::move(opened.value());
    return {};
}

// The open file that holds the job: its own, or its segment of the journal (opened when
// needed, and open for as long as one of its jobs waits, so never closed under a job in use).
Result<const files::File*> SpoolFolder::fileOf(SpoolFile& stored) {
    if (!stored.segment) {
        if (const Result<> opened = openFile(stored); !opened) return opened.failure();
        return &stored.file;
    }
    return journal_.fileOf(*stored.segment);
}

// The job's bytes read back whole and compared with the checksum its header gave: into `into`
// when the caller wants them all (so they are read once), else in pieces (multiples of 8, as
// the checksum needs).
Result<> SpoolFolder::check(SpoolFile& stored, std::uint64_t size, unsigned char* into) {
    const Result<const files::File*> held = fileOf(stored);
    if (!held) return held.failure();
    const files::File& file = *held.value();
    const Result<std::uint64_t> length = files::fileSize(file);
    if (!length) return length.failure();
    const std::uint64_t end = stored.at + headerSize + size;
    if (stored.segment ? length.value() < end : length.value() != end)
        return files::fault("its length is not the one its header says");
    std::uint64_t sum = 0;
    if (into) {
        if (Result<> read = files::readAt(file, stored.at + headerSize, into, static_cast<std::size_t>(size)); !read)
            return read;
        sum = codec::checksum(into, static_cast<std::size_t>(size));
    } else {
        std::vector<unsigned char> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)));
        for (std::uint64_t at = 0; at < size;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), size - at));
            if (Result<> read = files::readAt(file, stored.at + headerSize + at, scratch.data(), piece); !read)
                return read;
            sum = codec::checksum(scratch.data(), piece, sum);
            at += piece;
        }
    }
    if (sum != stored.checksum) return files::fault("its bytes do not match their checksum");
    stored.checked = true;
    return {};
}

// A file found at start moved into damaged/, with its line (`reason` empty: it was never
// written whole). One that cannot be moved stays where it is, never printed, with a line that
// says so: nothing is removed under a line that says it was moved.
void SpoolFolder::moveOut(const std::string& name, std::string reason, Recovery& recovery) {
    const Result<> moved = files::moveAside(dir_, damagedName, name);
    if (!moved) {
        recovery.left.emplace_back(name, notMoved(reason, "moved", moved.failure().text));
    } else if (reason.empty()) {
        recovery.damaged.push_back(name);
    } else {
        recovery.setAside.emplace_back(name, std::move(reason));
    }
}

// The segment's bytes, as far as they can be read: a failure that passes leaves the whole
// segment for the next start; one that does not ends it where it struck.
Result<std::vector<unsigned char>> SpoolFolder::readSegment(JournalSegment& segment, std::uint64_t length) {
    constexpr std::size_t piece = std::size_t{1} << 20;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t size = std::min(piece, bytes.size() - at);
        const Result<> read = files::readAt(segment.file, at, bytes.data() + at, size);
        if (read) continue;
        if (read.failure().passing) return read.failure();
        bytes.resize(at);
        break;
    }
    return bytes;
}

// Bytes amid a segment that hold no job, copied into damaged/ under the segment's name and
// where they start.
void SpoolFolder::copyDamage(const std::string& name, std::span<const unsigned char> bytes,
                             codec::SegmentDamage damage, Recovery& recovery) {
    const std::string aside = name + "." + codec::numbered(damage.at, "");
    Result<files::File> copy = files::createAside(dir_, damagedName, aside);
    const Result<> written = copy ? files::writeAt(copy.value(), 0, bytes.data() + damage.at,
                                                   static_cast<std::size_t>(damage.length))
                                  : Result<>{copy.failure()};
    if (written) {
        recovery.damaged.push_back(aside);
    } else {
        recovery.dropped.emplace_back(aside, notMoved({}, "copied", written.failure().text));
    }
}

// The jobs of one segment of the journal, as the codec finds them in its bytes; what lies
// between them that holds none is copied aside.
void SpoolFolder::scanSegment(std::uint64_t number, const std::string& name, std::vector<Found>& found,
                              Recovery& recovery) {
    auto segment = std::make_shared<JournalSegment>();
    segment->name = name;
    segment->number = number;
    Result<files::File> opened = files::openExisting(dir_, name);
    if (opened) segment->file = std::move(opened.value());
    const Result<std::uint64_t> length = opened ? files::fileSize(segment->file) : opened.failure();
    const Result<std::vector<unsigned char>> bytes =
        length ? readSegment(*segment, length.value()) : Result<std::vector<unsigned char>>{length.failure()};
    if (!bytes) {
        segment->file = files::File{};
        if (bytes.failure().passing) { // the whole segment waits for the next start
            recovery.left.emplace_back(name, bytes.failure().text);
        } else {
            moveOut(name, bytes.failure().text, recovery);
        }
        return;
    }
    const codec::SegmentScan scan = codec::scanSegment(bytes.value(), number);
    for (const codec::SegmentDamage& damage : scan.damaged) copyDamage(name, bytes.value(), damage, recovery);
    for (const codec::SegmentJob& job : scan.jobs)
        found.push_back(Found{job.header.sequence, codec::numbered(job.header.sequence, codec::jobExtension), segment,
                              job.at, job.header, job.torn});
    segment->capacity = length.value();
    segment->used = length.value(); // never written to again
}

// The folder's names: jobs' own files and segments, each by its number; a segment whose
// number is not one the service gives is moved out, and a segment left half made goes.
SpoolFolder::Listing SpoolFolder::list(Recovery& recovery) {
    Listing listing;
    Result<std::vector<std::string>> names = files::listNames(dir_);
    if (!names) return listing;
    for (std::string& name : names.value()) {
        if (const auto number = codec::numberOf(name, codec::jobExtension)) {
            Found job;
            job.sequence = *number;
            job.name = std::move(name);
            listing.jobs.push_back(std::move(job));
        } else if (const auto segment = codec::numberOf(name, codec::segmentExtension)) {
            if (*segment == 0 || *segment >= foundLimit) { // not read: its jobs are not the service's
                moveOut(name, "its number is not one the service gives", recovery);
                continue;
            }
            journal_.found(*segment);
            listing.segments.emplace_back(*segment, std::move(name));
        } else if (codec::endsWith(name, codec::makingExtension)) {
            (void)files::removeFile(dir_, name); // never used: made only while the service ran
        }
    }
    std::sort(listing.segments.begin(), listing.segments.end());
    return listing;
}

SpoolFolder::Recovery SpoolFolder::recover(JobMemory& memory, std::size_t keepInMemory) {
    Recovery recovery;
    recovery.damagedFolder = damagedFolderOf(folder_);
    Listing listing = list(recovery);
    std::vector<Found> found = std::move(listing.jobs);
    for (const auto& segment : listing.segments) scanSegment(segment.first, segment.second, found, recovery);
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.sequence < b.sequence; });
    std::size_t inMemory = 0;
    for (const Found& entry : found) restore(entry, memory, keepInMemory, inMemory, recovery);
    closeSegments(found, listing, recovery);
    return recovery;
}

// Aside, never printed, with its line (`reason` empty: never written whole): a file moved, a
// job of the journal copied and marked printed.
void SpoolFolder::putAside(SpoolFile& stored, std::string reason, Recovery& recovery) {
    if (!stored.segment) {
        stored.file = files::File{};
        moveOut(stored.name, std::move(reason), recovery);
        return;
    }
    const Result<> copied = copyAside(stored);
    markDone(stored);
    if (!copied) {
        recovery.dropped.emplace_back(stored.name, notMoved(reason, "copied", copied.failure().text));
    } else if (reason.empty()) {
        recovery.damaged.push_back(stored.name);
    } else {
        recovery.setAside.emplace_back(stored.name, std::move(reason));
    }
}

// Left for the next start; a segment that holds such a job stays.
void SpoolFolder::leave(SpoolFile& stored, const std::string& reason, Recovery& recovery) {
    stored.file = files::File{};
    if (stored.segment) journal_.hold(*stored.segment);
    recovery.left.emplace_back(stored.name, reason);
}

// The header of a job found in a file of its own, if the file is as long as it says; failed
// when the file could not be opened (then it is not open) or read.
Result<std::optional<codec::HeaderFields>> SpoolFolder::ownHeader(SpoolFile& stored) {
    if (Result<> opened = openFile(stored); !opened) return opened.failure();
    const Result<std::uint64_t> length = files::fileSize(stored.file);
    if (!length) return length.failure();
    if (length.value() < headerSize) return std::optional<codec::HeaderFields>{};
    Header header{};
    if (Result<> read = files::readAt(stored.file, 0, header.data(), header.size()); !read) return read.failure();
    std::optional<codec::HeaderFields> fields = codec::decodeHeader(header, stored.sequence);
    if (fields && fields->size != length.value() - headerSize) fields.reset();
    return fields;
}

// The bytes of a job found into memory: whether they match their checksum; failed when the
// failure passes (the job is then left for the next start).
Result<bool> SpoolFolder::readBack(SpoolFile& stored, PrintJob& job, JobMemory& memory) {
    job.bytes = memory.allocate(std::max<std::size_t>(job.size, 1));
    const Result<const files::File*> file = fileOf(stored);
    const Result<> read = file ? files::readAt(*file.value(), stored.at + headerSize, job.bytes.get(), job.size)
                               : Result<>{file.failure()};
    if (!read && read.failure().passing) return read.failure();
    stored.checked = read && codec::checksum(job.bytes.get(), job.size) == stored.checksum;
    return stored.checked;
}

// One job found: queued again, left, set aside, or (printed whole before) removed.
void SpoolFolder::restore(const Found& entry, JobMemory& memory, std::size_t keepInMemory, std::size_t& inMemory,
                          Recovery& recovery) {
    auto stored = std::make_shared<SpoolFile>();
    stored->name = entry.name;
    stored->sequence = entry.sequence;
    stored->segment = entry.segment;
    stored->at = entry.at;
    if (entry.sequence == 0 || entry.sequence >= foundLimit) {
        putAside(*stored, "its number is not one the service gives", recovery);
        return;
    }
    nextSequence_ = std::max(nextSequence_, entry.sequence + 1);
    std::optional<codec::HeaderFields> header;
    if (entry.segment) {
        if (!entry.torn) header = entry.header;
        stored->size = entry.header.size;
    } else if (Result<std::optional<codec::HeaderFields>> own = ownHeader(*stored); own) {
        header = own.value();
    } else if (own.failure().passing) {
        leave(*stored, own.failure().text, recovery);
        return;
    } else if (!stored->file.isOpen()) {
        moveOut(stored->name, own.failure().text, recovery);
        return;
    }
    PrintJob job;
    if (header) {
        job.run = header->run;
        job.size = static_cast<std::size_t>(header->size);
        stored->size = header->size;
        stored->checksum = header->checksum;
        stored->progressAt = header->progressAt;
        if (codec::progressOf(*header) == codec::Progress::beyond) {
            putAside(*stored, "its progress is beyond its length", recovery);
            return;
        }
    }
    bool whole = header.has_value();
    if (whole && codec::progressOf(*header) == codec::Progress::waits && inMemory + job.size <= keepInMemory) {
        // Read now and checked; the others are checked when they are first read.
        const Result<bool> read = readBack(*stored, job, memory);
        if (!read) {
            leave(*stored, read.failure().text, recovery);
            return;
        }
        whole = read.value();
        if (whole) inMemory += job.size;
    }
    stored->file = files::File{}; // no descriptor is held for a queued job
    if (!whole) {
        putAside(*stored, {}, recovery);
        return;
    }
    requeue(std::move(stored), std::move(job), *header, recovery);
}

// A job found whole: queued again from its progress on, or, printed whole before (only its
// removal was lost), removed.
void SpoolFolder::requeue(std::shared_ptr<SpoolFile> stored, PrintJob job, const codec::HeaderFields& header,
                          Recovery& recovery) {
    if (codec::progressOf(header) == codec::Progress::printed) {
        if (!stored->segment && files::removeFile(dir_, stored->name)) removals_ = true;
        return;
    }
    if (stored->segment) journal_.hold(*stored->segment);
    job.firstByte = static_cast<std::size_t>(header.progress);
    job.stored = std::move(stored);
    recovery.bytes += job.size - job.firstByte;
    recovery.jobs.push_back(std::move(job));
}

// Segments none of whose jobs wait go; the others are closed until their jobs are read.
void SpoolFolder::closeSegments(const std::vector<Found>& found, const Listing& listing, const Recovery& recovery) {
    std::shared_ptr<JournalSegment> last;
    for (const Found& entry : found) {
        if (!entry.segment || entry.segment == last) continue;
        last = entry.segment;
        journal_.close(*last);
    }
    for (const auto& segment : listing.segments) {
        const bool waits = std::any_of(found.begin(), found.end(), [&](const Found& entry) {
            return entry.segment && entry.segment->name == segment.second && journal_.waiting(*entry.segment) > 0;
        });
        const bool left = std::any_of(recovery.left.begin(), recovery.left.end(),
                                      [&](const auto& item) { return item.first == segment.second; });
        if (!waits && !left) (void)files::removeFile(dir_, segment.second);
    }
}

// A job into the journal: false when it found no room there (see Journal::place).
Result<bool> SpoolFolder::writeToJournal(PrintJob& job) {
    const std::uint64_t length = headerSize + job.size;
    const Result<Journal::Place> found = journal_.place(length, job.size > Journal::journalLimit);
    if (!found) return found.failure();
    if (!found.value().segment) return false;
    const std::shared_ptr<JournalSegment> segment = found.value().segment;
    const std::uint64_t at = found.value().at;
    const std::uint64_t sequence = nextSequence_++;
    auto stored = std::make_shared<SpoolFile>();
    stored->name = codec::numbered(sequence, codec::jobExtension);
    stored->sequence = sequence;
    stored->segment = segment;
    stored->at = at;
    stored->size = job.size;
    stored->checksum = codec::checksum(job.bytes.get(), job.size);
    job.stored = stored; // from here on its place goes with the job, whatever happens
    // Zeros follow it (as far as the segment goes), where the next job's header will be: in a
    // segment used before, they mark where its jobs end.
    const std::size_t end =
        static_cast<std::size_t>(std::min<std::uint64_t>(headerSize, segment->capacity - (at + length)));
    record_.resize(static_cast<std::size_t>(length) + end);
    std::fill(record_.begin() + static_cast<std::ptrdiff_t>(length), record_.end(), 0);
    const Header header =
        codec::encodeHeader(sequence, job.size, stored->checksum, job.run, codec::journalVersion, segment->number);
    std::memcpy(record_.data(), header.data(), header.size());
    if (job.size > 0) std::memcpy(record_.data() + headerSize, job.bytes.get(), job.size);
    if (Result<> written = files::writeAt(segment->file, stored->at, record_.data(), record_.size()); !written)
        return written.failure();
    return true;
}

Result<> SpoolFolder::write(PrintJob& job) {
    if (nextSequence_ >= sequenceLimit) return files::fault("the folder's job numbers are used up");
    if (const std::optional<Failure> gone = journal_.gone()) return *gone;
    if (job.size <= bulkLimit && storage_ != StorageChoice::ownFiles) {
        const Result<bool> journal = writeToJournal(job);
        if (!journal) return journal.failure();
        if (journal.value()) return {};
    }
    auto stored = std::make_shared<SpoolFile>();
    const std::uint64_t sequence = nextSequence_++;
    stored->name = codec::numbered(sequence, codec::jobExtension);
    stored->sequence = sequence;
    stored->size = job.size;
    stored->checksum = codec::checksum(job.bytes.get(), job.size);
    const Header header = codec::encodeHeader(sequence, job.size, stored->checksum, job.run);
    Result<files::File> created = files::createNew(dir_, stored->name);
    if (!created) return created.failure();
    stored->file = std::move(created.value());
    job.stored = stored; // from here on the file goes with the job, whatever happens
    if (Result<> written = files::writeAt(stored->file, 0, header.data(), header.size()); !written) return written;
    return files::writeAt(stored->file, headerSize, job.bytes.get(), job.size);
}

Result<> SpoolFolder::flush(const std::vector<const PrintJob*>& batch) {
    std::vector<const files::File*> written;
    written.reserve(batch.size());
    std::vector<JournalSegment*> segments; // a batch's jobs of the journal are in one segment, or two
    bool entries = false;                  // files were made
    for (const PrintJob* job : batch) {
        JournalSegment* segment = job->stored->segment.get();
        if (!segment) {
            written.push_back(&job->stored->file);
            entries = true;
        } else if (segments.empty() || segments.back() != segment) {
            written.push_back(&segment->file);
            segments.push_back(segment);
        }
    }
    // The progress records written to these segments so far, and the jobs' own files removed,
    // reach the disk with the same flushes.
    const std::vector<std::uint64_t> records = journal_.records(segments);
    const bool removals = entries && removals_.exchange(false);
    Result<> flushed = files::flushToDisk(dir_, written, entries);
    if (!flushed && removals) removals_ = true;
    // A folder renamed (or removed, and another made under its name) keeps what is written to
    // it, under a name nobody looks at: from then on no job is kept, as in a folder removed.
    if (flushed) {
        if (Result<> there = files::stillThere(dir_); !there) {
            journal_.folderGone(there.failure());
            flushed = there;
        }
    }
    // A segment removed with the folder takes writes and flushes, and keeps nothing.
    for (JournalSegment* segment : segments) {
        if (!flushed) break;
        if (Result<> named = files::stillNamed(segment->file); !named) {
            journal_.lost(*segment);
            flushed = named;
        }
    }
    if (!flushed) return flushed; // the files stay open: a job may need to be read back from its own
    journal_.recordsFlushed(segments, records);
    for (const PrintJob* job : batch)
        if (!job->stored->segment) job->stored->file = files::File{};
    return {};
}

void SpoolFolder::line(std::string text) const {
    if (!loop_ || std::this_thread::get_id() == owner_) {
        lines_(text);
        return;
    }
    boost::asio::post(*loop_, [lines = lines_, text = std::move(text)] { lines(text); });
}

// One line when progress stops being recorded, and none more until it is recorded again.
void SpoolFolder::progressLost(const std::string& reason) {
    if (progressLost_.exchange(true)) return;
    line(std::string{texts::spoolFolder} + folder_ + std::string{texts::spoolProgressLost} + reason);
}

// Written in place, and made durable later with other records (flushRecords), or with the
// next job's flush in the same segment.
bool SpoolFolder::writeRecord(SpoolFile& stored, std::uint64_t bytes) {
    const std::array<unsigned char, 8> field = codec::progressField(bytes);
    const Result<const files::File*> file = fileOf(stored);
    const Result<> written = file ? files::writeAt(*file.value(), stored.at + stored.progressAt, field.data(), field.size())
                                  : Result<>{file.failure()};
    if (!written) {
        progressLost(written.failure().text); // parts may be printed again after a restart
        return false;
    }
    progressLost_ = false;
    if (stored.segment) journal_.recordWritten(stored.segment);
    return true;
}

void SpoolFolder::recordDelivered(const std::shared_ptr<SpoolFile>& stored, std::uint64_t bytes) {
    if (!writeRecord(*stored, bytes) || stored->segment) return;
    if (stored->records++ == stored->recordsFlushed) recordsWaiting_.push_back(stored);
}

// A job of the journal is done with: its progress says it printed whole.
void SpoolFolder::markDone(SpoolFile& stored) { writeRecord(stored, stored.size); }

void SpoolFolder::flushRecords() {
    std::optional<Failure> failed;
    // Files of their own: this thread's alone.
    std::vector<std::weak_ptr<SpoolFile>> own = std::move(recordsWaiting_);
    recordsWaiting_.clear();
    for (std::weak_ptr<SpoolFile>& entry : own) {
        const std::shared_ptr<SpoolFile> stored = entry.lock();
        if (!stored || !stored->file.isOpen() || stored->records == stored->recordsFlushed) continue;
        const std::uint64_t records = stored->records;
        if (const Result<> flushed = files::flushToDisk(dir_, {&stored->file}, false); flushed) {
            stored->recordsFlushed = records;
        } else {
            failed = flushed.failure();
            recordsWaiting_.push_back(std::move(entry));
        }
    }
    // Segments: the journal's.
    if (std::optional<Failure> segments = journal_.flushRecords()) failed = std::move(segments);
    if (failed) progressLost(failed->text);
}

void SpoolFolder::flushRemovals() {
    if (!removals_.exchange(false)) return;
    const Result<> flushed = files::flushToDisk(dir_, {}, true);
    if (flushed) return;
    removals_ = true;
    progressLost(flushed.failure().text);
}

// A copy of a job of the journal, as far as its segment holds it, into damaged/.
Result<> SpoolFolder::copyAside(SpoolFile& stored) {
    const Result<const files::File*> file = fileOf(stored);
    if (!file) return file.failure();
    const Result<std::uint64_t> length = files::fileSize(*file.value());
    if (!length) return length.failure();
    const std::uint64_t end = std::min(length.value(), stored.at + headerSize + stored.size);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(end > stored.at ? end - stored.at : 0));
    if (Result<> read = files::readAt(*file.value(), stored.at, bytes.data(), bytes.size()); !read) return read;
    Result<files::File> copy = files::createAside(dir_, damagedName, stored.name);
    if (!copy) return copy.failure();
    return files::writeAt(copy.value(), 0, bytes.data(), bytes.size());
}

void SpoolFolder::setAside(SpoolFile& stored, const std::string& reason) {
    stored.file = files::File{}; // closed before it is moved, as Windows needs
    stored.setAside = true;
    const bool moved = stored.segment ? copyAside(stored).ok() : files::moveAside(dir_, damagedName, stored.name).ok();
    if (stored.segment) markDone(stored);
    if (moved) {
        line(std::string{texts::spoolSetAside} + damagedFolderOf(folder_) + ": " + stored.name + ": " + reason);
        return;
    }
    if (!stored.segment) (void)files::removeFile(dir_, stored.name); // gone, or never printed whatever happens
    line(std::string{texts::spoolDropped} + stored.name + ": " + reason);
}

Result<> SpoolFolder::read(SpoolFile& stored, std::size_t jobSize, std::uint64_t offset, unsigned char* to,
                           std::size_t size) {
    Result<> read;
    // A read of the whole job is its check too.
    if (!stored.checked && offset == 0 && size == jobSize) {
        read = check(stored, jobSize, to);
    } else {
        if (!stored.checked) read = check(stored, jobSize);
        const Result<const files::File*> file = read ? fileOf(stored) : Result<const files::File*>{read.failure()};
        read = file ? files::readAt(*file.value(), stored.at + headerSize + offset, to, size) : Result<>{file.failure()};
    }
    if (!read && !read.failure().passing) setAside(stored, read.failure().text);
    return read;
}

void SpoolFolder::remove(std::shared_ptr<SpoolFile> stored) {
    if (!stored) return;
    if (stored->segment) {
        if (!stored->setAside) markDone(*stored);
        journal_.leave(*stored->segment);
        return;
    }
    const std::string name = stored->name;
    const bool setAside = stored->setAside;
    stored.reset(); // closed before it is deleted, as Windows needs
    if (setAside) return;
    if (const Result<> removed = files::removeFile(dir_, name); removed) {
        removals_ = true; // durable with the folder's next flush
    } else {
        progressLost(removed.failure().text); // it prints again after a restart
    }
}

} // namespace rawspool
