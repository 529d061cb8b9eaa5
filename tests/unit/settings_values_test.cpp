// The values of the settings file: core-schema resolution, text form, equality of keys, the
// integer grammar and the numeric address check.
#include "settings/values.hpp"
#include "settings/yaml_document.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace rawspool {
namespace {

// The root of a one-document text that must read without error.
NodePtr parse(const std::string& yaml) {
    YamlRead read = readYamlDocument(yaml);
    EXPECT_FALSE(read.error) << yaml << " -> " << (read.error ? read.error->problem : "");
    return read.root ? read.root : std::make_shared<Node>();
}

// The value of the only key of "v: <source>".
NodePtr valueOf(const std::string& source) {
    NodePtr root = parse("v: " + source + "\n");
    if (root->kind != NodeKind::mapping || root->entries.size() != 1) {
        ADD_FAILURE() << "not a one-entry mapping: " << source;
        return std::make_shared<Node>();
    }
    return root->entries[0].second;
}

const char* kindName(NodeKind kind) {
    switch (kind) {
    case NodeKind::null: return "null";
    case NodeKind::boolean: return "boolean";
    case NodeKind::integer: return "integer";
    case NodeKind::floating: return "floating";
    case NodeKind::text: return "text";
    case NodeKind::mapping: return "mapping";
    case NodeKind::list: return "list";
    }
    return "?";
}

// ---- resolution of scalars and their text form ---------------------------------------------

struct ScalarCase {
    const char* source; // as written after "v: "
    NodeKind kind;
    const char* text; // its text form
};

void PrintTo(const ScalarCase& c, std::ostream* os) { *os << "v: " << c.source; }

class SettingsScalarResolution : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(SettingsScalarResolution, KindAndTextForm) {
    const ScalarCase& c = GetParam();
    NodePtr value = valueOf(c.source);
    EXPECT_STREQ(kindName(value->kind), kindName(c.kind));
    EXPECT_EQ(textForm(*value), c.text);
}

INSTANTIATE_TEST_SUITE_P(Null, SettingsScalarResolution, ::testing::Values(
    ScalarCase{"", NodeKind::null, "null"}, ScalarCase{"~", NodeKind::null, "null"},
    ScalarCase{"null", NodeKind::null, "null"}, ScalarCase{"Null", NodeKind::null, "null"},
    ScalarCase{"NULL", NodeKind::null, "null"}, ScalarCase{"nULL", NodeKind::text, "nULL"},
    ScalarCase{"''", NodeKind::text, ""}, ScalarCase{"\"null\"", NodeKind::text, "null"}));

INSTANTIATE_TEST_SUITE_P(Booleans, SettingsScalarResolution, ::testing::Values(
    ScalarCase{"true", NodeKind::boolean, "true"}, ScalarCase{"True", NodeKind::boolean, "true"},
    ScalarCase{"TRUE", NodeKind::boolean, "true"}, ScalarCase{"false", NodeKind::boolean, "false"},
    ScalarCase{"False", NodeKind::boolean, "false"}, ScalarCase{"FALSE", NodeKind::boolean, "false"},
    ScalarCase{"tRUE", NodeKind::text, "tRUE"}, ScalarCase{"yes", NodeKind::text, "yes"},
    ScalarCase{"no", NodeKind::text, "no"}, ScalarCase{"on", NodeKind::text, "on"},
    ScalarCase{"off", NodeKind::text, "off"}, ScalarCase{"'true'", NodeKind::text, "true"}));

INSTANTIATE_TEST_SUITE_P(Integers, SettingsScalarResolution, ::testing::Values(
    ScalarCase{"16", NodeKind::integer, "16"}, ScalarCase{"+16", NodeKind::integer, "16"},
    ScalarCase{"-16", NodeKind::integer, "-16"}, ScalarCase{"007", NodeKind::integer, "7"},
    ScalarCase{"-0", NodeKind::integer, "0"}, ScalarCase{"0x1F", NodeKind::integer, "31"},
    ScalarCase{"0x1f", NodeKind::integer, "31"}, ScalarCase{"0o17", NodeKind::integer, "15"},
    ScalarCase{"9223372036854775807", NodeKind::integer, "9223372036854775807"},
    ScalarCase{"-9223372036854775808", NodeKind::integer, "-9223372036854775808"},
    // all 64 bits, read as the signed number with the same bits
    ScalarCase{"0xFFFFFFFFFFFFFFFF", NodeKind::integer, "-1"},
    ScalarCase{"0o1777777777777777777777", NodeKind::integer, "-1"},
    ScalarCase{"0x10000000000000000", NodeKind::text, "0x10000000000000000"},
    ScalarCase{"0X1F", NodeKind::text, "0X1F"}, ScalarCase{"0O17", NodeKind::text, "0O17"},
    ScalarCase{"1_000", NodeKind::text, "1_000"}, ScalarCase{"0x", NodeKind::text, "0x"},
    ScalarCase{"0o8", NodeKind::text, "0o8"}, ScalarCase{"0xG", NodeKind::text, "0xG"},
    ScalarCase{"-0x10", NodeKind::text, "-0x10"}, ScalarCase{"+0o7", NodeKind::text, "+0o7"},
    ScalarCase{"1 2", NodeKind::text, "1 2"}, ScalarCase{"'16'", NodeKind::text, "16"},
    ScalarCase{"\"0x10\"", NodeKind::text, "0x10"}));

INSTANTIATE_TEST_SUITE_P(Floats, SettingsScalarResolution, ::testing::Values(
    ScalarCase{"5.0", NodeKind::floating, "5.0"}, ScalarCase{"1e3", NodeKind::floating, "1000.0"},
    ScalarCase{"1E3", NodeKind::floating, "1000.0"}, ScalarCase{"1.5", NodeKind::floating, "1.5"},
    ScalarCase{".5", NodeKind::floating, "0.5"}, ScalarCase{"-.5", NodeKind::floating, "-0.5"},
    ScalarCase{"+1.", NodeKind::floating, "1.0"}, ScalarCase{"-0.0", NodeKind::floating, "-0.0"},
    ScalarCase{"1e300", NodeKind::floating, "1e+300"}, ScalarCase{"2.5e-3", NodeKind::floating, "0.0025"},
    ScalarCase{"1e400", NodeKind::floating, "inf"}, ScalarCase{"-1e400", NodeKind::floating, "-inf"},
    // a decimal integer outside the signed 64-bit range
    ScalarCase{"9223372036854775808", NodeKind::floating, "9.223372036854776e+18"},
    ScalarCase{"-9223372036854775809", NodeKind::floating, "-9.223372036854776e+18"},
    ScalarCase{"123456789012345678901", NodeKind::floating, "1.2345678901234568e+20"},
    ScalarCase{".inf", NodeKind::floating, "inf"}, ScalarCase{".Inf", NodeKind::floating, "inf"},
    ScalarCase{".INF", NodeKind::floating, "inf"}, ScalarCase{"+.inf", NodeKind::floating, "inf"},
    ScalarCase{"-.inf", NodeKind::floating, "-inf"}, ScalarCase{"-.INF", NodeKind::floating, "-inf"},
    ScalarCase{".nan", NodeKind::floating, "nan"}, ScalarCase{".NaN", NodeKind::floating, "nan"},
    ScalarCase{".NAN", NodeKind::floating, "nan"}, ScalarCase{"-.nan", NodeKind::text, "-.nan"},
    ScalarCase{".iNf", NodeKind::text, ".iNf"}, ScalarCase{"inf", NodeKind::text, "inf"},
    ScalarCase{".", NodeKind::text, "."}, ScalarCase{"1e", NodeKind::text, "1e"},
    ScalarCase{"1.0.0", NodeKind::text, "1.0.0"}, ScalarCase{"'5.0'", NodeKind::text, "5.0"}));

INSTANTIATE_TEST_SUITE_P(StylesAndTags, SettingsScalarResolution, ::testing::Values(
    ScalarCase{"|\n  5\n", NodeKind::text, "5\n"}, ScalarCase{">\n  true\n", NodeKind::text, "true\n"},
    ScalarCase{"\"a\\tb\"", NodeKind::text, "a\tb"}, ScalarCase{"'it''s'", NodeKind::text, "it's"},
    ScalarCase{"!!int 5", NodeKind::text, "5"}, ScalarCase{"! 5", NodeKind::text, "5"},
    ScalarCase{"!local null", NodeKind::text, "null"}, ScalarCase{"COM3", NodeKind::text, "COM3"}));

// ---- text form of collections ----------------------------------------------------------------

struct DocumentCase {
    const char* yaml;
    const char* text;
};

void PrintTo(const DocumentCase& c, std::ostream* os) { *os << '"' << c.yaml << '"'; }

class SettingsDocumentTextForm : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(SettingsDocumentTextForm, EchoesInFileOrder) { EXPECT_EQ(textForm(*parse(GetParam().yaml)), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Collections, SettingsDocumentTextForm, ::testing::Values(
    DocumentCase{"{}", "{}"}, DocumentCase{"[]", "[]"}, DocumentCase{"", "null"},
    DocumentCase{"z: 1\na: 2\nm: 3\n", "{z: 1, a: 2, m: 3}"},
    DocumentCase{"a: [1, b, {c: ~}]\n", "{a: [1, b, {c: null}]}"},
    DocumentCase{"list:\n  - 0x10\n  - 'x y'\n  - []\n  - {}\n", "{list: [16, x y, [], {}]}"},
    DocumentCase{"a: &x [1, 2]\nb: *x\n", "{a: [1, 2], b: [1, 2]}"},
    DocumentCase{"a: &s text\nb: *s\n", "{a: text, b: text}"},
    DocumentCase{"? [1, 2]\n: 3\n", "{[1, 2]: 3}"},
    DocumentCase{"Maximum_Clients: 3\n", "{Maximum_Clients: 3}"},
    DocumentCase{"a: |\n  one\n  two\n", "{a: one\ntwo\n}"},
    DocumentCase{"a: 1 # comment\n# more\nb: 2\n", "{a: 1, b: 2}"}));

// ---- floating-point text ---------------------------------------------------------------------

struct FloatCase {
    double value;
    const char* text;
};

void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.text; }

class SettingsFloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(SettingsFloatText, ShortestRoundTripWithPointOrExponent) {
    const std::string text = floatText(GetParam().value);
    EXPECT_EQ(text, GetParam().text);
    if (std::isfinite(GetParam().value)) {
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), GetParam().value);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, SettingsFloatText, ::testing::Values(
    FloatCase{5.0, "5.0"}, FloatCase{1000.0, "1000.0"}, FloatCase{0.1, "0.1"}, FloatCase{-2.5, "-2.5"},
    FloatCase{1e300, "1e+300"}, FloatCase{1e-7, "1e-07"}, FloatCase{123456789.0, "123456789.0"},
    FloatCase{1e16, "1e+16"}, FloatCase{1e15, "1000000000000000.0"}, FloatCase{1e5, "100000.0"},
    FloatCase{123456.789, "123456.789"}, FloatCase{0.0001, "0.0001"}, FloatCase{0.00001, "1e-05"},
    FloatCase{1.5e-5, "1.5e-05"}, FloatCase{-1.25e100, "-1.25e+100"}, FloatCase{5e-324, "5e-324"},
    FloatCase{1.7976931348623157e308, "1.7976931348623157e+308"}, FloatCase{9007199254740993.0, "9007199254740992.0"}, FloatCase{0.30000000000000004, "0.30000000000000004"},
    FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"},
    FloatCase{std::numeric_limits<double>::infinity(), "inf"},
    FloatCase{-std::numeric_limits<double>::infinity(), "-inf"},
    FloatCase{std::numeric_limits<double>::quiet_NaN(), "nan"}));

