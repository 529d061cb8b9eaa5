#include "console/system_log.hpp"

namespace rawspool {

// systemd's journal already has every console line of the service.
void warnSystemLog(std::string_view) {}

} // namespace rawspool
