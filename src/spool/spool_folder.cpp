#include "spool/spool_folder.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "console/utf8_path.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace rawspool {

namespace {

namespace fs = std::filesystem;

constexpr char magic[8] = {'R', 'A', 'W', 'S', 'P', 'O', 'O', 'L'};
constexpr std::uint32_t formatVersion = 2;
// A job of the journal: its header's checksum is seeded with its segment's number, so that what
// a segment held before it was used again never checks under its new name.
constexpr std::uint32_t journalVersion = 3;
// The header's checked part, and the one field written after the file is made, by version.
constexpr std::size_t checkedBytes = 48;
constexpr std::uint64_t progressOffset = 56;
constexpr std::size_t checkedBytesV1 = 40;
constexpr std::uint64_t progressOffsetV1 = 48;
constexpr const char* damagedName = "damaged";
constexpr const char* extension = ".job";
constexpr const char* segmentExtension = ".jnl";
constexpr const char* makingExtension = ".jnl.new"; // a segment being made

using Header = std::array<unsigned char, SpoolFolder::headerSize>;

void put(Header& header, std::size_t at, std::uint64_t value, int bytes = 8) {
    for (int i = 0; i < bytes; ++i) header[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get(const Header& header, std::size_t at, int bytes = 8) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{header[at + static_cast<std::size_t>(i)]} << (8 * i);
    return value;
}

Header makeHeader(std::uint64_t sequence, std::size_t size, std::uint64_t checksum, std::uint64_t run,
                  std::uint32_t version = formatVersion, std::uint64_t seed = 0) {
    Header header{};
    std::memcpy(header.data(), magic, sizeof magic);
    put(header, 8, version, 4);
    put(header, 12, SpoolFolder::headerSize, 4);
    put(header, 16, sequence);
    put(header, 24, size);
    put(header, 32, checksum);
    put(header, 40, run);
    put(header, checkedBytes, spoolChecksum(header.data(), checkedBytes, seed));
    put(header, progressOffset, 0);
    return header;
}

// Whether the header is one this version reads, whole; its layout in `stored` and the run.
// `seed`: the number of the segment that holds it (a job of the journal).
bool readHeader(const Header& header, std::uint64_t sequence, SpoolFile& stored, std::uint64_t& run,
                std::uint64_t seed = 0) {
    if (std::memcmp(header.data(), magic, sizeof magic) != 0 || get(header, 12, 4) != SpoolFolder::headerSize ||
        get(header, 16) != sequence)
        return false;
    switch (get(header, 8, 4)) {
    case 1:
        stored.progressAt = progressOffsetV1;
        run = sequence; // jobs then took their turns one by one
        return get(header, checkedBytesV1) == spoolChecksum(header.data(), checkedBytesV1);
    case formatVersion:
    case journalVersion:
        stored.progressAt = progressOffset;
        run = get(header, 40);
        return get(header, checkedBytes) ==
               spoolChecksum(header.data(), checkedBytes, get(header, 8, 4) == journalVersion ? seed : 0);
    default:
        return false;
    }
}

// Sequence numbers (and segment numbers) the service gives stay below this, so they never wrap.
constexpr std::uint64_t sequenceLimit = std::uint64_t{1} << 56;
// A number found in the folder is taken up to this, far beyond what the service gives in a
// folder's life (2^48 jobs at a million a second take nine years); a name beyond it is not one
// of its own, and is set aside. So whatever names a folder holds, a run starts with 2^56 - 2^48
// numbers ahead: none can use the numbers up.
constexpr std::uint64_t foundLimit = std::uint64_t{1} << 48;

// Whether the name is 16 hex digits and then `ending` ("0000000000000012.job"), and its number.
bool numberedName(const std::string& name, const char* ending, std::uint64_t& sequence) {
    constexpr std::size_t digits = 16;
    if (name.size() != digits + std::strlen(ending) || name.compare(digits, std::string::npos, ending) != 0)
        return false;
    sequence = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = name[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) return false;
        sequence = sequence << 4 | static_cast<std::uint64_t>(digit);
    }
    return true;
}

std::string numbered(std::uint64_t number, const char* ending) {
    char name[40];
    std::snprintf(name, sizeof name, "%016llx%s", static_cast<unsigned long long>(number), ending);
    return name;
}

bool endsWith(const std::string& name, const char* ending) {
    const std::size_t length = std::strlen(ending);
    return name.size() > length && name.compare(name.size() - length, length, ending) == 0;
}

} // namespace

// A job the folder holds, as recovery found it: a file, or a header of the journal.
struct SpoolFolder::Found {
    std::uint64_t sequence = 0;
    std::string name;
    std::shared_ptr<JournalSegment> segment; // set for a job of the journal
    std::uint64_t at = 0;
    std::array<unsigned char, headerSize> header{}; // read already, for a job of the journal
    bool torn = false;                              // of the journal: its bytes end early
};

