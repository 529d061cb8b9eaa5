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

Failure failed(DWORD code = GetLastError()) {
    Failure failure{static_cast<long>(code), systemErrorText(code)};
    if (failure.text.empty()) failure.text = "error " + std::to_string(code);
    failure.passing = passes(code);
    return failure;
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

struct Identity {
    std::uint64_t device = 0, node = 0;
};

// The volume and file ID of an open file or folder.
Result<Identity> identityOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return failed();
    return Identity{information.dwVolumeSerialNumber,
                    std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow};
}

// What a file opened as it is (FILE_FLAG_OPEN_REPARSE_POINT) is; failed with `link` when it is
// a reparse point.
Result<BY_HANDLE_FILE_INFORMATION> notALink(HANDLE handle, const char* link) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return failed();
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fault(link);
    return information;
}

} // namespace

Result<Folder> openFolder(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path where = std::filesystem::absolute(pathFromUtf8(path), ec);
    if (!ec) std::filesystem::create_directories(where, ec);
    if (ec) return failed(static_cast<DWORD>(ec.value()));
    const HANDLE handle = CreateFileW(toWide(path).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed();
    Folder folder;
    folder.handle = File{toHandle(handle)};
    folder.path = path;
    folder.where = utf8Of(where);
    const Result<Identity> identity = identityOf(handle);
    if (!identity) return identity.failure();
    folder.device = identity.value().device;
    folder.node = identity.value().node;
    return folder;
}

Result<Entry> inspectFolder(const Folder& folder, const std::string& name) {
    // Rights here are the folder's access list, which the service leaves as it finds it.
    if (name.empty()) return Entry{Standing::own};
    const DWORD attributes = GetFileAttributesW(within(folder, name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return failed(code);
        return Entry{Standing::missing};
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Entry{Standing::notAFolder};
    return Entry{Standing::own};
}

Result<> stillThere(const Folder& folder) {
    const HANDLE handle =
        CreateFileW(toWide(folder.where).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return failed(code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code);
    }
    const File held{toHandle(handle)};
    const Result<Identity> identity = identityOf(handle);
    if (!identity) return identity.failure();
    if (identity.value().device == folder.device && identity.value().node == folder.node) return {};
    return failed(ERROR_FILE_NOT_FOUND);
}

Result<Lock> lockFolder(const Folder& folder) {
    // The link itself is opened, never what it points to.
    const HANDLE handle = CreateFileW(within(folder, "lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION) return Lock{File{}, true};
        return failed(code);
    }
    File held{toHandle(handle)};
    if (const auto kind = notALink(handle, "its lock is a link, not a file"); !kind) return kind.failure();
    return Lock{std::move(held), false};
}

Result<std::vector<std::string>> listNames(const Folder& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(within(folder, "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
        return failed();
    }
    do {
        const std::wstring_view name = found.cFileName;
        if (std::all_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x80; }) && name != L"." && name != L"..")
            names.emplace_back(name.begin(), name.end());
    } while (FindNextFileW(search, &found));
    const DWORD code = GetLastError();
    FindClose(search);
    if (code != ERROR_NO_MORE_FILES) return failed(code);
    return names;
}

Result<File> createNew(const Folder& folder, const std::string& name) {
    const HANDLE handle = CreateFileW(within(folder, name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed();
    return File{toHandle(handle)};
}

Result<File> createAside(const Folder& folder, const std::string& aside, const std::string& name) {
    if (!CreateDirectoryW(within(folder, aside).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return failed();
    return createNew(folder, aside + "\\" + name);
}

Result<File> openExisting(const Folder& folder, const std::string& name) {
    const std::wstring path = within(folder, name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return fault("a folder, not a file");
    // The link itself is opened, never what it points to.
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed();
    File held{toHandle(handle)};
    const Result<BY_HANDLE_FILE_INFORMATION> information = notALink(handle, "a link, not a file");
    if (!information) return information.failure();
    if (GetFileType(handle) != FILE_TYPE_DISK || (information.value().dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return fault("not a regular file");
    return held;
}

Result<> writeAt(const File& file, std::uint64_t offset, const void* bytes, std::size_t size) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        OVERLAPPED position = at(offset);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
        DWORD written = 0;
        if (!WriteFile(handleOf(file), next, chunk, &written, &position)) return failed();
        next += written;
        offset += written;
        size -= written;
    }
    return {};
}

Result<> readAt(const File& file, std::uint64_t offset, void* bytes, std::size_t size) {
    auto* next = static_cast<unsigned char*>(bytes);
    while (size > 0) {
        OVERLAPPED position = at(offset);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
        DWORD got = 0;
        if (!ReadFile(handleOf(file), next, chunk, &got, &position)) {
            if (GetLastError() != ERROR_HANDLE_EOF) return failed();
            got = 0;
        }
        if (got == 0) return fault("the file is shorter than its header says");
        next += got;
        offset += got;
        size -= got;
    }
    return {};
}

Result<std::uint64_t> fileSize(const File& file) {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handleOf(file), &length)) return failed();
    return static_cast<std::uint64_t>(length.QuadPart);
}

Result<File> duplicate(const File& file) {
    HANDLE second = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), handleOf(file), GetCurrentProcess(), &second, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return failed();
    return File{toHandle(second)};
}

Result<> stillNamed(const File& file) {
    // The folder is held open with no sharing for deletion, so its files keep their names;
    // asked all the same, as where the folder's own system does not keep that promise.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handleOf(file), &information)) return failed();
    if (information.nNumberOfLinks > 0) return {};
    return failed(ERROR_FILE_NOT_FOUND);
}

Result<> moveAside(const Folder& folder, const std::string& aside, const std::string& name) {
    if (!CreateDirectoryW(within(folder, aside).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return failed();
    if (!MoveFileExW(within(folder, name).c_str(), within(folder, aside + "\\" + name).c_str(), 0)) return failed();
    return {};
}

Result<> removeFile(const Folder& folder, const std::string& name) {
    if (DeleteFileW(within(folder, name).c_str())) return {};
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return failed(code);
}

Result<> renameFile(const Folder& folder, const std::string& from, const std::string& to) {
    if (!MoveFileExW(within(folder, from).c_str(), within(folder, to).c_str(), 0)) return failed();
    return {};
}

Result<> flushToDisk(const Folder&, const std::vector<const File*>& written, bool) {
    for (const File* file : written)
        if (!FlushFileBuffers(handleOf(*file))) return failed();
    return {};
}

} // namespace rawspool::files
