// The settings rules and the keys, read in the order of the settings table, then the later ones.
#include "settings/rules.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace rawspool {

namespace {

bool isNull(const Node* value) { return value == nullptr || value->kind == NodeKind::null; }

} // namespace

const Node* findSetting(const Node& mapping, std::string_view key) {
    for (const auto& [k, v] : mapping.entries)
        if (k->kind == NodeKind::text && k->text == key) return v.get();
    return nullptr;
}

std::int64_t integerRule(const Node* value, std::int64_t fallback) {
    const std::optional<std::int64_t> parsed = parseInteger(value ? textForm(*value) : "null");
    return parsed.value_or(fallback);
}

std::optional<std::int64_t> strictIntegerRule(const Node* value, std::int64_t fallback) {
    if (isNull(value)) return fallback;
    if (value->kind == NodeKind::integer) return value->integer;
    return std::nullopt;
}

std::optional<std::string> textRule(const Node* value, std::string_view fallback) {
    if (isNull(value)) return std::string(fallback);
    if (value->kind == NodeKind::text) return value->text;
    return std::nullopt;
}

std::string anyValueRule(const Node* value) { return isNull(value) ? std::string() : textForm(*value); }

std::string addressRule(const Node* value, std::string_view fallback) {
    if (isNull(value)) return std::string(fallback);
    std::string text = textForm(*value);
    return isNumericAddress(text) ? text : std::string(fallback);
}

namespace {

// Reads the keys one by one, each by its rule, and notes what the file's author should hear:
// a value that stops the start, a value the default replaces, a key that names no setting.
// It reads every key even after a settings error, so that one start names every mistake.
class KeyReader {
public:
    KeyReader(const Node& mapping, std::vector<SettingsNote>* notes) : mapping_(mapping), notes_(notes) {}

    bool failed() const { return failed_; }

    // From now on every note starts with `prefix` (the entry of `printers:` it is about).
    void prefixNotes(std::string prefix) { prefix_ = std::move(prefix); }

    // A note that stops the start, found by the caller.
    void refuse(SettingsNote n) { fail(std::move(n)); }

    const Node* value(std::string_view key) {
        if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) asked_.push_back(key);
        return findSetting(mapping_, key);
    }

    std::int64_t integer(std::string_view key, std::int64_t fallback) {
        const Node* v = value(key);
        if (!isNull(v) && !parseInteger(textForm(*v))) note(defaultUsed(key, *v, notWhole(*v), std::to_string(fallback)));
        return integerRule(v, fallback);
    }

    std::chrono::milliseconds milliseconds(std::string_view key, std::int64_t fallback) {
        return std::chrono::milliseconds{integer(key, fallback)};
    }

    std::string text(std::string_view key, std::string_view fallback, std::string_view takes) {
        const Node* v = value(key);
        const auto text = textRule(v, fallback);
        if (text) return *text;
        fail(wrongKind(key, *v, takes));
        return std::string(fallback);
    }

    // A TCP port to connect to, 1 to 65535, by the integer rule.
    std::int64_t portNumber(std::string_view key, std::int64_t fallback) {
        const std::int64_t number = integer(key, fallback);
        if (number >= 1 && number <= 65535) return number;
        fail({value(key)->line, aboutValue(key, *value(key), "is not a port; it takes a whole number from 1 to 65535")});
        return fallback;
    }

    // A text that must be one of `names`; the index of the one it is.
    std::size_t oneOf(std::string_view key, std::string_view fallback, const std::vector<std::string_view>& names) {
        const std::string chosen = text(key, fallback, alternatives(names));
        const auto found = std::find(names.begin(), names.end(), chosen);
        if (found != names.end()) return static_cast<std::size_t>(found - names.begin());
        fail(notOneOf(key, *value(key), names)); // a text value: the fallback is one of the names
        return 0;
    }

