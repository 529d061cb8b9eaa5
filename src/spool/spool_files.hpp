// Platform half of the spool folder (spool_files_posix.cpp, spool_files_windows.cpp): files
// held open by handle, written and read at offsets, flushed to the disk, and the folder's lock.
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

// Each returns false with the system's text in `error`.
bool createNew(const std::string& path, File& file, std::string& error);    // fails if it exists
bool openExisting(const std::string& path, File& file, std::string& error); // read and write
bool writeAt(const File& file, std::uint64_t offset, const void* bytes, std::size_t size, std::string& error);
bool readAt(const File& file, std::uint64_t offset, void* bytes, std::size_t size, std::string& error);
bool fileSize(const File& file, std::uint64_t& size, std::string& error);
// Data and metadata of these files, and the folder's entries, on the disk.
bool flushToDisk(const std::string& folder, const std::vector<const File*>& written, std::string& error);

// The folder's lock, held for as long as `lock` is open. False with `inUse` when another
// process holds it.
bool lockFolder(const std::string& folder, File& lock, bool& inUse, std::string& error);

} // namespace rawspool::files
