// A console window shows UTF-16 text written with WriteConsoleW whatever its code page; bytes
// written to it would be read in that code page instead. Redirected, the handle is a file or
// a pipe, GetConsoleMode fails on it, and the console writes its UTF-8 bytes as they are.
#include "console/console_window.hpp"

#include "console/windows_text.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

namespace rawspool {

namespace {

HANDLE handleOf(std::FILE* stream) {
    return GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

// Kept well below the 64 KiB a call could take on older Windows.
constexpr std::size_t mostPerCall = 8192;

} // namespace

bool isConsoleWindow(std::FILE* stream) {
    const HANDLE handle = handleOf(stream);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

void writeConsoleWindow(std::FILE* stream, std::string_view text) {
    std::wstring wide;
    wide.reserve(text.size() + text.size() / 16);
    for (wchar_t c : toWide(text)) {
        if (c == L'\n') wide += L'\r';
        wide += c;
    }
    const HANDLE handle = handleOf(stream);
    std::wstring_view rest{wide};
    while (!rest.empty()) {
        std::size_t chunk = std::min(rest.size(), mostPerCall);
        // A surrogate pair stays in one call.
        if (chunk < rest.size() && IS_HIGH_SURROGATE(rest[chunk - 1])) --chunk;
        DWORD written = 0;
        if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(chunk), &written, nullptr) || written == 0)
            return; // the window has gone: the lines are dropped, as on a closed pipe
        rest.remove_prefix(std::min<std::size_t>(written, rest.size()));
    }
}

} // namespace rawspool