std::uint64_t spoolChecksum(const unsigned char* bytes, std::size_t size, std::uint64_t seed) {
    // Word by word, so that a file can be checked in pieces whose sizes are multiples of 8.
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ull;
    std::uint64_t state = seed;
    const auto step = [&state](std::uint64_t word) {
        state ^= word;
        state = (state << 29 | state >> 35) * multiplier;
    };
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        // The word is little-endian: one load where the machine is (the compiler does not
        // see that in a loop of shifted bytes, which took three times as long).
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + at, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        step(word);
    }
    if (at < size) {
        std::uint64_t word = std::uint64_t{size - at} << 56;
        for (std::size_t i = 0; at + i < size; ++i) word |= std::uint64_t{bytes[at + i]} << (8 * i);
        step(word);
    }
    return state;
}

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

SpoolFolder::Opening SpoolFolder::open(std::string& reason) {
    files::Failure failure;
    if (!files::openFolder(folder_, dir_, failure)) {
        reason = failure.text;
        return Opening::unusable;
    }
    const auto narrowed = [this](const std::string& folder, unsigned mode) {
        line(std::string{texts::spoolFolder} + folder + std::string{texts::spoolNarrowed} + octal(mode) +
             std::string{texts::spoolNarrowedTo} + octal(mode & 0700));
    };
    // Another user could change what the service finds in a folder of theirs.
    files::Standing standing{};
    unsigned mode = 0;
    if (!files::inspectFolder(dir_, {}, standing, mode, failure)) {
        reason = failure.text;
        return Opening::unusable;
    }
    if (standing == files::Standing::foreign) {
        reason = "it belongs to another user";
        return Opening::unusable;
    }
    if (standing == files::Standing::narrowed) narrowed(folder_, mode);
    bool inUse = false;
    if (!files::lockFolder(dir_, lock_, inUse, failure)) {
        reason = failure.text;
        return inUse ? Opening::inUse : Opening::unusable;
    }
    // damaged/ takes files moved out of the folder: one that is not a folder of the service's
    // own (a link would take them elsewhere) is renamed out of the way, neither followed nor
    // emptied, and made anew when a file is first set aside.
    if (!files::inspectFolder(dir_, damagedName, standing, mode, failure)) {
        reason = std::string{damagedName} + ": " + failure.text;
        return Opening::unusable;
    }
    if (standing == files::Standing::narrowed) narrowed(damagedFolderOf(folder_), mode);
    if (standing == files::Standing::notAFolder || standing == files::Standing::foreign) {
        std::string aside;
        for (unsigned number = 1;; ++number) {
            aside = std::string{damagedName} + "." + std::to_string(number);
            files::Standing there{};
            if (!files::inspectFolder(dir_, aside, there, mode, failure)) {
                reason = aside + ": " + failure.text;
                return Opening::unusable;
            }
            if (there == files::Standing::missing) break;
        }
        if (!files::renameFile(dir_, damagedName, aside, failure)) {
            reason = std::string{damagedName} + ": " + failure.text;
            return Opening::unusable;
        }
        line(std::string{texts::spoolFolder} + damagedFolderOf(folder_) + std::string{texts::spoolRemade} +
             utf8Of(pathFromUtf8(folder_) / aside));
    }
    return Opening::ready;
}

bool SpoolFolder::openFile(SpoolFile& stored, files::Failure& failure) {
    return stored.file.isOpen() || files::openExisting(dir_, stored.name, stored.file, failure);
}

// The open file that holds the job: its own, or its segment of the journal (opened when
// needed, and open for as long as one of its jobs waits, so never closed under a job in use).
const files::File* SpoolFolder::fileOf(SpoolFile& stored, files::Failure& failure) {
    if (!stored.segment) return openFile(stored, failure) ? &stored.file : nullptr;
    const std::lock_guard<std::mutex> lock{journalLock_};
    JournalSegment& segment = *stored.segment;
    if (!segment.file.isOpen() && !files::openExisting(dir_, segment.name, segment.file, failure)) return nullptr;
    return &segment.file;
}

// The job's bytes read back whole and compared with the checksum its header gave: into `into`
// when the caller wants them all (so they are read once), else in pieces (multiples of 8, as
// the checksum needs).
bool SpoolFolder::check(SpoolFile& stored, std::uint64_t size, files::Failure& failure, unsigned char* into) {
    std::uint64_t length = 0;
    const files::File* file = fileOf(stored, failure);
    if (!file || !files::fileSize(*file, length, failure)) return false;
    const std::uint64_t end = stored.at + headerSize + size;
    if (stored.segment ? length < end : length != end) {
        failure = {"its length is not the one its header says", false};
        return false;
    }
    std::uint64_t sum = 0;
    if (into) {
        if (!files::readAt(*file, stored.at + headerSize, into, static_cast<std::size_t>(size), failure)) return false;
        sum = spoolChecksum(into, static_cast<std::size_t>(size));
    } else {
        std::vector<unsigned char> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)));
        for (std::uint64_t at = 0; at < size;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), size - at));
            if (!files::readAt(*file, stored.at + headerSize + at, scratch.data(), piece, failure)) return false;
            sum = spoolChecksum(scratch.data(), piece, sum);
            at += piece;
        }
    }
    if (sum != stored.checksum) {
        failure = {"its bytes do not match their checksum", false};
        return false;
    }
    stored.checked = true;
    return true;
}

