// The spool folder's files on Windows: the folder held open with no sharing for deletion (so
// that it cannot be removed or renamed while the service runs; its volume and file ID are
// checked against its path all the same, for a system that does not keep that promise) and
// its files named within it; reparse points, folders and devices refused; positioned reads
// and writes; FlushFileBuffers per new file (NTFS keeps the folder's entries in its
// journal); a lock file opened with no sharing. Paths are UTF-8 here and UTF-16 to the system.
#include "spool/spool_files.hpp"

#include "console/utf8_path.hpp"
#include "console/windows_text.hpp"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

namespace rawspool::files {

namespace {

// Errors that say nothing about the file: the same call may work later.
bool passes(DWORD code) {
    switch (code) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_DEVICE:
    case ERROR_NO_SYSTEM_RESOURCES:
        return true;
    default:
        return false;
    }
}

bool failed(Failure& failure, DWORD code = GetLastError()) {
    failure.text = systemErrorText(code);
    if (failure.text.empty()) failure.text = "error " + std::to_string(code);
    failure.passing = passes(code);
    return false;
}

HANDLE handleOf(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

std::intptr_t toHandle(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? File::closed : reinterpret_cast<std::intptr_t>(handle);
}

std::wstring within(const Folder& folder, const std::string& name) { return toWide(folder.path + "\\" + name); }

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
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

namespace {

// The volume and file ID of an open file or folder.
bool identityOf(HANDLE handle, std::uint64_t& device, std::uint64_t& node, Failure& failure) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return failed(failure);
    device = information.dwVolumeSerialNumber;
    node = std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
    return true;
}

// What a file opened as it is (FILE_FLAG_OPEN_REPARSE_POINT) is, into `information`; false
// with `link` as the failure when it is a reparse point.
bool notALink(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information, const char* link, Failure& failure) {
    if (!GetFileInformationByHandle(handle, &information)) return failed(failure);
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        failure = {link, false};
        return false;
    }
    return true;
}

} // namespace

bool openFolder(const std::string& path, Folder& folder, Failure& failure) {
    std::error_code ec;
    const std::filesystem::path where = std::filesystem::absolute(pathFromUtf8(path), ec);
    if (!ec) std::filesystem::create_directories(where, ec);
    if (ec) return failed(failure, static_cast<DWORD>(ec.value()));
    const HANDLE handle = CreateFileW(toWide(path).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed(failure);
    folder.handle = File{toHandle(handle)};
    folder.path = path;
    folder.where = utf8Of(where);
    return identityOf(handle, folder.device, folder.node, failure);
}

bool inspectFolder(const Folder& folder, const std::string& name, Standing& standing, unsigned& mode,
                   Failure& failure) {
    // Rights here are the folder's access list, which the service leaves as it finds it.
    mode = 0;
    standing = Standing::own;
    if (name.empty()) return true;
    const DWORD attributes = GetFileAttributesW(within(folder, name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return failed(failure, code);
        standing = Standing::missing;
    } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        standing = Standing::notAFolder;
    }
    return true;
}

bool stillThere(const Folder& folder, Failure& failure) {
    const HANDLE handle =
        CreateFileW(toWide(folder.where).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return failed(failure, code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code);
    }
    const File held{toHandle(handle)};
    std::uint64_t device = 0, node = 0;
    if (!identityOf(handle, device, node, failure)) return false;
    return (device == folder.device && node == folder.node) || failed(failure, ERROR_FILE_NOT_FOUND);
}

bool lockFolder(const Folder& folder, File& lock, bool& inUse, Failure& failure) {
    // The link itself is opened, never what it points to.
    const HANDLE handle = CreateFileW(within(folder, "lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        inUse = code == ERROR_SHARING_VIOLATION;
        return failed(failure, code);
    }
    inUse = false;
    File held{toHandle(handle)};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!notALink(handle, information, "its lock is a link, not a file", failure)) return false;
    lock = std::move(held);
    return true;
}

bool listNames(const Folder& folder, std::vector<std::string>& names, Failure& failure) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(within(folder, "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND || failed(failure);
    do {
        const std::wstring_view name = found.cFileName;
        if (std::all_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x80; }) && name != L"." && name != L"..")
            names.emplace_back(name.begin(), name.end());
    } while (FindNextFileW(search, &found));
    const DWORD code = GetLastError();
    FindClose(search);
    return code == ERROR_NO_MORE_FILES || failed(failure, code);
}

