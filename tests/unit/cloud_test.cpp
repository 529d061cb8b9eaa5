// The cloud link's pure parts: the server's URL, the protocol's fields and codes, the identity,
// the journal of tokens across runs, and the raster commands an image becomes.
#include "cloud/protocol.hpp"
#include "cloud/raster.hpp"
#include "cloud/token_journal.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace rawspool::cloud {
namespace {

struct UrlCase {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* path;
    bool secure;
};

class ServerUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrls, TakeHttpsAndHttpOnlyForLoopback) {
    const UrlCase& c = GetParam();
    const Result<ServerUrl> url = parseServerUrl(c.url);
    ASSERT_EQ(url.ok(), c.ok) << (url.ok() ? "" : url.failure().text);
    if (!c.ok) return;
    EXPECT_EQ(url.value().host, c.host);
    EXPECT_EQ(url.value().port, c.port);
    EXPECT_EQ(url.value().path, c.path);
    EXPECT_EQ(url.value().secure, c.secure);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerUrls, ::testing::Values(
    UrlCase{"https://cloud.example/poll.php", true, "cloud.example", "443", "/poll.php", true},
    UrlCase{"HTTPS://cloud.example:8443", true, "cloud.example", "8443", "/", true},
    UrlCase{"https://cloud.example?shop=7", true, "cloud.example", "443", "/?shop=7", true},
    UrlCase{"https://[2001:db8::1]:9443/p?a=b", true, "2001:db8::1", "9443", "/p?a=b", true},
    UrlCase{"http://127.0.0.1:8080/cp", true, "127.0.0.1", "8080", "/cp", false},
    UrlCase{"http://127.9.9.9/cp", true, "127.9.9.9", "80", "/cp", false},
    UrlCase{"http://[::1]/cp", true, "::1", "80", "/cp", false},
    UrlCase{"http://localhost/cp", true, "localhost", "80", "/cp", false},
    UrlCase{"http://192.0.2.1/cp", false, "", "", "", false},
    UrlCase{"http://cloud.example/cp", false, "", "", "", false},
    UrlCase{"http://[::ffff:192.0.2.1]/cp", false, "", "", "", false},
    UrlCase{"ftp://127.0.0.1/", false, "", "", "", false},
    UrlCase{"cloud.example/poll", false, "", "", "", false},
    UrlCase{"https:///poll", false, "", "", "", false},
    UrlCase{"https://cloud.example:0/", false, "", "", "", false},
    UrlCase{"https://cloud.example:65536/", false, "", "", "", false},
    UrlCase{"https://cloud.example:x/", false, "", "", "", false},
    UrlCase{"https://user:pw@cloud.example/", false, "", "", "", false},
    UrlCase{"https://[2001:db8::1/", false, "", "", "", false}));