// A file found at start moved into damaged/, with its line (`reason` empty: it was never
// written whole). One that cannot be moved stays where it is, never printed, with a line that
// says so: nothing is removed under a line that says it was moved.
void SpoolFolder::moveOut(const std::string& name, std::string reason, Recovery& recovery) {
    files::Failure failure;
    if (files::moveAside(dir_, damagedName, name, failure)) {
        if (reason.empty()) {
            recovery.damaged.push_back(name);
        } else {
            recovery.setAside.emplace_back(name, std::move(reason));
        }
        return;
    }
    recovery.left.emplace_back(name, notMoved(reason, "moved", failure.text));
}

// The jobs of one segment of the journal, in the order they were written: each header that
// checks, up to the first that does not (the segment's end, or a write the process did not
// finish). A job whose bytes run past the segment's end is torn, and the last.
void SpoolFolder::scanSegment(std::uint64_t number, const std::string& name, std::vector<Found>& found,
                              Recovery& recovery) {
    auto segment = std::make_shared<JournalSegment>();
    segment->name = name;
    segment->number = number;
    files::Failure failure;
    std::uint64_t length = 0;
    if (!files::openExisting(dir_, name, segment->file, failure) || !files::fileSize(segment->file, length, failure)) {
        if (failure.passing) {
            recovery.left.emplace_back(name, failure.text);
        } else {
            segment->file = files::File{};
            moveOut(name, failure.text, recovery);
        }
        return;
    }
    const std::size_t first = found.size();
    std::uint64_t previous = 0;
    const auto checks = [&previous, number](const Header& header) {
        const std::uint64_t sequence = get(header, 16);
        const std::uint64_t version = get(header, 8, 4);
        SpoolFile probe;
        std::uint64_t run = 0;
        return sequence > previous && sequence < sequenceLimit &&
               (version == formatVersion || version == journalVersion) &&
               readHeader(header, sequence, probe, run, number);
    };
    for (std::uint64_t at = 0; at + headerSize <= length;) {
        Found job;
        if (!files::readAt(segment->file, at, job.header.data(), headerSize, failure)) {
            if (failure.passing) { // the whole segment waits for the next start
                found.resize(first);
                segment->file = files::File{};
                recovery.left.emplace_back(name, failure.text);
                return;
            }
            break;
        }
        if (!checks(job.header)) {
            if (std::none_of(job.header.begin(), job.header.end(), [](unsigned char b) { return b != 0; }))
                break; // the end of what was written
            // Amid the segment, a header that does not check: what follows, up to the next
            // header that does, is set aside, and the jobs after it are read.
            std::vector<unsigned char> rest(static_cast<std::size_t>(std::min(length - at, segmentSize)));
            if (!files::readAt(segment->file, at, rest.data(), rest.size(), failure)) break;
            std::size_t next = 0;
            for (auto from = rest.begin() + 1;;) {
                from = std::search(from, rest.end(), std::begin(magic), std::end(magic));
                if (rest.end() - from < static_cast<std::ptrdiff_t>(headerSize)) break;
                Header candidate{};
                std::copy(from, from + headerSize, candidate.begin());
                if (checks(candidate)) {
                    next = static_cast<std::size_t>(from - rest.begin());
                    break;
                }
                ++from;
            }
            const auto nonZero = [](unsigned char b) { return b != 0; };
            const std::size_t end =
                next > 0 ? next : static_cast<std::size_t>(std::find_if(rest.rbegin(), rest.rend(), nonZero).base() - rest.begin());
            const std::string aside = name + "." + numbered(at, "");
            files::File copy;
            if (files::createAside(dir_, damagedName, aside, copy, failure) &&
                files::writeAt(copy, 0, rest.data(), end, failure)) {
                recovery.damaged.push_back(aside);
            } else {
                recovery.dropped.emplace_back(aside, notMoved({}, "copied", failure.text));
            }
            if (next == 0) break;
            at += next;
            continue;
        }
        const std::uint64_t size = get(job.header, 24);
        job.sequence = get(job.header, 16);
        job.name = numbered(job.sequence, extension);
        job.segment = segment;
        job.at = at;
        job.torn = size > length - at - headerSize;
        previous = job.sequence;
        found.push_back(std::move(job));
        if (found.back().torn) break;
        at += headerSize + size;
    }
    segment->capacity = length;
    segment->used = length; // never written to again
}