// ---- equality of values, as used for repeated keys -------------------------------------------

struct SameCase {
    const char* a;
    const char* b;
    bool same;
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << c.a << " vs " << c.b; }

class SettingsSameValue : public ::testing::TestWithParam<SameCase> {};

TEST_P(SettingsSameValue, HoweverWritten) {
    const SameCase& c = GetParam();
    NodePtr a = valueOf(c.a);
    NodePtr b = valueOf(c.b);
    EXPECT_EQ(sameValue(*a, *b), c.same);
    EXPECT_EQ(sameValue(*b, *a), c.same);
    if (c.same) {
        EXPECT_EQ(a->hash, b->hash);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, SettingsSameValue, ::testing::Values(
    SameCase{"16", "0x10", true}, SameCase{"16", "0o20", true}, SameCase{"16", "+016", true},
    SameCase{"16", "'16'", false}, SameCase{"16", "16.0", false}, SameCase{"16", "17", false},
    SameCase{"a", "'a'", true}, SameCase{"a", "\"a\"", true}, SameCase{"a", "A", false},
    SameCase{"~", "null", true}, SameCase{"~", "''", false}, SameCase{"true", "TRUE", true},
    SameCase{"true", "'true'", false}, SameCase{"1e3", "1000.0", true}, SameCase{".nan", ".NaN", true},
    SameCase{"0.0", "-0.0", true}, SameCase{".inf", "1e400", true},
    SameCase{"[1, 2]", "[1, 0x2]", true}, SameCase{"[1, 2]", "[2, 1]", false},
    SameCase{"[1, 2]", "[1, 2, 3]", false}, SameCase{"{a: 1, b: 2}", "{b: 2, a: 1}", true},
    SameCase{"{a: 1}", "{a: 2}", false}, SameCase{"{a: 1}", "[a, 1]", false},
    SameCase{"[]", "{}", false}));

// ---- integer grammar -------------------------------------------------------------------------

struct IntegerCase {
    std::string text;
    std::optional<std::int64_t> value;
};

void PrintTo(const IntegerCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SettingsIntegerGrammar : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(SettingsIntegerGrammar, Parses) { EXPECT_EQ(parseInteger(GetParam().text), GetParam().value); }

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(Numbers, SettingsIntegerGrammar, ::testing::Values(
    IntegerCase{"42", 42}, IntegerCase{"+7", 7}, IntegerCase{"-5", -5}, IntegerCase{"007", 7},
    IntegerCase{"0", 0}, IntegerCase{"-0", 0}, IntegerCase{"0x20", 32}, IntegerCase{"0X1f", 31},
    IntegerCase{"-0x10", -16}, IntegerCase{"+0x10", 16},
    IntegerCase{"9223372036854775807", kMax}, IntegerCase{"-9223372036854775808", kMin},
    IntegerCase{"9223372036854775808", std::nullopt}, IntegerCase{"-9223372036854775809", std::nullopt},
    IntegerCase{"99999999999999999999999", std::nullopt},
    IntegerCase{"0xFFFFFFFFFFFFFFFF", -1}, IntegerCase{"+0xFFFFFFFFFFFFFFFF", -1},
    IntegerCase{"0x8000000000000000", kMin}, IntegerCase{"0x0000000000000000001", 1},
    IntegerCase{"-0x8000000000000000", kMin}, IntegerCase{"-0x8000000000000001", std::nullopt},
    IntegerCase{"-0xFFFFFFFFFFFFFFFF", std::nullopt}, IntegerCase{"0x10000000000000000", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(Refused, SettingsIntegerGrammar, ::testing::Values(
    IntegerCase{"", std::nullopt}, IntegerCase{"+", std::nullopt}, IntegerCase{"-", std::nullopt},
    IntegerCase{"0x", std::nullopt}, IntegerCase{"-0x", std::nullopt}, IntegerCase{"1_000", std::nullopt},
    IntegerCase{"1 000", std::nullopt}, IntegerCase{"1.0", std::nullopt}, IntegerCase{"5.0", std::nullopt},
    IntegerCase{"1e3", std::nullopt}, IntegerCase{"++1", std::nullopt}, IntegerCase{"+-1", std::nullopt},
    IntegerCase{"- 1", std::nullopt}, IntegerCase{"0x 1", std::nullopt}, IntegerCase{"0xg", std::nullopt},
    IntegerCase{"1a", std::nullopt}, IntegerCase{"0o17", std::nullopt}, IntegerCase{"null", std::nullopt},
    IntegerCase{"true", std::nullopt}, IntegerCase{"{}", std::nullopt}, IntegerCase{"x12", std::nullopt},
    IntegerCase{"\xEF\xBC\x91", std::nullopt} /* fullwidth digit one */));

INSTANTIATE_TEST_SUITE_P(AsciiSpace, SettingsIntegerGrammar, ::testing::Values(
    IntegerCase{" 512 ", 512}, IntegerCase{"\t\n\v\f\r12\r\f\v\n\t", 12}, IntegerCase{"  -0x10  ", -16},
    IntegerCase{" + 1", std::nullopt}, IntegerCase{"1 2", std::nullopt}, IntegerCase{" ", std::nullopt},
    IntegerCase{std::string("\0" "1", 2), std::nullopt}, IntegerCase{"\x1C" "1", std::nullopt}));

// Every other white-space character of the grammar, before and after (alone and doubled), and
// characters that look like space but are not in the grammar.
std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

class SettingsWideSpace : public ::testing::TestWithParam<char32_t> {};

TEST_P(SettingsWideSpace, IsIgnoredAroundTheNumber) {
    const std::string space = utf8(GetParam());
    EXPECT_EQ(parseInteger(space + "42" + space), 42);
    EXPECT_EQ(parseInteger(space + space + "-0x2A" + " " + space), -42);
    EXPECT_EQ(parseInteger("4" + space + "2"), std::nullopt);
    EXPECT_EQ(parseInteger("-" + space + "42"), std::nullopt);
    EXPECT_EQ(parseInteger(space), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Unicode, SettingsWideSpace, ::testing::Values(
    0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF));

class SettingsNotSpace : public ::testing::TestWithParam<char32_t> {};

TEST_P(SettingsNotSpace, IsRefused) {
    const std::string c = utf8(GetParam());
    EXPECT_EQ(parseInteger(c + "42"), std::nullopt);
    EXPECT_EQ(parseInteger("42" + c), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Unicode, SettingsNotSpace, ::testing::Values(
    0x0084, 0x00A1, 0x180E, 0x200B, 0x200C, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFE, 0x001F, 0x00AD));

// ---- numeric addresses -----------------------------------------------------------------------

struct AddressCase {
    const char* text;
    bool numeric;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SettingsNumericAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SettingsNumericAddress, Checks) { EXPECT_EQ(isNumericAddress(GetParam().text), GetParam().numeric) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(Ipv4, SettingsNumericAddress, ::testing::Values(
    AddressCase{"127.0.0.1", true}, AddressCase{"0.0.0.0", true}, AddressCase{"255.255.255.255", true},
    AddressCase{"10.200.3.40", true}, AddressCase{"256.0.0.1", false}, AddressCase{"1.2.3.256", false},
    AddressCase{"1.2.3", false}, AddressCase{"1.2.3.4.5", false}, AddressCase{"1..3.4", false},
    AddressCase{"1.2.3.", false}, AddressCase{".1.2.3", false}, AddressCase{"1234.1.1.1", false},
    AddressCase{"01.2.3.4", false}, AddressCase{"1.2.3.04", false}, AddressCase{"0.0.0.00", false},
    AddressCase{" 1.2.3.4", false}, AddressCase{"1.2.3.4 ", false}, AddressCase{"1.2.3.4%1", false},
    AddressCase{"1.2.3.4%eth0", false}, AddressCase{"0x7f.0.0.1", false}, AddressCase{"2130706433", false},
    AddressCase{"+1.2.3.4", false}, AddressCase{"localhost", false}, AddressCase{"", false}));

INSTANTIATE_TEST_SUITE_P(Ipv6, SettingsNumericAddress, ::testing::Values(
    AddressCase{"::", true}, AddressCase{"::1", true}, AddressCase{"1::", true},
    AddressCase{"1:2:3:4:5:6:7:8", true}, AddressCase{"ABCD:ef01:2345:6789:abcd:EF01:2345:6789", true},
    AddressCase{"1::2:3:4:5:6:7", true}, AddressCase{"1:2:3:4:5:6:7::", true},
    AddressCase{"::2:3:4:5:6:7:8", true}, AddressCase{"fe80::1%eth0", true}, AddressCase{"fe80::1%1", true},
    AddressCase{"::1%lo", true}, AddressCase{"::ffff:127.0.0.1", true},
    AddressCase{"1:2:3:4:5:6:1.2.3.4", true}, AddressCase{"::1.2.3.4", true},
    AddressCase{"1:2:3:4:5:6:7", false}, AddressCase{"1:2:3:4:5:6:7:8:9", false},
    AddressCase{"1:2:3:4:5:6:7:8::", false}, AddressCase{"::1:2:3:4:5:6:7:8", false},
    AddressCase{"1:::2", false}, AddressCase{":::", false}, AddressCase{"1::2::3", false},
    AddressCase{":1::2", false}, AddressCase{"1::2:", false}, AddressCase{"1:", false},
    AddressCase{":", false}, AddressCase{"12345::1", false}, AddressCase{"g::1", false},
    AddressCase{"::ffff:127.0.0.01", false}, AddressCase{"1.2.3.4::", false}, AddressCase{"::1.2.3.4:5", false},
    AddressCase{"1:2:3:4:5:6:7:1.2.3.4", false}, AddressCase{"[::1]", false}, AddressCase{"::1%", false},
    AddressCase{"%eth0", false}, AddressCase{"::1%a b", false}, AddressCase{"::1%%1", false},
    AddressCase{"::1 ", false}));

} // namespace
} // namespace rawspool
