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

namespace fs = std::filesystem;

constexpr char magic[8] = {'R', 'A', 'W', 'S', 'P', 'O', 'O', 'L'};
constexpr std::uint32_t formatVersion = 2;
// The header's checked part, and the one field written after the file is made, by version.
constexpr std::size_t checkedBytes = 48;
constexpr std::uint64_t progressOffset = 56;
constexpr std::size_t checkedBytesV1 = 40;
constexpr std::uint64_t progressOffsetV1 = 48;
constexpr const char* damagedName = "damaged";
constexpr const char* extension = ".job";

using Header = std::array<unsigned char, SpoolFolder::headerSize>;

void put(Header& header, std::size_t at, std::uint64_t value, int bytes = 8) {
    for (int i = 0; i < bytes; ++i) header[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get(const Header& header, std::size_t at, int bytes = 8) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{header[at + static_cast<std::size_t>(i)]} << (8 * i);
    return value;
}

Header makeHeader(std::uint64_t sequence, std::size_t size, std::uint64_t checksum, std::uint64_t run) {
    Header header{};
    std::memcpy(header.data(), magic, sizeof magic);
    put(header, 8, formatVersion, 4);
    put(header, 12, SpoolFolder::headerSize, 4);
    put(header, 16, sequence);
    put(header, 24, size);
    put(header, 32, checksum);
    put(header, 40, run);
    put(header, checkedBytes, spoolChecksum(header.data(), checkedBytes));
    put(header, progressOffset, 0);
    return header;
}

// Whether the header is one this version reads, whole; its layout in `stored` and the run.
bool readHeader(const Header& header, std::uint64_t sequence, SpoolFile& stored, std::uint64_t& run) {
    if (std::memcmp(header.data(), magic, sizeof magic) != 0 || get(header, 12, 4) != SpoolFolder::headerSize ||
        get(header, 16) != sequence)
        return false;
    switch (get(header, 8, 4)) {
    case 1:
        stored.progressAt = progressOffsetV1;
        run = sequence; // jobs then took their turns one by one
        return get(header, checkedBytesV1) == spoolChecksum(header.data(), checkedBytesV1);
    case formatVersion:
        stored.progressAt = progressOffset;
        run = get(header, 40);
        return get(header, checkedBytes) == spoolChecksum(header.data(), checkedBytes);
    default:
        return false;
    }
}

// Sequence numbers stay below this: a name beyond it was never written by the service, and
// the numbers never wrap into one that recovery does not take.
constexpr std::uint64_t sequenceLimit = std::uint64_t{1} << 56;

// Whether the name has the shape of a job file's ("0000000000000012.job"), and its number.
bool jobName(const std::string& name, std::uint64_t& sequence) {
    constexpr std::size_t digits = 16;
    if (name.size() != digits + std::strlen(extension) || name.compare(digits, std::string::npos, extension) != 0)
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

} // namespace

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
        std::uint64_t word = 0;
        for (int i = 0; i < 8; ++i) word |= std::uint64_t{bytes[at + static_cast<std::size_t>(i)]} << (8 * i);
        step(word);
    }
    if (at < size) {
        std::uint64_t word = std::uint64_t{size - at} << 56;
        for (std::size_t i = 0; at + i < size; ++i) word |= std::uint64_t{bytes[at + i]} << (8 * i);
        step(word);
    }
    return state;
}

SpoolFolder::Opening SpoolFolder::open(std::string& reason) {
    files::Failure failure;
    if (!files::openFolder(folder_, dir_, failure)) {
        reason = failure.text;
        return Opening::unusable;
    }
    bool inUse = false;
    if (!files::lockFolder(dir_, lock_, inUse, failure)) {
        reason = failure.text;
        return inUse ? Opening::inUse : Opening::unusable;
    }
    return Opening::ready;
}

bool SpoolFolder::openFile(SpoolFile& stored, files::Failure& failure) {
    return stored.file.isOpen() || files::openExisting(dir_, stored.name, stored.file, failure);
}

// The job's bytes read back whole, in pieces (multiples of 8, as the checksum needs), and
// compared with the checksum its header gave.
bool SpoolFolder::check(SpoolFile& stored, std::uint64_t size, files::Failure& failure) {
    std::uint64_t length = 0;
    if (!openFile(stored, failure) || !files::fileSize(stored.file, length, failure)) return false;
    if (length != headerSize + size) {
        failure = {"its length is not the one its header says", false};
        return false;
    }
    std::vector<unsigned char> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)));
    std::uint64_t sum = 0;
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), size - at));
        if (!files::readAt(stored.file, headerSize + at, scratch.data(), piece, failure)) return false;
        sum = spoolChecksum(scratch.data(), piece, sum);
        at += piece;
    }
    if (sum != stored.checksum) {
        failure = {"its bytes do not match their checksum", false};
        return false;
    }
    stored.checked = true;
    return true;
}

namespace {

std::string damagedFolderOf(const std::string& folder) { return utf8Of(pathFromUtf8(folder) / damagedName); }

} // namespace

