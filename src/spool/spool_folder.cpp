#include "spool/spool_folder.hpp"

#include "console/console.hpp"
#include "console/utf8_path.hpp"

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

// A job file's sequence number from its name ("0000000000000012.job"), or 0. Read in the
// system's own characters: any other file the folder may hold is not converted at all.
std::uint64_t sequenceOf(const fs::path& path) {
    if (path.extension() != extension) return 0;
    const fs::path::string_type stem = path.stem().native();
    if (stem.size() != 16) return 0;
    std::uint64_t sequence = 0;
    for (const auto c : stem) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = static_cast<int>(c - '0');
        if (c >= 'a' && c <= 'f') digit = static_cast<int>(c - 'a') + 10;
        if (digit < 0) return 0;
        sequence = sequence << 4 | static_cast<std::uint64_t>(digit);
    }
    return sequence;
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
    std::error_code ec;
    fs::create_directories(pathFromUtf8(folder_), ec);
    if (ec) {
        reason = errorText(ec);
        return Opening::unusable;
    }
    bool inUse = false;
    if (!files::lockFolder(folder_, lock_, inUse, reason)) return inUse ? Opening::inUse : Opening::unusable;
    return Opening::ready;
}

std::string SpoolFolder::pathOf(std::uint64_t sequence) const {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx%s", static_cast<unsigned long long>(sequence), extension);
    return utf8Of(pathFromUtf8(folder_) / name);
}

SpoolFolder::Recovery SpoolFolder::recover(JobMemory& memory, std::size_t keepInMemory) {
    Recovery recovery;
    const fs::path folder = pathFromUtf8(folder_);
    const fs::path damagedFolder = folder / damagedName;
    recovery.damagedFolder = utf8Of(damagedFolder);
    std::vector<std::pair<std::uint64_t, fs::path>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator{folder, ec}) {
        const std::uint64_t sequence = sequenceOf(entry.path());
        if (sequence != 0) found.emplace_back(sequence, entry.path());
    }
    std::sort(found.begin(), found.end());

    std::size_t inMemory = 0;
    for (const auto& [sequence, path] : found) {
        nextSequence_ = std::max(nextSequence_, sequence + 1);
        auto stored = std::make_shared<SpoolFile>();
        stored->path = utf8Of(path);
        std::string error;
        Header header{};
        std::uint64_t fileLength = 0;
        PrintJob job;
        bool whole = files::openExisting(stored->path, stored->file, error) &&
                     files::fileSize(stored->file, fileLength, error) && fileLength >= headerSize &&
                     files::readAt(stored->file, 0, header.data(), header.size(), error) &&
                     readHeader(header, sequence, *stored, job.run) && get(header, 24) == fileLength - headerSize;
        if (whole) {
            job.size = static_cast<std::size_t>(get(header, 24));
            const bool keep = inMemory + job.size <= keepInMemory;
            // Read in pieces (a multiple of 8, as the checksum needs), into the job or a scratch buffer.
            std::vector<unsigned char> scratch;
            if (keep) {
                job.bytes = memory.allocate(std::max<std::size_t>(job.size, 1));
            } else {
                scratch.resize(std::min<std::size_t>(job.size, std::size_t{1} << 20));
            }
            std::uint64_t sum = 0;
            for (std::size_t at = 0; whole && at < job.size;) {
                const std::size_t piece = keep ? job.size : std::min(scratch.size(), job.size - at);
                unsigned char* into = keep ? job.bytes.get() : scratch.data();
                whole = files::readAt(stored->file, headerSize + at, into, piece, error);
                if (whole) sum = spoolChecksum(into, piece, sum);
                at += piece;
            }
            whole = whole && sum == get(header, 32);
            if (whole && keep) inMemory += job.size;
            if (!keep) job.bytes.reset();
        }
        if (!whole) {
            stored->file = files::File{};
            fs::create_directories(damagedFolder, ec);
            fs::rename(path, damagedFolder / path.filename(), ec);
            if (ec) fs::remove(path, ec); // never printed, whatever happens
            recovery.damaged.push_back(utf8Of(path.filename()));
            continue;
        }
        const std::uint64_t delivered = std::min<std::uint64_t>(get(header, stored->progressAt), job.size);
        if (delivered == job.size) { // printed whole; only its removal was lost
            stored->file = files::File{};
            fs::remove(path, ec);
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
    auto stored = std::make_shared<SpoolFile>();
    const std::uint64_t sequence = nextSequence_++;
    stored->path = pathOf(sequence);
    const Header header = makeHeader(sequence, job.size, spoolChecksum(job.bytes.get(), job.size), job.run);
    if (!files::createNew(stored->path, stored->file, error)) return false;
    job.stored = stored; // from here on the file goes with the job, whatever happens
    return files::writeAt(stored->file, 0, header.data(), header.size(), error) &&
           files::writeAt(stored->file, headerSize, job.bytes.get(), job.size, error);
}

bool SpoolFolder::flush(const std::vector<const PrintJob*>& batch, std::string& error) {
    std::vector<const files::File*> written;
    written.reserve(batch.size());
    for (const PrintJob* job : batch) written.push_back(&job->stored->file);
    return files::flushToDisk(folder_, written, error);
}

void SpoolFolder::recordDelivered(const PrintJob& job, std::uint64_t bytes) {
    if (!job.stored) return;
    Header field{};
    put(field, 0, bytes);
    std::string ignored; // a lost record means at most that parts are printed again
    files::writeAt(job.stored->file, job.stored->progressAt, field.data(), 8, ignored);
}

bool SpoolFolder::read(const PrintJob& job, std::uint64_t offset, unsigned char* to, std::size_t size,
                       std::string& error) {
    return files::readAt(job.stored->file, headerSize + offset, to, size, error);
}

void SpoolFolder::remove(PrintJob& job) {
    if (!job.stored) return;
    const fs::path path = pathFromUtf8(job.stored->path);
    job.stored.reset(); // closed before it is deleted, as Windows needs
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace rawspool
