// The settings rules, the keys in table order and the choice of part size and pause.
#include "settings/rules.hpp"
#include "settings/yaml_document.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace rawspool {
namespace {

// A field of the one printer's section of a file without `printers:`.
std::string field(const Settings& settings, const std::string& name) {
    if (settings.printers.size() != 1) {
        ADD_FAILURE() << settings.printers.size() << " printers";
        return {};
    }
    const PrinterSettings& s = settings.printers.front();
    if (name == "maximum_clients") return std::to_string(s.maximumClients);
    if (name == "interval_time") return std::to_string(s.interval.count());
    if (name == "connection")
        switch (s.output) {
        case OutputKind::serial: return "serial";
        case OutputKind::shared: return "shared";
        case OutputKind::printer: return "printer";
        case OutputKind::network: return "network";
        }
    if (name == "serial_port") return s.serialPort;
    if (name == "serial_baud") return std::to_string(s.serialLine.baud);
    if (name == "serial_data_bits") return std::to_string(s.serialLine.dataBits);
    if (name == "serial_parity") return s.serialLine.parity == Parity::none ? "none" : s.serialLine.parity == Parity::even ? "even" : "odd";
    if (name == "serial_stop_bits") return std::to_string(s.serialLine.stopBits);
    if (name == "serial_flow") {
        switch (s.serialLine.flow) {
        case FlowControl::none: return "none";
        case FlowControl::rtscts: return "rtscts";
        case FlowControl::xonxoff: return "xonxoff";
        case FlowControl::dtrdsr: return "dtrdsr";
        }
    }
    // The section keeps the part size and pause of its output (see withOutputOf).
    if (name.ends_with("_buffer")) return std::to_string(s.partSize);
    if (name.ends_with("_delay")) return std::to_string(s.delay.count());
    if (name == "shared_name_pc") return s.sharedPc;
    if (name == "shared_name_printer") return s.sharedPrinter;
    if (name == "server_host") return s.serverHost;
    if (name == "serverPort") return std::to_string(s.serverPort);
    if (name == "spool_folder") return s.spoolFolder;
    if (name == "printer_name") return s.printerName;
    if (name == "network_host") return s.networkHost;
    if (name == "network_port") return std::to_string(s.networkPort);
    if (name == "network_timeout") return std::to_string(s.networkTimeout.count());
    if (name == "printer_status") {
        static const char* const languages[] = {"none", "escpos", "zpl", "spooler"};
        return languages[static_cast<int>(s.printerStatus)];
    }
    if (name == "status_interval") return std::to_string(s.statusInterval.count());
    if (name == "printer_stall_time") return std::to_string(s.printerStallTime.count());
    if (name == "cloud_url") return s.cloudUrl;
    if (name == "cloud_interval") return std::to_string(s.cloudInterval);
    if (name == "cloud_id") return s.cloudId;
    if (name == "cloud_ca") return s.cloudCa;
    if (name == "cloud_token") return s.cloudToken;
    if (name == "cloud_width") return std::to_string(s.cloudWidth);
    // The HTTP intake's keys are the service's own.
    if (name == "http_port") return settings.httpPort ? std::to_string(*settings.httpPort) : "none";
    if (name == "http_origins") {
        std::string all;
        for (const std::string& origin : settings.httpOrigins) all += (all.empty() ? "" : " ") + origin;
        return all;
    }
    if (name == "http_token") return settings.httpToken;
    if (name == "http_max_job") return std::to_string(settings.httpMaxJob);
    ADD_FAILURE() << "no field " << name;
    return {};
}

// A case about the part size or pause of the shared, printer or network output is read with that
// output chosen, since the section keeps only its own output's.
std::string withOutputOf(const std::string& field, const std::string& yaml) {
    if (!field.ends_with("_buffer") && !field.ends_with("_delay")) return yaml;
    const std::string output = field.substr(0, field.find('_'));
    if (output == "serial" || field == "network_timeout") return yaml;
    if (yaml == "{}") return "connection: " + output;
    return yaml + "\nconnection: " + output;
}

NodePtr parse(const std::string& yaml) {
    YamlRead read = readYamlDocument(yaml);
    EXPECT_FALSE(read.error) << yaml << " -> " << (read.error ? read.error->problem : "");
    return read.root ? read.root : std::make_shared<Node>();
}

// ---- one key, one field ----------------------------------------------------------------------

struct RuleCase {
    const char* yaml;
    const char* field;
    const char* value;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.yaml; }

class SettingsRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SettingsRule, StoresTheField) {
    const RuleCase& c = GetParam();
    const std::optional<Settings> settings = readSettings(*parse(withOutputOf(c.field, c.yaml)));
    ASSERT_TRUE(settings);
    EXPECT_EQ(field(*settings, c.field), c.value);
}

