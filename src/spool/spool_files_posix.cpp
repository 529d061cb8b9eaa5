// The spool folder's files on POSIX: descriptors, pwrite/pread, one flush for a batch, flock.
#include "spool/spool_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rawspool::files {

namespace {

bool failed(std::string& error) {
    error = std::strerror(errno);
    return false;
}

int fd(const File& file) { return static_cast<int>(file.handle()); }

} // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (isOpen()) ::close(static_cast<int>(handle_));
        handle_ = other.release();
    }
    return *this;
}

File::~File() {
    if (isOpen()) ::close(static_cast<int>(handle_));
}

std::intptr_t File::release() {
    const std::intptr_t handle = handle_;
    handle_ = closed;
    return handle;
}

bool createNew(const std::string& path, File& file, std::string& error) {
    const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (opened < 0) return failed(error);
    file = File{opened};
    return true;
}

bool openExisting(const std::string& path, File& file, std::string& error) {
    const int opened = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (opened < 0) return failed(error);
    file = File{opened};
    return true;
}

bool writeAt(const File& file, std::uint64_t offset, const void* bytes, std::size_t size, std::string& error) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd(file), next, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(error);
        }
        next += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAt(const File& file, std::uint64_t offset, void* bytes, std::size_t size, std::string& error) {
    auto* next = static_cast<unsigned char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::pread(fd(file), next, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(error);
        }
        if (n == 0) {
            error = "the file is shorter than its header says";
            return false;
        }
        next += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool fileSize(const File& file, std::uint64_t& size, std::string& error) {
    struct stat status {};
    if (::fstat(fd(file), &status) != 0) return failed(error);
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool flushToDisk(const std::string& folder, const std::vector<const File*>& written, std::string& error) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return failed(error);
    const File folderFile{dir};
#ifdef __linux__
    // One flush of the folder's file system makes the whole batch durable, files and folder
    // entries: many small jobs do not pay a flush each. (It also writes out what other
    // programs have left in that file system's cache, which on a busy disk takes longer.)
    (void)written;
    if (::syncfs(dir) != 0) return failed(error);
#else
    for (const File* file : written)
        if (::fsync(fd(*file)) != 0) return failed(error);
    if (::fsync(dir) != 0) return failed(error);
#endif
    return true;
}

bool lockFolder(const std::string& folder, File& lock, bool& inUse, std::string& error) {
    inUse = false;
    const std::string path = folder + "/lock";
    const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (opened < 0) return failed(error);
    File held{opened};
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        inUse = errno == EWOULDBLOCK;
        return failed(error);
    }
    lock = std::move(held);
    return true;
}

} // namespace rawspool::files
