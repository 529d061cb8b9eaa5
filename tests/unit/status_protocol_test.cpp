// The status languages over byte fixtures: what is sent, and what is read from what the printer
// sends (each reply's bits, replies split across reads, replies amid other data, unasked ones).
#include "hearing/status_protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rawspool::hearing {
namespace {

using C = PrinterCondition;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += static_cast<char>(v);
    return out;
}

// Reads `sent` whole, then again one byte at a time into a fresh reader: both read the same.
std::vector<Said> readBothWays(StatusProtocol& whole, StatusProtocol& bytewise, std::string_view sent) {
    std::vector<Said> all = whole.read(sent);
    std::vector<Said> pieces;
    for (const char c : sent)
        for (Said& s : bytewise.read(std::string_view{&c, 1})) pieces.push_back(std::move(s));
    EXPECT_EQ(all.size(), pieces.size());
    for (std::size_t i = 0; i < std::min(all.size(), pieces.size()); ++i) {
        EXPECT_EQ(all[i].condition, pieces[i].condition) << i;
        EXPECT_EQ(all[i].reason, pieces[i].reason) << i;
        EXPECT_EQ(all[i].confirms, pieces[i].confirms) << i;
    }
    return all;
}

TEST(EscPosRequests, AreTheManualsBytes) {
    EscPos p;
    EXPECT_EQ(p.opening(), bytes({0x1d, 0x61, 0x0e}));
    EXPECT_EQ(p.request(), bytes({0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x04}));
    EXPECT_EQ(p.confirmation(), bytes({0x1d, 0x72, 0x01}));
    EXPECT_TRUE(p.pushes());
    EXPECT_TRUE(p.confirmsInTurn());
}

struct RoundCase {
    const char* name;
    std::string sent; // after one request: the replies to DLE EOT 1, 2 and 4, maybe with more
    C condition;
    std::size_t said = 1;
};

class EscPosRound : public ::testing::TestWithParam<RoundCase> {};

TEST_P(EscPosRound, ReadsTheRealTimeReplies) {
    const RoundCase& c = GetParam();
    EscPos whole, bytewise;
    whole.request();
    bytewise.request();
    const std::vector<Said> said = readBothWays(whole, bytewise, c.sent);
    ASSERT_EQ(said.size(), c.said);
    if (c.said > 0) {
        EXPECT_EQ(said.back().condition, c.condition);
        EXPECT_EQ(said.back().confirms, 0u);
        EXPECT_FALSE(said.back().pushed); // an answer: it spares no request
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, EscPosRound,
    ::testing::Values(RoundCase{"ready", bytes({0x12, 0x12, 0x12}), C::ok},
                      RoundCase{"drawer_pin_high_is_no_fault", bytes({0x16, 0x12, 0x12}), C::ok},
                      RoundCase{"offline", bytes({0x1a, 0x12, 0x12}), C::offline},
                      RoundCase{"cover_open", bytes({0x1a, 0x16, 0x12}), C::coverOpen},
                      RoundCase{"paper_end_stop", bytes({0x1a, 0x32, 0x12}), C::paperOut},
                      RoundCase{"error", bytes({0x1a, 0x52, 0x12}), C::error},
                      RoundCase{"feed_button_is_no_fault", bytes({0x12, 0x1a, 0x12}), C::ok},
                      RoundCase{"paper_near_end", bytes({0x12, 0x12, 0x1e}), C::paperLow},
                      RoundCase{"paper_end_sensor", bytes({0x12, 0x12, 0x72}), C::paperOut},
                      RoundCase{"cover_before_paper", bytes({0x1a, 0x36, 0x72}), C::coverOpen},
                      // Other data among them (bit 7 set, XON, XOFF) is dropped.
                      RoundCase{"amid_other_data", bytes({0xff, 0x12, 0x80, 0x11, 0x1a, 0x13, 0x32, 0xc2}), C::paperOut},
                      RoundCase{"two_replies_are_no_round", bytes({0x12, 0x12}), C::ok, 0},
                      RoundCase{"a_fourth_reply_is_unasked", bytes({0x12, 0x12, 0x12, 0x1a}), C::ok}),
    [](const auto& param) { return std::string{param.param.name}; });

TEST(EscPosReplies, RepliesNobodyAskedForAreDropped) {
    EscPos p;
    EXPECT_TRUE(p.read(bytes({0x12, 0x12, 0x12, 0x1a})).empty());
}

TEST(EscPosReplies, ANewRequestGivesUpTheRoundNotAnswered) {
    EscPos p;
    p.request();
    EXPECT_TRUE(p.read(bytes({0x1a})).empty()); // one reply of three, then asked again
    p.request();
    const std::vector<Said> said = p.read(bytes({0x12, 0x12, 0x12}));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].condition, C::ok); // not "offline" from the round given up
}

