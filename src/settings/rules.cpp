// The settings rules and the keys, read in the order of the settings table, then the later ones.
#include "settings/rules.hpp"

#include <algorithm>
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

    // The integer rule for a key with no default: absent, null or not a whole number, none.
    std::optional<std::int64_t> optionalInteger(std::string_view key, std::string_view without) {
        const Node* v = value(key);
        if (isNull(v)) return std::nullopt;
        const auto parsed = parseInteger(textForm(*v));
        if (!parsed) note(defaultUsed(key, *v, notWhole(*v), without));
        return parsed;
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
        if (notes_) notes_->push_back(std::move(n));
    }

    void fail(SettingsNote n) {
        failed_ = true;
        note(std::move(n));
    }

    const Node& mapping_;
    std::vector<SettingsNote>* notes_;
    std::vector<std::string_view> asked_;
    bool failed_ = false;
};

// The five line settings; a value the line cannot take stops the start, as a printer fed at
// the wrong rate or frame would print nothing but garbage.
SerialLine readSerialLine(KeyReader& read) {
    const SerialLine defaults;
    SerialLine line;
    line.baud = read.numberOf("serial_baud", defaults.baud, {serialRates.begin(), serialRates.end()});
    line.dataBits = static_cast<int>(read.numberOf("serial_data_bits", defaults.dataBits, {7, 8}));
    // In the order of Parity and of FlowControl.
    line.parity = static_cast<Parity>(read.oneOf("serial_parity", "none", {"none", "even", "odd"}));
    line.stopBits = static_cast<int>(read.numberOf("serial_stop_bits", defaults.stopBits, {1, 2}));
    line.flow = static_cast<FlowControl>(read.oneOf("serial_flow", "none", {"none", "rtscts", "xonxoff", "dtrdsr"}));
    return line;
}

} // namespace

std::optional<Settings> readSettings(const Node& mapping, std::vector<SettingsNote>* notes) {
    static constexpr const char* asText = " as text (in quotes when it looks like a number)";
    KeyReader read{mapping, notes};
    Settings settings;
    settings.maximumClients = read.integer("maximum_clients", 1);
    settings.interval = read.milliseconds("interval_time", 5);

    // In the order of OutputKind.
    static const std::vector<std::string_view> outputs{"serial", "shared", "printer"};
    settings.output = static_cast<OutputKind>(read.oneOf("connection", "serial", outputs));

    settings.serialPort = read.text("serial_port", "", std::string("the port's name") + asText);
    settings.serialLine = readSerialLine(read);
    settings.serialBuffer = read.integer("serial_buffer", 32375);
    settings.serialDelay = read.milliseconds("serial_delay", 50);
    settings.sharedBuffer = read.integer("shared_buffer", 32375);
    settings.sharedDelay = read.milliseconds("shared_delay", 50);
    settings.sharedPc = anyValueRule(read.value("shared_name_pc"));
    settings.sharedPrinter = anyValueRule(read.value("shared_name_printer"));
    settings.serverHost = read.address("server_host", "127.0.0.1");
    settings.serverPort = read.strictInteger("server_port", 9100, "a whole number from 0 to 65535");
    settings.spoolFolder = read.text("spool_folder", "", std::string("a folder's path") + asText);
    settings.printerName = read.text("printer_name", "", std::string("the printer's name") + asText);
    settings.printerBuffer = read.integer("printer_buffer", 32375);
    settings.printerDelay = read.milliseconds("printer_delay", 50);
    settings.clientIdleTime = read.milliseconds("client_idle_time", 1000);
    settings.httpPort = read.optionalInteger("http_port", "none (no HTTP intake)");
    settings.httpOrigins = read.texts("http_origins", "an origin such as http://127.0.0.1:8000, or a list of them");
    settings.httpToken = read.text("http_token", "", std::string("a token") + asText);
    settings.httpMaxJob = read.integer("http_max_job", settings.httpMaxJob);

    read.noteUnknownKeys();
    if (notes)
        std::stable_sort(notes->begin(), notes->end(),
                         [](const SettingsNote& a, const SettingsNote& b) { return a.line < b.line; });
    if (read.failed()) return std::nullopt;
    return settings;
}

} // namespace rawspool