TEST(CloudProtocol, StatusCodesFollowThePrintersState) {
    struct Case {
        PrinterCondition condition;
        PrinterState state;
        const char* code;
    };
    const Case cases[] = {
        {PrinterCondition::unknown, PrinterState::idle, "200 OK"},
        {PrinterCondition::ok, PrinterState::printing, "200 OK"},
        {PrinterCondition::paperLow, PrinterState::idle, "211 Paper low"},
        {PrinterCondition::paperOut, PrinterState::idle, "410 Out of paper"},
        {PrinterCondition::coverOpen, PrinterState::retrying, "420 Cover open"},
        {PrinterCondition::unknown, PrinterState::retrying, "400 Printer not reachable"},
        {PrinterCondition::ok, PrinterState::retrying, "400 Printer not reachable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusCode(c.condition, c.state), c.code);
        EXPECT_EQ(isOnline(statusCode(c.condition, c.state)), c.code[0] == '2') << c.code;
    }
    // Every condition that cannot print says a 4xx code; every one that can, a 2xx one.
    for (PrinterCondition condition : {PrinterCondition::offline, PrinterCondition::paused, PrinterCondition::error,
                                       PrinterCondition::notAnswering, PrinterCondition::notTakingData,
                                       PrinterCondition::paperOut, PrinterCondition::coverOpen,
                                       PrinterCondition::ok, PrinterCondition::paperLow, PrinterCondition::unknown})
        EXPECT_EQ(isOnline(statusCode(condition, PrinterState::idle)), canPrint(condition)) << conditionCode(condition);
}

TEST(CloudProtocol, ThePollCarriesWhatTheGuideNames) {
    Poll poll;
    poll.printerMac = "02:00:00:00:00:01";
    poll.statusCode = "410 Out of paper";
    poll.printingInProgress = true;
    poll.actions = {{"ClientType", "rawspool"}};
    const auto body = boost::json::parse(pollBody(poll)).as_object();
    EXPECT_EQ(body.at("printerMAC").as_string(), "02:00:00:00:00:01");
    EXPECT_EQ(body.at("statusCode").as_string(), "410 Out of paper");
    EXPECT_TRUE(body.at("printingInProgress").as_bool());
    EXPECT_FALSE(body.contains("uniqueID"));
    EXPECT_EQ(body.at("clientAction").as_array().at(0).as_object().at("result").as_string(), "rawspool");
    poll.uniqueId = "shop 7";
    poll.actions.clear();
    const auto again = boost::json::parse(pollBody(poll)).as_object();
    EXPECT_EQ(again.at("uniqueID").as_string(), "shop 7");
    EXPECT_FALSE(again.contains("clientAction"));
}

TEST(CloudProtocol, TheAnswerIsReadAsTheGuideWritesIt) {
    const Result<PollAnswer> full = readPollAnswer(
        R"({"jobReady": true, "mediaTypes": ["image/png", "application/octet-stream", 7], "jobToken": "a b",
            "clientAction": [{"request": "SetID", "options": "till-3"}, {"request": "GetPollInterval"}, 5]})");
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(full.value().jobReady);
    EXPECT_EQ(full.value().mediaTypes, (std::vector<std::string>{"image/png", "application/octet-stream"}));
    EXPECT_EQ(full.value().jobToken, std::optional<std::string>("a b"));
    ASSERT_EQ(full.value().actions.size(), 2u);
    const Result<PollAnswer> idle = readPollAnswer(R"({"jobReady": false, "jobToken": null})");
    ASSERT_TRUE(idle.ok());
    EXPECT_FALSE(idle.value().jobReady);
    EXPECT_FALSE(idle.value().jobToken);
    // A number for a token is taken as its text; a jobReady that is no boolean is not ready.
    EXPECT_EQ(readPollAnswer(R"({"jobReady": "true", "jobToken": 12})").value().jobToken, std::optional<std::string>("12"));
    EXPECT_FALSE(readPollAnswer(R"({"jobReady": "true"})").value().jobReady);
    for (const char* bad : {"", "[]", "not json", "{\"jobReady\": tru}", "\"text\""})
        EXPECT_FALSE(readPollAnswer(bad).ok()) << bad;
}

TEST(CloudProtocol, MediaTypesAreChosenByWhatThePrinterTakes) {
    const std::vector<std::string> both{"image/png", "application/octet-stream"};
    EXPECT_EQ(chooseMediaType(both, StatusLanguage::none), "application/octet-stream");
    EXPECT_EQ(chooseMediaType(both, StatusLanguage::escpos), "application/octet-stream");
    EXPECT_EQ(chooseMediaType({"image/png"}, StatusLanguage::escpos), "image/png");
    EXPECT_EQ(chooseMediaType({"IMAGE/PNG"}, StatusLanguage::zpl), "IMAGE/PNG");
    EXPECT_FALSE(chooseMediaType({"image/png"}, StatusLanguage::none));
    EXPECT_FALSE(chooseMediaType({"image/png"}, StatusLanguage::spooler));
    EXPECT_FALSE(chooseMediaType({"text/plain", "application/vnd.star.starprnt"}, StatusLanguage::escpos));
    EXPECT_FALSE(chooseMediaType({}, StatusLanguage::escpos));
}

