// Values of the settings file: core-schema resolution, value equality, text form, the integer
// grammar and the numeric address check. Pure functions, no I/O.
#include "settings/values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <unordered_map>

namespace rawspool {

namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

bool allDigits(std::string_view s, int base) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [base](char c) { return digitValue(c) < base; });
}

// The value of a run of digits in `base`, or nothing when it is empty, holds another character
// or needs more than 64 bits.
std::optional<std::uint64_t> digitsValue(std::string_view digits, int base) {
    if (!allDigits(digits, base)) return std::nullopt;
    std::uint64_t value = 0;
    const auto b = static_cast<std::uint64_t>(base);
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(digitValue(c));
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / b) return std::nullopt;
        value = value * b + d;
    }
    return value;
}

constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63; // magnitude of INT64_MIN

std::optional<std::int64_t> signedValue(std::uint64_t magnitude, bool negative) {
    if (negative) {
        if (magnitude > kMinMagnitude) return std::nullopt;
        return magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// ---- core schema -----------------------------------------------------------------------------

bool isCoreNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> coreBoolean(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isCoreFloatNumber(std::string_view s) {
    std::size_t i = 0;
    auto digitsFrom = [&](std::size_t from) {
        std::size_t j = from;
        while (j < s.size() && isDecimalDigit(s[j])) ++j;
        return j - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i < s.size() && s[i] == '.') {
        const std::size_t n = digitsFrom(i + 1);
        if (n == 0) return false;
        i += 1 + n;
    } else {
        const std::size_t n = digitsFrom(i);
        if (n == 0) return false;
        i += n;
        if (i < s.size() && s[i] == '.') i += 1 + digitsFrom(i + 1);
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t n = digitsFrom(i);
        if (n == 0) return false;
        i += n;
    }
    return i == s.size();
}

// A decimal number already known to match the float pattern (or the integer one).
double decimalToDouble(std::string_view s) {
    const bool negative = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error == std::errc::result_out_of_range || end != s.data() + s.size()) {
        // Beyond the range of double: strtod gives the infinity or the (sub)normal it rounds to.
        value = std::strtod(std::string(s).c_str(), nullptr);
    }
    return negative ? -value : value;
}

std::optional<double> coreFloat(std::string_view s) {
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
        return std::numeric_limits<double>::infinity();
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    if (isCoreFloatNumber(s)) return decimalToDouble(s);
    return std::nullopt;
}

void resolvePlain(Node& node, std::string value) {
    if (isCoreNull(value)) {
        node.kind = NodeKind::null;
        return;
    }
    if (auto b = coreBoolean(value)) {
        node.kind = NodeKind::boolean;
        node.boolean = *b;
        return;
    }
    const std::string_view s = value;
    const bool sign = !s.empty() && (s.front() == '+' || s.front() == '-');
    if (allDigits(sign ? s.substr(1) : s, 10)) {
        // A decimal integer outside the signed 64-bit range is read as a floating-point number.
        if (auto magnitude = digitsValue(sign ? s.substr(1) : s, 10)) {
            if (auto v = signedValue(*magnitude, s.front() == '-')) {
                node.kind = NodeKind::integer;
                node.integer = *v;
                return;
            }
        }
        node.kind = NodeKind::floating;
        node.floating = decimalToDouble(s);
        return;
    }
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
        // Octal and hex may use all 64 bits, read as the signed number with the same bits (as the
        // integer grammar reads hex); wider ones cannot be held and stay text, as written.
        if (auto bits = digitsValue(s.substr(2), s[1] == 'o' ? 8 : 16)) {
            node.kind = NodeKind::integer;
            node.integer = static_cast<std::int64_t>(*bits);
            return;
        }
        if (allDigits(s.substr(2), s[1] == 'o' ? 8 : 16)) {
            node.kind = NodeKind::text;
            node.text = std::move(value);
            return;
        }
    }
    if (auto f = coreFloat(s)) {
        node.kind = NodeKind::floating;
        node.floating = *f;
        return;
    }
    node.kind = NodeKind::text;
    node.text = std::move(value);
}

// ---- white space of the integer grammar ------------------------------------------------------

constexpr std::array<char32_t, 20> kWideSpaces = {
    0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};

// The code point of the well-formed two- or three-byte UTF-8 sequence at the start of s.
std::optional<char32_t> decodeWide(std::string_view s, std::size_t length) {
    if (s.size() < length) return std::nullopt;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    for (std::size_t i = 1; i < length; ++i)
        if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    if (length == 2 && (b(0) & 0xE0) == 0xC0) return static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F));
    if (length == 3 && (b(0) & 0xF0) == 0xE0)
        return static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    return std::nullopt;
}

