"""The command line, and stopping: a stop lets the part in flight finish, releases the port,
says what is still queued and ends with status 0; a second request ends at once."""
import fcntl
import os
import re
import signal
import struct
import subprocess
import termios
import time
import unittest

import harness
import printing
import texts

STOP_LINE = re.compile(re.escape(texts.STOPPED) + r"(\d+)" + re.escape(texts.STOPPED_BYTES) + r"(\d+)(.*)")
RECOVERED_LINE = re.compile(re.escape(texts.SPOOL_FOLDER) + r"spool" + re.escape(texts.SPOOL_RECOVERED) +
                            r"(\d+)" + re.escape(texts.SPOOL_BYTES) + r"(\d+)")


def unread(fd):
    """The bytes waiting in a pipe."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def run_with(args):
    proc = subprocess.run(harness.command() + args, capture_output=True, timeout=harness.DEADLINE,
                          stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


class CommandLine(unittest.TestCase):
    def test_arguments(self):
        # (arguments, status, what standard output starts with, what standard error starts with)
        # A word not understood is named before the usage.
        cases = [(["--version"], 0, "rawspool ", ""), (["--help"], 0, "usage: ", ""),
                 (["--verbose"], 2, "", "unknown argument --verbose\nusage: "),
                 (["--version", "now"], 2, "", "unknown argument now\nusage: "),
                 (["config.yaml"], 2, "", "unknown argument config.yaml\nusage: ")]
        if harness.under_wine():
            # Started from a console, the service's own entry says at once where it belongs.
            cases.append((["service"], 1, "", "rawspool.exe service is started by the service manager"))
            cases.append((["service", "C:\\x", "--bogus"], 2, "", "unknown argument --bogus\nusage: "))
            cases.append((["install", "now"], 2, "", "unknown argument now\nusage: "))
        else:
            # The service manager's entries are Windows'.
            cases.append((["install"], 2, "", "unknown argument install\nusage: "))
        for args, status, out, err in cases:
            with self.subTest(args=args):
                code, stdout, stderr = run_with(args)
                stderr = stderr.replace("\r\n", "\n")  # Windows' text mode
                self.assertEqual(code, status, (stdout, stderr))
                self.assertTrue(stdout.startswith(out) if out else stdout == "", stdout)
                self.assertTrue(stderr.startswith(err) if err else True, stderr)
        code, stdout, _ = run_with(["--version"])
        self.assertRegex(stdout.strip(), r"^rawspool \d+\.\d+\.\d+$")


@unittest.skipIf(harness.under_wine(), "Wine gives a Windows program no POSIX signals; the service's stop "
                 "is tried in test_service")
class Stopping(unittest.TestCase):
    def start_behind_unread_printer(self, spool, workdir=None):
        """A service whose printer takes nothing, with jobs queued behind it."""
        self.printer = printing.printer(self, read=False)
        values = dict(connection="serial", serial_port=self.printer.port_name, serial_buffer=1000, serial_delay=0)
        if spool:
            values["spool_folder"] = "spool"
        return printing.start(self, workdir=workdir, **values)

    def test_stop_says_what_is_still_queued(self):
        # (signal, spool folder on)
        for sig, spool in ((signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGTERM, True)):
            with self.subTest(signal=sig.name, spool=spool):
                svc = self.start_behind_unread_printer(spool)
                jobs = [os.urandom(30000) for _ in range(3)]
                for job in jobs:
                    printing.send(svc, job)
                printing.wait_queued(svc, sum(map(len, jobs)))
                svc.wait_for(printing.is_write, what="a Write line")
                svc.proc.send_signal(sig)
                self.assertEqual(svc.wait_exit(), 0)
                line = svc.lines()[-1]
                m = STOP_LINE.fullmatch(line)
                self.assertIsNotNone(m, svc.lines()[-5:])
                left, left_bytes = int(m.group(1)), int(m.group(2))
                # Every job queued and not removed is still there (a client's data may have come
                # as several jobs, and one that fitted in the pty may have been removed).
                removed = svc.lines().count(texts.REMOVED)
                self.assertEqual(left, len(printing.add_lines(svc)) - removed, line)
                # The printer took at most what a pty holds (about 22 KB) of what was sent.
                self.assertLessEqual(left_bytes, sum(map(len, jobs)))
                self.assertGreaterEqual(left_bytes, sum(map(len, jobs)) - 24 * 1024)
                self.assertEqual(m.group(3), texts.STOPPED_KEPT if spool else texts.STOPPED_LOST)
                printing.wait_released(self.printer)
                if spool:
                    # The next start queues exactly what the stop said was left.
                    again = self.start_behind_unread_printer(True, workdir=svc.dir)
                    found = [RECOVERED_LINE.fullmatch(l) for l in again.lines()]
                    found = [f for f in found if f]
                    self.assertEqual([(int(f.group(1)), int(f.group(2))) for f in found], [(left, left_bytes)])

    def test_stop_reads_the_tills_waiting_for_a_slot(self):
        # maximum_clients 1 and a holder: three tills send a receipt each and wait for a slot,
        # unread, though their systems have told them the bytes arrived (their libraries
        # report success). The printer is away, so nothing prints before the stop. The stop
        # reads them: the stop line counts their receipts, and with the spool on each prints
        # after the restart, in the order they came; with it off the line says they were not
        # kept. Tills that close after sending, and tills that hold their connection: these,
        # and the holder, see their connection end, never reset. (spool folder, tills close)
        for spool, tills_close in ((True, True), (True, False), (False, True), (False, False)):
            for round_number in range(1, 4):
                with self.subTest(spool=spool, tills_close=tills_close, round=round_number):
                    self.stop_with_tills_waiting(spool, tills_close)
                    self.doCleanups()

    def stop_with_tills_waiting(self, spool, tills_close):
        p = printing.printer(self)
        p.unplug()  # the printer is away until the restart
        values = dict(connection="serial", serial_port=p.port_name, serial_buffer=1000, serial_delay=0,
                      server_port=harness.free_port(), maximum_clients=1)
        if spool:
            values["spool_folder"] = "spool"
        svc = harness.Service(config=printing.settings_text(**values))
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_listening()
        svc.host, svc.port = "127.0.0.1", values["server_port"]
        holder = harness.connect(svc.port)
        self.addCleanup(holder.close)
        holding = b"HOLDER\r\n" * 100
        holder.sendall(holding)
        printing.wait_queued(svc, len(holding))
        receipts, tills = [], []
        for number in range(3):
            till = harness.connect(svc.port)
            self.addCleanup(till.close)
            receipt = b"RECEIPT %d " % number + os.urandom(3000) + b"\r\n"
            till.sendall(receipt)
            waiting = texts.WAITING_FOR_SLOT + "127.0.0.1:%d" % printing.client_port(till)
            if tills_close:
                till.close()
            svc.wait_for(waiting)
            receipts.append(receipt)
            tills.append(till)
        self.assertEqual(printing.add_lines(svc), [len(holding)], "a waiting till was read before the stop")
        svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.wait_exit(), 0)
        m = STOP_LINE.fullmatch(svc.lines()[-1])
        self.assertIsNotNone(m, svc.lines()[-8:])
        sent = holding + b"".join(receipts)
        # (a receipt may have been read as several blocks, each a job)
        self.assertEqual((int(m.group(1)), int(m.group(2))), (len(printing.add_lines(svc)), len(sent)), m.group(0))
        self.assertEqual(sum(printing.add_lines(svc)), len(sent))
        self.assertEqual(m.group(3), texts.STOPPED_KEPT if spool else texts.STOPPED_LOST)
        for s in [holder] + ([] if tills_close else tills):
            self.assertEqual(s.recv(1), b"", "a connection reset, not ended")
        if not spool:
            return
        p.plug()
        again = harness.Service(workdir=svc.dir)
        self.addCleanup(again.cleanup)
        again.start()
        again.wait_listening()
        self.assertEqual(p.wait_bytes(len(sent)), sent)
        printing.wait_removed(again, int(m.group(1)))

    def test_stop_waits_for_the_part_in_flight(self):
        # A shared path read slowly: the stop comes while a part is half written. The stop
        # lets it finish, sends no part after it and records it, so the restart resumes after
        # it: the printer holds the job exactly once. Not waiting would cut the part, or leave
        # it unrecorded, and the restart would send it again. A job held in memory only (it
        # goes to the share in one run of parts) is not restarted, but the stop still ends
        # its run after the part in flight.
        page = os.sysconf("SC_PAGE_SIZE")
        part = 4 * page
        pc, share = printing.unique_name("PC"), "SLOW"
        # (where the stop falls in the part differs from one to the next)
        for attempt, spool in ((0, True), (1, True), (2, True), (0, False), (1, False), (2, False)):
            values = dict(connection="shared", shared_name_pc=pc, shared_name_printer=share, shared_buffer=part,
                          shared_delay=0, **(dict(spool_folder="spool") if spool else {}))
            with self.subTest(attempt=attempt, spool=spool):
                svc = printing.start(self, **values)
                fifo = printing.FifoPrinter(harness.shared_printer_file(svc, pc, share), read=False)
                self.addCleanup(fifo.close)
                self.assertEqual(fcntl.fcntl(fifo.fd, fcntl.F_SETPIPE_SZ, page), page)
                job = os.urandom(3 * part + part // 2)
                printing.send(svc, job)
                # The first part and a page of the second have come; the rest of the second
                # waits for room in the pipe.
                fifo.read_until(part + page * (attempt + 1) // 2)
                svc.proc.send_signal(signal.SIGTERM)
                fifo.start_reading()
                self.assertEqual(svc.wait_exit(), 0)
                m = STOP_LINE.fullmatch(svc.lines()[-1])
                self.assertIsNotNone(m, svc.lines()[-5:])
                self.assertEqual((int(m.group(1)), int(m.group(2))), (1, len(job) - 2 * part), "the part in flight")
                self.assertEqual(fifo.wait_bytes(2 * part), job[:2 * part])
                if not spool:
                    harness.until(lambda: unread(fifo.fd) == 0, "the pipe read")
                    self.assertEqual(len(fifo.data), 2 * part, "a part sent after the stop")
                    self.assertEqual([w[1] for w in printing.write_lines(svc)], [1, 2])
                    continue
                again = harness.Service(workdir=svc.dir)
                self.addCleanup(again.cleanup)
                again.start()
                again.wait_listening()
                printing.wait_removed(again)
                received = fifo.wait_bytes(len(job))
                self.assertEqual(len(received), len(job), "a part came twice")
                self.assertTrue(received == job, "a part is missing or out of place")
                self.assertEqual([w[1] for w in printing.write_lines(again)], [3, 4], "where the job resumed")
                again.proc.send_signal(signal.SIGTERM)
                self.assertEqual(again.wait_exit(), 0)

    @unittest.skipUnless(os.environ.get("RAWSPOOL_SANITIZED"), "the sanitizers' exit report")
    def test_stop_unwinds_and_leaks_nothing(self):
        # A stop with jobs queued (behind a printer that takes nothing, and in the spool
        # folder) ends by returning from main: the sanitizers' exit report comes, and with it
        # the leak check, which finds nothing (the cleanup fails the test on any report).
        # A network printer nobody listens for is tried again and again: nothing of an attempt
        # (its watch over the connection) outlives it and holds the stop.
        self.printer = printing.printer(self, read=False)
        outputs = {"serial": dict(connection="serial", serial_port=self.printer.port_name, serial_buffer=1000,
                                  serial_delay=0),
                   "network": dict(connection="network", network_host="127.0.0.1", network_port=harness.free_port(),
                                   network_buffer=1000, network_delay=0)}
        for name, output in outputs.items():
            with self.subTest(output=name):
                svc = printing.start(self, env=printing.leak_check_env(), spool_folder="spool", maximum_clients=2,
                                     **output)
                held = harness.connect(svc.port)  # still connected at the stop
                self.addCleanup(held.close)
                held.sendall(os.urandom(5000))
                for _ in range(3):
                    printing.send(svc, os.urandom(30000))
                printing.wait_queued(svc, 5000 + 3 * 30000)
                if name == "network":
                    svc.wait_count(lambda l: l.startswith("Network printer "), 2, what="two failed attempts")
                svc.proc.send_signal(signal.SIGTERM)
                self.assertEqual(svc.wait_exit(), 0)
                self.assertIsNotNone(STOP_LINE.fullmatch(svc.lines()[-1]), svc.lines()[-5:])
                self.assertIn("AddressSanitizer exit stats", svc.stderr(), "the process ended without unwinding")

    def test_second_request_ends_at_once(self):
        svc = self.start_behind_unread_printer(False)
        printing.send(svc, os.urandom(60000))
        # Parts beyond what the pty takes (about 22 KB): the port holds output nobody reads.
        # (The block may come as several jobs; each is let go only once the port has sent it.)
        svc.wait_count(printing.is_write, 30, what="30 Write lines")
        # The first stop waits 3 s for the port to send what it holds, so the second comes
        # while it waits, and ends the process at once.
        svc.proc.send_signal(signal.SIGINT)
        time.sleep(0.3)  # two signals sent together would arrive as one
        svc.proc.send_signal(signal.SIGINT)
        self.assertNotEqual(svc.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