TEST(CloudProtocol, QueriesAreEncoded) {
    EXPECT_EQ(jobQuery("02:00:00:00:00:01", "", "application/octet-stream", std::string("a b&c=d/é")),
              "mac=02%3A00%3A00%3A00%3A00%3A01&type=application%2Foctet-stream&token=a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(confirmationQuery("02:00:00:00:00:01", "till 3", "200 OK", std::nullopt),
              "uid=till%203&mac=02%3A00%3A00%3A00%3A00%3A01&code=200%20OK");
    EXPECT_EQ(withQuery("/cp.php", "a=1"), "/cp.php?a=1");
    EXPECT_EQ(withQuery("/cp.php?shop=7", "a=1"), "/cp.php?shop=7&a=1");
}

TEST(CloudProtocol, ClientActionsAnswerTheOnesKnown) {
    std::string id;
    const auto results = answerActions({{"ClientType", ""}, {"Encodings", ""}, {"GetPollInterval", ""},
                                        {"SetID", "till-3"}, {"FirmwareUpdate", "x"}},
                                       StatusLanguage::escpos, 5, id);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1].result, "application/octet-stream;image/png");
    EXPECT_EQ(results[2].result, "5");
    EXPECT_EQ(id, "till-3");
}

TEST(CloudProtocol, MacForms) {
    struct Case {
        const char* text;
        const char* mac; // nullptr: refused
    };
    const Case cases[] = {{"00:11:62:0a:0b:0c", "00:11:62:0a:0b:0c"}, {"00-11-62-0A-0B-0C", "00:11:62:0a:0b:0c"},
                          {"0011620A0B0C", "00:11:62:0a:0b:0c"},      {"00:11:62:0a:0b", nullptr},
                          {"00:11:62:0a:0b:0c:0d", nullptr},          {"00:11:62:0a:0b:0g", nullptr},
                          {"0:011:62:0a:0b:0c", nullptr},             {"00:11:62:0a:0b:0c:", nullptr},
                          {"", nullptr}};
    for (const Case& c : cases) {
        const auto mac = macForm(c.text);
        if (c.mac) EXPECT_EQ(mac, std::optional<std::string>(c.mac)) << c.text;
        else EXPECT_FALSE(mac) << c.text;
    }
}

TEST(CloudProtocol, DerivedIdentitiesAreStableLocalAndApart) {
    const std::string kitchen = derivedMac("machine-a", "kitchen");
    EXPECT_EQ(kitchen, derivedMac("machine-a", "kitchen"));
    EXPECT_NE(kitchen, derivedMac("machine-a", "bar"));
    EXPECT_NE(kitchen, derivedMac("machine-b", "kitchen"));
    // The separator keeps ("ab", "c") apart from ("a", "bc").
    EXPECT_NE(derivedMac("ab", "c"), derivedMac("a", "bc"));
    for (const std::string& mac : {kitchen, derivedMac("", ""), derivedMac("x", "")}) {
        ASSERT_EQ(macForm(mac), std::optional<std::string>(mac));
        EXPECT_EQ(std::stoi(mac.substr(0, 2), nullptr, 16) & 3, 2) << mac; // locally administered, unicast
    }
}

TEST(CloudProtocol, BasicAuthorization) {
    // RFC 7617's example, and the padding of each length.
    EXPECT_EQ(basicAuthorization("Aladdin:open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(basicAuthorization("a:"), "Basic YTo=");
    EXPECT_EQ(basicAuthorization("ab:"), "Basic YWI6");
    EXPECT_EQ(basicAuthorization("abc:"), "Basic YWJjOg==");
}

class TokenJournalFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("rawspool-journal-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        path = (folder / "cloud-jobs").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string text() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::filesystem::path folder;
    std::string path;
};

TEST_F(TokenJournalFile, WhatARunWroteTheNextReads) {
    {
        TokenJournal journal(path);
        ASSERT_TRUE(journal.load().ok());
        const auto first = journal.fetched(std::string("tok 1\n\xff"), 10);
        const auto second = journal.fetched(std::nullopt, 20);
        const auto third = journal.fetched(std::string("tok 3"), 30);
        ASSERT_TRUE(first.ok() && second.ok() && third.ok());
        ASSERT_TRUE(journal.kept(first.value(), 1001).ok());
        ASSERT_TRUE(journal.kept(second.value(), 1002).ok());
        ASSERT_TRUE(journal.confirmed(first.value()).ok());
        ASSERT_TRUE(journal.forget(third.value()).ok());
    }
    TokenJournal again(path);
    ASSERT_TRUE(again.load().ok());
    const auto open = again.open();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].id, 1002u);
    EXPECT_EQ(open[0].size, 20u);
    EXPECT_FALSE(open[0].token);
    const TokenJournal::Entry* done = again.find("tok 1\n\xff");
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->confirmed);
    EXPECT_EQ(again.find("tok 3"), nullptr); // forgotten: fetched again when offered
    // Numbers go on from the last one, so that a new entry never takes an old one's place.
    const auto next = again.fetched(std::string("tok 4"), 40);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.value(), 4u);
}

