// POSIX half of the serial-port layer: terminal devices under /dev, configured raw at
// 115200 8N1 without flow control, held exclusively.
#include "output/serial_device.hpp"
#include "output/serial_port.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace rawspool::device {

const bool emptyReadIsIdle = false; // a zero-byte read on a terminal means it was hung up

namespace {

std::string devicePath(const std::string& name) {
    return !name.empty() && name.front() == '/' ? name : "/dev/" + name;
}

[[noreturn]] void fail(int fd, const std::string& text) {
    ::close(fd);
    throw PortError(text);
}

} // namespace

Handle openDevice(const std::string& name) {
    const std::string path = devicePath(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) throw PortError(path + "is not available");
        throw PortError("Last error is " + std::to_string(errno));
    }
    // Exclusive like a Windows COM port: TIOCEXCL stops other opens of the terminal, and the
    // lock stops other programs that lock their ports (root ignores TIOCEXCL).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) fail(fd, "Last error is " + std::to_string(errno));
    termios line{};
    if (::tcgetattr(fd, &line) != 0) fail(fd, "SetCommState error");
    ::ioctl(fd, TIOCEXCL);

    ::cfmakeraw(&line);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    line.c_cflag |= CS8 | CREAD | CLOCAL;
    line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNPAR | PARMRK);
    ::cfsetispeed(&line, B115200);
    ::cfsetospeed(&line, B115200);
    if (::tcsetattr(fd, TCSANOW, &line) != 0) fail(fd, "SetCommState error");
    termios applied{};
    if (::tcgetattr(fd, &applied) != 0 || ::cfgetospeed(&applied) != B115200 ||
        (applied.c_cflag & CSIZE) != CS8 || (applied.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0)
        fail(fd, "SetCommState error");

    // Reads wait for at least one byte, so a quiet printer costs nothing.
    applied.c_cc[VMIN] = 1;
    applied.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &applied) != 0) fail(fd, "SetCommTimeouts error");

    // DTR and RTS inactive; a pseudo-terminal has no modem lines, so a refusal is not an error.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &lines);
    // What the printer sent while nobody listened is dropped; output is never discarded:
    // bytes an earlier open handed over may still wait in the device (a pseudo-terminal or a
    // bridge that reads slowly reports its output queue as empty) and belong to a job.
    ::tcflush(fd, TCIFLUSH);
    return fd;
}

std::size_t queuedOutput(Handle handle) {
    int queued = 0;
    if (::ioctl(handle, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

void closeDevice(Handle handle) {
    ::close(handle);
}

namespace {

bool hasUart(const std::filesystem::path& entry) {
    // Serial-core ports report their UART type; 0 means no UART behind the name (ttyS4..31).
    std::ifstream type{entry / "type"};
    int value = -1;
    if (type >> value) return value != 0;
    return true;
}

// Sorts ttyS2 before ttyS10: by the name's letters, then by its number.
std::tuple<std::string, long, std::string> naturalKey(const std::string& name) {
    auto digits = std::find_if(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
    std::string stem{name.begin(), digits};
    std::string rest{digits, name.end()};
    long number = rest.empty() ? -1 : std::strtol(rest.c_str(), nullptr, 10);
    return {stem, number, rest};
}

} // namespace

std::vector<std::string> listPorts() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator{"/sys/class/tty", ec}) {
        std::error_code linkError;
        if (!std::filesystem::exists(entry.path() / "device", linkError)) continue;
        if (!hasUart(entry.path())) continue;
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return naturalKey(a) < naturalKey(b); });
    return names;
}

} // namespace rawspool::device
