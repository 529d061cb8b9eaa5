#include "spool/spool_codec.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace rawspool::spool_codec {

namespace {

constexpr char magic[8] = {'R', 'A', 'W', 'S', 'P', 'O', 'O', 'L'};
// The header's checked part, and the one field written after the file is made, by version.
constexpr std::size_t checkedBytes = 48;
constexpr std::uint64_t progressOffset = 56;
constexpr std::size_t checkedBytesV1 = 40;
constexpr std::uint64_t progressOffsetV1 = 48;

void put(unsigned char* at, std::uint64_t value, int bytes = 8) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get(const unsigned char* at, int bytes = 8) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{at[i]} << (8 * i);
    return value;
}

} // namespace

std::uint64_t checksum(const unsigned char* bytes, std::size_t size, std::uint64_t seed) {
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

Header encodeHeader(std::uint64_t sequence, std::uint64_t size, std::uint64_t sum, std::uint64_t run,
                    std::uint32_t version, std::uint64_t seed) {
    Header header{};
    std::memcpy(header.data(), magic, sizeof magic);
    put(header.data() + 8, version, 4);
    put(header.data() + 12, headerSize, 4);
    put(header.data() + 16, sequence);
    put(header.data() + 24, size);
    put(header.data() + 32, sum);
    put(header.data() + 40, run);
    put(header.data() + checkedBytes, checksum(header.data(), checkedBytes, seed));
    put(header.data() + progressOffset, 0);
    return header;
}

std::optional<HeaderFields> decodeHeader(std::span<const unsigned char, headerSize> header, std::uint64_t sequence,
                                         std::uint64_t seed) {
    const unsigned char* bytes = header.data();
    if (std::memcmp(bytes, magic, sizeof magic) != 0 || get(bytes + 12, 4) != headerSize || get(bytes + 16) != sequence)
        return std::nullopt;
    HeaderFields fields;
    fields.version = static_cast<std::uint32_t>(get(bytes + 8, 4));
    fields.sequence = sequence;
    fields.size = get(bytes + 24);
    fields.checksum = get(bytes + 32);
    switch (fields.version) {
    case 1:
        if (get(bytes + checkedBytesV1) != checksum(bytes, checkedBytesV1)) return std::nullopt;
        fields.run = sequence; // jobs then took their turns one by one
        fields.progressAt = progressOffsetV1;
        break;
    case ownFileVersion:
    case journalVersion:
        if (get(bytes + checkedBytes) != checksum(bytes, checkedBytes, fields.version == journalVersion ? seed : 0))
            return std::nullopt;
        fields.run = get(bytes + 40);
        fields.progressAt = progressOffset;
        break;
    default:
        return std::nullopt;
    }
    fields.progress = get(bytes + fields.progressAt);
    return fields;
}

Progress progressOf(const HeaderFields& header) {
    if (header.progress > header.size) return Progress::beyond;
    return header.progress == header.size ? Progress::printed : Progress::waits;
}

std::array<unsigned char, 8> progressField(std::uint64_t bytes) {
    std::array<unsigned char, 8> field{};
    put(field.data(), bytes);
    return field;
}

namespace {

// The header at `at` as a job of the segment `number` that may follow the sequence `previous`.
std::optional<HeaderFields> segmentHeader(std::span<const unsigned char> bytes, std::uint64_t at,
                                          std::uint64_t number, std::uint64_t previous) {
    const std::span<const unsigned char, headerSize> header = bytes.subspan(at).first<headerSize>();
    const std::uint64_t sequence = get(header.data() + 16);
    const std::uint64_t version = get(header.data() + 8, 4);
    if (sequence <= previous || sequence >= sequenceLimit || (version != ownFileVersion && version != journalVersion))
        return std::nullopt;
    return decodeHeader(header, sequence, number);
}

// Past a header at `at` that does not check: the bytes up to the next header that does
// (within resyncReach), or up to the last byte that is not zero; and where that header is
// (0: none).
SegmentDamage damageFrom(std::span<const unsigned char> bytes, std::uint64_t at, std::uint64_t number,
                         std::uint64_t previous, std::uint64_t& next) {
    const std::span<const unsigned char> rest = bytes.subspan(at, std::min<std::uint64_t>(bytes.size() - at, resyncReach));
    next = 0;
    for (auto from = rest.begin() + 1;; ++from) {
        from = std::search(from, rest.end(), std::begin(magic), std::end(magic));
        if (rest.end() - from < static_cast<std::ptrdiff_t>(headerSize)) break;
        const auto offset = static_cast<std::uint64_t>(from - rest.begin());
        if (segmentHeader(bytes, at + offset, number, previous)) {
            next = offset;
            break;
        }
    }
    if (next > 0) return {at, next};
    const auto last = std::find_if(rest.rbegin(), rest.rend(), [](unsigned char b) { return b != 0; });
    return {at, static_cast<std::uint64_t>(last.base() - rest.begin())};
}

} // namespace

SegmentScan scanSegment(std::span<const unsigned char> bytes, std::uint64_t number) {
    SegmentScan scan;
    std::uint64_t previous = 0;
    for (std::uint64_t at = 0; at + headerSize <= bytes.size();) {
        const std::optional<HeaderFields> header = segmentHeader(bytes, at, number, previous);
        if (!header) {
            const auto here = bytes.subspan(at, headerSize);
            if (std::all_of(here.begin(), here.end(), [](unsigned char b) { return b == 0; }))
                break; // the end of what was written
            std::uint64_t next = 0;
            scan.damaged.push_back(damageFrom(bytes, at, number, previous, next));
            if (next == 0) break;
            at += next;
            continue;
        }
        const bool torn = header->size > bytes.size() - at - headerSize;
        scan.jobs.push_back({at, *header, torn});
        previous = header->sequence;
        if (torn) break;
        at += headerSize + header->size;
    }
    return scan;
}

std::string numbered(std::uint64_t number, const char* ending) {
    char name[40];
    std::snprintf(name, sizeof name, "%016llx%s", static_cast<unsigned long long>(number), ending);
    return name;
}

std::optional<std::uint64_t> numberOf(const std::string& name, const char* ending) {
    constexpr std::size_t digits = 16;
    if (name.size() != digits + std::strlen(ending) || name.compare(digits, std::string::npos, ending) != 0)
        return std::nullopt;
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = name[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) return std::nullopt;
        number = number << 4 | static_cast<std::uint64_t>(digit);
    }
    return number;
}

bool endsWith(const std::string& name, const char* ending) {
    const std::size_t length = std::strlen(ending);
    return name.size() > length && name.compare(name.size() - length, length, ending) == 0;
}

} // namespace rawspool::spool_codec
