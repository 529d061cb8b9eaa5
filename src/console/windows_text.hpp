// Text between the UTF-8 of config.yaml and the console and the UTF-16 of the Win32 wide
// functions, and the system's own messages as UTF-8. Windows only: POSIX takes UTF-8 as it is.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace rawspool {

// UTF-8 to UTF-16; a byte that is not UTF-8 becomes U+FFFD.
std::wstring toWide(std::string_view utf8);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view wide);

// The system's message for an error code in the user's language, as UTF-8, without the
// line end and full stop it comes with; empty when the system has none.
std::string systemErrorText(unsigned long code);

} // namespace rawspool

#endif
