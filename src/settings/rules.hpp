// The rules that turn values of the settings file into settings, and the reading of the
// keys of the settings table into a Settings value. A settings error is a value here.
#pragma once

#include "settings/diagnostics.hpp"
#include "settings/settings.hpp"
#include "settings/values.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rawspool {

// The value of `key` in a mapping, or nullptr. Only text keys match, exactly as written.
const Node* findSetting(const Node& mapping, std::string_view key);

// The value is absent (nullptr) when its key is missing.

// The text form parsed by the integer grammar; the fallback when it does not parse.
std::int64_t integerRule(const Node* value, std::int64_t fallback);
// Absent or null: the fallback; a YAML integer: its value; anything else: a settings error.
std::optional<std::int64_t> strictIntegerRule(const Node* value, std::int64_t fallback);
// Absent or null: the fallback; text: unchanged; anything else: a settings error.
std::optional<std::string> textRule(const Node* value, std::string_view fallback);
// Absent or null: the empty text; anything else: its text form.
std::string anyValueRule(const Node* value);
// The text form when it is a numeric IP address; the fallback otherwise (never looked up).
std::string addressRule(const Node* value, std::string_view fallback);

// Reads the keys in table order, then spool_folder, the printer output's three, the later
// ones and `printers`. Without `printers` (or with it null) the file is one printer, whose
// section has no name. With it, a list of mappings, each one printer: a `name` of its own
// (letters, digits, - and _), any key a printer has, and for a key it leaves out the top
// level's value; its spool folder is its own spool_folder, or the subfolder of its name in
// the top level's.
// None for a settings error: a value of the wrong kind for connection, serial_port,
// server_port, spool_folder or printer_name, a connection other than "printer", "serial" or
// "shared" (which would otherwise drop every job while logging its parts as sent), a serial
// line setting the line cannot take, or in `printers` an entry that is no mapping, has no
// name or a name or server_port (other than 0) of an earlier entry.
// With `notes`, every message about the file goes there, in the file's order: the values that
// stop the start, the values the defaults replace, the keys that name no setting; a message
// about an entry of `printers` starts with "printers, entry N (NAME): ".
std::optional<Settings> readSettings(const Node& mapping, std::vector<SettingsNote>* notes = nullptr);

} // namespace rawspool
