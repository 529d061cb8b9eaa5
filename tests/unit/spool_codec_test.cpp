// The spool folder's records as bytes: headers of every version read back (and refused when a
// byte is wrong), the scan of a journal segment over small byte fixtures, what a job's progress
// says of it, and the names of its files.
#include "spool/spool_codec.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace rawspool {
namespace {

namespace codec = spool_codec;

using Bytes = std::vector<unsigned char>;

// A case's name as GoogleTest takes it.
const auto caseName = [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
};

void put(Bytes& bytes, std::size_t at, std::uint64_t value, int size = 8) {
    for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

// A header of version 1 as the folder's first format wrote it: no run, its checksum over the
// first 40 bytes, progress after it.
codec::Header versionOne(std::uint64_t sequence, std::uint64_t size, std::uint64_t sum, std::uint64_t progress) {
    Bytes bytes(codec::headerSize, 0);
    const std::string magic = "RAWSPOOL";
    std::copy(magic.begin(), magic.end(), bytes.begin());
    put(bytes, 8, 1, 4);
    put(bytes, 12, codec::headerSize, 4);
    put(bytes, 16, sequence);
    put(bytes, 24, size);
    put(bytes, 32, sum);
    put(bytes, 40, codec::checksum(bytes.data(), 40));
    put(bytes, 48, progress);
    codec::Header header{};
    std::copy(bytes.begin(), bytes.end(), header.begin());
    return header;
}

codec::Header withProgress(codec::Header header, std::uint64_t at, std::uint64_t progress) {
    const auto field = codec::progressField(progress);
    std::copy(field.begin(), field.end(), header.begin() + static_cast<std::ptrdiff_t>(at));
    return header;
}

codec::Header flipped(codec::Header header, std::size_t at) {
    header[at] ^= 0x01;
    return header;
}

struct DecodeCase {
    const char* name;
    codec::Header header;
    std::uint64_t sequence; // asked for
    std::uint64_t seed;
    bool reads;
    std::uint32_t version = 0;
    std::uint64_t run = 0, progressAt = 0, progress = 0;
};

class HeaderDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(HeaderDecode, ReadsWhatEachVersionWroteAndNothingElse) {
    const DecodeCase& c = GetParam();
    const std::optional<codec::HeaderFields> fields = codec::decodeHeader(c.header, c.sequence, c.seed);
    ASSERT_EQ(fields.has_value(), c.reads);
    if (!c.reads) return;
    EXPECT_EQ(fields->version, c.version);
    EXPECT_EQ(fields->sequence, c.sequence);
    EXPECT_EQ(fields->size, 300u);
    EXPECT_EQ(fields->checksum, 0xABCDEF0123456789u);
    EXPECT_EQ(fields->run, c.run);
    EXPECT_EQ(fields->progressAt, c.progressAt);
    EXPECT_EQ(fields->progress, c.progress);
}

const codec::Header own = codec::encodeHeader(7, 300, 0xABCDEF0123456789u, 4);
const codec::Header journal = codec::encodeHeader(7, 300, 0xABCDEF0123456789u, 4, codec::journalVersion, 12);
const codec::Header first = versionOne(7, 300, 0xABCDEF0123456789u, 120);

INSTANTIATE_TEST_SUITE_P(Versions, HeaderDecode, ::testing::Values(
    DecodeCase{"version 1: a run of its own, progress at 48", first, 7, 0, true, 1, 7, 48, 120},
    DecodeCase{"version 2: its run, progress at 56", own, 7, 0, true, 2, 4, 56, 0},
    DecodeCase{"version 2 takes no seed", own, 7, 99, true, 2, 4, 56, 0},
    DecodeCase{"version 2 with progress", withProgress(own, 56, 250), 7, 0, true, 2, 4, 56, 250},
    DecodeCase{"version 3 under its segment's number", journal, 7, 12, true, 3, 4, 56, 0},
    DecodeCase{"version 3 under another number: a segment used again", journal, 7, 13, false},
    DecodeCase{"version 3 with no seed", journal, 7, 0, false},
    DecodeCase{"another job's sequence", own, 8, 0, false},
    DecodeCase{"a byte of the magic", flipped(own, 3), 7, 0, false},
    DecodeCase{"an unknown version", flipped(own, 10), 7, 0, false},
    DecodeCase{"another header size", flipped(own, 12), 7, 0, false},
    DecodeCase{"a byte of the length", flipped(own, 24), 7, 0, false},
    DecodeCase{"a byte of the run", flipped(own, 40), 7, 0, false},
    DecodeCase{"a byte of the header's checksum", flipped(own, 50), 7, 0, false},
    DecodeCase{"version 1: a byte of the checksum of its bytes", flipped(first, 32), 7, 0, false},
    DecodeCase{"version 1: its checksum field", flipped(first, 41), 7, 0, false}),
    caseName);

struct ProgressCase {
    const char* name;
    std::uint64_t size, progress;
    codec::Progress says;
};

class HeaderProgress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(HeaderProgress, SaysWhatIsLeftToPrint) {
    const ProgressCase& c = GetParam();
    const codec::Header header = withProgress(codec::encodeHeader(3, c.size, 0, 3), 56, c.progress);
    const std::optional<codec::HeaderFields> fields = codec::decodeHeader(header, 3);
    ASSERT_TRUE(fields);
    EXPECT_EQ(codec::progressOf(*fields), c.says);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderProgress, ::testing::Values(
    ProgressCase{"none printed", 100, 0, codec::Progress::waits},
    ProgressCase{"part printed", 100, 99, codec::Progress::waits},
    ProgressCase{"printed whole", 100, 100, codec::Progress::printed},
    ProgressCase{"an empty job", 0, 0, codec::Progress::printed},
    ProgressCase{"one beyond its length", 100, 101, codec::Progress::beyond},
    ProgressCase{"far beyond", 100, ~std::uint64_t{0}, codec::Progress::beyond}),
    caseName);

// A segment's bytes, written as the writer writes them: job after job from its start.
class Segment {
public:
    explicit Segment(std::uint64_t number) : number_(number) {}
    // A job of `size` bytes (`value` each) under this segment's number, or under `seed`.
    Segment& job(std::uint64_t sequence, std::size_t size, std::optional<std::uint64_t> seed = {},
                 std::uint32_t version = codec::journalVersion) {
        const Bytes body(size, static_cast<unsigned char>(sequence));
        const codec::Header header = codec::encodeHeader(sequence, size, codec::checksum(body.data(), body.size()),
                                                         sequence, version, seed.value_or(number_));
        bytes_.insert(bytes_.end(), header.begin(), header.end());
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        return *this;
    }
    Segment& raw(std::size_t size, unsigned char value) {
        bytes_.insert(bytes_.end(), size, value);
        return *this;
    }
    Segment& zeros(std::size_t size) { return raw(size, 0); }
    // The last `size` bytes cut off: a write the process did not finish.
    Segment& cut(std::size_t size) {
        bytes_.resize(bytes_.size() - size);
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }
    std::uint64_t number() const { return number_; }

private:
    std::uint64_t number_;
    Bytes bytes_;
};

struct Found {
    std::uint64_t at, sequence, size;
    bool torn = false;
    bool operator==(const Found&) const = default;
};

struct Damage {
    std::uint64_t at, length;
    bool operator==(const Damage&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) {
    *os << "{at " << f.at << ", #" << f.sequence << ", " << f.size << (f.torn ? " bytes, torn}" : " bytes}");
}
void PrintTo(const Damage& d, std::ostream* os) { *os << "{at " << d.at << ", " << d.length << " bytes}"; }

struct ScanCase {
    const char* name;
    Segment segment;
    std::vector<Found> jobs;
    std::vector<Damage> damaged;
};

class SegmentScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SegmentScan, FindsEachJobWrittenWholeAndSetsTheRestApart) {
    const ScanCase& c = GetParam();
    const codec::SegmentScan scan = codec::scanSegment(c.segment.bytes(), c.segment.number());
    std::vector<Found> jobs;
    for (const codec::SegmentJob& job : scan.jobs) jobs.push_back({job.at, job.header.sequence, job.header.size, job.torn});
    std::vector<Damage> damaged;
    for (const codec::SegmentDamage& damage : scan.damaged) damaged.push_back({damage.at, damage.length});
    EXPECT_EQ(jobs, c.jobs);
    EXPECT_EQ(damaged, c.damaged);
}

constexpr std::uint64_t h = codec::headerSize;

INSTANTIATE_TEST_SUITE_P(Fixtures, SegmentScan, ::testing::Values(
    ScanCase{"a segment made and never written", Segment{5}.zeros(4096), {}, {}},
    ScanCase{"nothing at all", Segment{5}, {}, {}},
    ScanCase{"shorter than a header", Segment{5}.raw(40, 0x55), {}, {}},
    ScanCase{"two jobs and the zeros after them", Segment{5}.job(1, 10).job(2, 20).zeros(256),
             {{0, 1, 10}, {h + 10, 2, 20}}, {}},
    ScanCase{"the last job fills it exactly", Segment{5}.job(1, 10).job(2, 20), {{0, 1, 10}, {h + 10, 2, 20}}, {}},
    ScanCase{"an empty job", Segment{5}.job(1, 0).job(2, 3).zeros(64), {{0, 1, 0}, {h, 2, 3}}, {}},
    ScanCase{"a torn tail: the last job's bytes end early", Segment{5}.job(1, 10).job(2, 100).cut(1),
             {{0, 1, 10}, {h + 10, 2, 100, true}}, {}},
    ScanCase{"a torn tail with no bytes after its header", Segment{5}.job(1, 10).job(2, 100).cut(100),
             {{0, 1, 10}, {h + 10, 2, 100, true}}, {}},
    ScanCase{"a header cut short ends the segment", Segment{5}.job(1, 10).job(2, 100).cut(130), {{0, 1, 10}}, {}},
    ScanCase{"a bad header amid the segment, then a job", Segment{5}.job(1, 10).raw(30, 0x77).job(2, 5).zeros(64),
             {{0, 1, 10}, {h + 10 + 30, 2, 5}}, {{h + 10, 30}}},
    ScanCase{"a bad header amid the segment, then nothing", Segment{5}.job(1, 10).raw(90, 0x77).zeros(200),
             {{0, 1, 10}}, {{h + 10, 90}}},
    ScanCase{"a header whose sequence does not rise", Segment{5}.job(4, 10).job(3, 10).job(5, 2),
             {{0, 4, 10}, {2 * (h + 10), 5, 2}}, {{h + 10, h + 10}}},
    ScanCase{"a header that repeats the last one's sequence", Segment{5}.job(4, 10).job(4, 10).job(5, 2),
             {{0, 4, 10}, {2 * (h + 10), 5, 2}}, {{h + 10, h + 10}}},
    ScanCase{"a job of version 2 is read", Segment{5}.job(1, 8, 0, codec::ownFileVersion), {{0, 1, 8}}, {}},
    ScanCase{"a segment used again: its first header cleared", Segment{6}.zeros(h).job(1, 10, 5).job(2, 10, 5),
             {}, {}},
    ScanCase{"a segment used again: a new job, zeros, then what it held before",
             Segment{6}.job(9, 10).zeros(h).job(3, 10, 5).job(4, 10, 5), {{0, 9, 10}}, {}},
    ScanCase{"what a segment held before never checks under its new number",
             Segment{6}.job(9, 10).job(10, 10, 5).job(11, 3), {{0, 9, 10}, {2 * (h + 10), 11, 3}},
             {{h + 10, h + 10}}}),
    caseName);

TEST(SegmentScan, AVersionOneHeaderAmidASegmentIsDamage) {
    Segment segment{5};
    segment.job(1, 10);
    const codec::Header old = versionOne(2, 10, 0, 0);
    Bytes bytes = segment.bytes();
    bytes.insert(bytes.end(), old.begin(), old.end());
    bytes.insert(bytes.end(), 10, 0x02);
    const codec::SegmentScan scan = codec::scanSegment(bytes, 5);
    ASSERT_EQ(scan.jobs.size(), 1u);
    ASSERT_EQ(scan.damaged.size(), 1u);
    EXPECT_EQ(scan.damaged[0].at, h + 10);
    EXPECT_EQ(scan.damaged[0].length, h + 10);
}

struct NameCase {
    const char* name;
    const char* ending;
    std::optional<std::uint64_t> number;
};

class FileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNames, AreSixteenLowerCaseHexDigitsAndTheirEnding) {
    const NameCase& c = GetParam();
    EXPECT_EQ(codec::numberOf(c.name, c.ending), c.number);
    if (c.number) {
        EXPECT_EQ(codec::numbered(*c.number, c.ending), c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileNames, ::testing::Values(
    NameCase{"0000000000000012.job", codec::jobExtension, 0x12},
    NameCase{"00000000000000ff.jnl", codec::segmentExtension, 0xff},
    NameCase{"ffffffffffffffff.job", codec::jobExtension, ~std::uint64_t{0}},
    NameCase{"00000000000000FF.job", codec::jobExtension, std::nullopt},
    NameCase{"000000000000012.job", codec::jobExtension, std::nullopt},
    NameCase{"0000000000000012.jnl", codec::jobExtension, std::nullopt},
    NameCase{"0000000000000012.jnl.new", codec::segmentExtension, std::nullopt},
    NameCase{"000000000000001g.job", codec::jobExtension, std::nullopt},
    NameCase{"+000000000000012.job", codec::jobExtension, std::nullopt}));

TEST(Checksum, InPiecesOfWholeWordsIsTheChecksumOfTheWhole) {
    Bytes bytes(200);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{13}, std::size_t{200}}) {
        const std::uint64_t whole = codec::checksum(bytes.data(), size);
        const std::size_t split = size / 16 * 8; // a multiple of 8 within it
        const std::uint64_t pieces =
            codec::checksum(bytes.data() + split, size - split, codec::checksum(bytes.data(), split));
        EXPECT_EQ(pieces, whole) << size;
    }
    // Each byte counts, and so does the length of a last piece of zeros.
    Bytes changed = bytes;
    changed[150] ^= 0x80;
    EXPECT_NE(codec::checksum(changed.data(), changed.size()), codec::checksum(bytes.data(), bytes.size()));
    const Bytes three(3, 0), four(4, 0);
    EXPECT_NE(codec::checksum(three.data(), three.size()), codec::checksum(four.data(), four.size()));
}

} // namespace
} // namespace rawspool
