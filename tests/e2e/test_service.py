"""The Windows service, under Wine: installed in a folder, started and stopped by the service
manager, its lines in rawspool.log there (each starting with the local time), a job queued
when it stops printed after the next start, and removed again; RUNNING only once it listens,
and a start that fails ends STOPPED with the service's own exit code and its reason in the
log."""
import datetime
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

import harness
import printing
import texts


def wine(args, cwd=None):
    proc = subprocess.run(["wine"] + args, cwd=cwd, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace")


@unittest.skipUnless(harness.under_wine(), "the service manager is Windows'")
class WindowsService(unittest.TestCase):
    def setUp(self):
        self.folder = os.path.join(os.environ["WINEPREFIX"], "drive_c", printing.unique_name("svc"))
        os.makedirs(self.folder)
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.pc, self.share = printing.unique_name("PC"), "TICKETS"
        self.port = harness.free_port()
        with open(os.path.join(self.folder, "config.yaml"), "w") as f:
            f.write(printing.settings_text(connection="shared", shared_name_pc=self.pc, shared_name_printer=self.share,
                                           shared_delay=0, server_port=self.port, spool_folder="spool"))
        self.printed = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "unc", self.pc, self.share)
        self.addCleanup(lambda: wine([harness.binary(), "uninstall"]))

    def stamped_log(self):
        """The complete lines of rawspool.log as written, each with its time."""
        try:
            with open(os.path.join(self.folder, "rawspool.log"), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return data[:data.rfind(b"\n") + 1].decode("utf-8", "replace").splitlines()

    def log(self):
        """The lines of rawspool.log as the console would show them."""
        return harness.unstamped(self.stamped_log())

    def install(self):
        code, out = wine([harness.binary(), "install"], cwd=self.folder)
        self.assertEqual(code, 0, out)
        self.assertIn("Service rawspool installed, running in C:\\", out)

    def query(self):
        """The service's state, its Win32 exit code and its own exit code, from `sc query`."""
        code, out = wine(["sc", "query", "rawspool"])
        self.assertEqual(code, 0, out)
        fields = {}
        for name in ("STATE", "WIN32_EXIT_CODE", "SERVICE_EXIT_CODE"):
            match = re.search(r"^\s*%s\s*:\s*(\d+)" % name, out, re.M)
            self.assertIsNotNone(match, out)
            fields[name] = int(match.group(1))
        return fields["STATE"], fields["WIN32_EXIT_CODE"], fields["SERVICE_EXIT_CODE"]

    def start_service(self, listening_lines):
        # The manager may not see a service registered a moment ago at once: ask again.
        end = time.monotonic() + harness.DEADLINE
        while True:
            code, out = wine(["net", "start", "rawspool"])
            if code == 0:
                break
            self.assertLess(time.monotonic(), end, out)
            time.sleep(0.5)
        harness.until(lambda: sum(l.startswith(texts.LISTENING) for l in self.log()) >= listening_lines,
                   "listening line in rawspool.log")

    def send(self, data):
        with socket.create_connection(("127.0.0.1", self.port), timeout=harness.DEADLINE) as s:
            s.sendall(data)

    def event_source(self):
        """The program the Application event log's source rawspool names, or None."""
        code, out = wine(["reg", "query", r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\rawspool",
                          "/v", "EventMessageFile"])
        match = re.search(r"EventMessageFile\s+REG_EXPAND_SZ\s+(.+?)\s*$", out, re.M) if code == 0 else None
        return match.group(1) if match else None

    def test_install_print_stop_start_uninstall(self):
        self.install()
        # The warnings it writes to the Application event log have their source.
        self.assertTrue((self.event_source() or "").endswith("rawspool.exe"), self.event_source())
        before = datetime.datetime.now().astimezone()
        self.start_service(1)
        log = self.log()
        self.assertEqual(log[0], texts.BANNER, log)  # the same lines as on a console
        # Every line starts with the local time, with this zone's offset from UTC.
        first = harness.log_stamp(self.stamped_log()[0])
        self.assertEqual(first.utcoffset(), before.utcoffset())
        self.assertGreaterEqual(first, before.replace(microsecond=before.microsecond // 1000 * 1000))
        self.assertLessEqual(first, datetime.datetime.now().astimezone())
        self.assertIn(texts.SPOOL_FOLDER + "spool" + texts.SPOOL_RECOVERED + "0" + texts.SPOOL_BYTES + "0", log)

        # The share is missing: the job waits, and the stop keeps it in the spool folder.
        job = os.urandom(5000)
        self.send(job)
        harness.until(lambda: any(printing.is_add(l) for l in self.log()), "Add line")
        code, out = wine(["net", "stop", "rawspool"])
        self.assertEqual(code, 0, out)
        stop = texts.STOPPED + "1" + texts.STOPPED_BYTES + "5000" + texts.STOPPED_KEPT
        harness.until(lambda: stop in self.log(), repr(stop) + " in rawspool.log")

        # Started again with the share there: the job prints, once.
        os.makedirs(os.path.dirname(self.printed), exist_ok=True)
        self.start_service(2)
        self.assertIn(texts.SPOOL_FOLDER + "spool" + texts.SPOOL_RECOVERED + "1" + texts.SPOOL_BYTES + "5000", self.log())
        harness.until(lambda: self.log().count(texts.REMOVED) >= 1, "removal of the kept job")
        with open(self.printed, "rb") as f:
            self.assertEqual(f.read(), job)  # one part: the share's file holds all of it

        code, out = wine([harness.binary(), "uninstall"])
        self.assertEqual(code, 0, out)
        self.assertIn("Service rawspool removed", out)
        self.assertIsNone(self.event_source())
        code, out = wine(["sc", "query", "rawspool"])
        self.assertNotEqual(code, 0, out)
        # What the service kept stays: its settings, its log and its spool.
        for name in ("config.yaml", "rawspool.log", "spool"):
            self.assertTrue(os.path.exists(os.path.join(self.folder, name)), name)

    def test_start_on_a_port_in_use_ends_stopped_with_its_reason(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", self.port))
        holder.listen()
        self.install()
        wine(["net", "start", "rawspool"])
        failed = texts.cannot_listen_line("127.0.0.1", self.port)
        harness.until(lambda: failed in self.log(), repr(failed) + " in rawspool.log")
        # 1066 is ERROR_SERVICE_SPECIFIC_ERROR: the service's own code (its exit status) follows.
        harness.until(lambda: self.query() == (1, 1066, 1), "the service STOPPED with its own exit code 1")
        log = self.log()
        self.assertIn(failed + ": port %d is in use by another program (" % self.port, log[log.index(failed) + 1])
        self.assertFalse([l for l in log if l.startswith(texts.LISTENING)], log)

    def test_running_only_once_it_listens(self):
        # A settings file that takes a while to read keeps the start pending for long enough to
        # be seen (Wine's `net start` returns while it is): the manager must not say RUNNING
        # before the listening line is in the log.
        with open(os.path.join(self.folder, "config.yaml"), "a") as f:
            f.write("# a comment that the reader has to go through\n" * 400000)
        self.install()
        code, out = wine(["net", "start", "rawspool"])
        self.assertEqual(code, 0, out)
        states = []
        end = time.monotonic() + harness.DEADLINE
        while True:
            state = self.query()[0]
            listening = any(l.startswith(texts.LISTENING) for l in self.log())  # read after the state
            states.append(state)
            if state == 4:
                self.assertTrue(listening, "RUNNING before the listening line; states seen: %s" % states)
                break
            self.assertEqual(state, 2, "states seen: %s" % states)  # START_PENDING
            self.assertLess(time.monotonic(), end, "never RUNNING; states seen: %s" % states)
        with socket.create_connection(("127.0.0.1", self.port), timeout=harness.DEADLINE):
            pass

    def windows_path(self, folder):
        """A folder of the prefix's drive C: as Windows names it."""
        relative = os.path.relpath(folder, os.path.join(os.environ["WINEPREFIX"], "drive_c"))
        return "C:\\" + relative.replace("/", "\\")

    def registered_command(self):
        code, out = wine(["reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\rawspool", "/v", "ImagePath"])
        self.assertEqual(code, 0, out)
        match = re.search(r"ImagePath\s+REG_\w+\s+(.+?)\s*$", out, re.M)
        self.assertIsNotNone(match, out)
        return match.group(1)

    def test_install_from_another_folder_refuses_unless_moved(self):
        self.install()
        other = os.path.join(os.environ["WINEPREFIX"], "drive_c", printing.unique_name("other"))
        os.makedirs(other)
        self.addCleanup(shutil.rmtree, other, True)
        before = self.registered_command()
        here, there = self.windows_path(self.folder), self.windows_path(other)
        # (what, arguments, exit status, what its output says, the folder registered after it)
        cases = (
            ("again in its own folder", ["install"], self.folder, 0, "Service rawspool installed, running in " + here,
             here),
            ("from another folder", ["install"], other, 1,
             "The service rawspool runs in %s, not in %s: its config.yaml, log and spool are there" % (here, there),
             here),
            ("asked to move", ["install", "--move"], other, 0, "Service rawspool installed, running in " + there,
             there),
        )
        for what, args, cwd, status, says, registered in cases:
            with self.subTest(what):
                code, out = wine([harness.binary()] + args, cwd=cwd)
                self.assertEqual(code, status, out)
                self.assertIn(says, out)
                if status != 0:
                    self.assertIn("rawspool.exe install --move", out)
                    self.assertEqual(self.registered_command(), before)
                self.assertTrue(self.registered_command().endswith('service "%s"' % registered), self.registered_command())

    def test_status_from_another_folder_asks_the_registered_service(self):
        http_port = harness.free_port()
        with open(os.path.join(self.folder, "config.yaml"), "a") as f:
            f.write("http_port: %d\n" % http_port)
        self.install()
        self.start_service(1)
        system32 = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows", "system32")
        code, out = wine([harness.binary(), "status"], cwd=system32)
        self.assertEqual(code, 0, out)
        lines = out.replace("\r\n", "\n").splitlines()
        self.assertEqual(lines[0], "rawspool status: the service of %s (the registered service rawspool)" %
                         self.windows_path(self.folder), out)
        self.assertRegex(lines[1], r"^rawspool \d+\.\d+\.\d+, up \d+ s")


if __name__ == "__main__":
    unittest.main()
