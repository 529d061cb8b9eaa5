// The load of a settings file into a Settings value, without touching the console or the
// process: main prints and picks the exit status from the outcome.
#pragma once

#include "settings/rules.hpp"
#include "settings/settings.hpp"
#include "settings/yaml_document.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rawspool {

enum class SettingsOutcome { loaded, missing, readingError, settingsError };

struct SettingsLoad {
    SettingsOutcome outcome = SettingsOutcome::settingsError;
    std::optional<ReadError> readError; // for a reading error
    std::optional<std::string> echo;    // the mapping's text form, once the top level is a mapping
    std::optional<Settings> settings;   // once loaded
    // For standard error, in the file's order: what stops the start, the values the defaults
    // replace and the keys that name no setting (see diagnostics.hpp).
    std::vector<std::string> notes;
};

// Reads the document, checks that it is a mapping, takes its text form for the echo and reads
// the settings' keys. Any failure after the document was read (memory included) is a settings
// error.
SettingsLoad applySettingsText(std::string_view bytes);

} // namespace rawspool
