"""Settings file, seen from outside: the echo, the rules through their effects, settings errors
(status 1 after "Error en archivo de configuracion", the reason on standard error), warnings
on standard error, and reading errors (one message naming
line and column on standard error, a failure status, nothing from the load on standard output)."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

import harness
import texts

READING_ERROR = re.compile(r"config\.yaml:(\d+):(\d+): \S.*")


def loader_lines(lines):
    """The lines after the credit banner (credit lines, then the two empty lines of a single
    line break), up to the end of the load and whatever start-up prints after it."""
    i = 0
    while i < len(lines) and lines[i].startswith(texts.BANNER_PREFIX):
        i += 1
    if i:
        assert lines[i:i + 2] == ["", ""], lines
        i += 2
    return lines[i:]


def is_listen_or_failure(line):
    return line.startswith(texts.LISTENING) or line.startswith(texts.CANNOT_LISTEN)


def ipv6_loopback():
    try:
        harness.free_port("::1")
        return True
    except OSError:
        return False


NO_SETTINGS = "config.yaml holds no settings; it takes one setting a line, such as connection: serial"
OUTPUTS = "serial, shared, printer or network"
PORT_NAME = "it takes the port's name as text (in quotes when it looks like a number)"
PORT_NUMBER = "it takes a whole number from 0 to 65535"
RATES = "1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800 or 921600"
FLOWS = "none, rtscts, xonxoff or dtrdsr"


class SettingsErrors(unittest.TestCase):
    """A file that reads as YAML but whose settings are refused: the console's lines as ever,
    a failure status, and on standard error the key, its value as written, where it stands and
    what the key takes."""

    # (what, config.yaml, the echo line or None when the top level is no mapping, standard error)
    CASES = [
        ("empty file", "", None, [NO_SETTINGS]),
        ("comments only", "# nothing here\n\n# at all\n", None, [NO_SETTINGS]),
        ("lone document marker", "---\n", None, [NO_SETTINGS]),
        ("document marker and end", "---\n...\n", None, [NO_SETTINGS]),
        ("a list", "- maximum_clients\n- 3\n", None,
         ["config.yaml (line 1, column 1) is a list, not settings; it takes one setting a line, such as connection: serial"]),
        ("a single scalar", "maximum_clients\n", None,
         ["config.yaml (line 1, column 1) is text, not settings; it takes one setting a line, such as connection: serial"]),
        ("a quoted scalar", "\n'a: 1'\n", None,
         ["config.yaml (line 2, column 1) is text, not settings; it takes one setting a line, such as connection: serial"]),
        ("connection a number", "connection: 1\n", "{connection: 1}",
         ["connection: 1 (line 1, column 13) is a whole number; it takes " + OUTPUTS]),
        ("connection a list", "connection: [serial]\n", "{connection: [serial]}",
         ["connection: [serial] (line 1, column 13) is a list; it takes " + OUTPUTS]),
        ("connection other capitals", "connection: Serial\nmaximum_clients: 2\n",
         "{connection: Serial, maximum_clients: 2}",
         ["connection: Serial (line 1, column 13) is not one of %s; did you mean serial?" % OUTPUTS]),
        ("connection upper case", "connection: SHARED\n", "{connection: SHARED}",
         ["connection: SHARED (line 1, column 13) is not one of %s; did you mean shared?" % OUTPUTS]),
        ("connection misspelt", "connection: seriel\n", "{connection: seriel}",
         ["connection: seriel (line 1, column 13) is not one of %s; did you mean serial?" % OUTPUTS]),
        ("connection with a space", "connection: 'shared '\n", "{connection: shared }",
         ["connection: 'shared ' (line 1, column 13) is not one of %s; did you mean shared?" % OUTPUTS]),
        ("connection far from any", "connection:   usb\n", "{connection: usb}",
         ["connection: usb (line 1, column 15) is not one of " + OUTPUTS]),
        ("serial_port a number", "serial_port: 3\n", "{serial_port: 3}",
         ["serial_port: 3 (line 1, column 14) is a whole number; " + PORT_NAME]),
        ("serial_port a boolean", "serial_port: true\n", "{serial_port: true}",
         ["serial_port: true (line 1, column 14) is true or false; " + PORT_NAME]),
        ("server_port quoted", "server_port: '9100'\n", "{server_port: 9100}",
         ["server_port: '9100' (line 1, column 14) is text; " + PORT_NUMBER]),
        ("server_port double-quoted on line 3", "connection: shared\nmaximum_clients: 2\nserver_port: \"9101\"\n",
         "{connection: shared, maximum_clients: 2, server_port: 9101}",
         ['server_port: "9101" (line 3, column 14) is text; ' + PORT_NUMBER]),
        ("server_port a float", "server_port: 9100.0\n", "{server_port: 9100.0}",
         ["server_port: 9100.0 (line 1, column 14) is a decimal number; " + PORT_NUMBER]),
        ("server_port text", "server_port: ninety\n", "{server_port: ninety}",
         ["server_port: ninety (line 1, column 14) is text; " + PORT_NUMBER]),
        ("spool_folder a number", "spool_folder: 7\n", "{spool_folder: 7}",
         ["spool_folder: 7 (line 1, column 15) is a whole number; it takes a folder's path as text "
          "(in quotes when it looks like a number)"]),
        ("serial_baud not a rate", "connection: serial\nserial_baud: 9601\n", "{connection: serial, serial_baud: 9601}",
         ["serial_baud: 9601 (line 2, column 14) is not one of " + RATES]),
        ("serial_baud quoted", "serial_baud: '19200'\n", "{serial_baud: 19200}",
         ["serial_baud: '19200' (line 1, column 14) is text; it takes " + RATES]),
        ("serial_data_bits 9", "serial_data_bits: 9\n", "{serial_data_bits: 9}",
         ["serial_data_bits: 9 (line 1, column 19) is not one of 7 or 8"]),
        ("serial_parity upper case", "serial_parity: EVEN\n", "{serial_parity: EVEN}",
         ["serial_parity: EVEN (line 1, column 16) is not one of none, even or odd; did you mean even?"]),
        ("serial_stop_bits 1.5", "serial_stop_bits: 1.5\n", "{serial_stop_bits: 1.5}",
         ["serial_stop_bits: 1.5 (line 1, column 19) is a decimal number; it takes 1 or 2"]),
        ("serial_flow as ser2net writes it", "serial_flow: RTSCTS\n", "{serial_flow: RTSCTS}",
         ["serial_flow: RTSCTS (line 1, column 14) is not one of %s; did you mean rtscts?" % FLOWS]),
        ("every line setting wrong", "serial_baud: 96000\nserial_data_bits: 6\nserial_parity: mark\n"
         "serial_stop_bits: 0\nserial_flow: hardware\n",
         "{serial_baud: 96000, serial_data_bits: 6, serial_parity: mark, serial_stop_bits: 0, serial_flow: hardware}",
         ["serial_baud: 96000 (line 1, column 14) is not one of " + RATES,
          "serial_data_bits: 6 (line 2, column 19) is not one of 7 or 8",
          "serial_parity: mark (line 3, column 16) is not one of none, even or odd",
          "serial_stop_bits: 0 (line 4, column 19) is not one of 1 or 2",
          "serial_flow: hardware (line 5, column 14) is not one of " + FLOWS]),
        # Every mistake of the file at once, in the file's order, with the values that the
        # defaults replace and a key that names no setting.
        ("the error after earlier keys", "maximum_clients: 1e3\nserial_port: 0x10\nserver_host: localhost\n"
         "serverport: 1\nserver_port: [1]\n",
         "{maximum_clients: 1000.0, serial_port: 16, server_host: localhost, serverport: 1, server_port: [1]}",
         ["maximum_clients: 1e3 (line 1, column 18) is a decimal number, not a whole number; 1 is used instead",
          "serial_port: 0x10 (line 2, column 14) is a whole number; " + PORT_NAME,
          "server_host: localhost (line 3, column 14) is not a numeric IP address (names are not looked up); "
          "127.0.0.1 is used instead",
          "unknown key serverport (line 4) is ignored; did you mean server_port?",
          "server_port: [1] (line 5, column 14) is a list; " + PORT_NUMBER]),
    ]

    def test_settings_errors(self):
        for what, config, echo, errors in self.CASES:
            with self.subTest(what):
                code, lines, stderr = harness.run_to_exit(config)
                self.assertEqual(code, 1)
                expected = [texts.SETTINGS_ERROR] if echo is None else [echo, "", "", texts.SETTINGS_ERROR]
                self.assertEqual(loader_lines(lines), expected)
                self.assertEqual(stderr.splitlines(), errors)


class Warnings(unittest.TestCase):
    """Settings that load, with a line on standard error for each key that names no setting and
    each value that the default replaces; the console and the start are as without them."""

    # (what, the first lines of config.yaml, standard error)
    CASES = [
        ("keys that name no setting",
         "serverport: 9101\nConnection: serial\nmax_clients: 3\n16: x\n",
         ["unknown key serverport (line 1) is ignored; did you mean server_port?",
          "unknown key Connection (line 2) is ignored; did you mean connection?",
          "unknown key max_clients (line 3) is ignored",
          "unknown key 16 (line 4) is ignored"]),
        ("a host that is not an address",
         "server_host: foo\nshared_name_pc: x\n",
         ["server_host: foo (line 1, column 14) is not a numeric IP address (names are not looked up); "
          "127.0.0.1 is used instead"]),
        ("an address out of range", "server_host: 192.168.1.300\n",
         ["server_host: 192.168.1.300 (line 1, column 14) is not a numeric IP address (names are not looked up); "
          "127.0.0.1 is used instead"]),
        ("numbers that are not whole numbers",
         "serial_delay: fast\ninterval_time: 2.5\nshared_buffer: 99999999999999999999\nmaximum_clients: '1 000'\n"
         "printer_delay: true\n",
         ["serial_delay: fast (line 1, column 15) is not a whole number; 50 is used instead",
          "interval_time: 2.5 (line 2, column 16) is a decimal number, not a whole number; 5 is used instead",
          "shared_buffer: 99999999999999999999 (line 3, column 16) is too large for a whole number; "
          "32375 is used instead",
          "maximum_clients: '1 000' (line 4, column 18) is not a whole number; 1 is used instead",
          "printer_delay: true (line 5, column 16) is true or false, not a whole number; 50 is used instead"]),
        # Values the rules take as they are say nothing.
        ("nothing to say",
         "serial_delay: '7'\ninterval_time: 0x10\nserver_host: 127.0.0.1\nmaximum_clients:\nshared_name_pc: 3\n", []),
    ]

    def test_warnings(self):
        for what, config, errors in self.CASES:
            with self.subTest(what):
                port = harness.free_port()
                svc = harness.Service(config=config + "connection: shared\nserver_port: %d\n" % port)
                self.addCleanup(svc.cleanup)
                svc.start()
                svc.wait_listening()
                svc.stop()
                self.assertEqual(svc.stderr().splitlines(), errors)
                self.assertEqual(loader_lines(svc.lines())[3], texts.listening_line("127.0.0.1", port))


def alias_levels(lines):
    """Line 1 anchors ten scalars; each later line anchors ten aliases of the line before."""
    text = ["a: &a [x, x, x, x, x, x, x, x, x, x]"]
    for i in range(1, lines):
        name, before = chr(ord("a") + i), chr(ord("a") + i - 1)
        text.append("%s: &%s [%s]" % (name, name, ", ".join(["*" + before] * 10)))
    return ("\n".join(text) + "\nconnection: serial\n").encode()


ALIAS_LEVELS = alias_levels(12)


class ReadingErrors(unittest.TestCase):
    """A file that does not read as one YAML document: start-up stops with the reader's message."""

    # (what, bytes of config.yaml, line, column)
    CASES = [
        ("repeated key", b"maximum_clients: 1\nmaximum_clients: 2\n", 2, 1),
        ("plain and quoted key", b"interval_time: 1\nconnection: shared\n\"interval_time\": 2\n", 3, 1),
        ("16 and 0x10", b"table:\n  16: a\n  0x10: b\n", 3, 3),
        ("repeated key after other errors would come", b"a: 1\na: 2\nserver_port: '9100'\n", 2, 1),
        ("two documents", b"maximum_clients: 2\n---\nmaximum_clients: 3\n", 2, 1),
        ("a second, empty document", b"a: 1\n...\n---\n", 3, 1),
        ("tab indentation", b"outer:\n\tinner: 1\n", 2, 1),
        ("tab indentation after spaces", b"outer:\n  - 1\n\t- 2\n", 3, 1),
        ("invalid UTF-8", b"a: 1\nb: caf\xe9\n", 2, 7),
        ("invalid UTF-8 after CR LF and CR", b"a: 1\r\nb: 2\rc: \xc3\xb1\xff\r\n", 3, 5),
        ("invalid UTF-8 after a byte-order mark", b"\xef\xbb\xbfa: \x80\n", 1, 4),
        ("UTF-16", "a: 1\n".encode("utf-16"), 1, 1),
        ("undefined alias", b"a: 1\nb: *nowhere\n", 2, 4),
        ("undefined tag handle", b"a: !e!x 1\n", 1, 4),
        ("unclosed flow mapping", b"{a: 1\n", 2, 1),
        ("bad indentation", b"a:\n    b: 1\n  c: 2\n", 3, 3),
        # Files as people break them.
        ("unclosed double quote", b'connection: serial\nserial_port: "COM3\nserver_port: 9100\n', 4, 1),
        ("unclosed single quote", b"shared_name_printer: 'TICKETS\n", 2, 1),
        ("unclosed bracket", b"connection: [serial\nserver_port: 9100\n", 2, 12),
        ("stray colon", b"serial_port: COM3: 1\n", 1, 18),
        ("key without its colon", b"connection serial\nserver_port: 9100\n", 2, 12),
        ("saved half-way through a key", b"connection: serial\nserial_port: COM3\nserver_ho", 4, 1),
        ("saved half-way through a quoted value", b"connection: serial\nserver_host: '127.0", 2, 20),
        ("binary junk", b"PK\x03\x04\x14\x00\x08\x00" + bytes(range(256)), 1, 3),
        ("a huge file", b"# pasted again and again\n" * 1000000 + b"serial_port: 'COM3\n", 1000002, 1),
        # The top mapping is the first level, so the 512th bracket (column 515) is one too many.
        ("deep nesting", b"a: " + b"[" * 100000, 1, 515),
        # Line 6 would stand for a million scalars and line 12 for 10^12; the echo would never end.
        ("aliases standing for a huge tree", ALIAS_LEVELS, 6, 20),
    ]

    def check_reading_error(self, code, lines, stderr, line=None, column=None):
        self.assertNotEqual(code, 0)
        self.assertEqual(loader_lines(lines), [], "the load wrote to standard output")
        messages = stderr.splitlines()
        self.assertEqual(len(messages), 1, stderr)
        m = READING_ERROR.fullmatch(messages[0])
        self.assertIsNotNone(m, messages[0])
        if line is not None:
            self.assertEqual((int(m.group(1)), int(m.group(2))), (line, column), messages[0])

    def test_reading_errors(self):
        for what, config, line, column in self.CASES:
            with self.subTest(what):
                code, lines, stderr = harness.run_to_exit(config_bytes=config)
                self.check_reading_error(code, lines, stderr, line, column)

    def test_unreadable_file(self):
        # A folder named config.yaml exists but cannot be read as a file.
        folder = tempfile.mkdtemp(prefix="rawspool-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.mkdir(os.path.join(folder, "config.yaml"))
        svc = harness.Service(workdir=folder)
        self.addCleanup(svc.cleanup)
        svc.start()
        code = svc.wait_exit()
        self.check_reading_error(code, svc.lines(), svc.stderr())


class LoadingCase(unittest.TestCase):
    """Runs a service whose settings load, until it listens (or finds its port taken)."""

    def start(self, config):
        svc = harness.Service(config=config)
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_for(is_listen_or_failure, what="listening line")
        return svc


class Echo(LoadingCase):
    """A file that loads: the echo line, the line break after it, then start-up goes on."""

    def test_echo_in_file_order_with_text_forms(self):
        port = harness.free_port()
        config = (
            "# a comment line\n"
            "maximum_clients: 5.0\n"
            "'interval_time': '10'\n"
            "Maximum_Clients: 3\n"
            "unknown: {a: [1, ~, true, False], b: 'x y'}\n"
            "hex: 0x1F\n"
            "octal: 0o17\n"
            "zeros: 007\n"
            "big: 99999999999999999999\n"
            "float: 1e3\n"
            "small: 2.5e-3\n"
            "infinite: -.inf\n"
            "words: [yes, no, on, off, 0X1F, 1_000]\n"
            "empty:\n"
            "anchored: &a [1, 2]\n"
            "again: *a\n"
            "connection: shared\n"
            "server_port: %d\n" % port)
        svc = self.start(config)
        lines = loader_lines(svc.lines())
        echo = ("{maximum_clients: 5.0, interval_time: 10, Maximum_Clients: 3, "
                "unknown: {a: [1, null, true, false], b: x y}, hex: 31, octal: 15, zeros: 7, "
                "big: 1e+20, float: 1000.0, small: 0.0025, infinite: -inf, "
                "words: [yes, no, on, off, 0X1F, 1_000], empty: null, anchored: [1, 2], again: [1, 2], "
                "connection: shared, server_port: %d}" % port)
        self.assertEqual(lines[:4], [echo, "", "", texts.listening_line("127.0.0.1", port)])

    def test_empty_flow_mapping_uses_every_default(self):
        svc = self.start("{}")
        lines = loader_lines(svc.lines())
        self.assertEqual(lines[:4], ["{}", "", "", texts.PORTS_HEADING])  # connection serial
        # The default address and port; another program may hold port 9100 already.
        self.assertIn(lines[-1], (texts.listening_line("127.0.0.1", 9100), texts.cannot_listen_line("127.0.0.1", 9100)))

    def test_byte_order_mark_and_line_ends(self):
        for name, end in (("LF", b"\n"), ("CR LF", b"\r\n"), ("CR", b"\r")):
            with self.subTest(name):
                port = harness.free_port()
                config = end.join([b"\xef\xbb\xbfconnection: shared", b"list:", b"  - a", b"  - b",
                                   b"server_port: %d" % port, b""])
                svc = harness.Service(config_bytes=config)
                self.addCleanup(svc.cleanup)
                svc.start()
                svc.wait_listening()
                self.assertEqual(loader_lines(svc.lines())[:4], [
                    "{connection: shared, list: [a, b], server_port: %d}" % port, "", "",
                    texts.listening_line("127.0.0.1", port)])


class ShippedSettings(LoadingCase):
    """The settings the example and the packages ship: a shop's tills each get a slot
    (maximum_clients 8, said why beside it), and the Windows one names things as Windows does."""

    ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

    def shipped(self):
        with open(os.path.join(self.ROOT, "example", "config.yaml"), "rb") as f:
            yield "example/config.yaml", f.read()
        for platform in ("linux", "windows"):
            made = subprocess.run(["sh", os.path.join(self.ROOT, "packaging", "packaged-config.sh"), platform],
                                  capture_output=True, check=True)
            yield "the %s package's config.yaml" % platform, made.stdout

    def test_eight_clients_with_the_reason_beside_them(self):
        for what, data in self.shipped():
            with self.subTest(what):
                text = data.decode("utf-8").replace("\r\n", "\n")
                lines = text.split("\n")
                at = lines.index("maximum_clients: 8")
                comment = []
                for line in reversed(lines[:at]):
                    if not line.startswith("#"):
                        break
                    comment.insert(0, line)
                said = " ".join(comment)
                self.assertIn("keep their", said)  # why: tills that hold their connection
                self.assertIn("is 1", said)  # and what a file without the key gets
                # Read as 8: the service's own folder, on a port of this test's, keeping its
                # jobs in a folder of its own.
                port = harness.free_port()
                text = re.sub(r"(?m)^server_port: 9100$", "server_port: %d" % port, text)
                text = re.sub(r"(?m)^spool_folder: .*$", "spool_folder: spool", text)
                svc = self.start(text)
                self.assertIn("maximum_clients: 8,", loader_lines(svc.lines())[0])
                svc.stop()

    def test_windows_names_in_the_windows_config(self):
        for what, data in self.shipped():
            if "windows" not in what:
                continue
            text = data.decode("utf-8")
            self.assertNotIn("serial_port: ttyUSB0", text)
            self.assertIn("#     serial_port: COM3\r\n", text)
            self.assertIn("spool\\till", text)
            self.assertNotIn("spool/till", text)


class Effects(LoadingCase):
    """Settings shown by what start-up does with them."""

    def test_server_host(self):
        # (value of server_host as written, the printed address)
        cases = [("0.0.0.0", "0.0.0.0"), ("127.0.0.2", "127.0.0.2"), ("localhost", "127.0.0.1"),
                 ("", "127.0.0.1"), ("~", "127.0.0.1"), ("127.0.0.01", "127.0.0.1"),
                 ("'127.0.0.1%1'", "127.0.0.1"), ("2130706433", "127.0.0.1"), ("[127.0.0.2]", "127.0.0.1")]
        if ipv6_loopback():
            cases += [("'::1'", "::1"), ("::1", "::1"), ("'0:0:0:0:0:0:0:1'", "0:0:0:0:0:0:0:1")]
        for written, printed in cases:
            with self.subTest(server_host=written):
                host = printed if printed != "0.0.0.0" else "127.0.0.1"
                port = harness.free_port(host)
                svc = self.start("connection: shared\nserver_host: %s\nserver_port: %d\n" % (written, port))
                self.assertEqual(svc.lines()[-1], texts.listening_line(printed, port))

    def test_server_port(self):
        # A YAML integer however written is taken unchanged: 0x238C is 9100.
        svc = self.start("connection: shared\nserver_port: 0x238C\n")
        self.assertIn(svc.lines()[-1], (texts.listening_line("127.0.0.1", 9100),
                                        texts.cannot_listen_line("127.0.0.1", 9100)))
        svc = self.start("connection: shared\nserver_port: 70000\n")  # not range-checked by the loader
        self.assertEqual(svc.lines()[-1], texts.cannot_listen_line("127.0.0.1", 70000))

    def test_connection_chooses_the_port_list(self):
        # (connection line, whether the serial ports are listed)
        cases = [("", True), ("connection:\n", True), ("connection: ~\n", True), ("connection: serial\n", True),
                 ("connection: \"serial\"\n", True), ("connection: shared\n", False),
                 ("connection: 'shared'\n", False)]
        for line, lists_ports in cases:
            with self.subTest(connection=line.strip()):
                port = harness.free_port()
                svc = self.start("%sserver_port: %d\n" % (line, port))
                lines = loader_lines(svc.lines())
                self.assertEqual(lines[1:3], ["", ""])
                self.assertEqual(lines[3] == texts.PORTS_HEADING, lists_ports, lines)
                self.assertEqual(lines[-1], texts.listening_line("127.0.0.1", port))

    def test_maximum_clients(self):
        # (value as written, the connections admitted at once)
        for written, limit in (("5.0", 1), ("~", 1), ("' 2 '", 2), ("0x2", 2), ("two", 1)):
            with self.subTest(maximum_clients=written):
                port = harness.free_port()
                svc = self.start("maximum_clients: %s\nconnection: shared\nserver_port: %d\n" % (written, port))
                clients = []
                for count in range(1, limit + 1):
                    clients.append(harness.connect(port))
                    self.addCleanup(clients[-1].close)
                    svc.wait_count(lambda l: l.startswith(texts.CONNECTION_FROM), count, what="admission")
                extra = harness.connect(port)
                self.addCleanup(extra.close)
                svc.wait_for(lambda l: l.startswith(texts.WAITING_FOR_SLOT), what="the client over the limit waiting")
                self.assertEqual(len([l for l in svc.lines() if l.startswith(texts.CONNECTION_FROM)]), limit)


class MissingFile(unittest.TestCase):
    def test_missing_file_prints_its_line_only(self):
        code, lines, stderr = harness.run_to_exit()
        self.assertEqual(code, 1)
        self.assertEqual(loader_lines(lines), [texts.NO_SETTINGS_FILE])
        self.assertEqual(stderr, "")

    def test_other_names_are_not_read(self):
        folder = tempfile.mkdtemp(prefix="rawspool-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name in ("config.yml", "Config.yaml.bak"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("connection: shared\n")
        svc = harness.Service(workdir=folder)
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_exit()
        self.assertEqual(loader_lines(svc.lines()), [texts.NO_SETTINGS_FILE])


if __name__ == "__main__":
    unittest.main()
