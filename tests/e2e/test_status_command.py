"""End to end: `rawspool status` in the folder of a running service reads its config.yaml,
asks the service's HTTP intake for its status and prints a short table, with status 0; with
nothing answering, or no http_port to ask, it says so on one line with status 3 (the LSB
status convention); bad usage is 2, as for the other commands."""
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
import urllib.request

import harness
import printing
import texts


def run_status(folder, *extra, env=None):
    """`rawspool status` run in `folder` (with `env` added to its environment); (exit status,
    stdout lines, stderr)."""
    proc = subprocess.run(harness.command() + ["status", *extra], cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=harness.DEADLINE * 2,
                          env={**os.environ, **env} if env else None)
    lines = [line.rstrip("\r") for line in proc.stdout.decode("utf-8", "replace").split("\n")]
    if lines and lines[-1] == "":
        lines.pop()
    err = proc.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
    # Wine's own complaints about its server under load are not the program's.
    err = "".join(line for line in err.splitlines(keepends=True) if not line.startswith("wine client error:"))
    return proc.returncode, lines, err


def folder_with(config):
    folder = tempfile.mkdtemp(prefix="rawspool-status-")
    if config is None:
        return folder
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
        # The printer failed: its jobs are held until it takes a part again.
        self.assertEqual([row[2] for row in rows], ["held", "held"])
        for row in rows:
            self.assertRegex(row[5], r"^127\.0\.0\.1:\d+$")
            self.assertRegex(row[6], r"^\d+ s$")
        self.assertLess(int(rows[0][0]), int(rows[1][0]))

        # The totals are the service's own (nothing changes while the printer is missing).
        with urllib.request.urlopen("http://127.0.0.1:%d/status" % http_port, timeout=harness.DEADLINE) as r:
            queue = json.loads(r.read())["printers"][0]["queue"]
        self.assertEqual(queue["bytes"], 127)
        self.assertIn("queue: %d jobs, 127 bytes" % queue["jobs"], lines)
        self.assertEqual(lines[-1], "clients: 1 connected, 0 waiting")

    def answering(self, status, content_type, body):
        """A port where another program answers every request with `status` and `body`."""
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", harness.free_port()), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.server_address[1]

    def silent(self):
        """A port that takes connections and never answers."""
        s = socket.socket()
        s.bind(("127.0.0.1", harness.free_port()))
        s.listen(8)
        self.addCleanup(s.close)
        return s.getsockname()[1]

    def test_says_why_it_has_no_answer(self):
        printer_port = "ttyUSB97"
        free = harness.free_port()
        refusing = self.answering(403, "application/json", '{"error": "this address needs http_token"}')
        other = self.answering(200, "text/html", "<!DOCTYPE html><p>another program</p>")
        silent = self.silent()
        empty = self.answering(200, "application/json", "{}")
        partial = self.answering(200, "application/json", '{"version": "0.3.0", "started": "2026-12-30T18:00:00Z"}')
        # A service that does answer on the port a wrapped 16-bit number would name.
        wrapped = self.answering(200, "application/json", json.dumps(
            {"version": "0.3.0", "started": "2026-12-30T18:00:00Z", "uptime": 1, "printers": [], "clients": {}}))
        no_http_port = "rawspool status: no http_port in config.yaml, so the service has no HTTP intake to ask"
        # (what, config.yaml or None, arguments, exit status, its one line of stdout, what stderr starts with)
        cases = (
            ("nothing listens on http_port", "serial_port: %s\nhttp_port: %d\n" % (printer_port, free), (), 3,
             "rawspool is not running: no answer from 127.0.0.1:%d: " % free, ""),
            ("a wildcard server_host is asked on loopback",
             "serial_port: %s\nserver_host: 0.0.0.0\nhttp_port: %d\nhttp_token: s3cret\n" % (printer_port, free), (), 3,
             "rawspool is not running: no answer from 127.0.0.1:%d: " % free, ""),
            ("off loopback without http_token, where the intake does not start",
             "serial_port: %s\nserver_host: 0.0.0.0\nhttp_port: %d\n" % (printer_port, free), (), 3,
             "rawspool status: the HTTP intake does not start on 0.0.0.0 without http_token, so there is nothing to ask",
             ""),
            # Something runs there: whether it is the service, too busy to answer, is not known.
            ("something takes the connection and never answers", "http_port: %d\n" % silent, (), 4,
             "rawspool status: no answer from 127.0.0.1:%d within 3000 ms" % silent, ""),
            ("no http_port", "serial_port: %s\n" % printer_port, (), 3, no_http_port, ""),
            ("http_port null", "serial_port: %s\nhttp_port: null\n" % printer_port, (), 3, no_http_port, ""),
            ("an answer that refuses", "http_port: %d\n" % refusing, (), 4,
             "rawspool status: 127.0.0.1:%d answered 403 Forbidden: this address needs http_token" % refusing, ""),
            ("an answer that is not the status", "http_port: %d\n" % other, (), 4,
             "rawspool status: 127.0.0.1:%d answered, but not with the status of a rawspool service" % other, ""),
            ("JSON that is not the status", "http_port: %d\n" % empty, (), 4,
             "rawspool status: 127.0.0.1:%d answered, but not with the status of a rawspool service" % empty, ""),
            ("the status without its printers", "http_port: %d\n" % partial, (), 4,
             "rawspool status: 127.0.0.1:%d answered, but not with the status of a rawspool service" % partial, ""),
            # A port the settings refuse is not asked at another (70000 is 4464 in 16 bits).
            ("http_port beyond 65535", "http_port: %d\n" % (65536 + wrapped), (), 4,
             "rawspool status: config.yaml does not load, so the service cannot be found",
             "http_port: %d (line 1, column 12) is not a port" % (65536 + wrapped)),
            ("http_port 0, the system's choice", "http_port: 0\n", (), 4,
             "rawspool status: http_port is 0, a port the system chooses at each start", ""),
            ("no config.yaml", None, (), 4, "rawspool status: no config.yaml in this folder, ", ""),
            ("a config.yaml that does not read", "http_port: [1\n", (), 4,
             "rawspool status: config.yaml does not load, so the service cannot be found", "config.yaml:"),
            ("one word too many", "http_port: %d\n" % free, ("now",), 2, None, "unknown argument now\nusage: rawspool"),
        )
        for what, config, extra, status, says, err_start in cases:
            with self.subTest(what):
                folder = folder_with(config)
                self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
                code, lines, err = run_status(folder, *extra)
                self.assertEqual(code, status, (lines, err))
                if says is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(says), lines)
                self.assertTrue(err.startswith(err_start) if err_start else err == "", err)
                if extra:
                    self.assertIn("rawspool status", err)


