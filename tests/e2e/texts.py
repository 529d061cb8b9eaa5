"""The service's fixed console texts, word for word, under the names src/console/texts.hpp
gives them; the tests take every such text from here, and the lines made of them too.
tests/source/test_texts.py checks this file against texts.hpp."""

BANNER_PREFIX = "PROGRAMA HECHO POR "  # the banner up to the program's name
BANNER = BANNER_PREFIX + "rawspool"
NO_SETTINGS_FILE = "No Hay Archivo de configuracion, config.yaml"
SETTINGS_ERROR = "Error en archivo de configuracion"
PORTS_HEADING = "Available ports serial:"
LISTENING = "LISTEN HOST: "  # + host + PORT_PART + port + LISTENING_END
LISTENING_END = " !! "
CANNOT_LISTEN = "ERROR INICIANDO  "  # + host + PORT_PART + port
PORT_PART = " PORT: "
PRINTER_OUTPUT = "Output: "  # with several printers: + serial, shared, printer or network + " " + device
LOCAL_ADDRESS = "Local address: "
CONNECTION_FROM = "Connection from "
TOO_MANY_CLIENTS = "Exceso de conexiones se desconecto."
WAITING_FOR_SLOT = "Waiting for a free slot: "  # + address:port
CLIENT_LEFT = "Client left"
ADDED = "Add "  # + size + ADDED_END + timestamp
ADDED_END = " bytes in queue - "
WRITING = "Write "  # + length + WRITING_PART + part/count + WRITING_DELAY + delay, timestamp
WRITING_PART = " bytes de (Part "
WRITING_DELAY = "), delay: "
REMOVED = "Removiendo Index 0"
CANCELLED = "Cancelled job "  # + id + CANCELLED_BYTES + size + CANCELLED_END
CANCELLED_BYTES = " ("
CANCELLED_END = " bytes)"
OPENING_PORT = "Abriendo el puerto serial: "
PORT_OPENED = "Se abrio el puerto serial: "
EXCEPTION = "Exception: "
RATE_REFUSED = "SetCommState error: the port does not take "  # + rate + RATE_REFUSED_END
RATE_REFUSED_END = " baud"
NO_DTR_DSR_FLOW = "SetCommState error: this system has no DTR/DSR flow control; " \
    "wire the printer's DTR to CTS and set serial_flow: rtscts"


def listening_line(host, port):
    return "%s%s%s%s%s" % (LISTENING, host, PORT_PART, port, LISTENING_END)


def cannot_listen_line(host, port):
    return "%s%s%s%s" % (CANNOT_LISTEN, host, PORT_PART, port)


def opening_lines(port_name):
    """The lines of a serial port opened without a failure."""
    return [OPENING_PORT + port_name, "", PORT_OPENED + port_name, ""]
HTTP_LISTENING = "HTTP LISTEN HOST: "  # + host + PORT_PART + port + LISTENING_END
HTTP_CANNOT_LISTEN = "HTTP intake cannot listen on "  # + host + PORT_PART + port + ": " + reason
HTTP_NEEDS_TOKEN = "HTTP intake not started: "  # + host + HTTP_NEEDS_TOKEN_END
HTTP_NEEDS_TOKEN_END = " is not a loopback address and no http_token is set"
HTTP_REFUSED = "HTTP refused "  # + address:port + " " + method + " " + path + ": " + status + " " + reason
CLOUD_POLLING = "Cloud printing: polling "  # + URL + CLOUD_POLLING_AS + id
CLOUD_POLLING_AS = " as "
CLOUD_NOT_STARTED = "Cloud printing not started: "  # + reason
CLOUD_FAILED = "Cloud server: "  # + reason, once until the failure changes
CLOUD_ANSWERS_AGAIN = "Cloud server answers again"
CLOUD_JOB_FETCHED = "Cloud job fetched: "  # + size + CLOUD_JOB_FETCHED_BYTES + media type + ")"
CLOUD_JOB_FETCHED_BYTES = " bytes ("
CLOUD_JOB_CONFIRMED = "Cloud job confirmed: "  # + code
CLOUD_JOB_REFUSED = "Cloud job not printable: "  # + reason + ", told the server " + code
CLOUD_JOB_NOT_KEPT = "Cloud job not kept, fetched again later: "  # + reason
STOPPED = "Stopped, jobs still queued: "  # + count + STOPPED_BYTES + bytes (+ STOPPED_KEPT / STOPPED_LOST)
STOPPED_BYTES = ", bytes: "
STOPPED_KEPT = ", kept in the spool folder"
STOPPED_LOST = ", not kept: no spool_folder is set"
SPOOL_FOLDER = "Spool folder "  # + folder + one of those below
SPOOL_RECOVERED = ": jobs queued again: "  # + count + SPOOL_BYTES + bytes
SPOOL_BYTES = ", bytes: "
SPOOL_IN_USE = " is in use by another rawspool"
SPOOL_UNUSABLE = " cannot be used, jobs stay in memory only: "  # + reason
SPOOL_NARROWED = ": mode "  # after SPOOL_FOLDER + folder, + mode + SPOOL_NARROWED_TO + mode
SPOOL_NARROWED_TO = " gave others rights, narrowed to "
SPOOL_REMADE = ": not a folder of the service's own, renamed to "  # after SPOOL_FOLDER + folder, + new name
SPOOL_DAMAGED = "Spool file never written whole, moved to "  # + folder + ": " + name
SPOOL_SET_ASIDE = "Spool file cannot be printed, moved to "  # + folder + ": " + name + ": " + reason
SPOOL_DROPPED = "Spool file cannot be printed, job dropped: "  # + name + ": " + reason
SPOOL_LEFT = "Spool file left for the next start, it cannot be read now: "  # + name + ": " + reason
SPOOL_PROGRESS_LOST = ": progress cannot be recorded, jobs printed may print again after a restart: "  # after SPOOL_FOLDER + folder, + reason
SPOOL_BOOK_LOST = ": the book of jobs cannot be written, ids and finished jobs may be lost at a restart: "  # after SPOOL_FOLDER + folder, + reason
SPOOL_NOT_KEPT = "Job of "  # + size + SPOOL_NOT_KEPT_END + reason
SPOOL_NOT_KEPT_END = " bytes not kept in the spool folder, it stays in memory only: "
PRINTERS_HEADING = "Available printers:"
NO_PRINTER_NAME = "No printer_name is set in config.yaml"
NO_NETWORK_HOST = "No network_host is set in config.yaml"
PRINTER_STATUS_IS = "Printer status: "  # + the condition's text, (detail)
CUPS_UNAVAILABLE = "CUPS cannot be loaded, CUPS queues cannot be printed to: "  # + reason