SpoolFolder::Recovery SpoolFolder::recover(JobMemory& memory, std::size_t keepInMemory) {
    Recovery recovery;
    recovery.damagedFolder = damagedFolderOf(folder_);
    std::vector<std::string> names;
    files::Failure failure;
    files::listNames(dir_, names, failure);
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (std::string& name : names) {
        std::uint64_t sequence = 0;
        if (jobName(name, sequence)) found.emplace_back(sequence, std::move(name));
    }
    std::sort(found.begin(), found.end());

    // Moved into damaged/; should that fail it goes, never printed, whatever happens.
    const auto moveOut = [this](const std::string& name) {
        files::Failure ignored;
        if (!files::moveAside(dir_, damagedName, name, ignored)) files::removeFile(dir_, name, ignored);
    };
    std::size_t inMemory = 0;
    for (const auto& [sequence, name] : found) {
        if (sequence == 0 || sequence >= sequenceLimit) {
            moveOut(name);
            recovery.setAside.emplace_back(name, "its number is not one the service gives");
            continue;
        }
        nextSequence_ = std::max(nextSequence_, sequence + 1);
        auto stored = std::make_shared<SpoolFile>();
        stored->name = name;
        Header header{};
        std::uint64_t fileLength = 0;
        PrintJob job;
        failure = {};
        if (!openFile(*stored, failure)) {
            if (failure.passing) {
                recovery.left.emplace_back(name, failure.text);
            } else {
                moveOut(name);
                recovery.setAside.emplace_back(name, failure.text);
            }
            continue;
        }
        bool whole = files::fileSize(stored->file, fileLength, failure) && fileLength >= headerSize &&
                     files::readAt(stored->file, 0, header.data(), header.size(), failure) &&
                     readHeader(header, sequence, *stored, job.run) && get(header, 24) == fileLength - headerSize;
        if (!whole && failure.passing) {
            stored->file = files::File{};
            recovery.left.emplace_back(name, failure.text);
            continue;
        }
        std::uint64_t delivered = 0;
        if (whole) {
            job.size = static_cast<std::size_t>(get(header, 24));
            stored->checksum = get(header, 32);
            delivered = get(header, stored->progressAt);
            if (delivered > job.size) {
                stored->file = files::File{};
                moveOut(name);
                recovery.setAside.emplace_back(name, "its progress is beyond its length");
                continue;
            }
        }
        if (whole && delivered < job.size && inMemory + job.size <= keepInMemory) {
            // Read now and checked; the others are checked when they are first read.
            job.bytes = memory.allocate(std::max<std::size_t>(job.size, 1));
            whole = files::readAt(stored->file, headerSize, job.bytes.get(), job.size, failure);
            if (!whole && failure.passing) {
                stored->file = files::File{};
                recovery.left.emplace_back(name, failure.text);
                continue;
            }
            whole = whole && spoolChecksum(job.bytes.get(), job.size) == stored->checksum;
            stored->checked = whole;
            if (whole) inMemory += job.size;
        }
        stored->file = files::File{}; // no descriptor is held for a queued job
        if (!whole) {
            moveOut(name);
            recovery.damaged.push_back(name);
            continue;
        }
        if (delivered == job.size) { // printed whole; only its removal was lost
            files::removeFile(dir_, name, failure);
            continue;
        }
        job.firstByte = static_cast<std::size_t>(delivered);
        job.stored = std::move(stored);
        recovery.bytes += job.size - job.firstByte;
        recovery.jobs.push_back(std::move(job));
    }
    return recovery;
}

bool SpoolFolder::write(PrintJob& job, std::string& error) {
    if (nextSequence_ >= sequenceLimit) {
        error = "the folder's job numbers are used up";
        return false;
    }
    auto stored = std::make_shared<SpoolFile>();
    const std::uint64_t sequence = nextSequence_++;
    char name[32];
    std::snprintf(name, sizeof name, "%016llx%s", static_cast<unsigned long long>(sequence), extension);
    stored->name = name;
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
    for (const PrintJob* job : batch) written.push_back(&job->stored->file);
    files::Failure failure;
    if (!files::flushToDisk(dir_, written, failure)) {
        error = failure.text;
        return false; // the files stay open: a job may need to be read back from its own
    }
    for (const PrintJob* job : batch) job->stored->file = files::File{};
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
    if (progressLost_) return;
    progressLost_ = true;
    line(std::string{texts::spoolFolder} + folder_ + std::string{texts::spoolProgressLost} + reason);
}

void SpoolFolder::recordDelivered(SpoolFile& stored, std::uint64_t bytes) {
    Header field{};
    put(field, 0, bytes);
    files::Failure failure;
    if (openFile(stored, failure) && files::writeAt(stored.file, stored.progressAt, field.data(), 8, failure)) {
        progressLost_ = false;
        return;
    }
    progressLost(failure.text); // parts may be printed again after a restart
}

void SpoolFolder::setAside(SpoolFile& stored, const std::string& reason) {
    stored.file = files::File{}; // closed before it is moved, as Windows needs
    stored.setAside = true;
    files::Failure ignored;
    if (files::moveAside(dir_, damagedName, stored.name, ignored)) {
        line(std::string{texts::spoolSetAside} + damagedFolderOf(folder_) + ": " + stored.name + ": " + reason);
        return;
    }
    files::removeFile(dir_, stored.name, ignored); // gone, or never printed whatever happens
    line(std::string{texts::spoolDropped} + stored.name + ": " + reason);
}

bool SpoolFolder::read(SpoolFile& stored, std::size_t jobSize, std::uint64_t offset, unsigned char* to,
                       std::size_t size, std::string& error) {
    files::Failure failure;
    if ((stored.checked ? openFile(stored, failure) : check(stored, jobSize, failure)) &&
        files::readAt(stored.file, headerSize + offset, to, size, failure))
        return true;
    error = failure.text;
    if (!failure.passing) setAside(stored, failure.text);
    return false;
}

void SpoolFolder::remove(std::shared_ptr<SpoolFile> stored) {
    if (!stored) return;
    const std::string name = stored->name;
    const bool setAside = stored->setAside;
    stored.reset(); // closed before it is deleted, as Windows needs
    files::Failure failure;
    if (!setAside && !files::removeFile(dir_, name, failure)) progressLost(failure.text); // it prints again after a restart
}

} // namespace rawspool