bool isWideSpace(std::optional<char32_t> c) {
    return c && std::find(kWideSpaces.begin(), kWideSpaces.end(), *c) != kWideSpaces.end();
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t spaceAtStart(std::string_view s) {
    if (s.empty()) return 0;
    if (isAsciiSpace(s.front())) return 1;
    for (std::size_t length : {std::size_t{2}, std::size_t{3}})
        if (isWideSpace(decodeWide(s, length))) return length;
    return 0;
}

std::size_t spaceAtEnd(std::string_view s) {
    if (s.empty()) return 0;
    if (isAsciiSpace(s.back())) return 1;
    for (std::size_t length : {std::size_t{2}, std::size_t{3}})
        if (s.size() >= length && isWideSpace(decodeWide(s.substr(s.size() - length), length))) return length;
    return 0;
}

// ---- addresses ---------------------------------------------------------------------------------

// Four decimal parts of 0 to 255. A part with a leading zero ("010") is refused: glibc's
// inet_pton refuses it, and other readers take it as octal, so no platform can read it otherwise.
bool isIpv4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && isDecimalDigit(s[i]) && i - start < 3) value = value * 10 + static_cast<unsigned>(s[i++] - '0');
        const std::size_t length = i - start;
        if (length == 0 || (length > 1 && s[start] == '0') || value > 255) return false;
        ++parts;
        if (i == s.size()) return parts == 4;
        if (s[i] != '.' || parts == 4) return false;
        ++i;
    }
}

// The scope after "%": an interface name or number.
bool isScope(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDecimalDigit(c) || c == '_' || c == '-' || c == '.';
    });
}

// Eight groups of one to four hex digits, or fewer with one "::" standing for at least one
// group of zeros; the last two groups may be written as a dotted IPv4 address.
bool isIpv6(std::string_view s) {
    if (const auto percent = s.find('%'); percent != std::string_view::npos) {
        if (!isScope(s.substr(percent + 1))) return false;
        s = s.substr(0, percent);
    }
    if (s.empty()) return false;
    int groups = 0;
    bool elided = false;
    std::size_t i = 0;
    if (s.starts_with("::")) {
        elided = true;
        i = 2;
    } else if (s.front() == ':') {
        return false;
    }
    while (i < s.size()) {
        const std::size_t colon = s.find(':', i);
        const std::string_view field = s.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
        if (field.find('.') != std::string_view::npos) {
            if (colon != std::string_view::npos || !isIpv4(field)) return false;
            groups += 2;
            break;
        }
        if (field.empty() || field.size() > 4 || !allDigits(field, 16)) return false;
        ++groups;
        if (colon == std::string_view::npos) break;
        i = colon + 1;
        if (i == s.size()) return false; // a single colon at the end
        if (s[i] == ':') {
            if (elided) return false;
            elided = true;
            ++i;
        }
    }
    return elided ? groups <= 7 : groups == 8;
}

std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

} // namespace

// ---- public ----------------------------------------------------------------------------------

Node scalarNode(std::string value, ScalarStyle style, std::string tag) {
    Node node;
    node.style = style;
    node.tag = std::move(tag);
    if (style == ScalarStyle::plain && node.tag.empty()) {
        resolvePlain(node, std::move(value));
    } else {
        node.kind = NodeKind::text;
        node.text = std::move(value);
    }
    node.hash = valueHash(node);
    return node;
}

std::size_t valueHash(const Node& node) {
    const auto kindHash = static_cast<std::size_t>(node.kind) * 0x100000001b3ULL;
    switch (node.kind) {
    case NodeKind::null: return kindHash;
    case NodeKind::boolean: return combine(kindHash, node.boolean ? 1 : 0);
    case NodeKind::integer: return combine(kindHash, std::hash<std::int64_t>{}(node.integer));
    case NodeKind::floating:
        if (std::isnan(node.floating)) return combine(kindHash, 1);
        return combine(kindHash, std::hash<double>{}(node.floating == 0.0 ? 0.0 : node.floating));
    case NodeKind::text: return combine(kindHash, std::hash<std::string>{}(node.text));
    case NodeKind::mapping: {
        // Entry order does not matter for equality, so the entries are summed.
        std::size_t sum = 0;
        for (const auto& [key, value] : node.entries) sum += combine(key->hash, value->hash);
        return combine(kindHash, sum);
    }
    case NodeKind::list: {
        std::size_t h = kindHash;
        for (const auto& item : node.items) h = combine(h, item->hash);
        return h;
    }
    }
    return kindHash;
}