struct BlockCase {
    const char* name;
    std::string sent;
    C condition;
    std::string reason;
};

class EscPosBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(EscPosBlock, ReadsTheAutomaticStatus) {
    const BlockCase& c = GetParam();
    EscPos whole, bytewise;
    const std::vector<Said> said = readBothWays(whole, bytewise, c.sent);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].condition, c.condition);
    EXPECT_EQ(said[0].reason, c.reason);
    EXPECT_TRUE(said[0].pushed);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, EscPosBlock,
    ::testing::Values(BlockCase{"ready", bytes({0x10, 0x00, 0x00, 0x00}), C::ok, ""},
                      BlockCase{"offline", bytes({0x18, 0x00, 0x00, 0x00}), C::offline, ""},
                      BlockCase{"cover_open", bytes({0x38, 0x00, 0x00, 0x00}), C::coverOpen, ""},
                      BlockCase{"feed_button", bytes({0x50, 0x00, 0x00, 0x00}), C::ok, ""},
                      BlockCase{"mechanism", bytes({0x18, 0x04, 0x00, 0x00}), C::error, "mechanism"},
                      BlockCase{"cutter", bytes({0x18, 0x08, 0x00, 0x00}), C::error, "cutter"},
                      BlockCase{"unrecoverable", bytes({0x18, 0x20, 0x00, 0x00}), C::error, "unrecoverable"},
                      BlockCase{"head_temperature", bytes({0x18, 0x40, 0x00, 0x00}), C::error, "head temperature"},
                      BlockCase{"paper_near_end", bytes({0x10, 0x00, 0x03, 0x00}), C::paperLow, ""},
                      BlockCase{"paper_end", bytes({0x18, 0x00, 0x0c, 0x00}), C::paperOut, ""},
                      BlockCase{"xoff_inside", bytes({0x18, 0x13, 0x00, 0x0c, 0x13, 0x00}), C::paperOut, ""},
                      // A start that is not followed by the block's bytes was no block.
                      BlockCase{"false_start_then_block", bytes({0x10, 0xff, 0x38, 0x00, 0x00, 0x00}), C::coverOpen, ""}),
    [](const auto& param) { return std::string{param.param.name}; });

TEST(EscPosConfirmation, IsTheReplyToGsROnlyWhenAsked) {
    EscPos p;
    EXPECT_TRUE(p.read(bytes({0x00})).empty()); // not asked: another byte of the printer's
    p.confirmation();
    p.confirmation();
    std::vector<Said> said = p.read(bytes({0x00}));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].confirms, 1u);
    EXPECT_EQ(said[0].condition, C::ok);
    said = p.read(bytes({0x03})); // the second, with paper near its end
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].confirms, 1u);
    EXPECT_EQ(said[0].condition, C::paperLow);
    EXPECT_TRUE(p.read(bytes({0x00})).empty());
}

TEST(EscPosConfirmation, IsToldApartFromTheRealTimeRepliesAndTheBlock) {
    EscPos p;
    p.request();
    p.confirmation();
    // A block (its last bytes look like a GS r reply), a real-time round, then the GS r reply.
    const std::vector<Said> said = p.read(bytes({0x10, 0x00, 0x00, 0x00, 0x12, 0x12, 0x12, 0x00}));
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[0].confirms, 0u);
    EXPECT_TRUE(said[0].pushed);
    EXPECT_EQ(said[1].confirms, 0u);
    EXPECT_FALSE(said[1].pushed);
    EXPECT_EQ(said[2].confirms, 1u);
    EXPECT_FALSE(said[2].pushed);
}

// ~HS answer strings, as the ZPL manual gives them.
std::string hostStatus(int paperOut, int pause, int formats, int partial, int headUp, int ribbonOut, int labels,
                       int overTemperature = 0) {
    char one[80], two[80];
    std::snprintf(one, sizeof one, "\x02" "030,%d,%d,1245,%03d,0,0,%d,000,0,0,%d\x03\r\n", paperOut, pause, formats, partial,
                  overTemperature);
    std::snprintf(two, sizeof two, "\x02" "001,0,%d,%d,0,2,6,0,%08d,1,000\x03\r\n", headUp, ribbonOut, labels);
    return std::string{one} + two + "\x02" "1234,0\x03\r\n";
}

struct ZplCase {
    const char* name;
    std::string sent;
    C condition;
    bool idle; // no format, none half read, no label to come: it confirms
    std::string reason = {};
};

class ZplAnswer : public ::testing::TestWithParam<ZplCase> {};

