// Several printers in one file: the entries of `printers:`, what each takes from the top
// level, their spool folders, and the settings errors that name the entry.
#include "settings/settings_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace rawspool {
namespace {

std::string notesOf(const SettingsLoad& load) {
    std::string text;
    for (const std::string& note : load.notes) text += note + "\n";
    return text;
}

// ---- what each printer gets ------------------------------------------------------------------

struct SectionsCase {
    const char* what;
    const char* yaml;
    std::function<void(const Settings&)> check;
};

void PrintTo(const SectionsCase& c, std::ostream* os) { *os << c.what; }

class PrinterSections : public ::testing::TestWithParam<SectionsCase> {};

TEST_P(PrinterSections, AsTheEntriesSay) {
    const SettingsLoad load = applySettingsText(GetParam().yaml);
    ASSERT_EQ(load.outcome, SettingsOutcome::loaded) << notesOf(load);
    ASSERT_TRUE(load.settings);
    GetParam().check(*load.settings);
}

INSTANTIATE_TEST_SUITE_P(Entries, PrinterSections, ::testing::Values(
    SectionsCase{"two printers in the file's order, each with its own output and port",
                 "printers:\n"
                 "  - name: kitchen\n    connection: serial\n    serial_port: /dev/ttyUSB0\n    server_port: 9101\n"
                 "  - name: labels\n    connection: shared\n    shared_name_pc: PC\n    shared_name_printer: LABELS\n"
                 "    server_port: 9102\n",
                 [](const Settings& s) {
                     ASSERT_EQ(s.printers.size(), 2u);
                     EXPECT_EQ(s.printers[0].name, "kitchen");
                     EXPECT_EQ(s.printers[0].output, OutputKind::serial);
                     EXPECT_EQ(s.printers[0].serialPort, "/dev/ttyUSB0");
                     EXPECT_EQ(s.printers[0].serverPort, 9101);
                     EXPECT_EQ(s.printers[1].name, "labels");
                     EXPECT_EQ(s.printers[1].output, OutputKind::shared);
                     EXPECT_EQ(s.printers[1].sharedPc, "PC");
                     EXPECT_EQ(s.printers[1].sharedPrinter, "LABELS");
                     EXPECT_EQ(s.printers[1].serverPort, 9102);
                 }},
    SectionsCase{"a key an entry leaves out takes the top level's value, one it sets is its own",
                 "maximum_clients: 3\ninterval_time: 20\nclient_idle_time: 0\nserver_host: 0.0.0.0\n"
                 "serial_baud: 9600\nshared_buffer: 100\nshared_delay: 7\n"
                 "printers:\n"
                 "  - {name: a, connection: shared, server_port: 9101}\n"
                 "  - {name: b, connection: shared, server_port: 9102, maximum_clients: 1, shared_buffer: 200,\n"
                 "     interval_time: 40, server_host: 127.0.0.1, serial_baud: 19200, client_idle_time: 500}\n",
                 [](const Settings& s) {
                     ASSERT_EQ(s.printers.size(), 2u);
                     const PrinterSettings& a = s.printers[0];
                     const PrinterSettings& b = s.printers[1];
                     EXPECT_EQ(a.maximumClients, 3);
                     EXPECT_EQ(a.interval.count(), 20);
                     EXPECT_EQ(a.clientIdleTime.count(), 0);
                     EXPECT_EQ(a.serverHost, "0.0.0.0");
                     EXPECT_EQ(a.serialLine.baud, 9600);
                     EXPECT_EQ(a.partSize, 100);
                     EXPECT_EQ(a.delay.count(), 7);
                     EXPECT_EQ(b.maximumClients, 1);
                     EXPECT_EQ(b.interval.count(), 40);
                     EXPECT_EQ(b.clientIdleTime.count(), 500);
                     EXPECT_EQ(b.serverHost, "127.0.0.1");
                     EXPECT_EQ(b.serialLine.baud, 19200);
                     EXPECT_EQ(b.partSize, 200);
                     EXPECT_EQ(b.delay.count(), 7);
                 }},
    SectionsCase{"the part size and pause of the entry's own output, the top level's output its default",
                 "connection: shared\nserial_buffer: 11\nserial_delay: 12\nshared_buffer: 21\nshared_delay: 22\n"
                 "printers:\n  - {name: a, server_port: 9101}\n  - {name: b, server_port: 9102, connection: serial}\n"
                 "  - {name: c, server_port: 9103, connection: printer, printer_buffer: 31}\n",
                 [](const Settings& s) {
                     ASSERT_EQ(s.printers.size(), 3u);
                     EXPECT_EQ(s.printers[0].output, OutputKind::shared);
                     EXPECT_EQ(s.printers[0].partSize, 21);
                     EXPECT_EQ(s.printers[0].delay.count(), 22);
                     EXPECT_EQ(s.printers[1].partSize, 11);
                     EXPECT_EQ(s.printers[1].delay.count(), 12);
                     EXPECT_EQ(s.printers[2].partSize, 31);
                     EXPECT_EQ(s.printers[2].delay.count(), 50);
                 }},
    SectionsCase{"one entry is one printer, with its name",
                 "printers:\n  - name: only\n", [](const Settings& s) {
                     ASSERT_EQ(s.printers.size(), 1u);
                     EXPECT_EQ(s.printers[0].name, "only");
                     EXPECT_EQ(s.printers[0].serverPort, 9100);
                 }},
    SectionsCase{"printers: null is a file of one printer without a name",
                 "printers: ~\nserver_port: 9123\n", [](const Settings& s) {
                     ASSERT_EQ(s.printers.size(), 1u);
                     EXPECT_EQ(s.printers[0].name, "");
                     EXPECT_EQ(s.printers[0].serverPort, 9123);
                 }},
    SectionsCase{"port 0 (the system's choice) may be every entry's",
                 "server_port: 0\nprinters:\n  - name: a\n  - name: b\n", [](const Settings& s) {
                     ASSERT_EQ(s.printers.size(), 2u);
                     EXPECT_EQ(s.printers[0].serverPort, 0);
                     EXPECT_EQ(s.printers[1].serverPort, 0);
                 }}));

INSTANTIATE_TEST_SUITE_P(SpoolFolders, PrinterSections, ::testing::Values(
    SectionsCase{"without printers the top level's folder is the printer's own",
                 "spool_folder: spool\n", [](const Settings& s) {
                     EXPECT_EQ(s.spoolFolder, "spool");
                     EXPECT_EQ(s.printers.at(0).spoolFolder, "spool");
                 }},
    SectionsCase{"a subfolder of the top level's per printer, or the entry's own",
                 "spool_folder: spool\nprinters:\n  - {name: a, server_port: 1}\n"
                 "  - {name: b, server_port: 2, spool_folder: elsewhere}\n", [](const Settings& s) {
                     EXPECT_EQ(s.spoolFolder, "spool");
                     EXPECT_EQ(s.printers.at(0).spoolFolder, "spool/a");
                     EXPECT_EQ(s.printers.at(1).spoolFolder, "elsewhere");
                 }},
    SectionsCase{"a top level folder ending in a separator gets no second one",
                 "spool_folder: 'C:\\spool\\'\nprinters:\n  - name: a\n", [](const Settings& s) {
                     EXPECT_EQ(s.printers.at(0).spoolFolder, "C:\\spool\\a");
                 }},
    SectionsCase{"no folder anywhere: every printer keeps its jobs in memory",
                 "printers:\n  - {name: a, server_port: 1}\n  - {name: b, server_port: 2}\n", [](const Settings& s) {
                     EXPECT_EQ(s.printers.at(0).spoolFolder, "");
                     EXPECT_EQ(s.printers.at(1).spoolFolder, "");
                 }}));

// ---- what the file's author hears ------------------------------------------------------------

struct EntryNotesCase {
    const char* what;
    const char* yaml;
    bool loads;
    std::vector<std::string> notes; // exactly, in the file's order
};

void PrintTo(const EntryNotesCase& c, std::ostream* os) { *os << c.what; }

class PrinterEntryNotes : public ::testing::TestWithParam<EntryNotesCase> {};

TEST_P(PrinterEntryNotes, NameTheEntry) {
    const EntryNotesCase& c = GetParam();
    const SettingsLoad load = applySettingsText(c.yaml);
    EXPECT_EQ(load.outcome, c.loads ? SettingsOutcome::loaded : SettingsOutcome::settingsError) << notesOf(load);
    EXPECT_EQ(load.notes, c.notes);
    // A file that does not load has an echo all the same, as a flat one has.
    EXPECT_TRUE(load.echo);
}

INSTANTIATE_TEST_SUITE_P(Errors, PrinterEntryNotes, ::testing::Values(
    EntryNotesCase{"two entries of one name", "printers:\n  - {name: bar, server_port: 1}\n  - {name: bar, server_port: 2}\n",
                   false, {"printers, entry 2 (bar): name: bar (line 3, column 12) is the name of entry 1 too; "
                           "each printer takes a name of its own"}},
    EntryNotesCase{"two entries of one port",
                   "printers:\n  - name: a\n    server_port: 9101\n  - name: b\n    server_port: 9101\n", false,
                   {"printers, entry 2 (b): server_port: 9101 (line 5, column 18) is the port of entry 1 (a) too; "
                    "each printer takes a server_port of its own"}},
    EntryNotesCase{"two entries left on the top level's port", "server_port: 9200\nprinters:\n  - name: a\n  - name: b\n",
                   false, {"printers, entry 2 (b): server_port 9200 (of the top level, or its default) is the port of "
                           "entry 1 (a) too; each printer takes a server_port of its own"}},
    EntryNotesCase{"two entries of one spool folder, or one the top level gives another",
                   "spool_folder: spool\nprinters:\n  - {name: a, server_port: 1}\n"
                   "  - {name: b, server_port: 2, spool_folder: spool/a}\n",
                   false, {"printers, entry 2 (b): spool_folder: spool/a (line 4, column 45) is the spool folder of "
                           "entry 1 (a) too; each printer takes a folder of its own"}},
    EntryNotesCase{"an unknown kind of output in one entry",
                   "printers:\n  - {name: a, server_port: 1}\n  - {name: b, server_port: 2, connection: Serial}\n", false,
                   {"printers, entry 2 (b): connection: Serial (line 3, column 43) is not one of serial, shared, "
                    "printer or network; did you mean serial?"}},
    EntryNotesCase{"an entry without a name", "printers:\n  - {name: a, server_port: 1}\n  - server_port: 2\n", false,
                   {"printers, entry 2: no name (the entry starts at line 3, column 5); each printer takes one, as "
                    "name: kitchen"}},
    EntryNotesCase{"a name that is not text", "printers:\n  - name: 7\n", false,
                   {"printers, entry 1: name: 7 (line 2, column 11) is a whole number; it takes the printer's name as "
                    "text (in quotes when it looks like a number)"}},
    EntryNotesCase{"a name that could not name a folder", "printers:\n  - name: a/b\n", false,
                   {"printers, entry 1: name: a/b (line 2, column 11) is not a printer's name; it takes up to 64 "
                    "letters, digits, - and _"}},
    EntryNotesCase{"an entry that is no mapping", "printers:\n  - kitchen\n", false,
                   {"printers, entry 1 (line 2, column 5) is text, not a printer; each entry takes a printer's "
                    "settings, as name: kitchen"}},
    EntryNotesCase{"printers that is no list", "printers: {name: a}\n", false,
                   {"printers: {name: a} (line 1, column 11) is a mapping; it takes a list of printers, each a "
                    "mapping of its settings with a name"}},
    EntryNotesCase{"an empty list", "printers: []\n", false,
                   {"printers: [] (line 1, column 11) holds no printer; it takes at least one, as - name: kitchen"}},
    EntryNotesCase{"every mistake at once, in the file's order",
                   "printers:\n  - {name: a, serial_port: 3}\n  - {name: a}\n", false,
                   {"printers, entry 1 (a): serial_port: 3 (line 2, column 28) is a whole number; it takes the "
                    "port's name as text (in quotes when it looks like a number)",
                    "printers, entry 2 (a): name: a (line 3, column 12) is the name of entry 1 too; each printer takes "
                    "a name of its own",
                    "printers, entry 2 (a): server_port 9100 (of the top level, or its default) is the port of entry "
                    "1 (a) too; each printer takes a server_port of its own"}}));

INSTANTIATE_TEST_SUITE_P(Warnings, PrinterEntryNotes, ::testing::Values(
    EntryNotesCase{"a value the default replaces, in an entry: the top level's value is used",
                   "serial_delay: 30\nprinters:\n  - name: a\n    serial_delay: soon\n", true,
                   {"printers, entry 1 (a): serial_delay: soon (line 4, column 19) is not a whole number; 30 is used "
                    "instead"}},
    EntryNotesCase{"an unknown key in an entry, with the nearest setting",
                   "printers:\n  - name: a\n    serial_prot: COM3\n", true,
                   {"printers, entry 1 (a): unknown key serial_prot (line 3) is ignored; did you mean serial_port?"}},
    EntryNotesCase{"name at the top level names no setting", "name: a\n", true,
                   {"unknown key name (line 1) is ignored"}},
    EntryNotesCase{"a slip in printers itself", "printer:\n  - name: a\n", true,
                   {"unknown key printer (line 1) is ignored; did you mean printers?"}}));

} // namespace
} // namespace rawspool
