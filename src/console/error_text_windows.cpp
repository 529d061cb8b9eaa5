// Error texts on Windows: a system error code's message is read as UTF-16 and written as UTF-8
// (the C++ runtime's and Asio's own messages come in the ANSI code page, the runtime's not at
// all for a message with inserts); the other categories (Asio's misc errors, the C runtime's
// errno) have fixed English texts.
#include "console/console.hpp"
#include "console/result.hpp"

#include "console/windows_text.hpp"

#include <boost/system/error_code.hpp>

#include <windows.h>

namespace rawspool {

std::string systemMessage(long code) { return systemErrorText(static_cast<unsigned long>(code)); }

Failure lastSystemFailure() { return systemFailure(static_cast<long>(GetLastError())); }

std::string errorText(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == boost::system::system_category()) {
        std::string text = systemMessage(ec.value());
        if (!text.empty()) return text;
    }
    return ec.message();
}

} // namespace rawspool
