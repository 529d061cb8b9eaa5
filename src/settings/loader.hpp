// The settings loader: reads config.yaml from the working directory once, at start.
#pragma once

#include "settings/settings_text.hpp"

namespace rawspool {

inline constexpr const char* settingsFileName = "config.yaml";

// The outcome of the load: missing, a reading error (also for a file that cannot be read,
// at line 1, column 1), a settings error, or the settings.
SettingsLoad loadSettings();

} // namespace rawspool
