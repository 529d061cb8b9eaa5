// The output writer: sends one part to the serial port or the shared printer, then pauses.
#pragma once

#include "output/part.hpp"
#include "output/serial_port.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace rawspool {

// The cached serial port, or none. Set by writeDirect, cleared by the dispatcher's release.
extern SerialPort* serialPort;

// Writes the part to the configured output and pauses `delay` ms; prints its own failures
// and returns false for them (without the pause).
asio::awaitable<bool> writeDirect(Part part, std::int64_t delay);

// The lowest part number handed to the serial port whose write failed afterwards, once.
std::optional<std::size_t> takeLostPart();

// Waits until the serial port has written everything handed over (or a write failed).
asio::awaitable<void> drainOutput();

} // namespace rawspool
