// Platform half of the serial-port layer; serial_port_posix.cpp and serial_port_windows.cpp
// implement it. Only the serial-port layer includes this header.
#pragma once

#include "console/result.hpp"
#include "settings/serial_line.hpp"

#include <boost/asio/serial_port.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rawspool::device {

using Handle = boost::asio::serial_port::native_handle_type;

// Opens the device for `name` exclusively, applies the line (by default 115200 8N1 without
// flow control, DTR and RTS inactive), discards pending input (never output). A failure's text
// is the service's (what follows "Exception: "), with the system's code where there is one.
Result<Handle> openDevice(const std::string& name, const SerialLine& line);

// The failure's text for a rate the port does not take.
std::string rateRefused(std::int64_t baud);

// Bytes the driver still holds for the line (0 when it cannot tell).
std::size_t queuedOutput(Handle handle);

// Ends what openDevice claimed beyond the handle (POSIX: the terminal's exclusive use), before
// every close of the device; the failure has the system's code and its detail.
Result<> endExclusiveUse(Handle handle);

// Closes a device that openDevice returned and that was never handed to a stream, having ended
// its exclusive use (whose failure it returns).
Result<> closeDevice(Handle handle);

// The ports the system knows, in its order.
std::vector<std::string> listPorts();

// Whether a read that returns no bytes only means that nothing arrived (Windows read
// time-outs) rather than that the line was hung up (POSIX).
extern const bool emptyReadIsIdle;

// Whether what a write hands to the driver outlives the process that wrote it: a terminal's
// driver sends its queue after the close, a pty keeps it for its reader (POSIX). A Windows
// port's written bytes are not known to (the driver's own buffering), so there a part counts
// only once its write has ended.
extern const bool takenBytesSurvive;

} // namespace rawspool::device