TEST_F(TokenJournalFile, ALineCutShortOrUnreadableIsSkipped) {
    {
        std::ofstream out(path, std::ios::binary);
        out << "F 1 x6869 12\nK 1 77\nF 2 zz\nQ 3 x00\nF 0 x00\nK 9 5\nF 4 x6a\nK 4 8";
    }
    TokenJournal journal(path);
    ASSERT_TRUE(journal.load().ok());
    const auto open = journal.open();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].token, std::optional<std::string>("hi"));
    EXPECT_EQ(open[0].id, 77u);
    EXPECT_EQ(open[0].size, 12u);
    EXPECT_EQ(open[1].size, 0u); // an entry of no size named: none
    EXPECT_EQ(open[1].token, std::optional<std::string>("j"));
    EXPECT_EQ(open[1].id, 0u); // its K line has no line end: not taken
}

TEST_F(TokenJournalFile, ItIsReplacedOnceItHoldsFarMoreThanItMust) {
    TokenJournal journal(path);
    ASSERT_TRUE(journal.load().ok());
    const auto open = journal.fetched(std::string("still open"), 1);
    ASSERT_TRUE(open.ok());
    const std::size_t total = 4 * TokenJournal::confirmedKept;
    for (std::size_t i = 0; i < total; ++i) {
        const auto seq = journal.fetched("t" + std::to_string(i), i);
        ASSERT_TRUE(seq.ok());
        ASSERT_TRUE(journal.kept(seq.value(), 100 + i).ok());
        ASSERT_TRUE(journal.confirmed(seq.value()).ok());
    }
    const std::string written = text();
    const std::size_t lines = static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n'));
    EXPECT_LT(lines, 3 * total) << "never replaced";
    TokenJournal again(path);
    ASSERT_TRUE(again.load().ok());
    ASSERT_EQ(again.open().size(), 1u);
    EXPECT_EQ(again.open()[0].token, std::optional<std::string>("still open"));
    EXPECT_NE(again.find("t" + std::to_string(total - 1)), nullptr);
    EXPECT_EQ(again.find("t0"), nullptr); // beyond the last confirmed ones kept
}

TEST(CloudTokens, EveryTokenIsOneWordAndComesBack) {
    for (const std::string& token : {std::string(""), std::string("a b"), std::string("\n\r\t\0x", 5),
                                     std::string("\xff\x80 é")}) {
        const std::string word = tokenWord(token);
        EXPECT_EQ(word.find_first_of(" \n\r\t"), std::string::npos);
        EXPECT_EQ(tokenFromWord(word), std::optional<std::optional<std::string>>(token));
    }
    EXPECT_EQ(tokenFromWord("-"), std::optional<std::optional<std::string>>(std::optional<std::string>{}));
    for (const char* bad : {"", "x6", "xzz", "y00", "x0G"}) EXPECT_FALSE(tokenFromWord(bad)) << bad;
}

GreyImage uniform(std::size_t width, std::size_t height, unsigned char level) {
    return GreyImage{width, height, std::vector<unsigned char>(width * height, level)};
}

