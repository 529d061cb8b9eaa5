// Reading the settings file: what is accepted alike (byte-order mark, line ends, anchors) and
// the reading errors with the line and column where the reader stopped.
#include "settings/values.hpp"
#include "settings/yaml_document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rawspool {
namespace {

// ---- reading errors --------------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    std::string bytes;
    std::size_t line, column;
    const char* problem; // a part of the message
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SettingsReadingError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SettingsReadingError, NamesLineAndColumn) {
    const ErrorCase& c = GetParam();
    const YamlRead read = readYamlDocument(c.bytes);
    ASSERT_TRUE(read.error) << "read as " << (read.root ? textForm(*read.root) : "");
    EXPECT_EQ(read.error->line, c.line);
    EXPECT_EQ(read.error->column, c.column);
    EXPECT_NE(read.error->problem.find(c.problem), std::string::npos) << read.error->problem;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Line 1 anchors a list of ten scalars x; each later line anchors a list of ten aliases of the
// line before, so line n stands for 10^n scalars.
std::string aliasLevels(int lines) {
    std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < lines; ++i) {
        // Appended piece by piece: chains of operator+ here make GCC 12 warn (-Wrestrict).
        const char name = static_cast<char>('a' + i);
        const char previous = static_cast<char>(name - 1);
        text.append(1, name).append(": &").append(1, name).append(" [*").append(1, previous);
        for (int k = 1; k < 10; ++k) text.append(", *").append(1, previous);
        text.append("]\n");
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(RepeatedKeys, SettingsReadingError, ::testing::Values(
    ErrorCase{"same plain key", "a: 1\nb: 2\na: 3\n", 3, 1, "first given at line 1, column 1"},
    ErrorCase{"plain and quoted", "maximum_clients: 1\n\"maximum_clients\": 2\n", 2, 1, "repeated key"},
    ErrorCase{"single-quoted", "x: 0\n'maximum_clients': 1\nmaximum_clients: 2\n", 3, 1, "line 2, column 1"},
    ErrorCase{"16 and 0x10", "16: a\n0x10: b\n", 2, 1, "repeated key"},
    ErrorCase{"null spellings", "~: a\nNULL: b\n", 2, 1, "repeated key"},
    ErrorCase{"empty key and null", "? \n: a\nnull: b\n", 3, 1, "repeated key"},
    ErrorCase{"1e3 and 1000.0", "k: {1e3: a, 1000.0: b}\n", 1, 13, "first given at line 1, column 5"},
    ErrorCase{"in a nested mapping", "outer:\n  a: 1\n  b: 2\n  a: 3\n", 4, 3, "line 2, column 3"},
    ErrorCase{"in a flow mapping", "{a: 1, \"a\": 2}\n", 1, 8, "repeated key"},
    ErrorCase{"an alias of the key", "&k a: 1\n*k : 2\n", 2, 1, "repeated key"},
    ErrorCase{"list keys", "? [1, 2]\n: a\n? [1, 0x2]\n: b\n", 3, 3, "repeated key"},
    ErrorCase{"mapping keys in another order", "? {a: 1, b: 2}\n: x\n? {b: 2, a: 1}\n: y\n", 3, 3, "repeated key"},
    ErrorCase{"after CR line ends", "a: 1\rb: 2\ra: 3\r", 3, 1, "repeated key"}));

INSTANTIATE_TEST_SUITE_P(Documents, SettingsReadingError, ::testing::Values(
    ErrorCase{"two documents", "a: 1\n---\nb: 2\n", 2, 1, "second document"},
    ErrorCase{"two marked documents", "---\na: 1\n---\nb: 2\n", 3, 1, "second document"},
    ErrorCase{"an empty second document", "a: 1\n...\n---\n", 3, 1, "second document"},
    ErrorCase{"a second document after CR LF", "a: 1\r\n--- b\r\n", 2, 1, "second document"}));

INSTANTIATE_TEST_SUITE_P(TabIndentation, SettingsReadingError, ::testing::Values(
    ErrorCase{"tab before a key", "a:\n\tb: 1\n", 2, 1, "cannot start any token"},
    ErrorCase{"tab at the top level", "\ta: 1\n", 1, 1, "cannot start any token"},
    ErrorCase{"space then tab", "a:\n \tb: 1\n", 2, 2, "cannot start any token"},
    ErrorCase{"tab before a list item", "a:\n  - 1\n\t- 2\n", 3, 1, "tab"},
    ErrorCase{"tab in a block scalar's indentation", "a: |\n\tx\n", 2, 1, "tab"}));

INSTANTIATE_TEST_SUITE_P(Encoding, SettingsReadingError, ::testing::Values(
    ErrorCase{"a lone 0xFF", "a: 1\nb: 2\nc: x\xFF\n", 3, 5, "invalid leading UTF-8 octet"},
    ErrorCase{"columns count characters", "a: 1\nb: \xC3\xB1\xE2\x82\xAC\xFE\n", 2, 6, "UTF-8"},
    ErrorCase{"after CR LF and CR ends", "a: 1\r\nb: 2\rc: 3\r\nd: \x80\n", 4, 4, "UTF-8"},
    ErrorCase{"after a byte-order mark", "\xEF\xBB\xBF" "a: \xC3(\n", 1, 4, "UTF-8"},
    ErrorCase{"a broken three-byte sequence", "a: 1\nb: caf\xE9 ok\n", 2, 7, "invalid trailing UTF-8 octet"},
    ErrorCase{"a sequence cut by the end of the file", "a: 1\nb: caf\xE9\n", 2, 7, "incomplete UTF-8"},
    ErrorCase{"a broken four-byte sequence", "ab: \xF0\x9F\x98x\n", 1, 5, "invalid trailing UTF-8 octet"},
    ErrorCase{"a truncated sequence at the end", "a: \xE2\x82", 1, 4, "UTF-8"},
    ErrorCase{"an overlong form", "a: b\n  \xC0\xAF: 1\n", 2, 3, "UTF-8"},
    ErrorCase{"a surrogate", "a: \xED\xA0\x80\n", 1, 4, "Unicode"},
    ErrorCase{"a UTF-16 byte-order mark", "\xFF\xFE" "a\0:\0 \0" "1\0", 1, 1, "UTF-8"},
    ErrorCase{"a NUL byte", std::string("a: 1\nb: \0\n", 10), 2, 4, "control characters"}));

INSTANTIATE_TEST_SUITE_P(Syntax, SettingsReadingError, ::testing::Values(
    ErrorCase{"undefined alias", "a: 1\nb: *x\n", 2, 4, "undefined alias"},
    ErrorCase{"alias inside its own anchor", "a: &x [1, *x]\n", 1, 11, "encloses"},
    ErrorCase{"undefined tag handle", "a: !e!x 1\n", 1, 4, "undefined tag handle"},
    ErrorCase{"unclosed flow list", "a: [1, 2\nb: 3\n", 2, 2, "did not find expected"},
    ErrorCase{"mapping in a plain value", "a: b: c\n", 1, 5, "mapping values are not allowed"},
    ErrorCase{"bad indentation", "a:\n  b: 1\n c: 2\n", 3, 2, ""},
    ErrorCase{"unclosed quote", "a: \"text\n", 2, 1, "quoted scalar"},
    ErrorCase{"too deep", nested(kMaxNesting + 1), 1, kMaxNesting + 1, "nested"},
    // Weights: the list of line 1 is 21 (itself and ten scalars of 2), each alias of line n
    // adds 21 * 10^(n-1) + ... ; after line 5 the aliases have added 234540, and the fourth
    // alias of line 6 (211111 each) takes the total past 2^20.
    ErrorCase{"aliases standing for a huge tree", aliasLevels(12), 6, 20, "aliases expand the document"}));

TEST(SettingsReadingErrorText, NamesFileLineAndColumn) {
    EXPECT_EQ(describeReadError("config.yaml", ReadError{3, 14, "found undefined alias *x"}),
              "config.yaml:3:14: found undefined alias *x");
}

// ---- accepted alike --------------------------------------------------------------------------

struct SameReadCase {
    const char* name;
    std::string bytes;
};

void PrintTo(const SameReadCase& c, std::ostream* os) { *os << c.name; }

class SettingsReadsAlike : public ::testing::TestWithParam<SameReadCase> {};

TEST_P(SettingsReadsAlike, AsThePlainLfFile) {
    const YamlRead read = readYamlDocument(GetParam().bytes);
    ASSERT_FALSE(read.error) << read.error->line << ":" << read.error->column << " " << read.error->problem;
    EXPECT_EQ(textForm(*read.root), "{a: 1, b: [x, y], c: one two, d: line\n}");
}

INSTANTIATE_TEST_SUITE_P(Forms, SettingsReadsAlike, ::testing::Values(
    SameReadCase{"LF", "a: 1\nb: [x, y]\nc: one\n  two\nd: |\n  line\n"},
    SameReadCase{"CR LF", "a: 1\r\nb: [x, y]\r\nc: one\r\n  two\r\nd: |\r\n  line\r\n"},
    SameReadCase{"CR", "a: 1\rb: [x, y]\rc: one\r  two\rd: |\r  line\r"},
    SameReadCase{"mixed", "a: 1\r\nb: [x, y]\rc: one\n  two\r\nd: |\r  line\n"},
    SameReadCase{"byte-order mark", "\xEF\xBB\xBF" "a: 1\nb: [x, y]\nc: one\n  two\nd: |\n  line\n"},
    SameReadCase{"byte-order mark and CR LF", "\xEF\xBB\xBF" "a: 1\r\nb: [x, y]\r\nc: one\r\n  two\r\nd: |\r\n  line\r\n"},
    SameReadCase{"markers and comments", "# settings\n---\na: 1 # one\nb: [x,\ty]\nc: one\n  two\nd: |\n  line\n...\n"},
    SameReadCase{"anchors", "a: &one 1\nb: &l [x, y]\nc: one\n  two\nd: |\n  line\n"},
    SameReadCase{"tab between tokens", "a:\t1\nb:\t[x,\ty]\nc: one\n  two\nd: |\n  line\n"}));

TEST(SettingsReadingPosition, ByteOrderMarkIsNotAColumn) {
    const YamlRead read = readYamlDocument("\xEF\xBB\xBF" "a: *x\n");
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->column, 4u);
}

TEST(SettingsReadingStream, NoDocumentOrAnEmptyOneIsNull) {
    for (const char* text : {"", "# only a comment\n", "---\n", "--- ~\n", "\xEF\xBB\xBF"}) {
        const YamlRead read = readYamlDocument(text);
        ASSERT_FALSE(read.error) << text;
        EXPECT_EQ(read.root->kind, NodeKind::null) << text;
    }
}

TEST(SettingsReadingAliases, ShareTheAnchoredValueAndALaterAnchorWins) {
    const YamlRead read = readYamlDocument("a: &x [1, &x 2, *x]\nb: *x\nc: &y {k: v}\nd: *y\n");
    ASSERT_FALSE(read.error) << read.error->problem;
    EXPECT_EQ(textForm(*read.root), "{a: [1, 2, 2], b: 2, c: {k: v}, d: {k: v}}");
}

TEST(SettingsReadingAliases, ModestExpansionReads) {
    const YamlRead read = readYamlDocument(aliasLevels(5)); // 10^5 scalars
    ASSERT_FALSE(read.error) << read.error->problem;
    EXPECT_EQ(read.root->entries.back().second->weight, 211111u);
}

TEST(SettingsReadingStyles, KeepsStyleAndTag) {
    const YamlRead read = readYamlDocument("a: 'q'\nb: !!str 5\nc: >\n  f\n");
    ASSERT_FALSE(read.error);
    const auto& entries = read.root->entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].second->style, ScalarStyle::singleQuoted);
    EXPECT_EQ(entries[1].second->tag, "tag:yaml.org,2002:str");
    EXPECT_EQ(entries[1].second->kind, NodeKind::text);
    EXPECT_EQ(entries[2].second->style, ScalarStyle::folded);
}

} // namespace
} // namespace rawspool