INSTANTIATE_TEST_SUITE_P(IntegerRule, SettingsRule, ::testing::Values(
    RuleCase{"{}", "maximum_clients", "1"}, RuleCase{"maximum_clients: 3", "maximum_clients", "3"},
    RuleCase{"maximum_clients: 5.0", "maximum_clients", "1"}, RuleCase{"maximum_clients: ~", "maximum_clients", "1"},
    RuleCase{"maximum_clients: 0", "maximum_clients", "0"}, RuleCase{"maximum_clients: -3", "maximum_clients", "-3"},
    RuleCase{"maximum_clients: [2]", "maximum_clients", "1"}, RuleCase{"maximum_clients: {a: 2}", "maximum_clients", "1"},
    RuleCase{"interval_time: '10'", "interval_time", "10"}, RuleCase{"interval_time: ten", "interval_time", "5"},
    RuleCase{"interval_time: 0x7FFFFFFFFFFFFFFF", "interval_time", "9223372036854775807"},
    RuleCase{"serial_buffer: 1e3", "serial_buffer", "32375"}, RuleCase{"serial_buffer: ' 512 '", "serial_buffer", "512"},
    RuleCase{"serial_buffer: 99999999999999999999", "serial_buffer", "32375"},
    RuleCase{"serial_buffer: \"\\u3000512\\u00A0\"", "serial_buffer", "512"},
    RuleCase{"serial_delay: 1_000", "serial_delay", "50"}, RuleCase{"serial_delay: 0x20", "serial_delay", "32"},
    RuleCase{"serial_delay: '+7'", "serial_delay", "7"}, RuleCase{"serial_delay: 0o17", "serial_delay", "15"},
    RuleCase{"serial_delay: '0o17'", "serial_delay", "50"}, RuleCase{"shared_buffer: '-0x10'", "shared_buffer", "-16"},
    RuleCase{"shared_buffer: 0xFFFFFFFFFFFFFFFF", "shared_buffer", "-1"},
    RuleCase{"shared_delay: true", "shared_delay", "50"}, RuleCase{"shared_delay: -5", "shared_delay", "-5"},
    RuleCase{"shared_delay: .inf", "shared_delay", "50"}, RuleCase{"shared_delay: |\n  12\n", "shared_delay", "12"},
    RuleCase{"{}", "printer_buffer", "32375"}, RuleCase{"printer_buffer: '4096'", "printer_buffer", "4096"},
    RuleCase{"printer_buffer: x", "printer_buffer", "32375"}, RuleCase{"printer_delay: 0", "printer_delay", "0"},
    RuleCase{"{}", "printer_delay", "50"}, RuleCase{"printer_delay: 1.5", "printer_delay", "50"},
    RuleCase{"{}", "network_buffer", "32375"}, RuleCase{"network_buffer: 1024", "network_buffer", "1024"},
    RuleCase{"network_buffer: x", "network_buffer", "32375"}, RuleCase{"{}", "network_delay", "50"},
    RuleCase{"network_delay: 0", "network_delay", "0"}, RuleCase{"network_delay: '7'", "network_delay", "7"},
    RuleCase{"{}", "network_timeout", "10000"}, RuleCase{"network_timeout: 2500", "network_timeout", "2500"},
    RuleCase{"network_timeout: 2.5", "network_timeout", "10000"}, RuleCase{"{}", "printer_status", "none"},
    RuleCase{"printer_status: escpos", "printer_status", "escpos"}, RuleCase{"printer_status: zpl", "printer_status", "zpl"},
    RuleCase{"printer_status: spooler", "printer_status", "spooler"},
    RuleCase{"{}", "status_interval", "1000"},
    RuleCase{"status_interval: 250", "status_interval", "250"}, RuleCase{"{}", "printer_stall_time", "10000"},
    RuleCase{"printer_stall_time: 3000", "printer_stall_time", "3000"}, RuleCase{"{}", "cloud_url", ""},
    RuleCase{"cloud_url: https://cloud.example/poll", "cloud_url", "https://cloud.example/poll"},
    RuleCase{"{}", "cloud_interval", "5"}, RuleCase{"cloud_interval: 2", "cloud_interval", "2"},
    RuleCase{"cloud_interval: 1.5", "cloud_interval", "5"}, RuleCase{"{}", "cloud_id", ""},
    RuleCase{"cloud_id: '00:11:62:0a:0b:0c'", "cloud_id", "00:11:62:0a:0b:0c"}, RuleCase{"{}", "cloud_ca", ""},
    RuleCase{"cloud_token: 'shop:secret'", "cloud_token", "shop:secret"}, RuleCase{"{}", "cloud_width", "0"},
    RuleCase{"cloud_width: 384", "cloud_width", "384"}));

