// POSIX file writer for the shared printer path (a plain file name on this platform).
#include "output/shared_path.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <optional>

namespace rawspool {

Result<> writeWholeFile(const std::string& path, const unsigned char* bytes, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fileFailure("Open", path, lastSystemFailure());
    std::optional<Failure> failure;
    std::size_t done = 0;
    while (done < size) { // one write, unless the system takes less at a time (a pipe)
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = fileFailure("Write", path, lastSystemFailure());
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !failure) failure = fileFailure("Close", path, lastSystemFailure());
    if (failure) return *std::move(failure);
    return {};
}

} // namespace rawspool