SpoolFolder::Recovery SpoolFolder::recover(JobMemory& memory, std::size_t keepInMemory) {
    Recovery recovery;
    recovery.damagedFolder = damagedFolderOf(folder_);
    std::vector<std::string> names;
    files::Failure failure;
    files::listNames(dir_, names, failure);
    std::vector<Found> found;
    std::vector<std::pair<std::uint64_t, std::string>> segments;
    for (std::string& name : names) {
        std::uint64_t number = 0;
        if (numberedName(name, extension, number)) {
            Found job;
            job.sequence = number;
            job.name = std::move(name);
            found.push_back(std::move(job));
        } else if (numberedName(name, segmentExtension, number)) {
            if (number == 0 || number >= foundLimit) { // not read: its jobs are not the service's
                moveOut(name, "its number is not one the service gives", recovery);
                continue;
            }
            nextSegment_ = std::max(nextSegment_, number + 1);
            segments.emplace_back(number, std::move(name));
        } else if (endsWith(name, makingExtension)) {
            files::removeFile(dir_, name, failure); // never used: made only while the service ran
        }
    }
    std::sort(segments.begin(), segments.end());
    for (const auto& segment : segments) scanSegment(segment.first, segment.second, found, recovery);
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.sequence < b.sequence; });

    std::size_t inMemory = 0;
    for (Found& entry : found) {
        const std::string& name = entry.name;
        const std::uint64_t sequence = entry.sequence;
        auto stored = std::make_shared<SpoolFile>();
        stored->name = name;
        stored->sequence = sequence;
        stored->segment = entry.segment;
        stored->at = entry.at;
        // Aside, never printed, with its line (`reason` empty: never written whole): a file
        // moved, a job of the journal copied and marked printed.
        const auto putAside = [this, &stored, &recovery](std::string reason) {
            if (!stored->segment) {
                stored->file = files::File{};
                moveOut(stored->name, std::move(reason), recovery);
                return;
            }
            files::Failure copying;
            const bool copied = copyAside(*stored, copying);
            markDone(*stored);
            if (!copied) {
                recovery.dropped.emplace_back(stored->name, notMoved(reason, "copied", copying.text));
            } else if (reason.empty()) {
                recovery.damaged.push_back(stored->name);
            } else {
                recovery.setAside.emplace_back(stored->name, std::move(reason));
            }
        };
        // Left for the next start; a segment that holds such a job stays.
        const auto leave = [&](const std::string& reason) {
            stored->file = files::File{};
            if (stored->segment) {
                const std::lock_guard<std::mutex> lock{journalLock_};
                ++stored->segment->waiting;
            }
            recovery.left.emplace_back(name, reason);
        };
        if (sequence == 0 || sequence >= foundLimit) {
            putAside("its number is not one the service gives");
            continue;
        }
        nextSequence_ = std::max(nextSequence_, sequence + 1);
        PrintJob job;
        Header header{};
        bool whole = false;
        failure = {};
        if (entry.segment) {
            header = entry.header;
            whole = !entry.torn && readHeader(header, sequence, *stored, job.run, entry.segment->number);
            if (entry.torn) stored->size = get(header, 24);
        } else {
            if (!openFile(*stored, failure)) {
                if (failure.passing) {
                    leave(failure.text);
                } else {
                    moveOut(name, failure.text, recovery);
                }
                continue;
            }
            std::uint64_t fileLength = 0;
            whole = files::fileSize(stored->file, fileLength, failure) && fileLength >= headerSize &&
                    files::readAt(stored->file, 0, header.data(), header.size(), failure) &&
                    readHeader(header, sequence, *stored, job.run) && get(header, 24) == fileLength - headerSize;
            if (!whole && failure.passing) {
                leave(failure.text);
                continue;
            }
        }
        std::uint64_t delivered = 0;
        if (whole) {
            job.size = static_cast<std::size_t>(get(header, 24));
            stored->size = job.size;
            stored->checksum = get(header, 32);
            delivered = get(header, stored->progressAt);
            if (delivered > job.size) {
                putAside("its progress is beyond its length");
                continue;
            }
        }
        if (whole && delivered < job.size && inMemory + job.size <= keepInMemory) {
            // Read now and checked; the others are checked when they are first read.
            job.bytes = memory.allocate(std::max<std::size_t>(job.size, 1));
            const files::File* file = fileOf(*stored, failure);
            whole = file && files::readAt(*file, stored->at + headerSize, job.bytes.get(), job.size, failure);
            if (!whole && failure.passing) {
                leave(failure.text);
                continue;
            }
            whole = whole && spoolChecksum(job.bytes.get(), job.size) == stored->checksum;
            stored->checked = whole;
            if (whole) inMemory += job.size;
        }
        stored->file = files::File{}; // no descriptor is held for a queued job
        if (!whole) {
            putAside({});
            continue;
        }
        if (delivered == job.size) { // printed whole; only its removal was lost
            if (!stored->segment && files::removeFile(dir_, name, failure)) removals_ = true;
            continue;
        }
        if (stored->segment) {
            const std::lock_guard<std::mutex> lock{journalLock_};
            ++stored->segment->waiting;
        }
        job.firstByte = static_cast<std::size_t>(delivered);
        job.stored = std::move(stored);
        recovery.bytes += job.size - job.firstByte;
        recovery.jobs.push_back(std::move(job));
    }
    // Segments none of whose jobs wait go; the others are closed until their jobs are read.
    const std::lock_guard<std::mutex> lock{journalLock_};
    std::shared_ptr<JournalSegment> last;
    for (const Found& entry : found) {
        if (!entry.segment || entry.segment == last) continue;
        last = entry.segment;
        last->file = files::File{};
    }
    for (const auto& segment : segments) {
        const bool waits = std::any_of(found.begin(), found.end(), [&](const Found& entry) {
            return entry.segment && entry.segment->name == segment.second && entry.segment->waiting > 0;
        });
        const bool left = std::any_of(recovery.left.begin(), recovery.left.end(),
                                      [&](const auto& item) { return item.first == segment.second; });
        if (!waits && !left) files::removeFile(dir_, segment.second, failure);
    }
    return recovery;
}