// The network printer's address is any text (names are looked up when a job goes); its port
// is a whole number from 1 to 65535 by the integer rule.
INSTANTIATE_TEST_SUITE_P(NetworkPrinter, SettingsRule, ::testing::Values(
    RuleCase{"{}", "connection", "serial"}, RuleCase{"connection: network", "connection", "network"},
    RuleCase{"{}", "network_host", ""}, RuleCase{"network_host: 192.168.1.50", "network_host", "192.168.1.50"},
    RuleCase{"network_host: '::1'", "network_host", "::1"},
    RuleCase{"network_host: printer.shop.example", "network_host", "printer.shop.example"},
    RuleCase{"network_host: ~", "network_host", ""},
    RuleCase{"{}", "network_port", "9100"}, RuleCase{"network_port: 6101", "network_port", "6101"},
    RuleCase{"network_port: '515'", "network_port", "515"}, RuleCase{"network_port: 65535", "network_port", "65535"},
    RuleCase{"network_port: 1", "network_port", "1"}, RuleCase{"network_port: 0x238C", "network_port", "9100"},
    RuleCase{"network_port: 9100.0", "network_port", "9100"}, RuleCase{"network_port: ~", "network_port", "9100"}));

INSTANTIATE_TEST_SUITE_P(TextRule, SettingsRule, ::testing::Values(
    RuleCase{"{}", "connection", "serial"}, RuleCase{"connection:", "connection", "serial"},
    RuleCase{"connection: null", "connection", "serial"}, RuleCase{"connection: shared", "connection", "shared"},
    RuleCase{"connection: 'serial'", "connection", "serial"}, RuleCase{"connection: printer", "connection", "printer"},
    RuleCase{"{}", "printer_name", ""}, RuleCase{"printer_name: ~", "printer_name", ""},
    RuleCase{"printer_name: CAJA 1", "printer_name", "CAJA 1"}, RuleCase{"printer_name: /dev/usb/lp0", "printer_name", "/dev/usb/lp0"},
    RuleCase{"printer_name: \"CAJA\u00D1\"", "printer_name", "CAJA\u00D1"},
    RuleCase{"{}", "serial_port", ""}, RuleCase{"serial_port: COM3", "serial_port", "COM3"},
    RuleCase{"serial_port: '3'", "serial_port", "3"}, RuleCase{"serial_port: ' COM3 '", "serial_port", " COM3 "},
    RuleCase{"serial_port: ~", "serial_port", ""}, RuleCase{"serial_port: yes", "serial_port", "yes"}));

INSTANTIATE_TEST_SUITE_P(AnyValueRule, SettingsRule, ::testing::Values(
    RuleCase{"{}", "shared_name_pc", ""}, RuleCase{"shared_name_pc:", "shared_name_pc", ""},
    RuleCase{"shared_name_pc: 007", "shared_name_pc", "7"}, RuleCase{"shared_name_pc: PC-01", "shared_name_pc", "PC-01"},
    RuleCase{"shared_name_pc: 1e3", "shared_name_pc", "1000.0"}, RuleCase{"shared_name_pc: [a, 1]", "shared_name_pc", "[a, 1]"},
    RuleCase{"shared_name_printer: true", "shared_name_printer", "true"},
    RuleCase{"shared_name_printer: {a: ~}", "shared_name_printer", "{a: null}"},
    RuleCase{"shared_name_printer: 'null'", "shared_name_printer", "null"}));

