// The test page: a page in each language the service knows, none in the others, and a
// printer's name that cannot become a command of the page's language.
#include "http/test_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rawspool::http {
namespace {

std::string pageText(StatusLanguage language, std::string_view printer) {
    const auto page = testPage(language, printer, "1.2.3", WallClock::time_point{});
    EXPECT_TRUE(page.has_value());
    return page ? std::string(page->begin(), page->end()) : std::string{};
}

TEST(TestPage, OnlyInAKnownLanguage) {
    EXPECT_FALSE(testPage(StatusLanguage::none, "kitchen", "1.2.3", WallClock::now()));
    EXPECT_FALSE(testPage(StatusLanguage::spooler, "kitchen", "1.2.3", WallClock::now()));
}

TEST(TestPage, EscposStartsWithItsResetAndEndsWithItsCut) {
    const std::string page = pageText(StatusLanguage::escpos, "kitchen");
    EXPECT_EQ(page.substr(0, 2), "\x1b@");
    EXPECT_EQ(page.substr(page.size() - 4), std::string("\x1dV\x42\x03"));
    EXPECT_NE(page.find("Printer: kitchen\n"), std::string::npos);
    EXPECT_NE(page.find("Time:    1970-01-01T00:00:00Z\n"), std::string::npos);
}

struct NameCase {
    const char* name;
    StatusLanguage language;
    const char* printer;
    const char* shown;    // the printer's line as the page has it
    const char* notFound; // what the page must not hold
};

class PrinterName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PrinterName, IsPlainText) {
    const NameCase& c = GetParam();
    const std::string page = pageText(c.language, c.printer);
    EXPECT_NE(page.find(c.shown), std::string::npos) << page;
    EXPECT_EQ(page.find(c.notFound), std::string::npos) << page;
}

INSTANTIATE_TEST_SUITE_P(Cases, PrinterName, ::testing::Values(
    // A caret or tilde would end the field and start a command of the label's own.
    NameCase{"ZplCaret", StatusLanguage::zpl, "caja^XZ~JR", "^FDPrinter: caja?XZ?JR^FS", "^XZ~JR"},
    NameCase{"ZplBeyondAscii", StatusLanguage::zpl, "CAJA\xc3\x91", "^FDPrinter: CAJA?^FS", "\xc3"},
    // A control byte in a name would be a command to a receipt printer (ESC @, a cut).
    NameCase{"EscposControl", StatusLanguage::escpos, "caja\x1dV\x42\x1b@", "Printer: caja?VB?@\n", "caja\x1d"},
    NameCase{"EscposBeyondAscii", StatusLanguage::escpos, "CAJA\xc3\x91", "Printer: CAJA?\n", "\xc3"}),
    [](const auto& param) { return std::string{param.param.name}; });

} // namespace
} // namespace rawspool::http