    // A whole number that must be one of `numbers`.
    std::int64_t numberOf(std::string_view key, std::int64_t fallback, const std::vector<std::int64_t>& numbers) {
        std::vector<std::string> texts;
        for (const std::int64_t n : numbers) texts.push_back(std::to_string(n));
        const std::vector<std::string_view> names(texts.begin(), texts.end());
        const std::int64_t number = strictInteger(key, fallback, alternatives(names));
        if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) return number;
        fail(notAmong(key, *value(key), names)); // a whole number: the fallback is one of them
        return fallback;
    }

    std::string address(std::string_view key, std::string_view fallback) {
        const Node* v = value(key);
        const std::string address = addressRule(v, fallback);
        if (!isNull(v) && address != textForm(*v))
            note(defaultUsed(key, *v, "is not a numeric IP address (names are not looked up)", fallback));
        return address;
    }

    // A port to listen on, by the rule of server_port, with no default: absent or null, none;
    // a value that is not a whole number from 0 to 65535 stops the start.
    std::optional<std::int64_t> optionalPort(std::string_view key) {
        const Node* v = value(key);
        if (isNull(v)) return std::nullopt;
        constexpr std::string_view takes = "a whole number from 0 to 65535";
        if (v->kind != NodeKind::integer) {
            fail(wrongKind(key, *v, takes));
            return std::nullopt;
        }
        if (v->integer < 0 || v->integer > 65535) {
            fail({v->line, aboutValue(key, *v, "is not a port; it takes " + std::string(takes))});
            return std::nullopt;
        }
        return v->integer;
    }

    // One text, or a list of texts.
    std::vector<std::string> texts(std::string_view key, std::string_view takes) {
        const Node* v = value(key);
        if (isNull(v)) return {};
        if (v->kind == NodeKind::text) return {v->text};
        std::vector<std::string> found;
        if (v->kind == NodeKind::list) {
            for (const NodePtr& item : v->items) {
                if (item->kind != NodeKind::text) {
                    fail(wrongKind(key, *item, takes));
                    return {};
                }
                found.push_back(item->text);
            }
            return found;
        }
        fail(wrongKind(key, *v, takes));
        return {};
    }

    std::int64_t strictInteger(std::string_view key, std::int64_t fallback, std::string_view takes) {
        const Node* v = value(key);
        const auto number = strictIntegerRule(v, fallback);
        if (number) return *number;
        fail(wrongKind(key, *v, takes));
        return fallback;
    }

    // Every key of the file that no read above asked for.
    void noteUnknownKeys() {
        for (const auto& [key, v] : mapping_.entries) {
            const bool known = key->kind == NodeKind::text &&
                               std::find(asked_.begin(), asked_.end(), key->text) != asked_.end();
            if (!known) note(unknownKey(*key, asked_));
        }
    }

private:
    static std::string notWhole(const Node& v) {
        // A decimal integer beyond 64 bits is read as a decimal number.
        const std::string_view written = v.written;
        const std::string_view digits = written.substr(written.starts_with('-') || written.starts_with('+') ? 1 : 0);
        if (v.kind == NodeKind::floating && !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "is too large for a whole number";
        if (v.kind == NodeKind::text) return "is not a whole number";
        return "is " + kindInWords(v) + ", not a whole number";
    }

    void note(SettingsNote n) {
        n.text.insert(0, prefix_);
        if (notes_) notes_->push_back(std::move(n));
    }

    void fail(SettingsNote n) {
        failed_ = true;
        note(std::move(n));
    }

    const Node& mapping_;
    std::vector<SettingsNote>* notes_;
    std::vector<std::string_view> asked_;
    std::string prefix_;
    bool failed_ = false;
};

