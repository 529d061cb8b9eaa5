// The load of a settings file's bytes into Config, without touching the console or the
// process: the loader prints and ends the process according to the result.
#pragma once

#include "settings/rules.hpp"
#include "settings/yaml_document.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace rawspool {

enum class SettingsOutcome { loaded, readingError, settingsError };

struct SettingsText {
    SettingsOutcome outcome = SettingsOutcome::settingsError;
    std::optional<ReadError> readError; // for a reading error
    std::optional<std::string> echo;    // the mapping's text form, once the top level is a mapping
    OutputPacing pacing;                // once loaded
};

// Reads the document, checks that it is a mapping, takes its text form for the echo, reads
// the twelve keys into Config and selects the part size and pause. Any failure after the
// document was read (memory included) is a settings error.
SettingsText applySettingsText(std::string_view bytes);

} // namespace rawspool