bool createNew(const Folder& folder, const std::string& name, File& file, Failure& failure) {
    const HANDLE handle = CreateFileW(within(folder, name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed(failure);
    file = File{toHandle(handle)};
    return true;
}

bool createAside(const Folder& folder, const std::string& aside, const std::string& name, File& file,
                 Failure& failure) {
    if (!CreateDirectoryW(within(folder, aside).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return failed(failure);
    return createNew(folder, aside + "\\" + name, file, failure);
}

bool openExisting(const Folder& folder, const std::string& name, File& file, Failure& failure) {
    const std::wstring path = within(folder, name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        failure = {"a folder, not a file", false};
        return false;
    }
    // The link itself is opened, never what it points to.
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed(failure);
    File held{toHandle(handle)};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!notALink(handle, information, "a link, not a file", failure)) return false;
    if (GetFileType(handle) != FILE_TYPE_DISK || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        failure = {"not a regular file", false};
        return false;
    }
    file = std::move(held);
    return true;
}

bool writeAt(const File& file, std::uint64_t offset, const void* bytes, std::size_t size, Failure& failure) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        OVERLAPPED position = at(offset);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
        DWORD written = 0;
        if (!WriteFile(handleOf(file), next, chunk, &written, &position)) return failed(failure);
        next += written;
        offset += written;
        size -= written;
    }
    return true;
}

bool readAt(const File& file, std::uint64_t offset, void* bytes, std::size_t size, Failure& failure) {
    auto* next = static_cast<unsigned char*>(bytes);
    while (size > 0) {
        OVERLAPPED position = at(offset);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
        DWORD got = 0;
        if (!ReadFile(handleOf(file), next, chunk, &got, &position)) {
            if (GetLastError() != ERROR_HANDLE_EOF) return failed(failure);
            got = 0;
        }
        if (got == 0) {
            failure = {"the file is shorter than its header says", false};
            return false;
        }
        next += got;
        offset += got;
        size -= got;
    }
    return true;
}

bool fileSize(const File& file, std::uint64_t& size, Failure& failure) {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handleOf(file), &length)) return failed(failure);
    size = static_cast<std::uint64_t>(length.QuadPart);
    return true;
}

bool duplicate(const File& file, File& copy, Failure& failure) {
    HANDLE second = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), handleOf(file), GetCurrentProcess(), &second, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return failed(failure);
    copy = File{toHandle(second)};
    return true;
}

bool stillNamed(const File& file, Failure& failure) {
    // The folder is held open with no sharing for deletion, so its files keep their names;
    // asked all the same, as where the folder's own system does not keep that promise.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handleOf(file), &information)) return failed(failure);
    return information.nNumberOfLinks > 0 || failed(failure, ERROR_FILE_NOT_FOUND);
}

bool moveAside(const Folder& folder, const std::string& aside, const std::string& name, Failure& failure) {
    if (!CreateDirectoryW(within(folder, aside).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return failed(failure);
    if (!MoveFileExW(within(folder, name).c_str(), within(folder, aside + "\\" + name).c_str(), 0))
        return failed(failure);
    return true;
}

bool removeFile(const Folder& folder, const std::string& name, Failure& failure) {
    if (DeleteFileW(within(folder, name).c_str())) return true;
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || failed(failure, code);
}

bool renameFile(const Folder& folder, const std::string& from, const std::string& to, Failure& failure) {
    if (!MoveFileExW(within(folder, from).c_str(), within(folder, to).c_str(), 0)) return failed(failure);
    return true;
}

bool flushToDisk(const Folder&, const std::vector<const File*>& written, bool, Failure& failure) {
    for (const File* file : written)
        if (!FlushFileBuffers(handleOf(*file))) return failed(failure);
    return true;
}

} // namespace rawspool::files
