// The settings of a serial line: rate, frame and flow control, one small value that each
// serial output holds. The defaults are the line the printers expect out of the box.
#pragma once

#include <array>
#include <cstdint>

namespace rawspool {

enum class Parity { none, even, odd };

// rtscts: the printer's CTS holds output, RTS is raised while we can receive; xonxoff: DC3
// and DC1 from the printer stop and resume output; dtrdsr: the printer's DSR holds output.
enum class FlowControl { none, rtscts, xonxoff, dtrdsr };

struct SerialLine {
    std::int64_t baud = 115200;
    int dataBits = 8;
    Parity parity = Parity::none;
    int stopBits = 1;
    FlowControl flow = FlowControl::none;

    bool operator==(const SerialLine&) const = default;
};

// The rates serial_baud takes, in rising order.
inline constexpr std::array<std::int64_t, 11> serialRates{1200,  2400,   4800,   9600,   19200, 38400,
                                                          57600, 115200, 230400, 460800, 921600};

} // namespace rawspool