TEST(CloudRaster, DitheringKeepsTheGreyLevel) {
    EXPECT_EQ(dither(uniform(13, 3, 255)).bits, std::vector<unsigned char>(2 * 3, 0));
    const BitImage black = dither(uniform(13, 3, 0));
    // Full bytes, and the last one's padding left white.
    EXPECT_EQ(black.bits, (std::vector<unsigned char>{0xFF, 0xF8, 0xFF, 0xF8, 0xFF, 0xF8}));
    for (const int level : {32, 64, 128, 192, 224}) {
        const BitImage bits = dither(uniform(64, 64, static_cast<unsigned char>(level)));
        std::size_t dots = 0;
        for (unsigned char b : bits.bits) dots += static_cast<std::size_t>(__builtin_popcount(b));
        const double share = static_cast<double>(dots) / (64.0 * 64.0);
        EXPECT_NEAR(share, 1.0 - level / 255.0, 0.03) << level;
    }
}

TEST(CloudRaster, AWiderImageIsNarrowedToThePrintersWidth) {
    GreyImage image{8, 4, {}};
    for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t x = 0; x < 8; ++x) image.levels.push_back(x < 4 ? 0 : 200);
    const GreyImage fitted = fitWidth(image, 4);
    EXPECT_EQ(fitted.width, 4u);
    EXPECT_EQ(fitted.height, 2u);
    EXPECT_EQ(fitted.levels, (std::vector<unsigned char>{0, 0, 200, 200, 0, 0, 200, 200}));
    EXPECT_EQ(fitWidth(image, 8).levels, image.levels);
    EXPECT_EQ(fitWidth(image, 576).width, 8u); // a narrower one stays as it is
}

TEST(CloudRaster, EscPosBandsOfGsV0) {
    const BitImage image = dither(uniform(20, escposBandRows + 3, 0));
    const auto bytes = escposRaster(image);
    const std::size_t rowBytes = 3;
    ASSERT_EQ(bytes.size(), 2 * 8 + rowBytes * (escposBandRows + 3));
    const std::vector<unsigned char> first(bytes.begin(), bytes.begin() + 8);
    EXPECT_EQ(first, (std::vector<unsigned char>{0x1D, 0x76, 0x30, 0, 3, 0, static_cast<unsigned char>(escposBandRows & 0xFF),
                                                static_cast<unsigned char>(escposBandRows >> 8)}));
    const std::size_t second = 8 + rowBytes * escposBandRows;
    const std::vector<unsigned char> next(bytes.begin() + second, bytes.begin() + second + 8);
    EXPECT_EQ(next, (std::vector<unsigned char>{0x1D, 0x76, 0x30, 0, 3, 0, 3, 0}));
    EXPECT_EQ(bytes[8], 0xFF);
    EXPECT_EQ(bytes[10], 0xF0); // 20 dots: the last 4 of the third byte are padding
}

TEST(CloudRaster, ZplGraphicFields) {
    const BitImage image = dither(uniform(12, 2, 0));
    const auto bytes = zplRaster(image);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "^XA^FO0,0^GFA,4,4,2,FFF0FFF0^FS^XZ");
    // More than 99999 bytes: bands, each placed below the one before.
    const auto tall = zplRaster(dither(uniform(800, 1100, 255)));
    const std::string text(tall.begin(), tall.end());
    EXPECT_NE(text.find("^FO0,0^GFA,99900,99900,100,"), std::string::npos);
    EXPECT_NE(text.find("^FO0,999^GFA,10100,10100,100,"), std::string::npos);
}

TEST(CloudRaster, WhatIsNoPngIsAFailure) {
    EXPECT_FALSE(renderPng({}, StatusLanguage::escpos, 0).ok());
    EXPECT_FALSE(renderPng({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}, StatusLanguage::escpos, 0).ok());
    EXPECT_FALSE(renderPng({0x89, 'P', 'N', 'G'}, StatusLanguage::none, 0).ok());
    EXPECT_EQ(defaultWidth(StatusLanguage::escpos), 576u);
    EXPECT_EQ(defaultWidth(StatusLanguage::zpl), 812u);
}

} // namespace
} // namespace rawspool::cloud
