// Error texts on POSIX: the C library's messages, in the text the console writes.
#include "console/console.hpp"

namespace rawspool {

std::string errorText(const std::error_code& ec) { return ec.message(); }

} // namespace rawspool
