// The settings loader: reads config.yaml from the working directory, echoes it, fills Config
// and, as its last act, starts the dispatcher.
#pragma once

namespace rawspool {

enum class SettingsLoad { loaded, missing };

// Ends the process itself on a settings error (status 0) or a reading error (status 1).
SettingsLoad loadSettings();

} // namespace rawspool
