// The spool folder's files on POSIX: the folder's descriptor and names within it (openat and
// the like), its device and inode checked against its path, O_NOFOLLOW and a check of the
// file's kind, pwrite/pread, fdatasync of each file written and fsync of the folder when its
// entries changed, flock.
#include "spool/spool_files.hpp"

#include "console/console.hpp"
#include "console/result.hpp"
#include "console/utf8_path.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace rawspool::files {

namespace {

// Errors that say nothing about the file: the same call may work later.
bool passes(int code) {
    return code == EMFILE || code == ENFILE || code == ENOMEM || code == EACCES || code == EPERM || code == EIO ||
           code == EINTR || code == EAGAIN;
}

Failure failed(int code = errno) {
    Failure failure = systemFailure(code); // thread-safe: this runs on the store's workers
    failure.passing = passes(code);
    return failure;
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

Result<Folder> openFolder(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path where = fs::absolute(pathFromUtf8(path), ec);
    if (ec) return fault(errorText(ec));
    // The folder and those above it that are missing, made for the service's user alone
    // whatever the umask.
    fs::path level;
    for (const fs::path& part : where) {
        level /= part;
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return failed();
    }
    const int opened = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return failed();
    Folder folder;
    folder.handle = File{opened};
    struct stat status {};
    if (::fstat(opened, &status) != 0) return failed();
    folder.path = path;
    folder.where = utf8Of(where);
    folder.device = static_cast<std::uint64_t>(status.st_dev);
    folder.node = static_cast<std::uint64_t>(status.st_ino);
    return folder;
}

Result<Entry> inspectFolder(const Folder& folder, const std::string& name) {
    // A folder within it is looked at as it is, and opened only as a folder, never through a
    // link, so that what is narrowed is the entry itself.
    File within;
    if (!name.empty()) {
        struct stat entry {};
        if (::fstatat(fd(folder.handle), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return failed();
            return Entry{Standing::missing};
        }
        if (!S_ISDIR(entry.st_mode)) return Entry{Standing::notAFolder, static_cast<unsigned>(entry.st_mode & 07777)};
        const int opened = ::openat(fd(folder.handle), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (opened < 0) return failed();
        within = File{opened};
    }
    const int held = name.empty() ? fd(folder.handle) : fd(within);
    struct stat status {};
    if (::fstat(held, &status) != 0) return failed();
    Entry entry{Standing::own, static_cast<unsigned>(status.st_mode & 07777)};
    if (!S_ISDIR(status.st_mode)) {
        entry.standing = Standing::notAFolder;
    } else if (status.st_uid != ::geteuid()) {
        entry.standing = Standing::foreign;
    } else if ((status.st_mode & 077) != 0) {
        if (::fchmod(held, status.st_mode & 0700) != 0) return failed();
        entry.standing = Standing::narrowed;
    }
    return entry;
}

Result<> stillThere(const Folder& folder) {
    struct stat status {};
    if (::stat(folder.where.c_str(), &status) != 0) return failed();
    if (static_cast<std::uint64_t>(status.st_dev) == folder.device &&
        static_cast<std::uint64_t>(status.st_ino) == folder.node)
        return {};
    return failed(ENOENT);
}

Result<Lock> lockFolder(const Folder& folder) {
    const int opened = ::openat(fd(folder.handle), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0) {
        if (errno == ELOOP) return fault("its lock is a link, not a file");
        return failed();
    }
    File held{opened};
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Lock{File{}, true};
        return failed();
    }
    return Lock{std::move(held), false};
}

Result<std::vector<std::string>> listNames(const Folder& folder) {
    const int listing = ::openat(fd(folder.handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return failed();
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        const int code = errno;
        ::close(listing);
        return failed(code);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        bool ascii = true;
        for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii && name != "." && name != "..") names.push_back(std::move(name));
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0) return failed(code);
    return names;
}

Result<File> createNew(const Folder& folder, const std::string& name) {
    const int opened =
        ::openat(fd(folder.handle), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0) return failed();
    return File{opened};
}

Result<File> createAside(const Folder& folder, const std::string& aside, const std::string& name) {
    if (::mkdirat(fd(folder.handle), aside.c_str(), 0700) != 0 && errno != EEXIST) return failed();
    const int into = ::openat(fd(folder.handle), aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (into < 0) return failed();
    const File held{into};
    const int opened = ::openat(into, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0) return failed();
    return File{opened};
}

Result<File> openExisting(const Folder& folder, const std::string& name) {
    // Not blocking: a FIFO named like a job must not stall the service.
    const int opened = ::openat(fd(folder.handle), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) {
        if (errno == ELOOP) return fault("a link, not a file");
        if (errno == EISDIR) return fault("a folder, not a file");
        return failed();
    }
    File held{opened};
    struct stat status {};
    if (::fstat(opened, &status) != 0) return failed();
    if (!S_ISREG(status.st_mode)) return fault("not a regular file");
    return held;
}

Result<> writeAt(const File& file, std::uint64_t offset, const void* bytes, std::size_t size) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd(file), next, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed();
        }
        next += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<> readAt(const File& file, std::uint64_t offset, void* bytes, std::size_t size) {
    auto* next = static_cast<unsigned char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::pread(fd(file), next, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed();
        }
        if (n == 0) return fault("the file is shorter than its header says");
        next += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::uint64_t> fileSize(const File& file) {
    struct stat status {};
    if (::fstat(fd(file), &status) != 0) return failed();
    return static_cast<std::uint64_t>(status.st_size);
}

Result<File> duplicate(const File& file) {
    const int opened = ::fcntl(fd(file), F_DUPFD_CLOEXEC, 0);
    if (opened < 0) return failed();
    return File{opened};
}

Result<> stillNamed(const File& file) {
    struct stat status {};
    if (::fstat(fd(file), &status) != 0) return failed();
    if (status.st_nlink > 0) return {};
    return failed(ENOENT);
}

Result<> moveAside(const Folder& folder, const std::string& aside, const std::string& name) {
    if (::mkdirat(fd(folder.handle), aside.c_str(), 0700) != 0 && errno != EEXIST) return failed();
    const int into = ::openat(fd(folder.handle), aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (into < 0) return failed();
    const File held{into};
    if (::renameat(fd(folder.handle), name.c_str(), into, name.c_str()) != 0) return failed();
    return {};
}

Result<> removeFile(const Folder& folder, const std::string& name) {
    if (::unlinkat(fd(folder.handle), name.c_str(), 0) != 0 && errno != ENOENT) return failed();
    return {};
}

Result<> renameFile(const Folder& folder, const std::string& from, const std::string& to) {
    if (::faccessat(fd(folder.handle), to.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) return failed(EEXIST);
    if (::renameat(fd(folder.handle), from.c_str(), fd(folder.handle), to.c_str()) != 0) return failed();
    return {};
}

Result<> flushToDisk(const Folder& folder, const std::vector<const File*>& written, bool entries) {
    // Each file's data and size, then the folder's entries: only the service's own writes,
    // whatever else waits in the file system's cache.
    for (const File* file : written)
        if (::fdatasync(fd(*file)) != 0) return failed();
    if (entries && ::fsync(fd(folder.handle)) != 0) return failed();
    return {};
}

} // namespace rawspool::files
