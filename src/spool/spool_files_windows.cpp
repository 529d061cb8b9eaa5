// The spool folder's files on Windows: handles, positioned reads and writes,
// FlushFileBuffers per file (NTFS keeps the folder's entries in its journal), and a lock file
// opened with no sharing. Paths are UTF-8 here and UTF-16 to the system.
#include "spool/spool_files.hpp"

#include "console/windows_text.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

namespace rawspool::files {

namespace {

bool failed(std::string& error, DWORD code = GetLastError()) {
    error = systemErrorText(code);
    if (error.empty()) error = "error " + std::to_string(code);
    return false;
}

HANDLE handleOf(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

std::intptr_t toHandle(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? File::closed : reinterpret_cast<std::intptr_t>(handle);
}

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

bool open(const std::string& path, DWORD disposition, DWORD share, File& file, std::string& error) {
    const HANDLE handle = CreateFileW(toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed(error);
    file = File{toHandle(handle)};
    return true;
}

} // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (isOpen()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = other.release();
    }
    return *this;
}

File::~File() {
    if (isOpen()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::intptr_t File::release() {
    const std::intptr_t handle = handle_;
    handle_ = closed;
    return handle;
}

bool createNew(const std::string& path, File& file, std::string& error) {
    return open(path, CREATE_NEW, FILE_SHARE_READ | FILE_SHARE_DELETE, file, error);
}

bool openExisting(const std::string& path, File& file, std::string& error) {
    return open(path, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_DELETE, file, error);
}

bool writeAt(const File& file, std::uint64_t offset, const void* bytes, std::size_t size, std::string& error) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        OVERLAPPED position = at(offset);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
        DWORD written = 0;
        if (!WriteFile(handleOf(file), next, chunk, &written, &position)) return failed(error);
        next += written;
        offset += written;
        size -= written;
    }
    return true;
}

bool readAt(const File& file, std::uint64_t offset, void* bytes, std::size_t size, std::string& error) {
    auto* next = static_cast<unsigned char*>(bytes);
    while (size > 0) {
        OVERLAPPED position = at(offset);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
        DWORD got = 0;
        if (!ReadFile(handleOf(file), next, chunk, &got, &position)) return failed(error);
        if (got == 0) {
            error = "the file is shorter than its header says";
            return false;
        }
        next += got;
        offset += got;
        size -= got;
    }
    return true;
}

bool fileSize(const File& file, std::uint64_t& size, std::string& error) {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handleOf(file), &length)) return failed(error);
    size = static_cast<std::uint64_t>(length.QuadPart);
    return true;
}

bool flushToDisk(const std::string&, const std::vector<const File*>& written, std::string& error) {
    for (const File* file : written)
        if (!FlushFileBuffers(handleOf(*file))) return failed(error);
    return true;
}

bool lockFolder(const std::string& folder, File& lock, bool& inUse, std::string& error) {
    const HANDLE handle = CreateFileW(toWide(folder + "\\lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        inUse = code == ERROR_SHARING_VIOLATION;
        return failed(error, code);
    }
    inUse = false;
    lock = File{toHandle(handle)};
    return true;
}

} // namespace rawspool::files