// The five line settings; a value the line cannot take stops the start, as a printer fed at
// the wrong rate or frame would print nothing but garbage. An absent key takes `base`'s.
SerialLine readSerialLine(KeyReader& read, const SerialLine& base) {
    SerialLine line;
    line.baud = read.numberOf("serial_baud", base.baud, {serialRates.begin(), serialRates.end()});
    line.dataBits = static_cast<int>(read.numberOf("serial_data_bits", base.dataBits, {7, 8}));
    // In the order of Parity and of FlowControl.
    static const std::vector<std::string_view> parities{"none", "even", "odd"};
    static const std::vector<std::string_view> flows{"none", "rtscts", "xonxoff", "dtrdsr"};
    line.parity = static_cast<Parity>(read.oneOf("serial_parity", parities[static_cast<std::size_t>(base.parity)], parities));
    line.stopBits = static_cast<int>(read.numberOf("serial_stop_bits", base.stopBits, {1, 2}));
    line.flow = static_cast<FlowControl>(read.oneOf("serial_flow", flows[static_cast<std::size_t>(base.flow)], flows));
    return line;
}

// A printer's keys as one mapping gives them: the section, and the part size and pause of
// every output, of which the section takes its output's.
struct PrinterKeys {
    PrinterSettings printer;
    std::int64_t serialBuffer = PrinterSettings{}.partSize;
    std::chrono::milliseconds serialDelay = PrinterSettings{}.delay;
    std::int64_t sharedBuffer = PrinterSettings{}.partSize;
    std::chrono::milliseconds sharedDelay = PrinterSettings{}.delay;
    std::int64_t printerBuffer = PrinterSettings{}.partSize;
    std::chrono::milliseconds printerDelay = PrinterSettings{}.delay;
    std::int64_t networkBuffer = PrinterSettings{}.partSize;
    std::chrono::milliseconds networkDelay = PrinterSettings{}.delay;

    PrinterSettings section() const {
        PrinterSettings chosen = printer;
        switch (printer.output) {
        case OutputKind::serial:
            chosen.partSize = serialBuffer;
            chosen.delay = serialDelay;
            break;
        case OutputKind::shared:
            chosen.partSize = sharedBuffer;
            chosen.delay = sharedDelay;
            break;
        case OutputKind::printer:
            chosen.partSize = printerBuffer;
            chosen.delay = printerDelay;
            break;
        case OutputKind::network:
            chosen.partSize = networkBuffer;
            chosen.delay = networkDelay;
            break;
        }
        return chosen;
    }
};

constexpr const char* asText = " as text (in quotes when it looks like a number)";

// The keys of one printer in the order of the settings table, then the later ones; an absent
// key takes `base`'s value (the defaults at the top level, the top level's in an entry).
PrinterKeys readPrinterKeys(KeyReader& read, const PrinterKeys& base) {
    const PrinterSettings& from = base.printer;
    PrinterKeys keys = base;
    PrinterSettings& p = keys.printer;
    p.maximumClients = read.integer("maximum_clients", from.maximumClients);
    p.interval = read.milliseconds("interval_time", from.interval.count());

    // In the order of OutputKind.
    static const std::vector<std::string_view> outputs{"serial", "shared", "printer", "network"};
    p.output = static_cast<OutputKind>(read.oneOf("connection", outputs[static_cast<std::size_t>(from.output)], outputs));

    p.serialPort = read.text("serial_port", from.serialPort, std::string("the port's name") + asText);
    p.serialLine = readSerialLine(read, from.serialLine);
    keys.serialBuffer = read.integer("serial_buffer", base.serialBuffer);
    keys.serialDelay = read.milliseconds("serial_delay", base.serialDelay.count());
    keys.sharedBuffer = read.integer("shared_buffer", base.sharedBuffer);
    keys.sharedDelay = read.milliseconds("shared_delay", base.sharedDelay.count());
    const Node* pc = read.value("shared_name_pc");
    p.sharedPc = isNull(pc) ? from.sharedPc : anyValueRule(pc);
    const Node* share = read.value("shared_name_printer");
    p.sharedPrinter = isNull(share) ? from.sharedPrinter : anyValueRule(share);
    p.serverHost = read.address("server_host", from.serverHost);
    p.serverPort = read.strictInteger("server_port", from.serverPort, "a whole number from 0 to 65535");
    p.spoolFolder = read.text("spool_folder", from.spoolFolder, std::string("a folder's path") + asText);
    p.printerName = read.text("printer_name", from.printerName, std::string("the printer's name") + asText);
    keys.printerBuffer = read.integer("printer_buffer", base.printerBuffer);
    keys.printerDelay = read.milliseconds("printer_delay", base.printerDelay.count());
    p.clientIdleTime = read.milliseconds("client_idle_time", from.clientIdleTime.count());
    p.networkHost = read.text("network_host", from.networkHost, std::string("the printer's address or host name") + asText);
    p.networkPort = read.portNumber("network_port", from.networkPort);
    keys.networkBuffer = read.integer("network_buffer", base.networkBuffer);
    keys.networkDelay = read.milliseconds("network_delay", base.networkDelay.count());
    p.networkTimeout = read.milliseconds("network_timeout", from.networkTimeout.count());
    // In the order of StatusLanguage.
    static const std::vector<std::string_view> languages{"none", "escpos", "zpl", "spooler"};
    p.printerStatus = static_cast<StatusLanguage>(
        read.oneOf("printer_status", languages[static_cast<std::size_t>(from.printerStatus)], languages));
    p.statusInterval = read.milliseconds("status_interval", from.statusInterval.count());
    p.printerStallTime = read.milliseconds("printer_stall_time", from.printerStallTime.count());
    p.cupsServer = read.text("cups_server", from.cupsServer, std::string("the print server, host or host:port") + asText);
    p.cloudUrl = read.text("cloud_url", from.cloudUrl, std::string("the server's URL") + asText);
    p.cloudInterval = read.integer("cloud_interval", from.cloudInterval);
    p.cloudId = read.text("cloud_id", from.cloudId, std::string("a MAC address") + asText);
    p.cloudCa = read.text("cloud_ca", from.cloudCa, std::string("a file's path") + asText);
    p.cloudToken = read.text("cloud_token", from.cloudToken, std::string("user:password") + asText);
    p.cloudWidth = read.integer("cloud_width", from.cloudWidth);
    return keys;
}