INSTANTIATE_TEST_SUITE_P(AddressRule, SettingsRule, ::testing::Values(
    RuleCase{"{}", "server_host", "127.0.0.1"}, RuleCase{"server_host:", "server_host", "127.0.0.1"},
    RuleCase{"server_host: localhost", "server_host", "127.0.0.1"},
    RuleCase{"server_host: 0.0.0.0", "server_host", "0.0.0.0"}, RuleCase{"server_host: '::1'", "server_host", "::1"},
    RuleCase{"server_host: ::1", "server_host", "::1"}, RuleCase{"server_host: 'fe80::1%eth0'", "server_host", "fe80::1%eth0"},
    RuleCase{"server_host: '::FFFF:10.0.0.1'", "server_host", "::FFFF:10.0.0.1"},
    RuleCase{"server_host: 10.0.0.1%1", "server_host", "127.0.0.1"},
    RuleCase{"server_host: 010.0.0.1", "server_host", "127.0.0.1"},
    RuleCase{"server_host: 2130706433", "server_host", "127.0.0.1"},
    RuleCase{"server_host: [127.0.0.1]", "server_host", "127.0.0.1"},
    RuleCase{"server_host: ' 10.0.0.1'", "server_host", "127.0.0.1"}));

INSTANTIATE_TEST_SUITE_P(StrictIntegerRule, SettingsRule, ::testing::Values(
    RuleCase{"{}", "serverPort", "9100"}, RuleCase{"server_port:", "serverPort", "9100"},
    RuleCase{"server_port: 9123", "serverPort", "9123"}, RuleCase{"server_port: 0x238C", "serverPort", "9100"},
    RuleCase{"server_port: 0", "serverPort", "0"}, RuleCase{"server_port: -1", "serverPort", "-1"},
    RuleCase{"server_port: 70000", "serverPort", "70000"}));

INSTANTIATE_TEST_SUITE_P(SpoolFolder, SettingsRule, ::testing::Values(
    RuleCase{"{}", "spool_folder", ""}, RuleCase{"spool_folder: ~", "spool_folder", ""},
    RuleCase{"spool_folder:", "spool_folder", ""}, RuleCase{"spool_folder: ''", "spool_folder", ""},
    RuleCase{"spool_folder: spool", "spool_folder", "spool"},
    RuleCase{"spool_folder: 'C:\\rawspool\\spool'", "spool_folder", "C:\\rawspool\\spool"}));

// Every rate, both sizes, parities, stop bits and flow controls; absent or null: the default.
INSTANTIATE_TEST_SUITE_P(SerialLine, SettingsRule, ::testing::Values(
    RuleCase{"{}", "serial_baud", "115200"}, RuleCase{"serial_baud:", "serial_baud", "115200"},
    RuleCase{"serial_baud: 1200", "serial_baud", "1200"}, RuleCase{"serial_baud: 2400", "serial_baud", "2400"},
    RuleCase{"serial_baud: 4800", "serial_baud", "4800"}, RuleCase{"serial_baud: 9600", "serial_baud", "9600"},
    RuleCase{"serial_baud: 19200", "serial_baud", "19200"}, RuleCase{"serial_baud: 38400", "serial_baud", "38400"},
    RuleCase{"serial_baud: 57600", "serial_baud", "57600"}, RuleCase{"serial_baud: 115200", "serial_baud", "115200"},
    RuleCase{"serial_baud: 230400", "serial_baud", "230400"}, RuleCase{"serial_baud: 460800", "serial_baud", "460800"},
    RuleCase{"serial_baud: 921600", "serial_baud", "921600"}, RuleCase{"serial_baud: 0x2580", "serial_baud", "9600"},
    RuleCase{"{}", "serial_data_bits", "8"}, RuleCase{"serial_data_bits: 7", "serial_data_bits", "7"},
    RuleCase{"serial_data_bits: 8", "serial_data_bits", "8"}, RuleCase{"serial_data_bits: ~", "serial_data_bits", "8"},
    RuleCase{"{}", "serial_parity", "none"}, RuleCase{"serial_parity: even", "serial_parity", "even"},
    RuleCase{"serial_parity: odd", "serial_parity", "odd"}, RuleCase{"serial_parity: 'none'", "serial_parity", "none"},
    RuleCase{"serial_parity:", "serial_parity", "none"},
    RuleCase{"{}", "serial_stop_bits", "1"}, RuleCase{"serial_stop_bits: 2", "serial_stop_bits", "2"},
    RuleCase{"serial_stop_bits: 1", "serial_stop_bits", "1"},
    RuleCase{"{}", "serial_flow", "none"}, RuleCase{"serial_flow: rtscts", "serial_flow", "rtscts"},
    RuleCase{"serial_flow: xonxoff", "serial_flow", "xonxoff"}, RuleCase{"serial_flow: dtrdsr", "serial_flow", "dtrdsr"},
    RuleCase{"serial_flow: \"none\"", "serial_flow", "none"}, RuleCase{"serial_flow:", "serial_flow", "none"}));

