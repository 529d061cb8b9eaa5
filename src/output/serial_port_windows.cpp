// Serial ports on Windows: "\\.\" + name opened exclusively for overlapped I/O with the line's
// rate, frame and flow control, and the port list from the registry's SERIALCOMM key. Names
// are UTF-8 here and UTF-16 to the system, so a port named beyond ASCII is the one Windows
// calls that.
#include "output/serial_device.hpp"
#include "output/serial_port.hpp"

#include "console/windows_text.hpp"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace rawspool::device {

// Windows read time-outs complete a read with no bytes, which Asio reports as end of file;
// that only means that the printer had nothing to say.
const bool emptyReadIsIdle = true;
const bool takenBytesSurvive = false;

namespace {

// Closes the handle unless it was handed on. A port whose set-up failed is released at
// once instead of being left open: otherwise, as the device is never shared, every later
// open of the same port in this run would fail with "access denied" until restart.
class HandleGuard {
public:
    explicit HandleGuard(HANDLE handle) : handle_(handle) {}
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    ~HandleGuard() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    HANDLE handle_;
};

// The line's rate and frame, every byte passed through unchanged. Without flow control (the
// default, 115200 8N1) DTR and RTS are held inactive. The DCB starts zeroed so that no field
// is left to whatever the previous user of the port set, and the line is the same at every
// open.
DCB printerLine(const SerialLine& line) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = static_cast<DWORD>(line.baud);
    dcb.ByteSize = static_cast<BYTE>(line.dataBits);
    dcb.Parity = line.parity == Parity::even ? EVENPARITY : line.parity == Parity::odd ? ODDPARITY : NOPARITY;
    dcb.StopBits = line.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    // With parity the driver checks what the printer sends; it is dropped all the same.
    dcb.fParity = line.parity == Parity::none ? FALSE : TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    switch (line.flow) {
    case FlowControl::none: break;
    case FlowControl::rtscts:
        // Output waits while the printer holds CTS inactive; the driver drops RTS while its
        // input queue is full. DTR says the computer is there.
        dcb.fOutxCtsFlow = TRUE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        break;
    case FlowControl::dtrdsr:
        // The same on the other pair: output waits while the printer holds DSR inactive.
        dcb.fOutxDsrFlow = TRUE;
        dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        break;
    case FlowControl::xonxoff:
        // Output stops at XOFF from the printer and resumes at XON. The computer never sends
        // either (no fInX: what the printer sends is read at once), so the print data stays as
        // received.
        dcb.fOutX = TRUE;
        break;
    }
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    // XonChar and XoffChar hold the usual DC1 and DC3 (SetCommState refuses a DCB in which
    // the two are equal); they act on the line only with XON/XOFF.
    dcb.XonLim = 0;
    dcb.XoffLim = 0;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = 0;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;
    return dcb;
}

// The open's failure, in the words of "Exception: ..."; with the system's code, what the system
// said of it as its detail.
Failure refused(std::string text, DWORD code = 0) {
    Failure failure{static_cast<long>(code), std::move(text)};
    if (code != 0) failure.detail = systemDetail(static_cast<long>(code));
    return failure;
}

// Sets the line; the open's failure when the port does not take it.
std::optional<Failure> setLine(HANDLE handle, const SerialLine& wanted) {
    DCB before;
    std::memset(&before, 0, sizeof before);
    before.DCBlength = sizeof before;
    const bool known = GetCommState(handle, &before) != FALSE;
    DCB line = printerLine(wanted);
    if (!SetCommState(handle, &line)) {
        const DWORD code = GetLastError();
        // Whether the rate is what the port refuses: the same line at the rate the port had
        // is taken.
        if (!known || before.BaudRate == line.BaudRate) return refused("SetCommState error", code);
        DCB atOldRate = line;
        atOldRate.BaudRate = before.BaudRate;
        if (!SetCommState(handle, &atOldRate)) return refused("SetCommState error", code);
        return refused(rateRefused(wanted.baud), code);
    }
    // A driver may round the rate to one it can reach; then it is not the printer's.
    DCB applied;
    std::memset(&applied, 0, sizeof applied);
    applied.DCBlength = sizeof applied;
    if (GetCommState(handle, &applied) && applied.BaudRate != line.BaudRate) return refused(rateRefused(wanted.baud));
    return std::nullopt;
}

