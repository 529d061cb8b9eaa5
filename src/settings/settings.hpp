// The service's settings as one value: read once from config.yaml, immutable afterwards, and
// handed by reference to whoever needs them.
#pragma once

#include "settings/serial_line.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rawspool {

enum class OutputKind { serial, shared, printer };

struct Settings {
    std::int64_t maximumClients = 1;
    std::chrono::milliseconds interval{5}; // the dispatcher's period
    OutputKind output = OutputKind::serial;
    std::string serialPort;
    SerialLine serialLine; // rate, frame and flow control of the serial output
    std::int64_t serialBuffer = 32375;
    std::chrono::milliseconds serialDelay{50};
    std::int64_t sharedBuffer = 32375;
    std::chrono::milliseconds sharedDelay{50};
    std::string sharedPc;
    std::string sharedPrinter;
    std::string printerName; // an installed printer, or on POSIX a device path starting with '/'
    std::int64_t printerBuffer = 32375;
    std::chrono::milliseconds printerDelay{50};
    std::string serverHost = "127.0.0.1"; // the address exactly as written, which is also how it prints
    std::int64_t serverPort = 9100;
    std::string spoolFolder; // empty: jobs are kept in memory only
    // A client's blocks print together while it sends with pauses shorter than this (0 or
    // less: every block takes its turn in arrival order).
    std::chrono::milliseconds clientIdleTime{1000};
    // The HTTP intake, on server_host: none without http_port.
    std::optional<std::int64_t> httpPort;
    std::vector<std::string> httpOrigins; // pages of other origins that may call it
    std::string httpToken;                // needed on an address other than loopback
    std::int64_t httpMaxJob = std::int64_t{64} << 20;

    // The part size and the pause after each part of the chosen output.
    std::int64_t partSize() const {
        switch (output) {
        case OutputKind::serial: return serialBuffer;
        case OutputKind::shared: return sharedBuffer;
        case OutputKind::printer: return printerBuffer;
        }
        return serialBuffer;
    }
    std::chrono::milliseconds delay() const {
        switch (output) {
        case OutputKind::serial: return serialDelay;
        case OutputKind::shared: return sharedDelay;
        case OutputKind::printer: return printerDelay;
        }
        return serialDelay;
    }
};

} // namespace rawspool
