// The service's settings as one value: the service's own values and one section per printer,
// read once from config.yaml, immutable afterwards, and handed by reference to whoever needs
// them (each printer's parts get their section, not the whole).
#pragma once

#include "settings/serial_line.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rawspool {

enum class OutputKind { serial, shared, printer, network };

// How the printer's own status is read back: not at all, in its command language, or from
// the installed printer's spooler.
enum class StatusLanguage { none, escpos, zpl, spooler };

// One printer: its output, its pacing, its listener and its queue. The member initialisers
// are the defaults of every key, the one table of them; a printer of a `printers:` entry
// starts from the values of the file's top level instead.
struct PrinterSettings {
    std::string name; // empty for the one printer of a file without `printers:`
    OutputKind output = OutputKind::serial;
    std::string serialPort;
    SerialLine serialLine; // rate, frame and flow control of the serial output
    std::string sharedPc;
    std::string sharedPrinter;
    std::string printerName; // an installed printer, or on POSIX a device path starting with '/'
    // The CUPS server of an installed printer on POSIX: host, host:port or a socket's path;
    // empty: libcups's own (CUPS_SERVER, client.conf, the local one).
    std::string cupsServer;
    std::string networkHost;  // a network printer: an IPv4 or IPv6 address, or a host name
    std::int64_t networkPort = 9100;
    // The longest wait for a network printer at each step: the name and the connection, a
    // write that makes no progress, its close after a run.
    std::chrono::milliseconds networkTimeout{10000};
    StatusLanguage printerStatus = StatusLanguage::none;
    // Between two status requests while nothing was heard from the printer.
    std::chrono::milliseconds statusInterval{1000};
    // A write that takes no byte for this long: the printer is not taking data.
    std::chrono::milliseconds printerStallTime{10000};
    // The part size and the pause after each part, from the keys of the chosen output
    // (serial_buffer and serial_delay, shared_..., printer_..., network_...).
    std::int64_t partSize = 32375;
    std::chrono::milliseconds delay{50};
    std::string serverHost = "127.0.0.1"; // the address exactly as written, which is also how it prints
    std::int64_t serverPort = 9100;
    std::int64_t maximumClients = 1;
    std::chrono::milliseconds interval{5}; // the dispatcher's period
    // A client's blocks print together while it sends with pauses shorter than this (0 or
    // less: every block takes its turn in arrival order).
    std::chrono::milliseconds clientIdleTime{1000};
    std::string spoolFolder; // empty: jobs are kept in memory only
    // Cloud printing: the server this printer polls for jobs (empty: none), the seconds between
    // polls, the identity the server knows it by (empty: one derived from the machine and the
    // printer's name), a CA file trusted beside the system's, the user:password sent with each
    // request, and the width in dots that images are printed at (0: the language's common one).
    std::string cloudUrl;
    std::int64_t cloudInterval = 5;
    std::string cloudId;
    std::string cloudCa;
    std::string cloudToken;
    std::int64_t cloudWidth = 0;
};

struct Settings {
    // Of the top level: a printer's own folder without `printers:`, the folder that holds a
    // subfolder per printer with it.
    std::string spoolFolder;
    std::vector<PrinterSettings> printers; // at least one, in the file's order

    // The HTTP intake, on the top level's server_host: none without http_port.
    std::string serverHost = "127.0.0.1";
    std::optional<std::int64_t> httpPort;
    std::vector<std::string> httpOrigins; // pages of other origins that may call it
    std::string httpToken;                // needed on an address other than loopback
    std::int64_t httpMaxJob = std::int64_t{64} << 20;
};

} // namespace rawspool
