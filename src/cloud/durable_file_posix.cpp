#include "cloud/durable_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace rawspool::cloud {

namespace {

Result<> writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastSystemFailure();
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return lastSystemFailure();
    return {};
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

Result<> appendDurably(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return lastSystemFailure();
    Result<> written = writeAll(fd, text);
    ::close(fd);
    return written;
}

Result<> replaceDurably(const std::string& path, const std::string& text) {
    const std::string fresh = path + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return lastSystemFailure();
    Result<> written = writeAll(fd, text);
    ::close(fd);
    if (!written) return written;
    if (::rename(fresh.c_str(), path.c_str()) != 0) return lastSystemFailure();
    // The rename itself lasts once the folder is flushed.
    const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

Result<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return std::string{};
        return lastSystemFailure();
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string machineIdentity() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in && std::getline(in, id) && !id.empty()) return id;
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) return name;
    return "rawspool";
}

} // namespace rawspool::cloud
