// The settings file's messages for standard error: key, value as written, position and what
// the key takes, the defaults that replace a value, and the keys that name no setting.
#include "settings/diagnostics.hpp"
#include "settings/rules.hpp"
#include "settings/settings_text.hpp"
#include "settings/yaml_document.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace rawspool {
namespace {

struct NotesCase {
    const char* yaml;
    bool loads; // false: a settings error
    std::vector<std::string> notes;
};

void PrintTo(const NotesCase& c, std::ostream* os) { *os << c.yaml; }

class SettingsNotes : public ::testing::TestWithParam<NotesCase> {};

TEST_P(SettingsNotes, NameKeyValuePositionAndWhatTheKeyTakes) {
    const NotesCase& c = GetParam();
    const SettingsLoad load = applySettingsText(c.yaml);
    EXPECT_EQ(load.outcome, c.loads ? SettingsOutcome::loaded : SettingsOutcome::settingsError);
    EXPECT_EQ(load.notes, c.notes);
}

const std::string portName = "it takes the port's name as text (in quotes when it looks like a number)";
const std::string portNumber = "it takes a whole number from 0 to 65535";
const std::string noHost = " is not a numeric IP address (names are not looked up); 127.0.0.1 is used instead";

INSTANTIATE_TEST_SUITE_P(WrongKind, SettingsNotes, ::testing::Values(
    NotesCase{"connection: shared\nmaximum_clients: 2\nserver_port: \"9101\"\n", false,
              {"server_port: \"9101\" (line 3, column 14) is text; " + portNumber}},
    NotesCase{"server_port: '9100'", false, {"server_port: '9100' (line 1, column 14) is text; " + portNumber}},
    NotesCase{"server_port: 'it''s'", false, {"server_port: 'it''s' (line 1, column 14) is text; " + portNumber}},
    NotesCase{"server_port: \"a\\\"b\\tc\"", false,
              {"server_port: \"a\\\"b\\tc\" (line 1, column 14) is text; " + portNumber}},
    NotesCase{"server_port: |\n  9100\n", false, {"server_port: \"9100\\n\" (line 1, column 14) is text; " + portNumber}},
    NotesCase{"server_port: 9100.0", false, {"server_port: 9100.0 (line 1, column 14) is a decimal number; " + portNumber}},
    NotesCase{"server_port: {a: 1}", false, {"server_port: {a: 1} (line 1, column 14) is a mapping; " + portNumber}},
    NotesCase{"serial_port: 0x10", false, {"serial_port: 0x10 (line 1, column 14) is a whole number; " + portName}},
    NotesCase{"serial_port: off", true, {}}, // text in YAML 1.2
    NotesCase{"serial_port: False", false, {"serial_port: False (line 1, column 14) is true or false; " + portName}},
    NotesCase{"printer_name: 12", false,
              {"printer_name: 12 (line 1, column 15) is a whole number; it takes the printer's name as text "
               "(in quotes when it looks like a number)"}},
    NotesCase{"connection: [serial]", false,
              {"connection: [serial] (line 1, column 13) is a list; it takes serial, shared, printer or network"}},
    NotesCase{"  connection:    ~\n", true, {}},
    // The HTTP intake's port by the same rule; the port list only when it listens.
    NotesCase{"http_port: '9180'", false, {"http_port: '9180' (line 1, column 12) is text; " + portNumber}},
    NotesCase{"http_port: 70000", false, {"http_port: 70000 (line 1, column 12) is not a port; " + portNumber}},
    NotesCase{"http_port: -1", false, {"http_port: -1 (line 1, column 12) is not a port; " + portNumber}},
    NotesCase{"http_port: 0\nhttp_port_x: 1\n", true, {"unknown key http_port_x (line 2) is ignored; did you mean http_port?"}},
    // A token's value is never shown, also when it is of the wrong kind.
    NotesCase{"http_token: 12345678", false,
              {"http_token: (hidden) (line 1, column 13) is a whole number; it takes a token as text "
               "(in quotes when it looks like a number)"}},
    NotesCase{"http_token: [S3cret]", false,
              {"http_token: (hidden) (line 1, column 13) is a list; it takes a token as text "
               "(in quotes when it looks like a number)"}}));

// The echo shows the file as read, but the token: the console goes to the journal and to
// rawspool.log, which more people read than may print.
struct EchoCase {
    const char* yaml;
    const char* echo;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.yaml; }

class SettingsEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(SettingsEcho, ShowsTheFileButItsSecrets) {
    const SettingsLoad load = applySettingsText(GetParam().yaml);
    ASSERT_TRUE(load.echo);
    EXPECT_EQ(*load.echo, GetParam().echo);
}

INSTANTIATE_TEST_SUITE_P(Secrets, SettingsEcho, ::testing::Values(
    EchoCase{"server_host: 0.0.0.0\nhttp_port: 9180\nhttp_token: S3cret-token\n",
             "{server_host: 0.0.0.0, http_port: 9180, http_token: (hidden)}"},
    EchoCase{"http_token: 12345678", "{http_token: (hidden)}"},
    EchoCase{"http_token: {a: S3cret}", "{http_token: (hidden)}"},
    EchoCase{"http_token: ~\nconnection: serial", "{http_token: null, connection: serial}"},
    EchoCase{"cloud_url: https://cloud.example/poll\ncloud_token: 'shop:S3cret'\n",
             "{cloud_url: https://cloud.example/poll, cloud_token: (hidden)}"},
    EchoCase{"printers: [{name: a, cloud_token: S3cret}]", "{printers: [{name: a, cloud_token: (hidden)}]}"},
    // Only the key itself: another key is shown as written, as its note says it is ignored.
    EchoCase{"Http_Token: x\nprinters: [{name: a, http_token: y}]",
             "{Http_Token: x, printers: [{name: a, http_token: y}]}"}));

INSTANTIATE_TEST_SUITE_P(NotAnOutput, SettingsNotes, ::testing::Values(
    NotesCase{"connection: Shared", false,
              {"connection: Shared (line 1, column 13) is not one of serial, shared, printer or network; did you mean shared?"}},
    NotesCase{"connection: prnter", false,
              {"connection: prnter (line 1, column 13) is not one of serial, shared, printer or network; did you mean printer?"}},
    NotesCase{"connection: usb", false, {"connection: usb (line 1, column 13) is not one of serial, shared, printer or network"}},
    NotesCase{"connection: ''", false, {"connection: '' (line 1, column 13) is not one of serial, shared, printer or network"}}));

const std::string rates = "1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800 or 921600";

INSTANTIATE_TEST_SUITE_P(SerialLine, SettingsNotes, ::testing::Values(
    NotesCase{"serial_baud: 9601", false, {"serial_baud: 9601 (line 1, column 14) is not one of " + rates}},
    NotesCase{"serial_baud: 0x10", false, {"serial_baud: 0x10 (line 1, column 14) is not one of " + rates}},
    NotesCase{"serial_baud: '9600'", false, {"serial_baud: '9600' (line 1, column 14) is text; it takes " + rates}},
    NotesCase{"serial_data_bits: 9", false, {"serial_data_bits: 9 (line 1, column 19) is not one of 7 or 8"}},
    NotesCase{"serial_data_bits: seven", false, {"serial_data_bits: seven (line 1, column 19) is text; it takes 7 or 8"}},
    NotesCase{"serial_stop_bits: 1.5", false,
              {"serial_stop_bits: 1.5 (line 1, column 19) is a decimal number; it takes 1 or 2"}},
    NotesCase{"serial_parity: Even", false,
              {"serial_parity: Even (line 1, column 16) is not one of none, even or odd; did you mean even?"}},
    NotesCase{"serial_parity: mark", false, {"serial_parity: mark (line 1, column 16) is not one of none, even or odd"}},
    NotesCase{"serial_parity: false", false,
              {"serial_parity: false (line 1, column 16) is true or false; it takes none, even or odd"}},
    NotesCase{"serial_flow: rts/cts", false,
              {"serial_flow: rts/cts (line 1, column 14) is not one of none, rtscts, xonxoff or dtrdsr; did you mean rtscts?"}},
    NotesCase{"serial_flow: hardware", false,
              {"serial_flow: hardware (line 1, column 14) is not one of none, rtscts, xonxoff or dtrdsr"}},
    NotesCase{"serial_baud: 9600\nserial_data_bits: 7\nserial_parity: even\nserial_stop_bits: 2\nserial_flow: xonxoff\n",
              true, {}},
    // Each faulty key is told, in the file's order.
    NotesCase{"serial_flow: x\nserial_baud: 1\nserial_stop_bit: 2\n", false,
              {"serial_flow: x (line 1, column 14) is not one of none, rtscts, xonxoff or dtrdsr",
               "serial_baud: 1 (line 2, column 14) is not one of " + rates,
               "unknown key serial_stop_bit (line 3) is ignored; did you mean serial_stop_bits?"}}));

INSTANTIATE_TEST_SUITE_P(DefaultUsed, SettingsNotes, ::testing::Values(
    NotesCase{"serial_delay: fast", true, {"serial_delay: fast (line 1, column 15) is not a whole number; 50 is used instead"}},
    NotesCase{"maximum_clients: 5.0", true,
              {"maximum_clients: 5.0 (line 1, column 18) is a decimal number, not a whole number; 1 is used instead"}},
    NotesCase{"interval_time: 1e3", true,
              {"interval_time: 1e3 (line 1, column 16) is a decimal number, not a whole number; 5 is used instead"}},
    NotesCase{"serial_buffer: -99999999999999999999", true,
              {"serial_buffer: -99999999999999999999 (line 1, column 16) is too large for a whole number; "
               "32375 is used instead"}},
    NotesCase{"shared_delay: [1]", true,
              {"shared_delay: [1] (line 1, column 15) is a list, not a whole number; 50 is used instead"}},
    NotesCase{"printer_buffer: \"\"", true,
              {"printer_buffer: \"\" (line 1, column 17) is not a whole number; 32375 is used instead"}},
    NotesCase{"server_host: foo", true, {"server_host: foo (line 1, column 14)" + noHost}},
    NotesCase{"server_host: 192.168.1.300", true, {"server_host: 192.168.1.300 (line 1, column 14)" + noHost}},
    NotesCase{"server_host: '127.0.0.1%1'", true, {"server_host: '127.0.0.1%1' (line 1, column 14)" + noHost}},
    // What the rules take as it is says nothing: a number in text, hex, a key with no value.
    NotesCase{"serial_delay: ' 7 '\ninterval_time: 0x10\nmaximum_clients:\nserver_host: '::1'\nshared_name_pc: 3\n",
              true, {}}));

INSTANTIATE_TEST_SUITE_P(UnknownKey, SettingsNotes, ::testing::Values(
    NotesCase{"\nserverport: 9101", true, {"unknown key serverport (line 2) is ignored; did you mean server_port?"}},
    NotesCase{"Connection: serial", true, {"unknown key Connection (line 1) is ignored; did you mean connection?"}},
    NotesCase{"serial_dealy: 5", true, {"unknown key serial_dealy (line 1) is ignored; did you mean serial_delay?"}},
    NotesCase{"spool: x", true, {"unknown key spool (line 1) is ignored"}},
    NotesCase{"? [a]\n: 1\n", true, {"unknown key [a] (line 1) is ignored"}},
    NotesCase{"'server_host ': 1", true, {"unknown key server_host  (line 1) is ignored; did you mean server_host?"}},
    // Every message at once, in the file's order.
    NotesCase{"serverport: 1\nserver_port: x\nconnection: 1\nserial_delay: y\n", false,
              {"unknown key serverport (line 1) is ignored; did you mean server_port?",
               "server_port: x (line 2, column 14) is text; " + portNumber,
               "connection: 1 (line 3, column 13) is a whole number; it takes serial, shared, printer or network",
               "serial_delay: y (line 4, column 15) is not a whole number; 50 is used instead"}}));

const std::string takes = "; it takes one setting a line, such as connection: serial";

INSTANTIATE_TEST_SUITE_P(NotAMapping, SettingsNotes, ::testing::Values(
    NotesCase{"", false, {"config.yaml holds no settings" + takes}},
    NotesCase{"# only a comment\n---\n", false, {"config.yaml holds no settings" + takes}},
    NotesCase{"\n\n  - a\n", false, {"config.yaml (line 3, column 3) is a list, not settings" + takes}},
    NotesCase{"9100", false, {"config.yaml (line 1, column 1) is a whole number, not settings" + takes}}));

struct NearestCase {
    const char* word;
    std::optional<std::string> nearest;
};

void PrintTo(const NearestCase& c, std::ostream* os) { *os << c.word; }

class NearestName : public ::testing::TestWithParam<NearestCase> {};

TEST_P(NearestName, IsASlipOfTheKeyboardOrNothing) {
    const std::vector<std::string_view> names{"maximum_clients", "interval_time", "serial_port", "server_port",
                                              "server_host", "shared_delay", "serial_delay"};
    const auto found = nearestName(GetParam().word, names);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, GetParam().nearest);
}

INSTANTIATE_TEST_SUITE_P(Settings, NearestName, ::testing::Values(
    NearestCase{"serverport", "server_port"}, NearestCase{"SERVER_PORT", "server_port"},
    NearestCase{"sevrer_port", "server_port"}, NearestCase{"serial_prot", "serial_port"},
    NearestCase{"maximumclient", "maximum_clients"}, NearestCase{"intervall_time", "interval_time"},
    NearestCase{"server_hots", "server_host"},
    NearestCase{"port", std::nullopt}, NearestCase{"max_clients", std::nullopt}, NearestCase{"", std::nullopt},
    NearestCase{"shared_dly", "shared_delay"}));

} // namespace
} // namespace rawspool
