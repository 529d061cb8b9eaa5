// How a job is cut into parts, and where a job resumes after a failure.
#include "output/part.hpp"
#include "spool/job.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace rawspool {
namespace {

struct CutCase {
    std::size_t jobSize;
    std::int64_t buffer;
    std::size_t partBytes, parts;
};

class JobCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(JobCut, PartsOfTheBufferSize) {
    const CutCase& c = GetParam();
    const std::size_t bytes = partSize(c.jobSize, c.buffer);
    EXPECT_EQ(bytes, c.partBytes);
    EXPECT_EQ(partCount(c.jobSize, bytes), c.parts);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobCut, ::testing::Values(
    CutCase{1, 32375, 32375, 1}, CutCase{32375, 32375, 32375, 1}, CutCase{32376, 32375, 32375, 2},
    CutCase{900, 300, 300, 3}, CutCase{901, 300, 300, 4},
    CutCase{1000, 0, 1000, 1}, CutCase{1000, -5, 1000, 1},  // zero or less: the job goes whole
    CutCase{1000, INT64_MAX, static_cast<std::size_t>(INT64_MAX), 1}));

struct ResumeCase {
    const char* name;
    std::size_t number; // the part just tried
    bool handedOver;
    std::optional<std::size_t> lowestLost;
    std::size_t next; // the first part to send at the next attempt
};

class Resume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(Resume, NothingKnownPrintedIsSentAgainAndNothingIsSkipped) {
    const ResumeCase& c = GetParam();
    EXPECT_EQ(firstUndeliveredPart(c.number, c.handedOver, c.lowestLost), c.next);
}

INSTANTIATE_TEST_SUITE_P(Cases, Resume, ::testing::Values(
    ResumeCase{"HandedOverGoesOn", 3, true, std::nullopt, 4},
    ResumeCase{"RefusedWriteIsSentAgain", 3, false, std::nullopt, 3},
    ResumeCase{"FirstPartRefused", 1, false, std::nullopt, 1},
    // Handed to the port, then lost on the line: from the lost part on, not the one in hand.
    ResumeCase{"EarlierPartLostOnTheLine", 5, true, 2, 2},
    ResumeCase{"PartInHandLostOnTheLine", 5, true, 5, 5},
    ResumeCase{"RefusedAfterAnEarlierLoss", 5, false, 3, 3},
    // The last part of a job of 4, and then the drain: all delivered, or from the lost one.
    ResumeCase{"DrainedJob", 4, true, std::nullopt, 5},
    ResumeCase{"DrainFoundTheLastPartLost", 4, true, 4, 4},
    ResumeCase{"DrainFoundAnEarlierPartLost", 4, true, 1, 1}),
    [](const auto& param) { return std::string{param.param.name}; });

} // namespace
} // namespace rawspool
