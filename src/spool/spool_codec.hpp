// The spool folder's records as bytes, with no file in sight: a job's header written and read
// back for every version the folder has held, the names of its files, and the scan of a journal
// segment's bytes into the jobs it holds, resynchronising after a header that does not check.
//
// A header is 64 bytes, little-endian: "RAWSPOOL", the format version (4 bytes), the header's
// size (4 bytes, 64), the job's sequence number, its length, a checksum of its bytes, the
// client's run it belongs to, a checksum of the 48 bytes before it, and the number of its bytes
// known to have reached the printer (updated as parts are written).
// - Version 1, still read, has no run (each job is a run of its own): its header checksum
//   covers 40 bytes and progress follows it.
// - Version 2: a job in a file of its own.
// - Version 3: a job of the journal; its header checksum is seeded with its segment's number,
//   so that what a segment held before it was used again never checks under its new name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rawspool::spool_codec {

constexpr std::size_t headerSize = 64;
using Header = std::array<unsigned char, headerSize>;

constexpr std::uint32_t ownFileVersion = 2;
constexpr std::uint32_t journalVersion = 3;

// Sequence numbers (and segment numbers) the service gives stay below this, so they never wrap.
constexpr std::uint64_t sequenceLimit = std::uint64_t{1} << 56;
// A number found in the folder is taken up to this, far beyond what the service gives in a
// folder's life (2^48 jobs at a million a second take nine years); a name beyond it is not one
// of its own, and is set aside. So whatever names a folder holds, a run starts with 2^56 - 2^48
// numbers ahead: none can use the numbers up.
constexpr std::uint64_t foundLimit = std::uint64_t{1} << 48;

// A segment's bytes are scanned for the next header that checks this far at most.
constexpr std::uint64_t resyncReach = std::uint64_t{4} << 20;

constexpr const char* jobExtension = ".job";
constexpr const char* segmentExtension = ".jnl";
constexpr const char* makingExtension = ".jnl.new"; // a segment being made

// The checksum of a job's bytes (and of a header's checked part). Word by word, so that a file
// can be checked in pieces whose sizes are multiples of 8, each continuing from the last.
std::uint64_t checksum(const unsigned char* bytes, std::size_t size, std::uint64_t seed = 0);

// A header as read back.
struct HeaderFields {
    std::uint32_t version = 0;
    std::uint64_t sequence = 0;
    std::uint64_t size = 0;       // the job's length
    std::uint64_t checksum = 0;   // of the job's bytes
    std::uint64_t run = 0;        // a job of version 1 is a run of its own: its sequence
    std::uint64_t progressAt = 0; // where within the header its progress is kept
    std::uint64_t progress = 0;   // bytes known to have reached the printer
};

// A new header (progress 0). `seed`: the segment's number, for a job of the journal.
Header encodeHeader(std::uint64_t sequence, std::uint64_t size, std::uint64_t checksum, std::uint64_t run,
                    std::uint32_t version = ownFileVersion, std::uint64_t seed = 0);

// The header's fields if it is whole and one this version reads, of the job `sequence`; none
// if its magic, size, sequence, version or checksum do not match. `seed` as for encodeHeader.
std::optional<HeaderFields> decodeHeader(std::span<const unsigned char, headerSize> header, std::uint64_t sequence,
                                         std::uint64_t seed = 0);

// What a job's progress says of it, found at start.
enum class Progress {
    waits,   // some of its bytes are still to print, from its progress on
    printed, // whole: only its removal was lost
    beyond,  // more bytes than it has: the header cannot be trusted
};
Progress progressOf(const HeaderFields& header);

// The eight bytes a progress record writes at the header's `progressAt`.
std::array<unsigned char, 8> progressField(std::uint64_t bytes);

// A job found in a segment: its header at `at`.
struct SegmentJob {
    std::uint64_t at = 0;
    HeaderFields header;
    bool torn = false; // its bytes run past what the segment holds: never written whole
};

// Bytes amid a segment that hold no job that checks, up to the next header that does (or the
// last byte that is not zero): copied aside, never printed.
struct SegmentDamage {
    std::uint64_t at = 0;
    std::uint64_t length = 0;
};

struct SegmentScan {
    std::vector<SegmentJob> jobs;        // in the order they were written
    std::vector<SegmentDamage> damaged;  // in the order they were found
};

// The jobs of the segment `number`, whose bytes are `bytes`, in the order they were written:
// each header that checks (its sequence above the last one's), up to a header of zeros (where
// what was written ends) or the segment's end. A header amid it that does not check is damage:
// the scan goes on from the next one that does. A job whose bytes run past the end is torn,
// and the last.
SegmentScan scanSegment(std::span<const unsigned char> bytes, std::uint64_t number);

// "<16 hex digits><ending>": a job's or a segment's name.
std::string numbered(std::uint64_t number, const char* ending);
// Whether the name is 16 lower-case hex digits and then `ending`, and its number.
std::optional<std::uint64_t> numberOf(const std::string& name, const char* ending);
// Whether the name ends with `ending`, after something.
bool endsWith(const std::string& name, const char* ending);

} // namespace rawspool::spool_codec