bool SpoolFolder::wantsSegment() {
    const std::lock_guard<std::mutex> lock{journalLock_};
    // One made ahead once the segment written to is half full, or a larger job went into it,
    // or a job found no room: a segment's making writes it whole, which slows the flushes of
    // the jobs meanwhile, so receipts do not have it made long before need. A second while a
    // spare can be used again, which costs no new space.
    const bool needed = !current_ || current_->gone || current_->used >= current_->capacity / 2 || wantedAhead_;
    const bool wanted = (ready_.empty() && needed) || (ready_.size() < 2 && !spare_.empty());
    if (!wanted || making_ || std::chrono::steady_clock::now() - segmentFailed_ < std::chrono::seconds{1}) return false;
    if (storage_ == StorageChoice::ownFiles || gone_ || nextSegment_ >= sequenceLimit) return false;
    making_ = true;
    return true;
}

bool SpoolFolder::makeSegment() {
    files::Failure failure;
    return makeSegment(failure);
}

bool SpoolFolder::makeSegment(files::Failure& failure) {
    auto segment = std::make_shared<JournalSegment>();
    segment->number = nextSegment_++;
    segment->name = numbered(segment->number, segmentExtension);
    segment->reusable = true;
    segment->capacity = segmentSize;
    std::string spare;
    {
        const std::lock_guard<std::mutex> lock{journalLock_};
        if (!spare_.empty()) {
            spare = std::move(spare_.back());
            spare_.pop_back();
        } else if (!madeFirst_) {
            segment->capacity = firstSegmentSize;
            madeFirst_ = true;
        }
    }
    // Should a step fail, what was begun goes: the file under its passing name and its own.
    const auto discard = [&](const std::string& passing) {
        segment->file = files::File{};
        files::Failure ignored;
        files::removeFile(dir_, passing, ignored);
        files::removeFile(dir_, segment->name, ignored);
    };
    bool made = false;
    if (!spare.empty()) {
        // Its first header cleared and flushed before it is renamed, so that it holds no job
        // under either name; what it held beyond never checks under the new one.
        const Header none{};
        made = files::openExisting(dir_, spare, segment->file, failure) &&
               files::writeAt(segment->file, 0, none.data(), none.size(), failure) &&
               files::flushToDisk(dir_, {&segment->file}, false, failure) &&
               files::renameFile(dir_, spare, segment->name, failure) && files::flushToDisk(dir_, {}, true, failure);
        if (!made) {
            discard(spare);
            const std::lock_guard<std::mutex> lock{journalLock_};
            --made_;
        }
    } else {
        const std::string making =
            segment->name.substr(0, segment->name.size() - std::strlen(segmentExtension)) + makingExtension;
        made = files::createNew(dir_, making, segment->file, failure);
        if (made) {
            // Written, not only reserved: a write into it later changes no block map and no
            // size, so its flush is of its data alone.
            const std::vector<unsigned char> zeros(std::size_t{1} << 20);
            for (std::uint64_t at = 0; made && at < segment->capacity; at += zeros.size()) {
                const auto length =
                    static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), segment->capacity - at));
                made = files::writeAt(segment->file, at, zeros.data(), length, failure);
            }
            made = made && files::flushToDisk(dir_, {&segment->file}, false, failure) &&
                   files::renameFile(dir_, making, segment->name, failure) &&
                   files::flushToDisk(dir_, {}, true, failure);
            if (!made) discard(making);
        }
        if (made) {
            const std::lock_guard<std::mutex> lock{journalLock_};
            ++made_;
        }
    }
    {
        const std::lock_guard<std::mutex> lock{journalLock_};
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

// A segment none of whose jobs waits, and that is not written to: kept to be used again if it
// is this run's and there is room among the spares, else removed. Under the journal lock.
void SpoolFolder::retire(JournalSegment& segment) {
    // That its jobs are done reaches the disk before it is closed (here only when its last job
    // was done while it was still written to: leaveSegment flushes it beforehand).
    if (segment.records != segment.recordsFlushed && segment.file.isOpen()) {
        files::Failure failure;
        if (files::flushToDisk(dir_, {&segment.file}, false, failure)) {
            segment.recordsFlushed = segment.records;
        } else {
            progressLost(failure.text);
        }
    }
    segment.file = files::File{};
    if (segment.reusable && !segment.gone && segment.capacity == segmentSize && spare_.size() < spareSegments) {
        spare_.push_back(segment.name);
        return;
    }
    files::Failure ignored;
    files::removeFile(dir_, segment.name, ignored);
    if (segment.reusable) --made_;
}

// A job into the segment written to (or the one made ahead, once it has no room): nothing
// when no segment has room, or when a larger job finds the journal at its size.
std::optional<bool> SpoolFolder::writeToJournal(PrintJob& job, std::string& error) {
    const std::uint64_t length = headerSize + job.size;
    std::shared_ptr<JournalSegment> segment;
    std::uint64_t at = 0;
    {
        std::unique_lock<std::mutex> lock{journalLock_};
        const bool always = storage_ == StorageChoice::journal;
        if (job.size > journalLimit && !always && made_ - spare_.size() - ready_.size() >= bulkSegments)
            return std::nullopt;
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
            if (!always) return std::nullopt;
            // Every job to the journal (a test asks): it waits for the segment being made, or
            // makes the next itself.
            if (making_) {
                segmentMade_.wait(lock, [this] { return !making_; });
                continue;
            }
            making_ = true;
            lock.unlock();
            files::Failure failure;
            const bool made = makeSegment(failure);
            lock.lock();
            if (!made) {
                error = failure.text;
                return false;
            }
        }
        segment = current_;
        ++segment->waiting;
        at = segment->used;
        segment->used += length;
        // Larger jobs fill a segment fast: the next is made at once.
        if (job.size > journalLimit) wantedAhead_ = true;
    }
    const std::uint64_t sequence = nextSequence_++;
    auto stored = std::make_shared<SpoolFile>();
    stored->name = numbered(sequence, extension);
    stored->sequence = sequence;
    stored->segment = segment;
    stored->at = at;
    stored->size = job.size;
    stored->checksum = spoolChecksum(job.bytes.get(), job.size);
    job.stored = stored; // from here on its place goes with the job, whatever happens
    // Zeros follow it (as far as the segment goes), where the next job's header will be: in a
    // segment used before, they mark where its jobs end.
    const std::size_t end =
        static_cast<std::size_t>(std::min<std::uint64_t>(headerSize, segment->capacity - (at + length)));
    record_.resize(static_cast<std::size_t>(length) + end);
    std::fill(record_.begin() + static_cast<std::ptrdiff_t>(length), record_.end(), 0);
    const Header header = makeHeader(sequence, job.size, stored->checksum, job.run, journalVersion, segment->number);
    std::memcpy(record_.data(), header.data(), header.size());
    if (job.size > 0) std::memcpy(record_.data() + headerSize, job.bytes.get(), job.size);
    files::Failure failure;
    if (files::writeAt(segment->file, stored->at, record_.data(), record_.size(), failure)) return true;
    error = failure.text;
    return false;
}

