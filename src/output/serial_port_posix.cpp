// POSIX half of the serial-port layer: terminal devices under /dev, configured raw with the
// line's rate, frame and flow control (115200 8N1 without flow control unless set), held
// exclusively.
#include "output/serial_device.hpp"
#include "output/serial_port.hpp"
#include "output/serial_termios.hpp"

#include "console/texts.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace rawspool::device {

const bool emptyReadIsIdle = false; // a zero-byte read on a terminal means it was hung up
const bool takenBytesSurvive = true;

namespace {

std::string devicePath(const std::string& name) {
    return !name.empty() && name.front() == '/' ? name : "/dev/" + name;
}

// The open's failure, in the words of "Exception: ..."; with the system's code, what the system
// said of it as its detail.
Failure refused(std::string text, long code = 0) {
    Failure failure{code, std::move(text)};
    if (code != 0) failure.detail = systemDetail(code);
    return failure;
}

// The same, once the device is open: it is closed (it is not held exclusively yet).
Failure refuse(int fd, std::string text, long code = 0) {
    ::close(fd);
    return refused(std::move(text), code);
}

Failure refuseWithCode(int fd) {
    const int code = errno;
    return refuse(fd, "Last error is " + std::to_string(code), code);
}

speed_t speedFor(std::int64_t baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
#ifdef B230400
    case 230400: return B230400;
#endif
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
    default: return B0; // a rate this system has no name for
    }
}

// A pseudo-terminal carries whole bytes: it reports 8 data bits without parity whatever it
// was given, so only there the frame's size and parity are not read back.
bool isPseudoTerminal(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
    const unsigned int kind = major(status.st_rdev);
    return kind >= 136 && kind <= 143; // the Unix 98 pty slaves
}

// Sets the terminal. The C library reads the line back after setting it and reports EINVAL
// when nothing changed although something else was asked for; a pseudo-terminal drops PARENB,
// so there a line with parity is refused so at every open after the first, though the
// terminal holds all the rest of it. Then what it holds decides, as on any device (lineTaken).
bool setTerminal(int fd, const termios& terminal, bool pseudoTerminal) {
    if (::tcsetattr(fd, TCSANOW, &terminal) == 0) return true;
    return pseudoTerminal && errno == EINVAL;
}

} // namespace

// Raw, every byte passed unchanged, the frame and flow control the line asks for. XON/XOFF
// stops output at DC3 from the printer and resumes it at DC1 (IXON); the computer never sends
// them itself (no IXOFF: everything the printer sends is read at once anyway), so the print
// data stays exactly as received. With parity, what the printer sends is checked (INPCK).
void setLine(termios& terminal, const SerialLine& line, speed_t speed) {
    ::cfmakeraw(&terminal);
    tcflag_t frame = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
#ifdef CMSPAR
    frame |= CMSPAR;
#endif
    terminal.c_cflag &= ~frame;
    terminal.c_cflag |= (line.dataBits == 7 ? CS7 : CS8) | CREAD | CLOCAL;
    if (line.parity != Parity::none) terminal.c_cflag |= PARENB;
    if (line.parity == Parity::odd) terminal.c_cflag |= PARODD;
    if (line.stopBits == 2) terminal.c_cflag |= CSTOPB;
    if (line.flow == FlowControl::rtscts) terminal.c_cflag |= CRTSCTS;
    terminal.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNPAR | PARMRK);
    if (line.parity != Parity::none) terminal.c_iflag |= INPCK;
    if (line.flow == FlowControl::xonxoff) terminal.c_iflag |= IXON;
    ::cfsetispeed(&terminal, speed);
    ::cfsetospeed(&terminal, speed);
}

// Drivers adjust what their hardware cannot do instead of refusing it.
bool lineTaken(const termios& applied, const termios& asked, bool pseudoTerminal) {
    tcflag_t kept = CSTOPB | CRTSCTS | PARODD;
    if (!pseudoTerminal) kept |= CSIZE | PARENB;
    return (applied.c_cflag & kept) == (asked.c_cflag & kept) &&
           (applied.c_iflag & (IXON | IXOFF)) == (asked.c_iflag & (IXON | IXOFF));
}