def unit_folder(test, working_directory, drop_in=None):
    """A folder of systemd units holding a rawspool.service with this WorkingDirectory= (and a
    drop-in that sets `drop_in` instead, if given): $SYSTEMD_UNIT_PATH for the status command."""
    units = tempfile.mkdtemp(prefix="rawspool-units-")
    test.addCleanup(shutil.rmtree, units, ignore_errors=True)
    with open(os.path.join(units, "rawspool.service"), "w") as f:
        f.write("[Unit]\nDescription=x\nWorkingDirectory=/not/this/one\n\n[Service]\nExecStart=/usr/bin/rawspool\n"
                "WorkingDirectory=%s\nUser=rawspool\n" % working_directory)
    if drop_in is not None:
        os.makedirs(os.path.join(units, "rawspool.service.d"))
        with open(os.path.join(units, "rawspool.service.d", "folder.conf"), "w") as f:
            f.write("[Service]\nWorkingDirectory=\nWorkingDirectory=-%s\n" % drop_in)
    return units


class StatusFromAnotherFolder(unittest.TestCase):
    """`rawspool status` started anywhere finds the installed service's folder (the unit's
    working directory; under Wine the registered service's command line, see test_service.py),
    or the one --folder names, and says which; without one it says where it looked."""

    def setUp(self):
        self.elsewhere = folder_with(None)  # an administrator's prompt in some other folder
        self.addCleanup(shutil.rmtree, self.elsewhere, ignore_errors=True)

    def running(self):
        printer = printing.printer(self)
        svc = printing.start(self, connection="serial", serial_port=printer.port_name, http_port=harness.free_port())
        svc.wait_for(lambda line: line.startswith(texts.HTTP_LISTENING), what="the HTTP intake's listening line")
        return svc

    def assert_answers(self, code, lines, err, folder):
        self.assertEqual(code, 0, "\n".join(lines) + err)
        self.assertEqual(err, "")
        self.assertTrue(lines[0].startswith("rawspool status: the service of " + folder), lines)
        self.assertRegex(lines[1], r"^rawspool \d+\.\d+\.\d+, up \d+ s")
        self.assertTrue(any(line.startswith("PRINTER") for line in lines), lines)

    @unittest.skipIf(harness.under_wine(), "a Windows service is found through the service manager")
    def test_the_units_working_directory(self):
        svc = self.running()
        cases = (
            ("the unit's WorkingDirectory", unit_folder(self, svc.dir), "the WorkingDirectory of "),
            ("a drop-in's, over the unit's", unit_folder(self, "/nonexistent/rawspool", drop_in=svc.dir),
             "the WorkingDirectory of "),
        )
        for what, units, how in cases:
            with self.subTest(what):
                code, lines, err = run_status(self.elsewhere, env={"SYSTEMD_UNIT_PATH": units})
                self.assert_answers(code, lines, err, svc.dir)
                self.assertEqual(lines[0], "rawspool status: the service of %s (%s%s)" %
                                 (svc.dir, how, os.path.join(units, "rawspool.service")))

    def test_the_folder_named(self):
        svc = self.running()
        code, lines, err = run_status(self.elsewhere, "--folder", svc.dir)
        self.assert_answers(code, lines, err, svc.dir)
        # The folder named wins over this folder's own settings.
        with open(os.path.join(self.elsewhere, "config.yaml"), "w") as f:
            f.write("http_port: %d\n" % harness.free_port())
        code, lines, err = run_status(self.elsewhere, "--folder", svc.dir)
        self.assert_answers(code, lines, err, svc.dir)

    def test_says_where_it_looked(self):
        empty = folder_with(None)
        self.addCleanup(shutil.rmtree, empty, ignore_errors=True)
        cases = [("--folder without config.yaml", ("--folder", empty), None,
                  "rawspool status: no config.yaml in %s, so no service to ask" % empty)]
        if not harness.under_wine():
            units = unit_folder(self, empty)
            cases.append(("a unit whose folder has no config.yaml", (), units,
                          "rawspool status: no config.yaml in this folder, nor in %s (the WorkingDirectory of %s), "
                          "so no service to ask" % (empty, os.path.join(units, "rawspool.service"))))
            if not os.path.isdir("/etc/rawspool"):
                nothing = tempfile.mkdtemp(prefix="rawspool-units-")
                self.addCleanup(shutil.rmtree, nothing, ignore_errors=True)
                cases.append(("no unit and no package folder", (), nothing,
                              "rawspool status: no config.yaml in this folder, and no installed service's folder "
                              "(looked at %s, /etc/rawspool); name one with --folder DIR" %
                              os.path.join(nothing, "rawspool.service")))
        else:
            cases.append(("no service registered", (), None,
                          "rawspool status: no config.yaml in this folder, and no installed service's folder "
                          "(looked at the service manager, which has no service rawspool); name one with --folder DIR"))
        for what, extra, units, says in cases:
            with self.subTest(what):
                code, lines, err = run_status(self.elsewhere, *extra,
                                              env={"SYSTEMD_UNIT_PATH": units} if units else None)
                self.assertEqual((code, lines, err), (4, [says], ""))


    @unittest.skipIf(harness.under_wine(), "file modes are POSIX'")
    def test_a_service_folder_this_user_cannot_read(self):
        # The packaged service's settings are its own; an administrator's shell that may not
        # read them hears why, with the file's problem on standard error.
        user = harness.other_user()
        if user is None:
            self.skipTest("no user other than root")
        folder = folder_with("http_port: %d\n" % harness.free_port())
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        os.chmod(os.path.join(folder, "config.yaml"), 0o600)  # root's alone
        units = unit_folder(self, folder)
        os.chmod(units, 0o755)
        os.chmod(self.elsewhere, 0o777)
        proc = subprocess.run(["setpriv", "--reuid=%d" % user[0], "--regid=%d" % user[1], "--clear-groups", "--",
                               "env", "SYSTEMD_UNIT_PATH=" + units] + harness.command() + ["status"],
                              cwd=self.elsewhere, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=harness.DEADLINE * 2)
        lines = proc.stdout.decode().splitlines()
        self.assertEqual((proc.returncode, lines), (4, [
            "rawspool status: the service of %s (the WorkingDirectory of %s)" % (folder, os.path.join(units, "rawspool.service")),
            "rawspool status: config.yaml does not load, so the service cannot be found"]))
        self.assertIn("config.yaml:1:1: cannot read the file: ", proc.stderr.decode())


