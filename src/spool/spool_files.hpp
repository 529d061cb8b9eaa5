// Platform half of the spool folder (spool_files_posix.cpp, spool_files_windows.cpp): the
// folder held open from the start, so that every file is named within the folder that was
// locked, whatever becomes of its path; files opened only while they are used, never through
// a link, and only when they are regular files; positioned reads and writes; the flush.
#pragma once

#include "console/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rawspool::files {

// An open file, closed when the object goes.
class File {
public:
    File() = default;
    explicit File(std::intptr_t handle) : handle_(handle) {}
    File(File&& other) noexcept : handle_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const { return handle_ != closed; }
    std::intptr_t handle() const { return handle_; }
    std::intptr_t release();

    static constexpr std::intptr_t closed = -1;

private:
    std::intptr_t handle_ = closed;
};

// The folder as it was opened (and made, 0700 where the system has modes, with the folders
// above it that were missing).
struct Folder {
    File handle;
    std::string path;   // as given, UTF-8
    std::string where;  // the same, absolute: what its path is checked against later
    std::uint64_t device = 0, node = 0; // its identity (device and inode; volume and file ID)
};

// What an entry that should be a folder of the service's own was found to be.
enum class Standing {
    missing,
    own,        // a folder of the service's user, for it alone
    narrowed,   // one whose mode gave others rights: narrowed to 0700 (`mode` says what it was)
    foreign,    // a folder of another user
    notAFolder, // a link, a file, a device
};

// What a folder's entry was found to be, and its mode where the system has modes.
struct Entry {
    Standing standing = Standing::missing;
    unsigned mode = 0;
};

// The folder's lock: its file `lock`, held for as long as `file` is open; none, with `inUse`,
// while another process holds it.
struct Lock {
    File file;
    bool inUse = false;
};

// Each fails with the system's reason; `passing` when it says nothing about the file itself
// (out of descriptors or memory, no permission, an I/O error), so that a later try may work.
Result<Folder> openFolder(const std::string& path);
// The folder itself (`name` empty) or the entry `name` within it, looked at as it is (a link is
// not followed).
Result<Entry> inspectFolder(const Folder& folder, const std::string& name);
// Whether the folder's path still names the folder opened: failed, as a file not found, once it
// was removed, or renamed (and another made under its name).
Result<> stillThere(const Folder& folder);
Result<Lock> lockFolder(const Folder& folder);
// The names in the folder that are plain ASCII (no other name is ever a job's).
Result<std::vector<std::string>> listNames(const Folder& folder);
Result<File> createNew(const Folder& folder, const std::string& name); // fails if it exists
// The same, in the subfolder `aside` (made if missing).
Result<File> createAside(const Folder& folder, const std::string& aside, const std::string& name);
// Read and write; a link, a folder or a device is refused (not `passing`).
Result<File> openExisting(const Folder& folder, const std::string& name);
Result<> writeAt(const File& file, std::uint64_t offset, const void* bytes, std::size_t size);
Result<> readAt(const File& file, std::uint64_t offset, void* bytes, std::size_t size);
Result<std::uint64_t> fileSize(const File& file);
// A second handle of the same open file, to flush it while its first may be closed.
Result<File> duplicate(const File& file);
// Whether the open file still has a name: failed, as a file not found, once it was removed
// (with its folder) while open.
Result<> stillNamed(const File& file);
// Into the subfolder `aside` (made if missing), under the same name.
Result<> moveAside(const Folder& folder, const std::string& aside, const std::string& name);
Result<> removeFile(const Folder& folder, const std::string& name);
// A new name within the folder, replacing nothing.
Result<> renameFile(const Folder& folder, const std::string& from, const std::string& to);
// Data and size of these files on the disk, and, with `entries`, the folder's entries (files
// made, renamed or removed since the last flush).
Result<> flushToDisk(const Folder& folder, const std::vector<const File*>& written, bool entries);

// A failure of the service's own wording, which says something about the file itself.
inline Failure fault(std::string text) { return Failure{0, std::move(text)}; }

} // namespace rawspool::files
