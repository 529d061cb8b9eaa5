// The console's fixed texts, word for word; every line that shows one of them takes it from here.
#pragma once

#include <string_view>

namespace rawspool::texts {

inline constexpr std::string_view banner = "PROGRAMA HECHO POR rawspool";
inline constexpr std::string_view noSettingsFile = "No Hay Archivo de configuracion, config.yaml";
inline constexpr std::string_view settingsError = "Error en archivo de configuracion";
inline constexpr std::string_view portsHeading = "Available ports serial:";
inline constexpr std::string_view listening = "LISTEN HOST: ";  // + host + portPart + port + listeningEnd
inline constexpr std::string_view listeningEnd = " !! ";
inline constexpr std::string_view cannotListen = "ERROR INICIANDO  "; // + host + portPart + port
inline constexpr std::string_view portPart = " PORT: ";
// With several printers, before each one's listening line: its output and device.
inline constexpr std::string_view printerOutput = "Output: "; // + serial, shared, printer or network + " " + device
inline constexpr std::string_view localAddress = "Local address: ";
inline constexpr std::string_view connectionFrom = "Connection from ";
inline constexpr std::string_view tooManyClients = "Exceso de conexiones se desconecto.";
inline constexpr std::string_view waitingForSlot = "Waiting for a free slot: "; // + address:port
inline constexpr std::string_view clientLeft = "Client left";
inline constexpr std::string_view added = "Add ";                 // + size + addedEnd + timestamp
inline constexpr std::string_view addedEnd = " bytes in queue - ";
inline constexpr std::string_view writing = "Write ";             // + length + writingPart + ...
inline constexpr std::string_view writingPart = " bytes de (Part ";
inline constexpr std::string_view writingDelay = "), delay: ";
inline constexpr std::string_view removed = "Removiendo Index 0";
inline constexpr std::string_view cancelled = "Cancelled job "; // + id + cancelledBytes + size + cancelledEnd
inline constexpr std::string_view cancelledBytes = " (";
inline constexpr std::string_view cancelledEnd = " bytes)";
inline constexpr std::string_view openingPort = "Abriendo el puerto serial: ";
inline constexpr std::string_view portOpened = "Se abrio el puerto serial: ";
inline constexpr std::string_view exception = "Exception: ";
// A serial line that cannot be set as its settings ask (after exception).
inline constexpr std::string_view rateRefused = "SetCommState error: the port does not take "; // + rate + rateRefusedEnd
inline constexpr std::string_view rateRefusedEnd = " baud";
inline constexpr std::string_view noDtrDsrFlow =
    "SetCommState error: this system has no DTR/DSR flow control; wire the printer's DTR to CTS and set serial_flow: rtscts";

// The printer output (connection: printer).
inline constexpr std::string_view printersHeading = "Available printers:";
inline constexpr std::string_view noPrinterName = "No printer_name is set in config.yaml";
inline constexpr std::string_view noNetworkHost = "No network_host is set in config.yaml";
// What a heard printer says of itself, at each change: + the condition's text, and its detail
// in parentheses when there is one ("Printer status: Out of paper").
inline constexpr std::string_view printerStatusIs = "Printer status: ";
inline constexpr std::string_view cupsUnavailable = "CUPS cannot be loaded, CUPS queues cannot be printed to: "; // + reason

// The HTTP intake (only with http_port set).
inline constexpr std::string_view httpListening = "HTTP LISTEN HOST: "; // + host + portPart + port + listeningEnd
inline constexpr std::string_view httpCannotListen = "HTTP intake cannot listen on "; // + host + portPart + port + ": " + reason
inline constexpr std::string_view httpNeedsToken = "HTTP intake not started: "; // + host + httpNeedsTokenEnd
inline constexpr std::string_view httpNeedsTokenEnd = " is not a loopback address and no http_token is set";
inline constexpr std::string_view httpRefused = "HTTP refused "; // + address:port + " " + method + " " + path + ": " + status + " " + reason

// Cloud printing (only with cloud_url set).
inline constexpr std::string_view cloudPolling = "Cloud printing: polling "; // + URL + cloudPollingAs + id
inline constexpr std::string_view cloudPollingAs = " as ";
inline constexpr std::string_view cloudNotStarted = "Cloud printing not started: "; // + reason
// A poll, a job's fetch or its confirmation that failed, once until the failure changes.
inline constexpr std::string_view cloudFailed = "Cloud server: "; // + reason
inline constexpr std::string_view cloudAnswersAgain = "Cloud server answers again";
inline constexpr std::string_view cloudJobFetched = "Cloud job fetched: "; // + size + cloudJobFetchedBytes + media type + ")"
inline constexpr std::string_view cloudJobFetchedBytes = " bytes (";
inline constexpr std::string_view cloudJobConfirmed = "Cloud job confirmed: "; // + code
inline constexpr std::string_view cloudJobRefused = "Cloud job not printable: "; // + reason + ", told the server " + code
inline constexpr std::string_view cloudJobNotKept = "Cloud job not kept, fetched again later: "; // + reason

// The stop.
inline constexpr std::string_view stopped = "Stopped, jobs still queued: "; // + count + stoppedBytes + bytes
inline constexpr std::string_view stoppedBytes = ", bytes: ";
inline constexpr std::string_view stoppedKept = ", kept in the spool folder";
inline constexpr std::string_view stoppedLost = ", not kept: no spool_folder is set";

// The spool folder (only with spool_folder set).
inline constexpr std::string_view spoolFolder = "Spool folder ";           // + folder + one of:
inline constexpr std::string_view spoolRecovered = ": jobs queued again: "; // + count + spoolBytes
inline constexpr std::string_view spoolBytes = ", bytes: ";
inline constexpr std::string_view spoolInUse = " is in use by another rawspool";
inline constexpr std::string_view spoolUnusable = " cannot be used, jobs stay in memory only: "; // + reason
inline constexpr std::string_view spoolNarrowed = ": mode "; // spoolFolder + folder + this + mode + spoolNarrowedTo + mode
inline constexpr std::string_view spoolNarrowedTo = " gave others rights, narrowed to ";
inline constexpr std::string_view spoolRemade =
    ": not a folder of the service's own, renamed to "; // spoolFolder + folder + this + new name
inline constexpr std::string_view spoolDamaged = "Spool file never written whole, moved to "; // + folder + ": " + name
inline constexpr std::string_view spoolSetAside = "Spool file cannot be printed, moved to "; // + folder + ": " + name + ": " + reason
inline constexpr std::string_view spoolDropped = "Spool file cannot be printed, job dropped: "; // + name + ": " + reason
inline constexpr std::string_view spoolLeft = "Spool file left for the next start, it cannot be read now: "; // + name + ": " + reason
inline constexpr std::string_view spoolProgressLost =
    ": progress cannot be recorded, jobs printed may print again after a restart: "; // spoolFolder + folder + this + reason
inline constexpr std::string_view spoolBookLost =
    ": the book of jobs cannot be written, ids and finished jobs may be lost at a restart: "; // spoolFolder + folder + this + reason
inline constexpr std::string_view spoolNotKept = "Job of ";                // + size + spoolNotKeptEnd + reason
inline constexpr std::string_view spoolNotKeptEnd = " bytes not kept in the spool folder, it stays in memory only: ";

} // namespace rawspool::texts