bool isPrinterName(std::string_view name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// "entry 2 (kitchen)"
std::string entryName(std::size_t index, std::string_view name) {
    std::string text = "entry " + std::to_string(index + 1);
    if (!name.empty()) text += " (" + std::string(name) + ")";
    return text;
}

std::string position(const Node& node) {
    return "(line " + std::to_string(node.line) + ", column " + std::to_string(node.column) + ")";
}

// A printer's folder within the top level's: a subfolder named after it, joined as the
// system writes paths (spool\\till on Windows), since its lines show it so.
std::string subfolder(const std::string& folder, const std::string& name) {
    if (folder.ends_with('/') || folder.ends_with('\\')) return folder + name;
    return folder + static_cast<char>(std::filesystem::path::preferred_separator) + name;
}

// The entries of `printers:`, each a mapping of a printer's keys with a name of its own,
// whose absent keys take the top level's values. Every entry is read even after an error.
bool readPrinterEntries(const Node& list, const PrinterKeys& top, const std::string& topFolder,
                        std::vector<PrinterSettings>& printers, std::vector<SettingsNote>* notes) {
    bool ok = true;
    const auto refuse = [&](SettingsNote note) {
        ok = false;
        if (notes) notes->push_back(std::move(note));
    };
    struct Entry {
        std::string name;
        std::int64_t port = 0;
        std::string folder;
    };
    std::vector<Entry> entries; // one for each item, a mapping or not
    for (std::size_t i = 0; i < list.items.size(); ++i) {
        const Node& item = *list.items[i];
        const std::string where = "printers, " + entryName(i, "");
        if (item.kind != NodeKind::mapping) {
            refuse({item.line, where + " " + position(item) + " is " + kindInWords(item) +
                                   ", not a printer; each entry takes a printer's settings, as name: kitchen"});
            entries.emplace_back();
            continue;
        }
        KeyReader read{item, notes};
        read.prefixNotes(where + ": ");
        const std::string name = read.text("name", "", "the printer's name" + std::string(asText));
        const Node* written = read.value("name");
        if (isNull(written)) {
            read.refuse({item.line, "no name (the entry starts at line " + std::to_string(item.line) + ", column " +
                                        std::to_string(item.column) + "); each printer takes one, as name: kitchen"});
        } else if (written->kind == NodeKind::text && !isPrinterName(name)) {
            read.refuse({written->line, aboutValue("name", *written,
                                                    "is not a printer's name; it takes up to 64 letters, digits, - and _")});
        } else if (written->kind == NodeKind::text) {
            read.prefixNotes("printers, " + entryName(i, name) + ": ");
            for (std::size_t j = 0; j < entries.size(); ++j)
                if (entries[j].name == name)
                    read.refuse({written->line, aboutValue("name", *written, "is the name of " + entryName(j, "") +
                                                                                 " too; each printer takes a name of its own")});
        }
        read.prefixNotes("printers, " + entryName(i, name) + ": ");
        const PrinterKeys keys = readPrinterKeys(read, top);
        PrinterSettings printer = keys.section();
        printer.name = name;
        // Port 0 is the system's choice, a free port each time.
        const Node* port = read.value("server_port");
        for (std::size_t j = 0; j < entries.size() && printer.serverPort != 0; ++j) {
            if (entries[j].port != printer.serverPort) continue;
            const std::string also =
                "the port of " + entryName(j, entries[j].name) + " too; each printer takes a server_port of its own";
            if (!isNull(port))
                read.refuse({port->line, aboutValue("server_port", *port, "is " + also)});
            else
                read.refuse({item.line, "server_port " + std::to_string(printer.serverPort) +
                                            " (of the top level, or its default) is " + also});
            break;
        }
        // Each folder is locked by the printer that keeps its jobs there.
        const Node* folder = read.value("spool_folder");
        if (isNull(folder) && !topFolder.empty()) printer.spoolFolder = subfolder(topFolder, name);
        for (std::size_t j = 0; j < entries.size() && !isNull(folder) && !printer.spoolFolder.empty(); ++j) {
            if (entries[j].folder != printer.spoolFolder) continue;
            read.refuse({folder->line, aboutValue("spool_folder", *folder, "is the spool folder of " +
                                                                             entryName(j, entries[j].name) +
                                                                             " too; each printer takes a folder of its own")});
            break;
        }
        read.noteUnknownKeys();
        if (read.failed()) ok = false;
        entries.push_back({name, printer.serverPort, printer.spoolFolder});
        printers.push_back(std::move(printer));
    }
    return ok;
}

} // namespace

