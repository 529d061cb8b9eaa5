"""What only the Windows build shows: the port list from the registry, COM ports opened as
\\\\.\\COMn, the exclusive listener, network-path printers, the local time, and names and
system texts beyond ASCII (UTF-8 in config.yaml and on standard output, UTF-16 to Windows).
Runs against rawspool.exe under Wine (run_under_wine.sh), where COM7 to COM12 are registered
ports."""
import datetime
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import time
import unittest
import zoneinfo

import harness
import printing
import spool_format
import texts

REGISTERED = ["COM%d" % n for n in range(7, 13)]
WINE_CALL_TIMEOUT = 120
SERIALCOMM = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"

# Wine turns Windows names into Linux file names in the character set of the process's locale:
# in the C locale a name beyond ASCII reaches no file at all. C.UTF-8 is always there.
UTF8_LOCALE = {"LC_ALL": "C.UTF-8"}
# Wine's messages in Brazilian Portuguese ("Caminho não encontrado"), whose accents code page
# 1252 has as other bytes than UTF-8. Wine takes the language from LC_ALL even when the locale
# is not installed.
ACCENTED_MESSAGES = {"LC_ALL": "pt_BR.UTF-8"}


def config(**settings):
    return "".join("%s: %s\n" % (key, value) for key, value in settings.items())


def registry_serial_ports():
    """The value data of HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM in the order Windows enumerates
    them, as reg.exe reports them."""
    out = subprocess.run(["wine", "reg", "query", r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"],
                         stdin=subprocess.DEVNULL, capture_output=True, check=True,
                         timeout=WINE_CALL_TIMEOUT).stdout.decode("utf-8", "replace")
    return [m.group(1) for m in re.finditer(r"\sREG_SZ\s+(\S+)\s*$", out, re.MULTILINE)]


def wine_reg(*args):
    subprocess.run(["wine", "reg", *args], env={**os.environ, **UTF8_LOCALE}, stdin=subprocess.DEVNULL,
                   capture_output=True, check=True, timeout=WINE_CALL_TIMEOUT)


def printed_ports(lines):
    """The names of the port list that follows the heading."""
    listed = lines[lines.index(texts.PORTS_HEADING) + 1]
    return listed[1:-1].split(", ")


def part_lines(lines):
    """(length, k, count) of every "Write" line, in order."""
    found = []
    for i, line in enumerate(lines):
        m = re.match(re.escape(texts.WRITING) + r"(\d+)" + re.escape(texts.WRITING_PART) + r"(\d+)/(\d+)"
                     + re.escape(texts.WRITING_DELAY), line)
        if m:
            found.append((i, int(m.group(1)), int(m.group(2)), int(m.group(3))))
    return found


def console_window_lines(svc, last):
    """Runs the service in svc's folder with a terminal as its standard handles, until a line
    starting with `last`; returns the lines the terminal showed, its control sequences taken
    out. The terminal is wide, so that no line wraps."""
    master, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
    proc = subprocess.Popen(harness.command(), cwd=svc.dir, env={**os.environ, **svc.env}, stdin=terminal,
                            stdout=terminal, stderr=terminal, start_new_session=True)
    os.close(terminal)
    shown = b""
    try:
        end = time.monotonic() + harness.DEADLINE
        while not any(l.startswith(last.encode()) for l in terminal_lines(shown)):
            remaining = end - time.monotonic()
            if remaining <= 0 or proc.poll() is not None:
                raise AssertionError("no line starting %r; the terminal showed %r" % (last, shown))
            if select.select([master], [], [], min(remaining, 0.1))[0]:
                try:
                    shown += os.read(master, 65536)
                except OSError:  # EIO: the program has gone
                    pass
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=harness.DEADLINE)
        os.close(master)
    return [l.decode("utf-8") for l in terminal_lines(shown)]


def terminal_lines(shown):
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown)
    return [l.rstrip(b"\r") for l in text.split(b"\n")]


