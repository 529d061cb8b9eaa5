// The test page a printer prints from POST /printers/NAME/test-page: a few lines in the
// printer's command language (ESC/POS or ZPL), which printer_status names.
#pragma once

#include "settings/settings.hpp"
#include "status/status.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace rawspool::http {

// The page for a printer that speaks `language`, naming the printer, the service's version and
// the time; nothing when the language is not known (none, or the spooler's).
std::optional<std::vector<unsigned char>> testPage(StatusLanguage language, std::string_view printer,
                                                   std::string_view version, WallClock::time_point now);

} // namespace rawspool::http
