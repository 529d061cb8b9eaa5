// The settings file's messages for standard error, worded for the person who edits the file.
#include "settings/diagnostics.hpp"

#include <algorithm>
#include <cctype>

namespace rawspool {

namespace {

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Letters left out, added, changed or two neighbours swapped, each counting one.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string position(const Node& value) {
    return "(line " + std::to_string(value.line) + ", column " + std::to_string(value.column) + ")";
}

std::string quotedDouble(std::string_view text) {
    std::string result = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            result += '\\';
            result += c;
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\t') {
            result += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            static constexpr char hex[] = "0123456789ABCDEF";
            result += "\\x";
            result += hex[byte >> 4];
            result += hex[byte & 0xF];
        } else {
            result += c;
        }
    }
    return result + "\"";
}

} // namespace

std::string valueAsWritten(const Node& value) {
    if (!value.written.empty()) return value.written;
    if (value.kind != NodeKind::text) return textForm(value);
    switch (value.style) {
    case ScalarStyle::plain: return value.text;
    case ScalarStyle::singleQuoted: {
        std::string result = "'";
        for (const char c : value.text) result += c == '\'' ? std::string("''") : std::string(1, c);
        return result + "'";
    }
    case ScalarStyle::doubleQuoted:
    case ScalarStyle::literal:
    case ScalarStyle::folded: return quotedDouble(value.text);
    }
    return value.text;
}

std::string kindInWords(const Node& value) {
    switch (value.kind) {
    case NodeKind::null: return "empty";
    case NodeKind::boolean: return "true or false";
    case NodeKind::integer: return "a whole number";
    case NodeKind::floating: return "a decimal number";
    case NodeKind::text: return "text";
    case NodeKind::mapping: return "a mapping";
    case NodeKind::list: return "a list";
    }
    return "a value";
}

bool isSecretKey(std::string_view key) { return key == "http_token" || key == "cloud_token"; }

bool isSecretKey(const Node& key) { return key.kind == NodeKind::text && isSecretKey(key.text); }

bool isPrinterSecretKey(const Node& key) { return key.kind == NodeKind::text && key.text == "cloud_token"; }

std::string aboutValue(std::string_view key, const Node& value, std::string_view what) {
    const std::string shown = isSecretKey(key) ? std::string{hiddenValue} : valueAsWritten(value);
    return std::string(key) + ": " + shown + " " + position(value) + " " + std::string(what);
}

std::string alternatives(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

SettingsNote wrongKind(std::string_view key, const Node& value, std::string_view takes) {
    return {value.line, aboutValue(key, value, "is " + kindInWords(value) + "; it takes " + std::string(takes))};
}

SettingsNote notOneOf(std::string_view key, const Node& value, const std::vector<std::string_view>& takes) {
    std::string text = aboutValue(key, value, "is not one of " + alternatives(takes));
    if (const auto nearest = nearestName(value.text, takes)) text += "; did you mean " + std::string(*nearest) + "?";
    return {value.line, text};
}

SettingsNote notAmong(std::string_view key, const Node& value, const std::vector<std::string_view>& takes) {
    return {value.line, aboutValue(key, value, "is not one of " + alternatives(takes))};
}

SettingsNote defaultUsed(std::string_view key, const Node& value, std::string_view why, std::string_view used) {
    return {value.line, aboutValue(key, value, std::string(why) + "; " + std::string(used) + " is used instead")};
}

SettingsNote unknownKey(const Node& key, const std::vector<std::string_view>& settings) {
    const std::string name = key.kind == NodeKind::text ? key.text : valueAsWritten(key);
    std::string text = "unknown key " + name + " (line " + std::to_string(key.line) + ") is ignored";
    if (key.kind == NodeKind::text)
        if (const auto nearest = nearestName(key.text, settings)) text += "; did you mean " + std::string(*nearest) + "?";
    return {key.line, text};
}

std::optional<std::string_view> nearestName(std::string_view word, const std::vector<std::string_view>& names) {
    const std::string lowWord = lowered(word);
    std::optional<std::string_view> best;
    std::size_t bestDistance = 0;
    for (const std::string_view name : names) {
        if (name == word) continue;
        const std::size_t allowed = std::clamp<std::size_t>(name.size() / 4, 1, 3);
        // The lengths alone can rule a name out, however long the word.
        const std::size_t apart = word.size() > name.size() ? word.size() - name.size() : name.size() - word.size();
        if (apart > allowed) continue;
        const std::size_t distance = editDistance(lowWord, lowered(name));
        if (distance <= allowed && (!best || distance < bestDistance)) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

SettingsNote notAMapping(const Node& root) {
    static constexpr const char* takes = "; it takes one setting a line, such as connection: serial";
    if (root.kind == NodeKind::null) return {0, std::string("config.yaml holds no settings") + takes};
    return {root.line, "config.yaml " + position(root) + " is " + kindInWords(root) + ", not settings" + takes};
}

} // namespace rawspool