@unittest.skipUnless(harness.under_wine(), "needs rawspool.exe under Wine")
class WindowsTest(unittest.TestCase):

    def service(self, text, env=None):
        svc = harness.Service(config=text, env=env)
        self.addCleanup(svc.cleanup)
        return svc

    def send(self, port, data):
        with harness.connect(port) as s:
            s.sendall(data)

    # --- start-up -------------------------------------------------------------------------

    def test_start_up_lists_the_registry_ports_in_registry_order(self):
        registry = registry_serial_ports()
        self.assertTrue(set(REGISTERED) <= set(registry), registry)
        port = harness.free_port()
        svc = self.service(config(connection="serial", serial_port="COM7", server_port=port))
        svc.start()
        listening = svc.wait_listening()
        self.assertEqual(svc.lines()[:listening + 1], [
            texts.BANNER, texts.BANNER, "", "",
            "{connection: serial, serial_port: COM7, server_port: %d}" % port, "", "",
            texts.PORTS_HEADING,
            "[" + ", ".join(registry) + "]", "", "",
            texts.listening_line("127.0.0.1", port),
        ])

    # --- serial ports -----------------------------------------------------------------------

    def test_job_reaches_the_com_port_intact(self):
        # COM10 and above open only through the \\.\ device prefix on Windows.
        for index in (0, 5):
            with self.subTest(port="COM%d" % (7 + index)):
                self.relay_one_job(index)

    def relay_one_job(self, index):
        printer = harness.new_printer(index)
        self.addCleanup(printer.unplug)
        name = printer.port_name
        port = harness.free_port()
        svc = self.service(config(connection="serial", serial_port=name, serial_buffer=1000,
                                  serial_delay=20, interval_time=5, server_port=port))
        svc.start()
        svc.wait_listening()
        job = bytes(range(256)) * 12  # every byte value, 4 parts
        self.send(port, job)
        self.assertEqual(printer.wait_bytes(len(job)), job)
        svc.wait_for(texts.REMOVED)

        lines = svc.lines()
        opening = lines.index(texts.OPENING_PORT + name)
        self.assertEqual(lines[opening + 1], "")
        opened = lines.index(texts.PORT_OPENED + name)
        self.assertGreater(opened, opening)
        self.assertEqual(lines[opened + 1], "")
        self.assertEqual([(n, k, c) for _, n, k, c in part_lines(lines)],
                         [(1000, 1, 4), (1000, 2, 4), (1000, 3, 4), (72, 4, 4)])
        self.assertFalse([l for l in lines if l.startswith(texts.EXCEPTION)], lines)

        # The line settings Windows applied reach the device: 115200 8N1, no flow control.
        # (A Linux pty keeps CS8 and drops PARENB whatever is asked, so parity shows only as
        # the input parity check, INPCK.)
        iflag, _, cflag, lflag, ispeed, ospeed, _ = printer.termios()
        self.assertEqual((ispeed, ospeed), (termios.B115200, termios.B115200))
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        self.assertFalse(cflag & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS))
        self.assertFalse(iflag & (termios.INPCK | termios.IXON | termios.IXOFF))
        self.assertFalse(lflag & (termios.ICANON | termios.ECHO))

    def test_missing_com_port_fails_every_attempt(self):
        name, exception = harness.missing_port()
        self.assertNotIn(name, registry_serial_ports())
        port = harness.free_port()
        svc = self.service(config(connection="serial", serial_port=name, serial_buffer=10,
                                  serial_delay=5, interval_time=5, server_port=port))
        svc.start()
        svc.wait_listening()
        self.send(port, b"x" * 25)  # 3 parts
        svc.wait_count(lambda l: l == exception, 3, what=repr(exception))

        lines = svc.lines()
        attempts = part_lines(lines)[:3]
        # A failed part stops the job; the next attempt starts again at that part.
        self.assertEqual([(n, k, c) for _, n, k, c in attempts], [(10, 1, 3)] * 3)
        for i, _, _, _ in attempts:
            # Each attempt tries to open the port again and fails at once.
            self.assertEqual(lines[i + 1:i + 4], [texts.OPENING_PORT + name, "", exception])
        self.assertNotIn(texts.PORT_OPENED + name, lines)
        self.assertNotIn(texts.REMOVED, lines)
        self.assertEqual(exception, texts.EXCEPTION + "\\\\.\\%sis not available" % name)

    # --- listener ---------------------------------------------------------------------------

    def test_port_in_use_ends_start_up(self):
        for holder in ("another rawspool", "a plain listener"):
            with self.subTest(holder=holder):
                self.start_on_a_port_in_use(holder)

    def start_on_a_port_in_use(self, holder):
        port = harness.free_port()
        settings = config(connection="shared", shared_name_pc="PC", shared_name_printer="SHARE",
                          server_port=port)
        first = None
        if holder == "another rawspool":
            first = self.service(settings)
            first.start()
            first.wait_listening()
        else:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(listener.close)
            listener.bind(("127.0.0.1", port))
            listener.listen()

        code, lines, stderr = harness.run_to_exit(settings)
        self.assertEqual(code, 1, lines)
        self.assertEqual(lines[-1], texts.cannot_listen_line("127.0.0.1", port))
        self.assertFalse([l for l in lines if l.startswith(texts.LISTENING)], lines)
        # The reason in Windows' words, whichever of its two codes for a taken port it gives.
        self.assertRegex(stderr, "^" + re.escape(texts.cannot_listen_line("127.0.0.1", port) +
                                                 ": port %d is in use by another program (" % port) + r".+\)\r?\n$")

        if first is not None:
            # The first one keeps its port and goes on serving.
            with harness.connect(port):
                first.wait_for(lambda l: l.startswith(texts.CONNECTION_FROM + "127.0.0.1:"),
                               what="connection line")

    # --- shared printer ---------------------------------------------------------------------

    def shared_service(self, share, buffer=32375, delay=20):
        """A service printing to \\\\PC\\<share>, and the file that stands for the share."""
        port = harness.free_port()
        svc = self.service(config(connection="shared", shared_name_pc="PC",
                                  shared_name_printer=share, shared_buffer=buffer,
                                  shared_delay=delay, interval_time=5, server_port=port))
        path = harness.shared_printer_file(svc, "PC", share)
        if os.path.lexists(path):
            os.unlink(path)
        return svc, port, path

    def test_shared_printer_file_holds_only_the_last_part(self):
        # Every part creates the file afresh (create and truncate).
        svc, port, path = self.shared_service("FILE", buffer=100)
        with open(path, "wb") as f:
            f.write(b"left over from an earlier job" * 10)
        svc.start()
        svc.wait_listening()
        job = bytes(range(250))
        self.send(port, job)
        svc.wait_for(texts.REMOVED)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), job[200:])

    # --- local time -------------------------------------------------------------------------

    def test_add_line_shows_the_local_time_of_tz(self):
        # Zones whose offsets are not whole hours, and neither is the machine's usual UTC.
        for zone in ("Asia/Kathmandu", "America/St_Johns"):
            with self.subTest(zone=zone):
                self.add_line_in_zone(zone)

    def add_line_in_zone(self, zone):
        tz = zoneinfo.ZoneInfo(zone)
        svc, port, _ = self.shared_service("CLOCK")
        saved = os.environ.get("TZ")
        os.environ["TZ"] = zone
        try:
            svc.start()
        finally:
            if saved is None:
                del os.environ["TZ"]
            else:
                os.environ["TZ"] = saved
        svc.wait_listening()
        before = datetime.datetime.now(tz).replace(second=0, microsecond=0)
        self.send(port, b"ticket")
        added = svc.wait_for(lambda l: l.startswith(texts.ADDED + "6" + texts.ADDED_END), what="Add line")
        line = svc.lines()[added]
        after = datetime.datetime.now(tz)

        m = re.fullmatch(re.escape(texts.ADDED + "6" + texts.ADDED_END)
                         + r"(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{1,3})", line)
        self.assertIsNotNone(m, line)
        shown = tuple(int(g) for g in m.groups()[:5])
        allowed = set()
        minute = before
        while minute <= after:
            hour12 = minute.hour % 12 or 12
            allowed.add((minute.year, minute.month, minute.day, hour12, minute.minute))
            minute += datetime.timedelta(minutes=1)
        self.assertIn(shown, allowed, "%s, local time in %s between %s and %s" % (
            line, zone, before, after))


    # --- names and texts beyond ASCII -------------------------------------------------------

    def test_shared_printer_named_beyond_ascii_receives_the_job(self):
        # Ñ is in code page 1252 (as another byte than in UTF-8); Ω and ЧЕК are not; 🧾 is
        # beyond the Basic Multilingual Plane, a surrogate pair in UTF-16.
        for pc, share in (("PC", "CAJAÑ"), ("OFICINA-Ω", "ЧЕК🧾")):
            with self.subTest(share="\\\\%s\\%s" % (pc, share)):
                self.print_to_share(pc, share)

    def print_to_share(self, pc, share):
        port = harness.free_port()
        svc = self.service(config(connection="shared", shared_name_pc=pc, shared_name_printer=share,
                                  shared_buffer=100, shared_delay=5, interval_time=5, server_port=port),
                           env=UTF8_LOCALE)
        fifo = printing.FifoPrinter(harness.shared_printer_file(svc, pc, share))
        self.addCleanup(fifo.close)
        svc.start()
        svc.wait_listening()
        job = bytes(range(256))  # 3 parts
        self.send(port, job)
        svc.wait_for(texts.REMOVED)
        self.assertEqual(fifo.wait_bytes(len(job)), job)
        lines = svc.lines()
        self.assertIn("{connection: shared, shared_name_pc: %s, shared_name_printer: %s, shared_buffer: 100, "
                      "shared_delay: 5, interval_time: 5, server_port: %d}" % (pc, share, port), lines)
        self.assertEqual([(n, k, c) for _, n, k, c in part_lines(lines)], [(100, 1, 3), (100, 2, 3), (56, 3, 3)])
        self.assertFalse([l for l in lines if l.startswith("IOException")], lines)

    def test_serial_port_named_beyond_ascii(self):
        # Wine has no COM port or other DOS device whose name is beyond ASCII (it refuses such
        # names, whatever its Ports key or dosdevices hold), but "\\.\" also opens a device by
        # its path: a pty behind C:\puertos\CAJAÑ is a serial port like COM7. A port name that
        # reaches nothing is named in its failure as it is written.
        for case, check in (("device path", self.print_to_device_path),
                            ("missing port", lambda: self.fail_on_missing_port("CAJAÑ29"))):
            with self.subTest(case=case):
                check()

    def print_to_device_path(self):
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        folder = tempfile.mkdtemp(prefix="puertos-", dir=drive_c)
        self.addCleanup(shutil.rmtree, folder, True)
        printer = harness.PtyPrinter(os.path.join(folder, "CAJAÑ"))
        self.addCleanup(printer.unplug)
        name = "C:\\%s\\CAJAÑ" % os.path.basename(folder)
        port = harness.free_port()
        svc = self.service(config(connection="serial", serial_port=name, serial_buffer=1000, serial_delay=20,
                                  interval_time=5, server_port=port), env=UTF8_LOCALE)
        svc.start()
        svc.wait_listening()
        job = bytes(range(256)) * 6  # 2 parts
        self.send(port, job)
        self.assertEqual(printer.wait_bytes(len(job)), job)
        svc.wait_for(texts.REMOVED)
        lines = svc.lines()
        self.assertIn(texts.OPENING_PORT + name, lines)
        self.assertIn(texts.PORT_OPENED + name, lines)
        self.assertFalse([l for l in lines if l.startswith(texts.EXCEPTION)], lines)

    def fail_on_missing_port(self, name):
        port = harness.free_port()
        svc = self.service(config(connection="serial", serial_port=name, serial_delay=5, interval_time=5,
                                  server_port=port), env=UTF8_LOCALE)
        svc.start()
        svc.wait_listening()
        self.send(port, b"x")
        svc.wait_for(texts.EXCEPTION + "\\\\.\\%sis not available" % name)
        self.assertIn(texts.OPENING_PORT + name, svc.lines())

    def test_port_list_shows_names_beyond_ascii(self):
        # A driver may give its port any name; the list reads the registry as UTF-16.
        wine_reg("add", SERIALCOMM, "/v", r"\Device\SerialCAJAÑ", "/t", "REG_SZ", "/d", "CAJAÑ1", "/f")
        self.addCleanup(wine_reg, "delete", SERIALCOMM, "/v", r"\Device\SerialCAJAÑ", "/f")
        port = harness.free_port()
        svc = self.service(config(connection="serial", serial_port="COM7", server_port=port))
        svc.start()
        svc.wait_listening()
        listed = printed_ports(svc.lines())
        self.assertIn("CAJAÑ1", listed)
        self.assertTrue(set(REGISTERED) <= set(listed), listed)

    def test_system_error_text_in_the_users_language_reads_as_utf8(self):
        port = harness.free_port()
        svc = self.service(config(connection="shared", shared_name_pc="NINGUNO", shared_name_printer="CAJAÑ",
                                  shared_delay=5, interval_time=5, server_port=port), env=ACCENTED_MESSAGES)
        self.assertFalse(os.path.lexists(os.path.join(os.environ["WINEPREFIX"], "dosdevices", "unc", "NINGUNO")))
        svc.start()
        svc.wait_listening()
        self.send(port, b"ticket")
        failure = re.compile(r"IOException: Open '\\\\NINGUNO\\CAJAÑ' failed: (.+) \(error (\d+)\)")
        at = svc.wait_for(lambda l: l.startswith("IOException: "), what="IOException line")
        line = svc.lines()[at]
        # The harness reads standard output as UTF-8, each byte that is not UTF-8 as U+FFFD.
        self.assertNotIn("\ufffd", line, "not UTF-8")
        m = failure.fullmatch(line)
        self.assertIsNotNone(m, line)
        # A computer that is not there: "Caminho não encontrado" (path not found), or "Arquivo
        # não encontrado" (file not found), as Windows may say too.
        self.assertIn("não", m.group(1), line)

    def test_console_window_shows_names_beyond_ascii(self):
        # Under Wine a program whose standard handles are a terminal has a console: what it
        # writes there with WriteConsoleW reaches the terminal in its locale's UTF-8; bytes
        # written to it through the C runtime are not taken as UTF-8.
        port = harness.free_port()
        svc = self.service(config(connection="shared", shared_name_pc="PC", shared_name_printer="CAJAÑ",
                                  server_port=port), env=UTF8_LOCALE)
        shown = console_window_lines(svc, texts.LISTENING)
        self.assertIn("{connection: shared, shared_name_pc: PC, shared_name_printer: CAJAÑ, server_port: %d}"
                      % port, shown)
        self.assertEqual(shown[:2], [texts.BANNER, texts.BANNER])
        self.assertTrue(any(l.startswith(texts.listening_line("127.0.0.1", port).rstrip()) for l in shown), shown)

    def test_spool_folder_named_beyond_ascii_keeps_the_job(self):
        site = tempfile.mkdtemp(prefix="rawspool-e2e-")
        self.addCleanup(shutil.rmtree, site, True)
        folder = "colaÑ"
        # The printer is a computer that is not there: the job stays queued.
        settings = dict(connection="shared", shared_name_pc="NINGUNO", shared_name_printer="CAJA",
                        shared_delay=5, interval_time=5, spool_folder=folder)

        def run():
            port = harness.free_port()
            with open(os.path.join(site, "config.yaml"), "w", encoding="utf-8") as f:
                f.write(config(server_port=port, **settings))
            svc = harness.Service(workdir=site, env=UTF8_LOCALE)
            self.addCleanup(svc.cleanup)
            svc.start()
            svc.wait_listening()
            return svc, port

        first, port = run()
        self.assertFalse([l for l in first.lines() if texts.SPOOL_UNUSABLE in l], first.lines())
        self.send(port, b"ticket")
        first.wait_for(lambda l: l.startswith(texts.ADDED + "6" + texts.ADDED_END), what="Add line")
        self.assertEqual(spool_format.job_files(os.path.join(site, folder)), ["0000000000000001.job"])
        first.stop()

        second, _ = run()
        lines = second.lines()
        self.assertIn(texts.SPOOL_FOLDER + folder + texts.SPOOL_RECOVERED + "1" + texts.SPOOL_BYTES + "6", lines)
        self.assertFalse([l for l in lines if texts.SPOOL_UNUSABLE in l], lines)


if __name__ == "__main__":
    unittest.main()
