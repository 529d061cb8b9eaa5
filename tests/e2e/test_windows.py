"""What only the Windows build shows: the port list from the registry, COM ports opened as
\\\\.\\COMn, the exclusive listener, network-path printers and the local time. Runs against
rawspool.exe under Wine (run_under_wine.sh), where COM7 to COM12 are registered ports."""
import datetime
import os
import re
import socket
import subprocess
import termios
import threading
import unittest
import zoneinfo

import harness
import texts

REGISTERED = ["COM%d" % n for n in range(7, 13)]
WINE_CALL_TIMEOUT = 120


def config(**settings):
    return "".join("%s: %s\n" % (key, value) for key, value in settings.items())


def registry_serial_ports():
    """The value data of HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM in the order Windows enumerates
    them, as reg.exe reports them."""
    out = subprocess.run(["wine", "reg", "query", r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"],
                         stdin=subprocess.DEVNULL, capture_output=True, check=True,
                         timeout=WINE_CALL_TIMEOUT).stdout.decode("utf-8", "replace")
    return [m.group(1) for m in re.finditer(r"\sREG_SZ\s+(\S+)\s*$", out, re.MULTILINE)]


def part_lines(lines):
    """(length, k, count) of every "Write" line, in order."""
    found = []
    for i, line in enumerate(lines):
        m = re.match(re.escape(texts.WRITING) + r"(\d+)" + re.escape(texts.WRITING_PART) + r"(\d+)/(\d+)"
                     + re.escape(texts.WRITING_DELAY), line)
        if m:
            found.append((i, int(m.group(1)), int(m.group(2)), int(m.group(3))))
    return found


@unittest.skipUnless(harness.under_wine(), "needs rawspool.exe under Wine")
class WindowsTest(unittest.TestCase):

    def service(self, text):
        svc = harness.Service(config=text)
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
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines[-1], texts.cannot_listen_line("127.0.0.1", port))
        self.assertFalse([l for l in lines if l.startswith(texts.LISTENING)], lines)
        self.assertEqual(stderr, "")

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

    def test_shared_printer_receives_every_part(self):
        svc, port, path = self.shared_service("FIFO", buffer=100)
        os.mkfifo(path)
        job = bytes(range(256))  # 3 parts
        received = bytearray()
        done = threading.Event()

        def read_writes():
            # Each part opens, writes and closes the path: read every opening to its end.
            while len(received) < len(job):
                with open(path, "rb") as f:
                    received.extend(f.read())
            done.set()

        threading.Thread(target=read_writes, daemon=True).start()
        svc.start()
        svc.wait_listening()
        self.send(port, job)
        svc.wait_for(texts.REMOVED)
        self.assertTrue(done.wait(harness.DEADLINE), "printer received %d bytes" % len(received))
        self.assertEqual(bytes(received), job)
        self.assertEqual([(n, k, c) for _, n, k, c in part_lines(svc.lines())],
                         [(100, 1, 3), (100, 2, 3), (56, 3, 3)])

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


if __name__ == "__main__":
    unittest.main()