bool sameValue(const Node& a, const Node& b) {
    if (&a == &b) return true;
    if (a.kind != b.kind || a.hash != b.hash) return false;
    switch (a.kind) {
    case NodeKind::null: return true;
    case NodeKind::boolean: return a.boolean == b.boolean;
    case NodeKind::integer: return a.integer == b.integer;
    case NodeKind::floating:
        return a.floating == b.floating || (std::isnan(a.floating) && std::isnan(b.floating));
    case NodeKind::text: return a.text == b.text;
    case NodeKind::list:
        return a.items.size() == b.items.size() &&
               std::equal(a.items.begin(), a.items.end(), b.items.begin(),
                          [](const NodePtr& x, const NodePtr& y) { return sameValue(*x, *y); });
    case NodeKind::mapping: {
        if (a.entries.size() != b.entries.size()) return false;
        // Keys are unique within a mapping, so each entry of a has at most one partner in b,
        // found among b's keys of the same hash (so two large equal mappings compare in
        // linear time, whatever the order of their entries).
        std::unordered_multimap<std::size_t, const std::pair<NodePtr, NodePtr>*> byKeyHash;
        byKeyHash.reserve(b.entries.size());
        for (const auto& other : b.entries) byKeyHash.emplace(other.first->hash, &other);
        return std::all_of(a.entries.begin(), a.entries.end(), [&byKeyHash](const auto& entry) {
            const auto [first, last] = byKeyHash.equal_range(entry.first->hash);
            return std::any_of(first, last, [&entry](const auto& candidate) {
                const auto& other = *candidate.second;
                return sameValue(*entry.first, *other.first) && sameValue(*entry.second, *other.second);
            });
        });
    }
    }
    return false;
}

// The shortest digits that read back as the same double (std::to_chars), laid out as Python's
// repr lays them out: plain decimal for exponents from -4 to 15, always with a point (5.0,
// 1000.0, 0.0001), otherwise one digit, a point and an exponent of at least two digits (1e+16,
// 1.5e-05). Plain to_chars would print 1e5 as 1e+05 and 2^63 with all its exact digits, which
// claim a precision the number does not have. Infinities and NaN print as "inf", "-inf" and
// "nan", their ordinary text (to_chars gives the same).
std::string floatText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    std::string text;
    if (scientific.front() == '-') {
        text = "-";
        scientific.remove_prefix(1);
    }
    const std::size_t e = scientific.find('e');
    std::string digits(scientific.substr(0, e));
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    int exponent = 0;
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                    exponent);
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) return text + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) return text + digits + std::string(whole - digits.size(), '0') + ".0";
        return text + digits.substr(0, whole) + "." + digits.substr(whole);
    }
    text += digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    const int magnitude = exponent < 0 ? -exponent : exponent;
    return text + (exponent < 0 ? "e-" : "e+") + (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
}

std::string textForm(const Node& node) {
    switch (node.kind) {
    case NodeKind::null: return "null";
    case NodeKind::boolean: return node.boolean ? "true" : "false";
    case NodeKind::integer: return std::to_string(node.integer);
    case NodeKind::floating: return floatText(node.floating);
    case NodeKind::text: return node.text;
    case NodeKind::mapping: {
        std::string text = "{";
        for (std::size_t i = 0; i < node.entries.size(); ++i) {
            if (i > 0) text += ", ";
            text += textForm(*node.entries[i].first);
            text += ": ";
            text += textForm(*node.entries[i].second);
        }
        return text + "}";
    }
    case NodeKind::list: {
        std::string text = "[";
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            if (i > 0) text += ", ";
            text += textForm(*node.items[i]);
        }
        return text + "]";
    }
    }
    return {};
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    while (std::size_t n = spaceAtStart(text)) text.remove_prefix(n);
    while (std::size_t n = spaceAtEnd(text)) text.remove_suffix(n);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const auto magnitude = hex ? digitsValue(text.substr(2), 16) : digitsValue(text, 10);
    if (!magnitude) return std::nullopt;
    if (hex && !negative) return static_cast<std::int64_t>(*magnitude); // all 64 bits, same bits
    return signedValue(*magnitude, negative);
}

bool isNumericAddress(std::string_view text) { return isIpv4(text) || isIpv6(text); }

} // namespace rawspool
