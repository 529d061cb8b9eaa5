"""The Windows installer under Wine (run by tests/e2e/run_under_wine.sh, which makes the
prefix, registers COM7 to COM12 and keeps a Wine server up, so the service lives between
commands): a silent install that starts the service, a job printed to a COM port set in the
service's settings, an upgrade over edited settings with a job still queued, and an
uninstall that leaves the settings, the log and the spool folder; and a silent install whose
service cannot start (its port is taken), which ends with status 3.

Wine stores the service's failure actions but never acts on them, so the restart after a
failure is not tested here.
"""
import os
import random
import re
import shutil
import socket
import subprocess
import time
import unittest

import harness
import packages
import texts

WINE_DEADLINE = 120  # for one wine command that is expected to end by itself
PROGRAM_DIR_WIN = "C:\\Program Files\\rawspool"
DATA_DIR_WIN = "C:\\ProgramData\\rawspool"
SERVICE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\rawspool"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\rawspool"


def wine(*args):
    result = subprocess.run(["wine", *args], capture_output=True, stdin=subprocess.DEVNULL,
                            timeout=WINE_DEADLINE)
    result.text = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    return result


def registry(key):
    """The values of a registry key as {name: data}, or None when the key does not exist."""
    result = wine("reg", "query", key)
    if result.returncode != 0:
        return None
    values = {}
    for line in result.text.splitlines():
        match = re.match(r"^\s+(\S+)\s+REG_\w+\s+(.*)$", line)
        if match:
            values[match.group(1)] = match.group(2)
    return values