bool SpoolFolder::write(PrintJob& job, std::string& error) {
    if (nextSequence_ >= sequenceLimit) {
        error = "the folder's job numbers are used up";
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock{journalLock_};
        if (gone_) {
            error = goneFailure_.text;
            return false;
        }
    }
    if (job.size <= bulkLimit && storage_ != StorageChoice::ownFiles) {
        if (const std::optional<bool> written = writeToJournal(job, error)) return *written;
    }
    auto stored = std::make_shared<SpoolFile>();
    const std::uint64_t sequence = nextSequence_++;
    stored->name = numbered(sequence, extension);
    stored->sequence = sequence;
    stored->size = job.size;
    stored->checksum = spoolChecksum(job.bytes.get(), job.size);
    const Header header = makeHeader(sequence, job.size, stored->checksum, job.run);
    files::Failure failure;
    if (!files::createNew(dir_, stored->name, stored->file, failure)) {
        error = failure.text;
        return false;
    }
    job.stored = stored; // from here on the file goes with the job, whatever happens
    if (files::writeAt(stored->file, 0, header.data(), header.size(), failure) &&
        files::writeAt(stored->file, headerSize, job.bytes.get(), job.size, failure))
        return true;
    error = failure.text;
    return false;
}

bool SpoolFolder::flush(const std::vector<const PrintJob*>& batch, std::string& error) {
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
    std::vector<std::uint64_t> records;
    {
        const std::lock_guard<std::mutex> lock{journalLock_};
        for (const JournalSegment* segment : segments) records.push_back(segment->records);
    }
    const bool removals = entries && removals_.exchange(false);
    files::Failure failure;
    bool flushed = files::flushToDisk(dir_, written, entries, failure);
    if (!flushed && removals) removals_ = true;
    // A folder renamed (or removed, and another made under its name) keeps what is written to
    // it, under a name nobody looks at: from then on no job is kept, as in a folder removed.
    if (flushed && !files::stillThere(dir_, failure)) {
        const std::lock_guard<std::mutex> lock{journalLock_};
        gone_ = true;
        goneFailure_ = failure;
        flushed = false;
    }
    // A segment removed with the folder takes writes and flushes, and keeps nothing.
    for (JournalSegment* segment : segments) {
        if (flushed && !files::stillNamed(segment->file, failure)) {
            const std::lock_guard<std::mutex> lock{journalLock_};
            segment->gone = true;
            flushed = false;
        }
    }
    if (!flushed) {
        error = failure.text;
        return false; // the files stay open: a job may need to be read back from its own
    }
    {
        const std::lock_guard<std::mutex> lock{journalLock_};
        for (std::size_t i = 0; i < segments.size(); ++i)
            segments[i]->recordsFlushed = std::max(segments[i]->recordsFlushed, records[i]);
    }
    for (const PrintJob* job : batch)
        if (!job->stored->segment) job->stored->file = files::File{};
    return true;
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
    Header field{};
    put(field, 0, bytes);
    files::Failure failure;
    const files::File* file = fileOf(stored, failure);
    if (!file || !files::writeAt(*file, stored.at + stored.progressAt, field.data(), 8, failure)) {
        progressLost(failure.text); // parts may be printed again after a restart
        return false;
    }
    progressLost_ = false;
    if (stored.segment) {
        const std::lock_guard<std::mutex> lock{journalLock_};
        ++stored.segment->records;
        if (!stored.segment->recordsListed) {
            stored.segment->recordsListed = true;
            segmentsWithRecords_.push_back(stored.segment);
        }
    }
    return true;
}