// Reads return what has arrived after a short quiet gap; writes never time out, so a
// large part simply waits in the driver's queue until the line has carried it.
COMMTIMEOUTS printerTimeouts() {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 10;
    timeouts.ReadTotalTimeoutMultiplier = 10;
    timeouts.ReadTotalTimeoutConstant = 1;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    return timeouts;
}

} // namespace

Result<Handle> openDevice(const std::string& name, const SerialLine& line) {
    const std::string devicePath = "\\\\.\\" + name;
    HANDLE handle = CreateFileW(toWide(devicePath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return refused(devicePath + "is not available", code);
        return refused("Last error is " + std::to_string(code), code);
    }
    HandleGuard guard(handle);

    if (std::optional<Failure> refusal = setLine(handle, line)) return *std::move(refusal);

    COMMTIMEOUTS timeouts = printerTimeouts();
    if (!SetCommTimeouts(handle, &timeouts)) {
        const DWORD code = GetLastError();
        return refused("SetCommTimeouts error", code);
    }

    if (!SetCommMask(handle, EV_RXCHAR)) {
        const DWORD code = GetLastError();
        return refused("SetCommMask error", code);
    }

    // What the printer sent while nobody listened is dropped. Output is never purged: a
    // virtual port may still hold bytes of a job handed over before the last close. A failed
    // purge leaves nothing worse than stale input, so it does not stop the open.
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_RXABORT);

    return guard.release();
}

std::size_t queuedOutput(Handle handle) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle, &errors, &status)) return 0;
    return status.cbOutQue;
}

// The share mode that made the port exclusive ends with its handle.
Result<> endExclusiveUse(Handle) { return {}; }

Result<> closeDevice(Handle handle) {
    CloseHandle(handle);
    return {};
}

std::vector<std::string> listPorts() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return names;

    // Size the buffers from the key itself, so long value names or data are no limit; a
    // value added meanwhile that is longer still grows them below. Lengths are in characters
    // for names and in bytes for data.
    DWORD maxNameLength = 0;
    DWORD maxDataLength = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         &maxNameLength, &maxDataLength, nullptr, nullptr) != ERROR_SUCCESS) {
        maxNameLength = MAX_PATH;
        maxDataLength = MAX_PATH * sizeof(wchar_t);
    }
    std::vector<wchar_t> valueName(maxNameLength + 1);
    std::vector<wchar_t> data(maxDataLength / sizeof(wchar_t) + 1);

    for (DWORD index = 0;;) {
        DWORD nameLength = static_cast<DWORD>(valueName.size());
        DWORD dataLength = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, valueName.data(), &nameLength, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data.data()), &dataLength);
        if (result == ERROR_MORE_DATA) {
            valueName.resize(valueName.size() * 2);
            data.resize(std::max<std::size_t>(data.size() * 2, dataLength / sizeof(wchar_t) + 1));
            continue;
        }
        // ERROR_NO_MORE_ITEMS ends the list; any other failure ends it too, keeping the
        // ports found so far, since a partial list is still the best the start-up can show.
        if (result != ERROR_SUCCESS) break;
        if (type == REG_SZ) {
            // The data need not end in a terminator: it ends at the first one or at its length.
            const std::size_t characters = dataLength / sizeof(wchar_t);
            names.push_back(toUtf8(std::wstring_view{data.data(), wcsnlen(data.data(), characters)}));
        }
        ++index;
    }
    RegCloseKey(key);
    return names;
}

} // namespace rawspool::device
