// The system's own log, where a shop's monitoring looks for a printer that needs someone:
// on Windows the Application event log (source "rawspool", registered by `rawspool install`); elsewhere
// the console and its log file serve, and nothing more is written. (Platform code.)
#pragma once

#include <string_view>

namespace rawspool {

// Writes one line as a warning of the service's.
void warnSystemLog(std::string_view line);

} // namespace rawspool
