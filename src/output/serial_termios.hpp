// The terminal settings the POSIX serial port builds for a line (serial_port_posix.cpp), apart
// so that the frame it asks for can be checked where a pseudo-terminal does not show it.
#pragma once

#include "settings/serial_line.hpp"

#include <termios.h>

namespace rawspool::device {

// Makes `terminal` raw, with the line's frame and flow control at `speed`; what it held beyond
// that (other flags, control characters) stays.
void setLine(termios& terminal, const SerialLine& line, speed_t speed);

// Whether the driver took the line `asked` as `applied` shows it (a pseudo-terminal shows
// neither the frame's size nor its parity).
bool lineTaken(const termios& applied, const termios& asked, bool pseudoTerminal);

} // namespace rawspool::device
