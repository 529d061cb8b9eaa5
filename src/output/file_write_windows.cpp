// Windows file writer for the shared printer path (\\computer\share), opened by its UTF-16 name.
#include "output/shared_path.hpp"

#include "console/windows_text.hpp"

#include <windows.h>

#include <algorithm>

namespace rawspool {

namespace {
std::string failure(const char* operation, const std::string& path, DWORD code) {
    std::string message = systemErrorText(code);
    if (message.empty()) message = "Unknown error code";
    return fileErrorText(operation, path, message, static_cast<long>(code));
}
} // namespace

std::string writeWholeFile(const std::string& path, const unsigned char* bytes, std::size_t size) {
    HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failure("Open", path, GetLastError());
    std::string error;
    std::size_t done = 0;
    while (done < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 0x40000000));
        DWORD written = 0;
        if (!WriteFile(file, bytes + done, chunk, &written, nullptr)) {
            error = failure("Write", path, GetLastError());
            break;
        }
        done += written;
    }
    if (!CloseHandle(file) && error.empty()) error = failure("Close", path, GetLastError());
    return error;
}

} // namespace rawspool
