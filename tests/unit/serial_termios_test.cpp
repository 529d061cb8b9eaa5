// The terminal settings the POSIX serial port builds for each line: the frame's size and parity
// above all, which a pseudo-terminal, the black-box suite's printer, never shows; and which
// read-backs count as the line taken.
#include "output/serial_termios.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <termios.h>

namespace rawspool::device {
namespace {

struct Frame {
    const char* name;
    SerialLine line;
    speed_t speed;
    tcflag_t size;      // CS7 or CS8
    bool parity;        // PARENB, and INPCK on input
    bool odd;           // PARODD
    bool twoStopBits;   // CSTOPB
    bool rtscts;        // CRTSCTS
    bool xonOnOutput;   // IXON
};

void PrintTo(const Frame& frame, std::ostream* out) { *out << frame.name; }

SerialLine lineOf(std::int64_t baud, int dataBits, Parity parity, int stopBits, FlowControl flow) {
    SerialLine line;
    line.baud = baud;
    line.dataBits = dataBits;
    line.parity = parity;
    line.stopBits = stopBits;
    line.flow = flow;
    return line;
}

// What a terminal held before the service set it: cooked, with a frame of its own.
termios usedTerminal() {
    termios terminal{};
    terminal.c_iflag = ICRNL | IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNPAR | PARMRK | BRKINT;
    terminal.c_oflag = OPOST | ONLCR;
    terminal.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL | B9600;
    terminal.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    terminal.c_cc[VMIN] = 4;
    return terminal;
}

class LineBuilt : public ::testing::TestWithParam<Frame> {};

TEST_P(LineBuilt, HasTheFrameAndFlowItAsksFor) {
    const Frame& frame = GetParam();
    termios terminal = usedTerminal();
    setLine(terminal, frame.line, frame.speed);
    EXPECT_EQ(terminal.c_cflag & CSIZE, frame.size);
    EXPECT_EQ((terminal.c_cflag & PARENB) != 0, frame.parity);
    EXPECT_EQ((terminal.c_iflag & INPCK) != 0, frame.parity);
    EXPECT_EQ((terminal.c_cflag & PARODD) != 0, frame.odd);
    EXPECT_EQ((terminal.c_cflag & CSTOPB) != 0, frame.twoStopBits);
    EXPECT_EQ((terminal.c_cflag & CRTSCTS) != 0, frame.rtscts);
    EXPECT_EQ((terminal.c_iflag & IXON) != 0, frame.xonOnOutput);
    // Never sent by the computer itself, so the print data stays as received.
    EXPECT_EQ(terminal.c_iflag & (IXOFF | IXANY), 0u);
    // Local line, receiver on, no hang-up at close (a printer on the line keeps its state).
    EXPECT_EQ(terminal.c_cflag & (CLOCAL | CREAD | HUPCL), tcflag_t{CLOCAL | CREAD});
#ifdef CMSPAR
    EXPECT_EQ(terminal.c_cflag & CMSPAR, 0u);
#endif
    EXPECT_EQ(::cfgetospeed(&terminal), frame.speed);
    EXPECT_EQ(::cfgetispeed(&terminal), frame.speed);
    // Raw: every byte passed on unchanged, both ways.
    EXPECT_EQ(terminal.c_iflag & (ICRNL | ISTRIP | IGNPAR | PARMRK | BRKINT), 0u);
    EXPECT_EQ(terminal.c_oflag & OPOST, 0u);
    EXPECT_EQ(terminal.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineBuilt,
    ::testing::Values(
        Frame{"default_115200_8N1", SerialLine{}, B115200, CS8, false, false, false, false, false},
        Frame{"at_9600_7E1", lineOf(9600, 7, Parity::even, 1, FlowControl::none), B9600, CS7, true, false, false, false,
              false},
        Frame{"at_19200_7O2", lineOf(19200, 7, Parity::odd, 2, FlowControl::none), B19200, CS7, true, true, true, false,
              false},
        Frame{"at_4800_7N1", lineOf(4800, 7, Parity::none, 1, FlowControl::none), B4800, CS7, false, false, false, false,
              false},
        Frame{"at_38400_8E1", lineOf(38400, 8, Parity::even, 1, FlowControl::none), B38400, CS8, true, false, false,
              false, false},
        Frame{"at_57600_8O1", lineOf(57600, 8, Parity::odd, 1, FlowControl::none), B57600, CS8, true, true, false, false,
              false},
        Frame{"at_1200_8N2", lineOf(1200, 8, Parity::none, 2, FlowControl::none), B1200, CS8, false, false, true, false,
              false},
        Frame{"rtscts", lineOf(115200, 8, Parity::none, 1, FlowControl::rtscts), B115200, CS8, false, false, false,
              true, false},
        Frame{"xonxoff_7E2", lineOf(9600, 7, Parity::even, 2, FlowControl::xonxoff), B9600, CS7, true, false, true,
              false, true}),
    [](const ::testing::TestParamInfo<Frame>& frame) { return std::string{frame.param.name}; });

// The read-back: a real port shows the whole frame, a pseudo-terminal shows 8 data bits without
// parity whatever it was given. (what the driver changed, pseudo-terminal, taken)
struct ReadBack {
    const char* name;
    tcflag_t cflagCleared;
    tcflag_t cflagSet;
    tcflag_t iflagCleared;
    bool pseudoTerminal;
    bool taken;
};

void PrintTo(const ReadBack& readBack, std::ostream* out) { *out << readBack.name; }

class LineReadBack : public ::testing::TestWithParam<ReadBack> {};

TEST_P(LineReadBack, CountsAsTakenOnlyWhatTheDeviceCanShow) {
    const ReadBack& c = GetParam();
    termios asked = usedTerminal();
    setLine(asked, lineOf(9600, 7, Parity::odd, 2, FlowControl::xonxoff), B9600);
    termios applied = asked;
    applied.c_cflag = (applied.c_cflag & ~c.cflagCleared) | c.cflagSet;
    applied.c_iflag &= ~c.iflagCleared;
    EXPECT_EQ(lineTaken(applied, asked, c.pseudoTerminal), c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    ReadBacks, LineReadBack,
    ::testing::Values(ReadBack{"as_asked", 0, 0, 0, false, true},
                      ReadBack{"as_asked_on_a_pty", 0, 0, 0, true, true},
                      ReadBack{"eight_bits_without_parity_on_a_pty", CSIZE | PARENB, CS8, 0, true, true},
                      ReadBack{"eight_bits_on_a_port", CSIZE, CS8, 0, false, false},
                      ReadBack{"no_parity_on_a_port", PARENB, 0, 0, false, false},
                      ReadBack{"even_for_odd", PARODD, 0, 0, true, false},
                      ReadBack{"one_stop_bit", CSTOPB, 0, 0, true, false},
                      ReadBack{"rtscts_added", 0, CRTSCTS, 0, true, false},
                      ReadBack{"xonxoff_dropped", 0, 0, IXON, true, false}),
    [](const ::testing::TestParamInfo<ReadBack>& readBack) { return std::string{readBack.param.name}; });

} // namespace
} // namespace rawspool::device
