// Windows file writer for the shared printer path (\\computer\share), opened by its UTF-16 name.
#include "output/shared_path.hpp"

#include "console/windows_text.hpp"

#include <windows.h>

#include <algorithm>
#include <optional>

namespace rawspool {

namespace {
Failure failure(const char* operation, const std::string& path) {
    Failure system = lastSystemFailure();
    if (system.text.empty()) system.text = "Unknown error code";
    return fileFailure(operation, path, system);
}
} // namespace

Result<> writeWholeFile(const std::string& path, const unsigned char* bytes, std::size_t size) {
    HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failure("Open", path);
    std::optional<Failure> failed;
    std::size_t done = 0;
    while (done < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 0x40000000));
        DWORD written = 0;
        if (!WriteFile(file, bytes + done, chunk, &written, nullptr)) {
            failed = failure("Write", path);
            break;
        }
        done += written;
    }
    if (!CloseHandle(file) && !failed) failed = failure("Close", path);
    if (failed) return *std::move(failed);
    return {};
}

} // namespace rawspool