void SpoolFolder::recordDelivered(const std::shared_ptr<SpoolFile>& stored, std::uint64_t bytes) {
    if (!writeRecord(*stored, bytes) || stored->segment) return;
    if (stored->records++ == stored->recordsFlushed) recordsWaiting_.push_back(stored);
}

// A job of the journal is done with: its progress says it printed whole.
void SpoolFolder::markDone(SpoolFile& stored) { writeRecord(stored, stored.size); }

void SpoolFolder::flushRecords() {
    files::Failure failure;
    bool flushed = true;
    // Files of their own: this thread's alone.
    std::vector<std::weak_ptr<SpoolFile>> own = std::move(recordsWaiting_);
    recordsWaiting_.clear();
    for (std::weak_ptr<SpoolFile>& entry : own) {
        const std::shared_ptr<SpoolFile> stored = entry.lock();
        if (!stored || !stored->file.isOpen() || stored->records == stored->recordsFlushed) continue;
        const std::uint64_t records = stored->records;
        if (files::flushToDisk(dir_, {&stored->file}, false, failure)) {
            stored->recordsFlushed = records;
        } else {
            flushed = false;
            recordsWaiting_.push_back(std::move(entry));
        }
    }
    // Segments: a second handle of each, as the writer may retire one meanwhile (which flushes
    // it first) and close its file.
    struct Waiting {
        std::shared_ptr<JournalSegment> segment;
        files::File file;
        std::uint64_t records = 0;
    };
    std::vector<Waiting> segments;
    {
        const std::lock_guard<std::mutex> lock{journalLock_};
        std::vector<std::weak_ptr<JournalSegment>> listed = std::move(segmentsWithRecords_);
        segmentsWithRecords_.clear();
        for (std::weak_ptr<JournalSegment>& entry : listed) {
            std::shared_ptr<JournalSegment> segment = entry.lock();
            if (!segment) continue;
            if (segment->records == segment->recordsFlushed || !segment->file.isOpen()) {
                segment->recordsListed = false;
                continue;
            }
            Waiting waiting{segment, {}, segment->records};
            if (files::duplicate(segment->file, waiting.file, failure)) {
                segment->recordsListed = false;
                segments.push_back(std::move(waiting));
            } else {
                flushed = false;
                segmentsWithRecords_.push_back(std::move(entry)); // tried again
            }
        }
    }
    for (Waiting& waiting : segments) {
        const bool done = files::flushToDisk(dir_, {&waiting.file}, false, failure);
        const std::lock_guard<std::mutex> lock{journalLock_};
        JournalSegment& segment = *waiting.segment;
        if (done) segment.recordsFlushed = std::max(segment.recordsFlushed, waiting.records);
        flushed = flushed && done;
        if (segment.records != segment.recordsFlushed && !segment.recordsListed) { // tried again
            segment.recordsListed = true;
            segmentsWithRecords_.push_back(waiting.segment);
        }
    }
    if (!flushed) progressLost(failure.text);
}

