// What the load tells about the settings file beyond the console's lines: a line for standard
// error each, naming the key, the value as written and where it stands, and what the key takes.
#pragma once

#include "settings/values.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rawspool {

// One message about the file, and the line it is about (0 for the file as a whole), so that
// the messages can be given in the file's order.
struct SettingsNote {
    std::size_t line = 0;
    std::string text;
};

// The value as it stands in the file: a plain scalar as written, a quoted one in its quotes,
// a collection in its text form.
std::string valueAsWritten(const Node& value);

// What kind of value it is, in words: "text", "a whole number", "a list", ...
std::string kindInWords(const Node& value);

// A key whose value is a secret (http_token, cloud_token): the echo and every message show its value as
// hiddenValue, never as written.
bool isSecretKey(std::string_view key);
bool isSecretKey(const Node& key);
// One that is a printer's own, hidden in the entries of `printers:` too (cloud_token).
bool isPrinterSecretKey(const Node& key);
inline constexpr std::string_view hiddenValue = "(hidden)";

// `key: value (line L, column C) <what>`: the start of every message about a key's value.
std::string aboutValue(std::string_view key, const Node& value, std::string_view what);

// "a, b or c"
std::string alternatives(const std::vector<std::string_view>& names);

// A value of a kind the key does not take, which stops the start.
SettingsNote wrongKind(std::string_view key, const Node& value, std::string_view takes);

// A text value the key does not take (connection: Serial), with the nearest one it takes.
SettingsNote notOneOf(std::string_view key, const Node& value, const std::vector<std::string_view>& takes);

// A whole number the key does not take (serial_baud: 9601), with the ones it takes.
SettingsNote notAmong(std::string_view key, const Node& value, const std::vector<std::string_view>& takes);

// A value the rules replace by the default: why, and what is used instead.
SettingsNote defaultUsed(std::string_view key, const Node& value, std::string_view why, std::string_view used);

// A key that names no setting, with the nearest setting's name when one is close.
SettingsNote unknownKey(const Node& key, const std::vector<std::string_view>& settings);

// The name among `names` nearest to `word` when it is close enough to be a slip of the
// keyboard (letters of another case, one or two letters left out, added, changed or swapped).
std::optional<std::string_view> nearestName(std::string_view word, const std::vector<std::string_view>& names);

// The top level of the file is not a mapping of settings.
SettingsNote notAMapping(const Node& root);

} // namespace rawspool