INSTANTIATE_TEST_SUITE_P(KeyMatching, SettingsRule, ::testing::Values(
    RuleCase{"\"maximum_clients\": 4", "maximum_clients", "4"}, RuleCase{"'interval_time': 9", "interval_time", "9"},
    RuleCase{"Maximum_Clients: 4", "maximum_clients", "1"}, RuleCase{"' maximum_clients': 4", "maximum_clients", "1"},
    RuleCase{"maximum_clients : 4", "maximum_clients", "4"}, RuleCase{"other: 4", "maximum_clients", "1"},
    RuleCase{"outer: {maximum_clients: 4}", "maximum_clients", "1"},
    RuleCase{"a: &n 6\nmaximum_clients: *n", "maximum_clients", "6"}));

// ---- settings errors -------------------------------------------------------------------------

class SettingsError : public ::testing::TestWithParam<const char*> {};

TEST_P(SettingsError, IsRefused) { EXPECT_FALSE(readSettings(*parse(GetParam()))); }

INSTANTIATE_TEST_SUITE_P(WrongKind, SettingsError, ::testing::Values(
    "spool_folder: 3", "spool_folder: true", "spool_folder: [spool]", "spool_folder: {a: 1}",
    "connection: 1", "connection: true", "connection: [serial]", "connection: {serial: 1}", "connection: 1.5",
    "serial_port: 3", "serial_port: 3.0", "serial_port: false", "serial_port: [COM3]",
    "printer_name: 3", "printer_name: true", "printer_name: [CAJA]", "printer_name: {a: 1}",
    "server_port: '9100'", "server_port: 9100.0", "server_port: true", "server_port: [9100]",
    "server_port: \"0x238C\"", "server_port: 99999999999999999999",
    "http_origins: 3", "http_origins: [http://a, 3]", "http_origins: {a: 1}", "http_origins: [[http://a]]",
    "http_token: 3", "http_token: [a]", "network_host: 3", "network_host: 10.5", "network_host: [a]",
    "network_host: true",
    "http_port: '9180'", "http_port: 9180.0", "http_port: true", "http_port: [9180]", "http_port: x",
    "http_port: 70000", "http_port: -1", "http_port: 65536"));

// A port no printer can listen on.
INSTANTIATE_TEST_SUITE_P(NetworkPort, SettingsError, ::testing::Values(
    "network_port: 0", "network_port: 65536", "network_port: -9100", "network_port: '70000'",
    "network_port: 0xFFFFFFFFFFFFFFFF"));

// A line the printer could not read is refused rather than replaced by the default.
INSTANTIATE_TEST_SUITE_P(SerialLine, SettingsError, ::testing::Values(
    "serial_baud: 9601", "serial_baud: 0", "serial_baud: -9600", "serial_baud: 300", "serial_baud: 1000000",
    "serial_baud: '9600'", "serial_baud: 9600.0", "serial_baud: [9600]", "serial_baud: true",
    "serial_data_bits: 5", "serial_data_bits: 9", "serial_data_bits: '7'", "serial_data_bits: 7.0",
    "serial_parity: Even", "serial_parity: mark", "serial_parity: n", "serial_parity: 0", "serial_parity: false",
    "serial_parity: ''", "serial_stop_bits: 0", "serial_stop_bits: 1.5", "serial_stop_bits: '2'",
    "serial_flow: RTS/CTS", "serial_flow: hardware", "serial_flow: xon", "serial_flow: 1", "serial_flow: [rtscts]"));

// A connection that names neither output would drop every job while logging it as sent.
INSTANTIATE_TEST_SUITE_P(UnknownConnection, SettingsError, ::testing::Values(
    "connection: Serial", "connection: SHARED", "connection: 'serial '", "connection: ' serial'",
    "connection: ''", "connection: seriel", "connection: |\n  serial\n", "connection: Printer",
    "connection: usb"));

