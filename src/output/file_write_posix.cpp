// POSIX file writer for the shared printer path (a plain file name on this platform).
#include "output/shared_path.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace rawspool {

namespace {
std::string failure(const char* operation, const std::string& path, int code) {
    return fileErrorText(operation, path, std::strerror(code), code);
}
} // namespace

std::string writeWholeFile(const std::string& path, const unsigned char* bytes, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return failure("Open", path, errno);
    std::string error;
    std::size_t done = 0;
    while (done < size) { // one write, unless the system takes less at a time (a pipe)
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = failure("Write", path, errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error.empty()) error = failure("Close", path, errno);
    return error;
}

} // namespace rawspool
