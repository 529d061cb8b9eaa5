"""The Windows service, under Wine: installed in a folder, started and stopped by the service
manager, its lines in rawspool.log there, a job queued when it stops printed after the next
start, and removed again."""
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

    def log(self):
        try:
            with open(os.path.join(self.folder, "rawspool.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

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

    def test_install_print_stop_start_uninstall(self):
        code, out = wine([harness.binary(), "install"], cwd=self.folder)
        self.assertEqual(code, 0, out)
        self.assertIn("Service rawspool installed, running in C:\\", out)

        self.start_service(1)
        log = self.log()
        self.assertEqual(log[0], texts.BANNER, log)  # the same lines as on a console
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
        code, out = wine(["sc", "query", "rawspool"])
        self.assertNotEqual(code, 0, out)
        # What the service kept stays: its settings, its log and its spool.
        for name in ("config.yaml", "rawspool.log", "spool"):
            self.assertTrue(os.path.exists(os.path.join(self.folder, name)), name)


if __name__ == "__main__":
    unittest.main()