TEST(SettingsKeys, AnErrorInAnyKeyRefusesTheWholeFile) {
    // Keys before and after the faulty one in table order, and in any order in the file.
    EXPECT_FALSE(readSettings(*parse("serial_buffer: 7\nserial_port: 3\nmaximum_clients: 4\n")));
    EXPECT_FALSE(readSettings(*parse("server_port: x\nserver_host: 0.0.0.0\nshared_delay: 3\n")));
    EXPECT_FALSE(readSettings(*parse("connection: 1\nserver_port: 9100\n")));
}

TEST(SettingsKeys, EveryDefaultFromAnEmptyMapping) {
    const std::optional<Settings> settings = readSettings(*parse("{}"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->spoolFolder, "");
    ASSERT_EQ(settings->printers.size(), 1u);
    const PrinterSettings& s = settings->printers.front();
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(s.maximumClients, 1);
    EXPECT_EQ(s.interval, std::chrono::milliseconds{5});
    EXPECT_EQ(s.output, OutputKind::serial);
    EXPECT_EQ(s.serialPort, "");
    EXPECT_EQ(s.partSize, 32375);
    EXPECT_EQ(s.delay, std::chrono::milliseconds{50});
    EXPECT_EQ(s.sharedPc, "");
    EXPECT_EQ(s.sharedPrinter, "");
    EXPECT_EQ(s.serverHost, "127.0.0.1");
    EXPECT_EQ(s.serverPort, 9100);
    EXPECT_EQ(s.printerName, "");
    EXPECT_EQ(s.clientIdleTime, std::chrono::milliseconds{1000});
    EXPECT_EQ(s.spoolFolder, "");
    EXPECT_EQ(s.serialLine.baud, 115200);
    EXPECT_EQ(s.serialLine.dataBits, 8);
    EXPECT_EQ(s.serialLine.parity, Parity::none);
    EXPECT_EQ(s.serialLine.stopBits, 1);
    EXPECT_EQ(s.serialLine.flow, FlowControl::none);
    EXPECT_EQ(s.networkHost, "");
    EXPECT_EQ(s.networkPort, 9100);
    EXPECT_EQ(s.networkTimeout, std::chrono::milliseconds{10000});
    for (const char* output : {"shared", "printer", "network"}) {
        const std::optional<Settings> other = readSettings(*parse(std::string("connection: ") + output));
        ASSERT_TRUE(other);
        EXPECT_EQ(other->printers.front().partSize, 32375) << output;
        EXPECT_EQ(other->printers.front().delay, std::chrono::milliseconds{50}) << output;
    }
}

// ---- part size and pause ---------------------------------------------------------------------

struct PacingCase {
    const char* connection; // the line for connection, or empty for none
    std::int64_t buffer, delay;
};

void PrintTo(const PacingCase& c, std::ostream* out) {
    *out << '"' << c.connection << '"';
}

class SettingsOutputPacingChoice : public ::testing::TestWithParam<PacingCase> {};

TEST_P(SettingsOutputPacingChoice, FollowsTheConnection) {
    const std::string yaml = std::string("serial_buffer: 11\nserial_delay: 12\nshared_buffer: 21\nshared_delay: 22\n"
                                         "printer_buffer: 31\nprinter_delay: 32\nnetwork_buffer: 41\nnetwork_delay: 42\n") +
                             GetParam().connection + "\n";
    const std::optional<Settings> settings = readSettings(*parse(yaml));
    ASSERT_TRUE(settings);
    ASSERT_EQ(settings->printers.size(), 1u);
    EXPECT_EQ(settings->printers.front().partSize, GetParam().buffer);
    EXPECT_EQ(settings->printers.front().delay.count(), GetParam().delay);
}

INSTANTIATE_TEST_SUITE_P(Connections, SettingsOutputPacingChoice, ::testing::Values(
    PacingCase{"connection: serial", 11, 12}, PacingCase{"connection: shared", 21, 22},
    PacingCase{"", 11, 12}, PacingCase{"connection: ~", 11, 12}, PacingCase{"connection: \"shared\"", 21, 22},
    PacingCase{"connection: printer", 31, 32}, PacingCase{"connection: network", 41, 42}));

} // namespace
} // namespace rawspool