def run_check(folder, *extra):
    """`rawspool check` run in `folder`; (exit status, stdout lines)."""
    proc = subprocess.run(harness.command() + ["check", *extra], cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=harness.DEADLINE * 2)
    return proc.returncode, [l.rstrip("\r") for l in proc.stdout.decode("utf-8", "replace").splitlines()]


class CheckCommand(unittest.TestCase):
    """`rawspool check` (what setup runs): the ports and printers found, and a status of its own
    (5) when the printer config.yaml names is not among them."""

    def test_found_or_not(self):
        printer = printing.printer(self)
        there = "COM7" if harness.under_wine() else printer.link  # Wine's port list has COM7 to COM12
        missing = harness.missing_port()[0]
        queue = printing.unique_name("NOQUEUE")
        # (what, config.yaml, exit status, the line after the two lists, or None)
        cases = (
            ("a port that is there", "serial_port: '%s'\n" % there, 0, None),
            ("a port that is not", "serial_port: %s\n" % missing, 5,
             "rawspool check: serial_port %s is not a serial port of this computer" % missing),
            ("an installed printer that is not", "connection: printer\nprinter_name: %s\n" % queue, 5,
             "rawspool check: printer_name %s is not a printer of this computer" % queue),
            ("a shared printer, which cannot be known before a job",
             "connection: shared\nshared_name_pc: PC\nshared_name_printer: P\n", 0, None),
            ("one of two printers missing", "printers:\n  - name: till\n    serial_port: '%s'\n    server_port: 1\n"
             "  - name: kitchen\n    serial_port: %s\n    server_port: 2\n" % (there, missing), 5,
             "rawspool check (kitchen): serial_port %s is not a serial port of this computer" % missing),
            ("no config.yaml", None, 4, None),
        )
        if not harness.under_wine():  # a name under /dev, as the port opens it
            device = os.path.relpath(os.path.realpath(printer.link), "/dev")
            cases += (("a device named under /dev", "serial_port: '%s'\n" % device, 0, None),)
        for what, config, status, says in cases:
            with self.subTest(what):
                folder = folder_with(config)
                self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
                code, lines = run_check(folder)
                self.assertEqual(code, status, lines)
                if config is None:
                    self.assertEqual(lines, ["rawspool check: no config.yaml in this folder"])
                    continue
                self.assertTrue(lines[0].startswith("Serial ports: "), lines)
                self.assertTrue(lines[1].startswith("Installed printers: "), lines)
                self.assertEqual(lines[2:], [says] if says else [])
                if harness.under_wine():
                    self.assertIn("COM7", lines[0].split(": ", 1)[1].split(", "))

    def test_note_adds_what_it_found_to_the_config(self):
        missing = harness.missing_port()[0]
        folder = folder_with("serial_port: %s\n" % missing)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        code, lines = run_check(folder, "--note")
        self.assertEqual(code, 5, lines)
        with open(os.path.join(folder, "config.yaml"), "rb") as f:
            text = f.read().decode("utf-8")
        end = "\r\n" if harness.under_wine() else "\n"
        self.assertEqual(text, "serial_port: %s\n" % missing + end.join([
            "", "# Found on this computer when rawspool was installed:",
            "#   serial ports: " + lines[0].split(": ", 1)[1],
            "#   installed printers: " + lines[1].split(": ", 1)[1], ""]))
        # Still settings that load, with the same printer.
        code, again = run_check(folder)
        self.assertEqual((code, again), (5, lines))


if __name__ == "__main__":
    unittest.main()