void SpoolFolder::flushRemovals() {
    if (!removals_.exchange(false)) return;
    files::Failure failure;
    if (files::flushToDisk(dir_, {}, true, failure)) return;
    removals_ = true;
    progressLost(failure.text);
}

// A copy of a job of the journal, as far as its segment holds it, into damaged/.
bool SpoolFolder::copyAside(SpoolFile& stored, files::Failure& failure) {
    const files::File* file = fileOf(stored, failure);
    std::uint64_t length = 0;
    if (!file || !files::fileSize(*file, length, failure)) return false;
    const std::uint64_t end = std::min(length, stored.at + headerSize + stored.size);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(end > stored.at ? end - stored.at : 0));
    files::File copy;
    return files::readAt(*file, stored.at, bytes.data(), bytes.size(), failure) &&
           files::createAside(dir_, damagedName, stored.name, copy, failure) &&
           files::writeAt(copy, 0, bytes.data(), bytes.size(), failure);
}

void SpoolFolder::setAside(SpoolFile& stored, const std::string& reason) {
    stored.file = files::File{}; // closed before it is moved, as Windows needs
    stored.setAside = true;
    files::Failure ignored;
    const bool moved = stored.segment ? copyAside(stored, ignored)
                                      : files::moveAside(dir_, damagedName, stored.name, ignored);
    if (stored.segment) markDone(stored);
    if (moved) {
        line(std::string{texts::spoolSetAside} + damagedFolderOf(folder_) + ": " + stored.name + ": " + reason);
        return;
    }
    if (!stored.segment) files::removeFile(dir_, stored.name, ignored); // gone, or never printed whatever happens
    line(std::string{texts::spoolDropped} + stored.name + ": " + reason);
}

bool SpoolFolder::read(SpoolFile& stored, std::size_t jobSize, std::uint64_t offset, unsigned char* to,
                       std::size_t size, std::string& error) {
    files::Failure failure;
    // A read of the whole job is its check too.
    if (!stored.checked && offset == 0 && size == jobSize) {
        if (check(stored, jobSize, failure, to)) return true;
    } else {
        const files::File* file = stored.checked || check(stored, jobSize, failure) ? fileOf(stored, failure) : nullptr;
        if (file && files::readAt(*file, stored.at + headerSize + offset, to, size, failure)) return true;
    }
    error = failure.text;
    if (!failure.passing) setAside(stored, failure.text);
    return false;
}

// One job of the segment is done with; a segment no job waits in, and that is not written
// to, is retired, once what its records say has reached the disk.
void SpoolFolder::leaveSegment(JournalSegment& segment) {
    std::uint64_t records = 0;
    bool clean = false;
    {
        const std::lock_guard<std::mutex> lock{journalLock_};
        if (--segment.waiting > 0 || segment.current) return;
        records = segment.records;
        clean = records == segment.recordsFlushed || !segment.file.isOpen();
    }
    // No job waits in it and none is written to it: its file is this thread's alone now, and
    // is flushed with no lock held.
    files::Failure failure;
    const bool flushed = clean || files::flushToDisk(dir_, {&segment.file}, false, failure);
    if (!flushed) progressLost(failure.text);
    const std::lock_guard<std::mutex> lock{journalLock_};
    if (flushed) segment.recordsFlushed = std::max(segment.recordsFlushed, records);
    retire(segment);
}

void SpoolFolder::remove(std::shared_ptr<SpoolFile> stored) {
    if (!stored) return;
    if (stored->segment) {
        if (!stored->setAside) markDone(*stored);
        leaveSegment(*stored->segment);
        return;
    }
    const std::string name = stored->name;
    const bool setAside = stored->setAside;
    stored.reset(); // closed before it is deleted, as Windows needs
    files::Failure failure;
    if (setAside) return;
    if (files::removeFile(dir_, name, failure)) {
        removals_ = true; // durable with the folder's next flush
    } else {
        progressLost(failure.text); // it prints again after a restart
    }
}

} // namespace rawspool