Result<Handle> openDevice(const std::string& name, const SerialLine& line) {
    const std::string path = devicePath(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT) return refused(path + "is not available", code);
        return refused("Last error is " + std::to_string(code), code);
    }
    // The lock stops other programs that lock their ports.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return refuseWithCode(fd);
    termios before{};
    if (::tcgetattr(fd, &before) != 0) {
        const int code = errno;
        return refuse(fd, "SetCommState error", code);
    }

    // The kernel's serial drivers know no DTR/DSR handshake: sending without it would overrun
    // a printer that relies on it, so the port is not used.
    if (line.flow == FlowControl::dtrdsr) return refuse(fd, std::string{texts::noDtrDsrFlow});
    const speed_t speed = speedFor(line.baud);
    if (speed == B0) return refuse(fd, rateRefused(line.baud));
    const bool pseudoTerminal = isPseudoTerminal(fd);
    termios terminal = before;
    setLine(terminal, line, speed);
    if (!setTerminal(fd, terminal, pseudoTerminal)) {
        const int code = errno;
        // Whether the rate is what the terminal refuses: the line as it was takes, the line as
        // it was at the new rate does not.
        termios atRate = before;
        const bool rateRefusedAlone = ::cfsetospeed(&atRate, speed) == 0 && ::cfsetispeed(&atRate, speed) == 0 &&
                                      ::tcsetattr(fd, TCSANOW, &atRate) != 0 &&
                                      ::tcsetattr(fd, TCSANOW, &before) == 0;
        return refuse(fd, rateRefusedAlone ? rateRefused(line.baud) : std::string("SetCommState error"), code);
    }
    termios applied{};
    if (::tcgetattr(fd, &applied) != 0) {
        const int code = errno;
        return refuse(fd, "SetCommState error", code);
    }
    // A driver that cannot reach the rate takes the nearest it can and says so here.
    if (::cfgetospeed(&applied) != speed) return refuse(fd, rateRefused(line.baud));
    if (!lineTaken(applied, terminal, pseudoTerminal)) return refuse(fd, "SetCommState error");

    // Reads wait for at least one byte, so a quiet printer costs nothing.
    applied.c_cc[VMIN] = 1;
    applied.c_cc[VTIME] = 0;
    if (!setTerminal(fd, applied, pseudoTerminal)) {
        const int code = errno;
        return refuse(fd, "SetCommTimeouts error", code);
    }

    // Without flow control DTR and RTS are held inactive; a pseudo-terminal has no modem
    // lines, so a refusal is not an error. With RTS/CTS both are active: DTR says the computer
    // is there, and the driver drops RTS itself while it cannot take what the printer sends.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, line.flow == FlowControl::rtscts ? TIOCMBIS : TIOCMBIC, &lines);
    // What the printer sent while nobody listened is dropped; output is never discarded:
    // bytes an earlier open handed over may still wait in the device (a pseudo-terminal or a
    // bridge that reads slowly reports its output queue as empty) and belong to a job.
    ::tcflush(fd, TCIFLUSH);
    // Exclusive like a Windows COM port, once nothing can refuse the open any more: other opens
    // of the terminal fail (root's excepted) until endExclusiveUse.
    ::ioctl(fd, TIOCEXCL);
    return fd;
}

Result<> endExclusiveUse(Handle handle) {
    // The flag belongs to the terminal, not to this descriptor: where the other side stays open
    // (a pseudo-terminal's, a network bridge's), it outlives the close, and every later open by
    // a user other than root fails with EBUSY. A terminal that was hung up (its printer side
    // went away) takes no request any more (EIO) and goes with its flag once closed.
    if (::ioctl(handle, TIOCNXCL) == 0 || errno == EIO) return {};
    const int code = errno;
    return Failure{code, "TIOCNXCL error", false, systemDetail(code)};
}

std::size_t queuedOutput(Handle handle) {
    int queued = 0;
    if (::ioctl(handle, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

Result<> closeDevice(Handle handle) {
    Result<> ended = endExclusiveUse(handle);
    ::close(handle);
    return ended;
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