std::optional<Settings> readSettings(const Node& mapping, std::vector<SettingsNote>* notes) {
    KeyReader read{mapping, notes};
    const PrinterKeys top = readPrinterKeys(read, PrinterKeys{});
    Settings settings;
    settings.spoolFolder = top.printer.spoolFolder;

    bool entriesRead = true;
    const Node* list = read.value("printers");
    if (isNull(list)) {
        settings.printers.push_back(top.section());
    } else if (list->kind != NodeKind::list) {
        read.refuse(wrongKind("printers", *list, "a list of printers, each a mapping of its settings with a name"));
    } else if (list->items.empty()) {
        read.refuse({list->line, aboutValue("printers", *list, "holds no printer; it takes at least one, as - name: kitchen")});
    } else {
        entriesRead = readPrinterEntries(*list, top, settings.spoolFolder, settings.printers, notes);
    }

    // The HTTP intake's keys are the service's, of the top level only.
    settings.serverHost = top.printer.serverHost;
    settings.httpPort = read.optionalPort("http_port");
    settings.httpOrigins = read.texts("http_origins", "an origin such as http://127.0.0.1:8000, or a list of them");
    settings.httpToken = read.text("http_token", "", std::string("a token") + asText);
    settings.httpMaxJob = read.integer("http_max_job", settings.httpMaxJob);

    read.noteUnknownKeys();
    if (notes)
        std::stable_sort(notes->begin(), notes->end(),
                         [](const SettingsNote& a, const SettingsNote& b) { return a.line < b.line; });
    if (read.failed() || !entriesRead) return std::nullopt;
    return settings;
}

} // namespace rawspool