TEST_P(ZplAnswer, ReadsTheThreeStrings) {
    const ZplCase& c = GetParam();
    Zpl whole, bytewise;
    whole.confirmation();
    bytewise.confirmation();
    const std::vector<Said> said = readBothWays(whole, bytewise, c.sent);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].condition, c.condition);
    EXPECT_EQ(said[0].reason, c.reason);
    EXPECT_EQ(said[0].confirms, c.idle ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ZplAnswer,
    ::testing::Values(ZplCase{"ready", hostStatus(0, 0, 0, 0, 0, 0, 0), C::ok, true},
                      ZplCase{"paper_out", hostStatus(1, 1, 0, 0, 0, 0, 0), C::paperOut, true},
                      ZplCase{"paused", hostStatus(0, 1, 0, 0, 0, 0, 0), C::paused, true},
                      ZplCase{"head_open", hostStatus(1, 1, 0, 0, 1, 0, 0), C::coverOpen, true},
                      ZplCase{"ribbon_out", hostStatus(0, 1, 0, 0, 0, 1, 0), C::error, true, "ribbon out"},
                      ZplCase{"over_temperature", hostStatus(0, 0, 0, 0, 0, 0, 0, 1), C::error, true, "head temperature"},
                      ZplCase{"format_in_buffer", hostStatus(0, 0, 1, 0, 0, 0, 0), C::ok, false},
                      ZplCase{"format_half_read", hostStatus(0, 0, 0, 1, 0, 0, 0), C::ok, false},
                      ZplCase{"labels_to_come", hostStatus(0, 0, 0, 0, 0, 0, 3), C::ok, false},
                      ZplCase{"amid_other_data", "garbage\r\n" + hostStatus(1, 0, 0, 0, 0, 0, 0) + "more", C::paperOut, true}),
    [](const auto& param) { return std::string{param.param.name}; });

TEST(ZplStrings, AStringTwoWithoutItsStringOneSaysNothing) {
    Zpl p;
    const std::string answer = hostStatus(1, 0, 0, 0, 0, 0, 0);
    const std::string secondOn = answer.substr(answer.find('\n') + 1);
    EXPECT_TRUE(p.read(secondOn).empty());
    // A string 1 cut short by a new string is dropped with it.
    EXPECT_TRUE(p.read("\x02" "030,1,0").empty());
    EXPECT_EQ(p.read(hostStatus(0, 0, 0, 0, 0, 0, 0)).size(), 1u);
}

TEST(ZplStrings, AnIdleAnswerConfirmsEveryRequestSentSinceTheLast) {
    Zpl p;
    EXPECT_EQ(p.request(), "~HS");
    EXPECT_FALSE(p.pushes());
    EXPECT_FALSE(p.confirmsInTurn());
    EXPECT_TRUE(p.opening().empty());
    EXPECT_EQ(p.read(hostStatus(0, 0, 0, 0, 0, 0, 0)).at(0).confirms, 0u); // nothing to confirm
    EXPECT_EQ(p.confirmation(), "~HS");
    p.confirmation();
    EXPECT_EQ(p.read(hostStatus(0, 0, 0, 0, 0, 0, 2)).at(0).confirms, 0u);
    EXPECT_EQ(p.read(hostStatus(0, 0, 0, 0, 0, 0, 0)).at(0).confirms, 2u);
    EXPECT_EQ(p.read(hostStatus(0, 0, 0, 0, 0, 0, 0)).at(0).confirms, 0u);
}

TEST(PrinterPortStatus, TellsTheFaultsOfItsBits) {
    struct Case {
        int status;
        std::optional<C> condition;
    };
    const Case cases[] = {
        {0x18, std::nullopt},      // selected, no error
        {0xd8, std::nullopt},      // busy and acknowledge lines are no fault
        {0x38, C::paperOut},       // paper empty (the printer is then also deselected)
        {0x28, C::paperOut},
        {0x08, C::offline},        // not selected
        {0x10, C::error},          // selected, error
    };
    for (const Case& c : cases) EXPECT_EQ(portCondition(c.status), c.condition) << c.status;
}

TEST(StatusLanguages, OnlyThoseHeardOverTheLineHaveAProtocol) {
    EXPECT_NE(dynamic_cast<EscPos*>(makeProtocol(StatusLanguage::escpos).get()), nullptr);
    EXPECT_NE(dynamic_cast<Zpl*>(makeProtocol(StatusLanguage::zpl).get()), nullptr);
    EXPECT_EQ(makeProtocol(StatusLanguage::none), nullptr);
    EXPECT_EQ(makeProtocol(StatusLanguage::spooler), nullptr);
}

} // namespace
} // namespace rawspool::hearing
