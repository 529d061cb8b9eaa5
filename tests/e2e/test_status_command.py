"""End to end: `rawspool status` in the folder of a running service reads its config.yaml,
asks the service's HTTP intake for its status and prints a short table, with status 0; with
nothing answering, or no http_port to ask, it says so on one line with status 3 (the LSB
status convention); bad usage is 2, as for the other commands."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import printing
import texts


def run_status(folder, *extra):
    """`rawspool status` run in `folder`; (exit status, stdout lines, stderr)."""
    proc = subprocess.run(harness.command() + ["status", *extra], cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=harness.DEADLINE * 2)
    lines = [line.rstrip("\r") for line in proc.stdout.decode("utf-8", "replace").split("\n")]
    if lines and lines[-1] == "":
        lines.pop()
    err = proc.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
    # Wine's own complaints about its server under load are not the program's.
    err = "".join(line for line in err.splitlines(keepends=True) if not line.startswith("wine client error:"))
    return proc.returncode, lines, err


def folder_with(config):
    folder = tempfile.mkdtemp(prefix="rawspool-status-")
    with open(os.path.join(folder, "config.yaml"), "w", encoding="utf-8") as f:
        f.write(config)
    return folder


def columns(line):
    """A table row's cells: the columns are two or more spaces apart."""
    return re.split(r"  +", line.strip())


class StatusCommand(unittest.TestCase):
    def test_answers_with_the_printer_the_queue_and_the_clients(self):
        printer = printing.printer(self)
        printer.unplug()  # missing: the jobs wait in the queue
        http_port = harness.free_port()
        svc = printing.start(self, connection="serial", serial_port=printer.port_name, http_port=http_port,
                             serial_delay=0, maximum_clients=3)
        svc.wait_for(lambda line: line.startswith(texts.HTTP_LISTENING), what="the HTTP intake's listening line")
        held = harness.connect(svc.port)  # a client that stays connected
        self.addCleanup(held.close)
        jobs = [b"A" * 120, b"B" * 7]
        for n, job in enumerate(jobs, 1):
            printing.send(svc, job)
            svc.wait_count(printing.is_add, n, what="Add line %d" % n)
        svc.wait_for(lambda line: line.startswith(texts.EXCEPTION), what="a failed open")
        # The table is read once the service reports the failed printer and both jobs.
        harness.until(lambda: "waiting for the printer" in "\n".join(run_status(svc.dir)[1]), "the printer waiting")
        code, lines, err = run_status(svc.dir)
        self.assertEqual(code, 0, "\n".join(lines) + err)
        self.assertEqual(err, "")
        self.assertRegex(lines[0], r"^rawspool \d+\.\d+\.\d+, up \d+ s")

        heading = lines.index(next(line for line in lines if line.startswith("PRINTER")))
        self.assertEqual(columns(lines[heading]), ["PRINTER", "KIND", "DEVICE", "STATE", "LAST ERROR"])
        printer_row = columns(lines[heading + 1])
        self.assertEqual(printer_row[:4], ["-", "serial", printer.port_name, "waiting for the printer"])
        self.assertTrue(printer_row[4].startswith(texts.EXCEPTION), printer_row)

        job_heading = lines.index(next(line for line in lines if line.startswith("JOB")))
        self.assertEqual(columns(lines[job_heading]), ["JOB", "PRINTER", "STATE", "SIZE", "DELIVERED", "CLIENT", "AGE"])
        rows = [columns(line) for line in lines[job_heading + 1:job_heading + 3]]
        self.assertEqual([(row[1], row[3], row[4]) for row in rows], [("-", "120", "0"), ("-", "7", "0")])
        self.assertEqual(rows[1][2], "queued")
        self.assertIn(rows[0][2], ("queued", "printing"))
        for row in rows:
            self.assertRegex(row[5], r"^127\.0\.0\.1:\d+$")
            self.assertRegex(row[6], r"^\d+ s$")
        self.assertLess(int(rows[0][0]), int(rows[1][0]))

        queued = 1 if rows[0][2] == "printing" else 2
        queued_bytes = 7 if queued == 1 else 127
        self.assertIn("queue: %d job%s, %d bytes" % (queued, "" if queued == 1 else "s", queued_bytes), lines)
        self.assertEqual(lines[-1], "clients: 1 connected, 0 waiting")

    def test_says_why_it_has_no_answer(self):
        printer_port = "ttyUSB97"
        free = harness.free_port()
        # (what, config.yaml, arguments, exit status, the one line it prints)
        cases = (
            ("nothing listens on http_port", "serial_port: %s\nhttp_port: %d\n" % (printer_port, free), (), 3,
             lambda line: line.startswith("rawspool is not running: no answer from 127.0.0.1:%d" % free)),
            ("a wildcard server_host is asked on loopback",
             "serial_port: %s\nserver_host: 0.0.0.0\nhttp_port: %d\n" % (printer_port, free), (), 3,
             lambda line: line.startswith("rawspool is not running: no answer from 127.0.0.1:%d" % free)),
            ("no http_port", "serial_port: %s\n" % printer_port, (), 3,
             lambda line: line == "rawspool status: no http_port in config.yaml, "
                                  "so the service has no HTTP intake to ask"),
            ("http_port null", "serial_port: %s\nhttp_port: null\n" % printer_port, (), 3,
             lambda line: line == "rawspool status: no http_port in config.yaml, "
                                  "so the service has no HTTP intake to ask"),
            ("one word too many", "http_port: %d\n" % free, ("now",), 2, None),
        )
        for what, config, extra, status, says in cases:
            with self.subTest(what):
                folder = folder_with(config)
                self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
                code, lines, err = run_status(folder, *extra)
                self.assertEqual(code, status, (lines, err))
                if says:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(says(lines[0]), lines)
                    self.assertEqual(err, "")
                else:
                    self.assertEqual(lines, [])
                    self.assertTrue(err.startswith("unknown argument now\nusage: rawspool"), err)
                    self.assertIn("rawspool status", err)


if __name__ == "__main__":
    unittest.main()
