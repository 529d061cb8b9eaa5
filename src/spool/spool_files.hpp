// Platform half of the spool folder (spool_files_posix.cpp, spool_files_windows.cpp): the
// folder held open from the start, so that every file is named within the folder that was
// locked, whatever becomes of its path; files opened only while they are used, never through
// a link, and only when they are regular files; positioned reads and writes; the flush.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Why something failed: the system's text, and whether it says nothing about the file itself
// (out of descriptors or memory, no permission, an I/O error), so that a later try may work.
struct Failure {
    std::string text;
    bool passing = false;
};

// Each returns false with the reason in `failure`.
bool openFolder(const std::string& path, Folder& folder, Failure& failure);
// The folder itself (`name` empty) or the entry `name` within it, looked at as it is (a link is
// not followed).
bool inspectFolder(const Folder& folder, const std::string& name, Standing& standing, unsigned& mode,
                   Failure& failure);
// Whether the folder's path still names the folder opened: false, as a file not found, once it
// was removed, or renamed (and another made under its name).
bool stillThere(const Folder& folder, Failure& failure);
// The folder's lock (its file `lock`), held for as long as `lock` is open. False with `inUse`
// when another process holds it.
bool lockFolder(const Folder& folder, File& lock, bool& inUse, Failure& failure);
// The names in the folder that are plain ASCII (no other name is ever a job's).
bool listNames(const Folder& folder, std::vector<std::string>& names, Failure& failure);
bool createNew(const Folder& folder, const std::string& name, File& file, Failure& failure); // fails if it exists
// The same, in the subfolder `aside` (made if missing).
bool createAside(const Folder& folder, const std::string& aside, const std::string& name, File& file,
                 Failure& failure);
// Read and write; a link, a folder or a device is refused (not `passing`).
bool openExisting(const Folder& folder, const std::string& name, File& file, Failure& failure);
bool writeAt(const File& file, std::uint64_t offset, const void* bytes, std::size_t size, Failure& failure);
bool readAt(const File& file, std::uint64_t offset, void* bytes, std::size_t size, Failure& failure);
bool fileSize(const File& file, std::uint64_t& size, Failure& failure);
// A second handle of the same open file, to flush it while its first may be closed.
bool duplicate(const File& file, File& copy, Failure& failure);
// Whether the open file still has a name: false, as a file not found, once it was removed
// (with its folder) while open.
bool stillNamed(const File& file, Failure& failure);
// Into the subfolder `aside` (made if missing), under the same name.
bool moveAside(const Folder& folder, const std::string& aside, const std::string& name, Failure& failure);
bool removeFile(const Folder& folder, const std::string& name, Failure& failure);
// A new name within the folder, replacing nothing.
bool renameFile(const Folder& folder, const std::string& from, const std::string& to, Failure& failure);
// Data and size of these files on the disk, and, with `entries`, the folder's entries (files
// made, renamed or removed since the last flush).
bool flushToDisk(const Folder& folder, const std::vector<const File*>& written, bool entries, Failure& failure);

} // namespace rawspool::files
