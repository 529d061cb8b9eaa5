// Text at the Windows API: UTF-8 inside the service, UTF-16 at the W functions.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace rawspool {

std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// The system's message for an error code, in UTF-8, without its line end.
std::string systemErrorText(unsigned long code);

} // namespace rawspool

#endif
