// The settings rules and the keys, read in the order of the settings table, then the later ones.
#include "settings/rules.hpp"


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

std::optional<Settings> readSettings(const Node& mapping) {
    const auto value = [&mapping](std::string_view key) { return findSetting(mapping, key); };
    const auto milliseconds = [&value](std::string_view key, std::int64_t fallback) {
        return std::chrono::milliseconds{integerRule(value(key), fallback)};
    };
    Settings settings;
    settings.maximumClients = integerRule(value("maximum_clients"), 1);
    settings.interval = milliseconds("interval_time", 5);

    const auto connection = textRule(value("connection"), "serial");
    if (!connection) return std::nullopt;
    if (*connection == "serial") {
        settings.output = OutputKind::serial;
    } else if (*connection == "shared") {
        settings.output = OutputKind::shared;
    } else if (*connection == "printer") {
        settings.output = OutputKind::printer;
    } else {
        return std::nullopt;
    }

    const auto serialPort = textRule(value("serial_port"), "");
    if (!serialPort) return std::nullopt;
    settings.serialPort = *serialPort;

    settings.serialBuffer = integerRule(value("serial_buffer"), 32375);
    settings.serialDelay = milliseconds("serial_delay", 50);
    settings.sharedBuffer = integerRule(value("shared_buffer"), 32375);
    settings.sharedDelay = milliseconds("shared_delay", 50);
    settings.sharedPc = anyValueRule(value("shared_name_pc"));
    settings.sharedPrinter = anyValueRule(value("shared_name_printer"));
    settings.serverHost = addressRule(value("server_host"), "127.0.0.1");

    const auto serverPort = strictIntegerRule(value("server_port"), 9100);
    if (!serverPort) return std::nullopt;
    settings.serverPort = *serverPort;

    const auto spoolFolder = textRule(value("spool_folder"), "");
    if (!spoolFolder) return std::nullopt;
    settings.spoolFolder = *spoolFolder;

    const auto printerName = textRule(value("printer_name"), "");
    if (!printerName) return std::nullopt;
    settings.printerName = *printerName;
    settings.printerBuffer = integerRule(value("printer_buffer"), 32375);
    settings.printerDelay = milliseconds("printer_delay", 50);
    settings.clientIdleTime = milliseconds("client_idle_time", 1000);
    return settings;
}

} // namespace rawspool