def registry_serial_ports():
    """The COM ports HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM lists, as the program lists them."""
    result = wine("reg", "query", r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM")
    return [m.group(1) for m in re.finditer(r"\sREG_SZ\s+(\S+)\s*$", result.text, re.MULTILINE)]


def service_query():
    """The service's state (1 STOPPED, 4 RUNNING), Win32 exit code and own exit code from
    `sc query`, or None when there is no service."""
    text = wine("sc", "query", "rawspool").text
    fields = [re.search(r"^\s*%s\s*:\s*(\d+)" % name, text, re.M)
              for name in ("STATE", "WIN32_EXIT_CODE", "SERVICE_EXIT_CODE")]
    return tuple(int(m.group(1)) for m in fields) if all(fields) else None


def service_state():
    """The service's state from `sc query` (4 is RUNNING), or None when there is no service."""
    query = service_query()
    return query[0] if query else None


def wait_until(predicate, what, timeout=harness.DEADLINE * 2):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("gave up waiting: " + what)
        time.sleep(0.1)


def refuses(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


class ServiceLog:
    """The service's rawspool.log, read as it grows; waits look at the lines after a mark."""

    def __init__(self, path):
        self.path = path
        self.start = 0

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        complete = data[:data.rfind(b"\n") + 1].decode("utf-8", "replace")
        # Each line starts with its time.
        return harness.unstamped(line.rstrip("\r") for line in complete.split("\n")[:-1])

    def mark(self):
        self.start = len(self.lines())

    def wait_for(self, line):
        """Waits for the exact line after the mark; returns its index in the whole log."""
        def found():
            lines = self.lines()
            for i in range(self.start, len(lines)):
                if lines[i] == line:
                    return i + 1
            return None
        try:
            return wait_until(found, "the line %r in rawspool.log" % line) - 1
        except AssertionError:
            raise AssertionError("no line %r in rawspool.log after line %d; it holds:\n%s" % (
                line, self.start, "\n".join(self.lines())))


class WindowsInstaller(unittest.TestCase):

    def setUp(self):
        self.setup = packages.windows_setup()
        self.assertTrue(os.path.exists(self.setup), self.setup + " was not built")
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        self.program_dir = os.path.join(drive_c, "Program Files", "rawspool")
        self.data_dir = os.path.join(drive_c, "ProgramData", "rawspool")
        self.config = os.path.join(self.data_dir, "config.yaml")
        self.log = ServiceLog(os.path.join(self.data_dir, "rawspool.log"))
        self.port = harness.free_port()
        self.addCleanup(lambda: wine("net", "stop", "rawspool"))

    def write_settings(self, serial_port="COM3"):
        """The installed settings with this test's port and serial port, and a line of its own."""
        text = packages.packaged_config("windows")
        for old, new in ((b"\r\nserver_port: 9100\r\n", b"\r\nserver_port: %d\r\n" % self.port),
                         (b"\r\nserial_port: COM3\r\n", b"\r\nserial_port: %s\r\n" % serial_port.encode())):
            self.assertIn(old, text)
            text = text.replace(old, new)
        text += b"# edited after setup\r\n"
        with open(self.config, "wb") as f:
            f.write(text)
        return text

    def restart_service(self, queued_jobs, queued_bytes, running=True):
        self.log.mark()
        wine("net", "stop", "rawspool")
        if running:
            stopped = texts.STOPPED + str(queued_jobs) + texts.STOPPED_BYTES + str(queued_bytes)
            self.log.wait_for(stopped + (texts.STOPPED_KEPT if queued_jobs else ""))
        self.log.mark()
        result = wine("net", "start", "rawspool")
        self.assertEqual(result.returncode, 0, result.text)
        self.log.wait_for(texts.SPOOL_FOLDER + "spool" + texts.SPOOL_RECOVERED + str(queued_jobs) +
                          texts.SPOOL_BYTES + str(queued_bytes))
        self.log.wait_for(texts.listening_line("127.0.0.1", self.port))

    def test_install_print_upgrade_uninstall(self):
        self.fresh_install()
        queued = self.job_queued_for_a_missing_port()
        edited = self.upgrade_over_edited_settings(queued)
        self.print_after_upgrade(queued)
        self.uninstall(edited)

    def fresh_install(self):
        default_port_free = packages.port_is_free(9100)
        self.running = default_port_free
        result = wine(self.setup, "/S")
        # 3: installed, but the service did not start (another program holds port 9100); 4:
        # running, but the printer the settings name (COM3) is not among this prefix's ports.
        com3 = "COM3" in registry_serial_ports()
        self.assertEqual(result.returncode, 3 if not default_port_free else 0 if com3 else 4, result.text)

        version = wine(PROGRAM_DIR_WIN + "\\rawspool.exe", "--version")
        self.assertEqual((version.returncode, version.text), (0, "rawspool %s\n" % packages.version()))
        self.assertTrue(os.path.exists(os.path.join(self.program_dir, "uninstall.exe")))
        with open(os.path.join(self.program_dir, "THIRD-PARTY-NOTICES.txt"), "rb") as f:
            notices = f.read()
        for library in (b"libyaml", b"Asio", b"winpthreads"):
            self.assertIn(library, notices)
        with open(os.path.join(self.data_dir, "config.yaml.example"), "rb") as f:
            self.assertEqual(f.read(), packages.packaged_config("windows"))
        # The config just installed ends with the ports and printers setup found.
        with open(self.config, "rb") as f:
            installed = f.read()
        packaged = packages.packaged_config("windows")
        self.assertTrue(installed.startswith(packaged), installed)
        found = installed[len(packaged):].decode("utf-8").split("\r\n")
        self.assertEqual(found[:2], ["", "# Found on this computer when rawspool was installed:"], found)
        self.assertEqual(found[2], "#   serial ports: " + (", ".join(registry_serial_ports()) or "(none)"))
        self.assertTrue(found[3].startswith("#   installed printers: "), found)

        service = registry(SERVICE_KEY)
        self.assertIsNotNone(service, "no service rawspool")
        self.assertEqual(service["ImagePath"],
                         '"%s\\rawspool.exe" service "%s"' % (PROGRAM_DIR_WIN, DATA_DIR_WIN))
        self.assertEqual(int(service["Start"], 16), 2, "automatic start")
        listed = registry(UNINSTALL_KEY)
        self.assertIsNotNone(listed, "not in Add/Remove Programs")
        self.assertEqual(listed["DisplayName"], "rawspool")
        self.assertEqual(listed["DisplayVersion"], packages.version())
        self.assertEqual(listed["UninstallString"], '"%s\\uninstall.exe"' % PROGRAM_DIR_WIN)
        self.assertEqual(listed["QuietUninstallString"], '"%s\\uninstall.exe" /S' % PROGRAM_DIR_WIN)
        self.assertEqual(listed["InstallLocation"], PROGRAM_DIR_WIN)

        # Running, in its folder, with the installed settings (or stopped for the port).
        self.log.wait_for(texts.BANNER)
        self.log.wait_for(texts.SPOOL_FOLDER + "spool" + texts.SPOOL_RECOVERED + "0" + texts.SPOOL_BYTES + "0")
        self.assertTrue(os.path.isdir(os.path.join(self.data_dir, "spool")))
        if default_port_free:
            self.assertEqual(service_state(), 4)
            self.log.wait_for(texts.listening_line("127.0.0.1", 9100))
            socket.create_connection(("127.0.0.1", 9100), timeout=harness.DEADLINE).close()
        else:
            self.assertEqual(service_query(), (1, 1066, 1))
            self.log.wait_for(texts.cannot_listen_line("127.0.0.1", 9100))

    def job_queued_for_a_missing_port(self):
        missing, failure = harness.missing_port()
        self.write_settings(missing)
        self.restart_service(0, 0, running=self.running)
        job = random.Random(11).randbytes(4000)
        with harness.connect(self.port) as client:
            client.sendall(job)
        self.log.wait_for(failure)
        return job

    def upgrade_over_edited_settings(self, queued):
        printer = harness.new_printer(0)
        self.addCleanup(printer.unplug)
        self.printer = printer
        edited = self.write_settings(printer.port_name)  # read at the next start only
        self.log.mark()
        result = wine(self.setup, "/S")
        self.assertEqual(result.returncode, 0, result.text)
        # The service was stopped for the new program, the queued job kept, and started again
        # with the settings as edited.
        self.log.wait_for(texts.STOPPED + "1" + texts.STOPPED_BYTES + str(len(queued)) + texts.STOPPED_KEPT)
        self.log.wait_for(texts.SPOOL_FOLDER + "spool" + texts.SPOOL_RECOVERED + "1" + texts.SPOOL_BYTES +
                          str(len(queued)))
        self.log.wait_for(texts.listening_line("127.0.0.1", self.port))
        with open(self.config, "rb") as f:
            self.assertEqual(f.read(), edited, "the upgrade changed config.yaml")
        with open(self.config + ".example", "rb") as f:
            self.assertEqual(f.read(), packages.packaged_config("windows"))
        self.assertEqual(service_state(), 4)
        self.assertEqual(registry(SERVICE_KEY)["ImagePath"],
                         '"%s\\rawspool.exe" service "%s"' % (PROGRAM_DIR_WIN, DATA_DIR_WIN))
        return edited

    def print_after_upgrade(self, queued):
        self.assertEqual(self.printer.wait_bytes(len(queued)), queued)
        second = b"\x1b@after the upgrade\n"
        with harness.connect(self.port) as client:
            client.sendall(second)
        self.assertEqual(self.printer.wait_bytes(len(queued) + len(second)), queued + second)
        self.log.wait_for(texts.REMOVED)

    def uninstall(self, edited):
        self.log.mark()
        # Without _?= the uninstaller copies itself away and goes on in the background.
        result = wine(PROGRAM_DIR_WIN + "\\uninstall.exe", "/S")
        self.assertEqual(result.returncode, 0, result.text)
        wait_until(lambda: not os.path.exists(self.program_dir), "the program folder removed")
        wait_until(lambda: registry(SERVICE_KEY) is None, "the service removed")
        wait_until(lambda: registry(UNINSTALL_KEY) is None, "the Add/Remove Programs entry removed")
        self.log.wait_for(texts.STOPPED + "0" + texts.STOPPED_BYTES + "0")
        wait_until(lambda: refuses(self.port), "the port closed")
        self.assertIsNone(service_state())
        # What the service kept stays.
        with open(self.config, "rb") as f:
            self.assertEqual(f.read(), edited)
        self.assertIn(texts.BANNER, self.log.lines())
        spool = os.path.join(self.data_dir, "spool")
        self.assertTrue(os.path.isdir(spool))
        self.assertEqual([n for n in os.listdir(spool) if n.endswith(".job")], [])

    def test_setup_reports_a_service_that_does_not_start(self):
        # Settings kept from before whose port another program holds: the service stops on its
        # way to RUNNING with an exit code of its own, and setup says so.
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", self.port))
        holder.listen()
        shutil.rmtree(self.data_dir, True)  # what an earlier install left
        os.makedirs(self.data_dir)
        self.addCleanup(shutil.rmtree, self.data_dir, True)
        self.write_settings()
        result = wine(self.setup, "/S")
        self.addCleanup(self.uninstall_quietly)
        self.assertEqual(result.returncode, 3, result.text)
        self.assertEqual(service_query(), (1, 1066, 1))  # STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 1
        failed = texts.cannot_listen_line("127.0.0.1", self.port)
        at = self.log.wait_for(failed)
        self.assertTrue(self.log.lines()[at + 1].startswith(failed + ": port %d is in use by another program ("
                                                            % self.port), self.log.lines())
        self.assertFalse([l for l in self.log.lines() if l.startswith(texts.LISTENING)])

    def uninstall_quietly(self):
        wine(PROGRAM_DIR_WIN + "\\uninstall.exe", "/S")
        wait_until(lambda: not os.path.exists(self.program_dir), "the program folder removed")
        wait_until(lambda: registry(SERVICE_KEY) is None, "the service removed")


if __name__ == "__main__":
    unittest.main()
