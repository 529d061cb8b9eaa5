// Error texts on POSIX: the C library's messages, in the text the console writes, read with
// strerror_r (plain strerror shares one buffer between threads, and the printers' calls run on
// worker threads).
#include "console/console.hpp"
#include "console/result.hpp"

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <string.h>

namespace rawspool {

namespace {

// strerror_r comes in two kinds: the GNU one returns the text (perhaps not in the buffer),
// the XSI one fills the buffer and returns 0.
[[maybe_unused]] const char* messageOf(const char* text, const char*) { return text; }
[[maybe_unused]] const char* messageOf(int failed, const char* buffer) {
    return failed == 0 ? buffer : nullptr;
}

} // namespace

std::string systemMessage(long code) {
    char buffer[256] = {};
    const char* text = messageOf(::strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
    if (text != nullptr && *text != '\0') return text;
    return "Unknown error " + std::to_string(code);
}

Failure lastSystemFailure() { return systemFailure(errno); }

std::string errorText(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
        ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return systemMessage(ec.value());
    return ec.message();
}

} // namespace rawspool
