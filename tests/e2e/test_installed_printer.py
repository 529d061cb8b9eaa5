"""End to end: `connection: printer` to an installed printer, a CUPS queue of a private cupsd
(under Wine, through Wine's print spooler, which shows the CUPS queues to Windows programs):
each client's jobs one document, byte for byte; the printers listed at start; an unknown printer; the
print server stopped after a job's first part and back; a crash and a stop in the middle. (The
server stopped in the middle of a document and back is a row of the output contract.)"""
import glob
import os
import shutil
import signal
import unittest

import cups
import harness
import printing
import texts

QUEUE = "CAJA"
BEYOND_ASCII = "CAJAÑ"  # the same printer, by a name beyond ASCII


def setUpModule():
    global server, printer, other, undo_session
    server = cups.PrivateCups(log_level="warn")
    printer, other = cups.Sink(), cups.Sink()
    server.add_raw_queue(QUEUE, printer.port)
    server.add_raw_queue("OTRA", other.port)
    server.add_raw_queue(BEYOND_ASCII, printer.port)
    undo_session = cups.wine_session_with(server)


def tearDownModule():
    undo_session()
    printer.close()
    other.close()
    server.cleanup()


def service(test, **values):
    values.setdefault("printer_name", QUEUE)
    values.setdefault("printer_delay", 5)
    return printing.start(test, connection="printer", **values)


def new_jobs(since):
    """The jobs the printer received after the first `since` ones."""
    return printer.jobs()[since:]


class InstalledPrinting(unittest.TestCase):
    def started_again(self, first):
        """A service started in the folder of one that has ended, with the same settings."""
        second = harness.Service(workdir=first.dir)
        self.addCleanup(second.cleanup)
        second.start()
        second.wait_listening()
        second.port = first.port
        return second

    @unittest.skipIf(harness.under_wine(), "the maps of a Windows program under Wine are Wine's own")
    def test_libcups_only_in_a_service_that_prints_to_a_cups_queue(self):
        # libcups brings TLS, Kerberos and service discovery libraries with it: a service
        # that prints elsewhere never loads it. (output, what the service is told to print to)
        cases = [("printer", dict(printer_name=QUEUE), True),
                 ("serial", dict(serial_port="ttyUSB97"), False),
                 ("shared", dict(shared_name_pc=printing.unique_name("PC"), shared_name_printer="P"), False)]
        for connection, values, loaded in cases:
            with self.subTest(connection=connection):
                svc = printing.start(self, connection=connection, **values)
                with open("/proc/%d/maps" % svc.proc.pid) as f:
                    maps = f.read()
                self.assertEqual("/libcups.so" in maps, loaded)
                self.assertEqual("/libgnutls.so" in maps, loaded)

    @unittest.skipUnless(not harness.under_wine() and os.geteuid() == 0 and shutil.which("unshare") and
                         glob.glob("/usr/lib/*/libcups.so.2"), "hides libcups in a mount namespace of its own, as root")
    def test_without_libcups_a_line_says_so_and_jobs_wait(self):
        # A machine without libcups: the start says why there are no printers to list, and
        # each attempt at a job says why it cannot print; the job stays queued.
        library = glob.glob("/usr/lib/*/libcups.so.2")[0]

        class WithoutLibcups(harness.Service):
            def command(self):
                return ["unshare", "-m", "sh", "-c", 'mount --bind /dev/null "$1" && exec "$2"', "sh", library,
                        harness.binary()]

        port = harness.free_port()
        svc = WithoutLibcups(config=printing.settings_text(connection="printer", printer_name=QUEUE,
                                                           printer_delay=5, server_port=port))
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_listening()
        svc.host, svc.port = "127.0.0.1", port
        lines = svc.lines()
        at = lines.index(texts.PRINTERS_HEADING)
        self.assertTrue(lines[at - 1].startswith(texts.CUPS_UNAVAILABLE), lines[at - 1])
        self.assertIn("libcups.so.2: ", lines[at - 1])
        self.assertEqual(lines[at + 1:at + 3], ["[]", ""])
        printing.send(svc, b"receipt\n")
        attempt = "Printer '%s': %s" % (QUEUE, lines[at - 1])
        svc.wait_count(lambda l: l == attempt, 2, what="two attempts")
        self.assertNotIn(texts.REMOVED, svc.lines())

    def test_printers_listed_at_start(self):
        svc = service(self)
        at = svc.lines().index(texts.PRINTERS_HEADING)
        self.assertEqual(svc.lines()[at + 1:at + 3], ["[%s]" % ", ".join(sorted([QUEUE, BEYOND_ASCII, "OTRA"])), ""])
        self.assertNotIn(texts.PORTS_HEADING, svc.lines())

    def test_a_clients_stream_is_one_document(self):
        # A stream sent in many writes arrives as many jobs; while the client sends, they all go
        # into one document, as `lp` makes one job of a file. A second client's receipt, sent
        # meanwhile, is a document of its own after it.
        before = len(printer.wait_jobs(len(printer.jobs())))
        # Parts paced so that the printer is slower than the client: its data stays queued.
        svc = service(self, printer_buffer=4096, printer_delay=2, maximum_clients=2)
        stream = os.urandom(600000)
        other = b"OTHER RECEIPT\n" * 20
        s = harness.connect(svc.port)
        self.addCleanup(s.close)
        for at in range(0, len(stream), 20000):
            s.sendall(stream[at:at + 20000])
            if at == 100000:  # the stream is printing: another client's receipt comes
                svc.wait_for(printing.is_write, what="the stream printing")
                printing.send(svc, other)
        s.close()
        printer.wait_jobs(before + 2)
        jobs = printing.wait_queued(svc, len(stream) + len(other))
        printing.wait_removed(svc, jobs)
        self.assertGreater(jobs, 2, "the stream came as one block: nothing shows")
        self.assertEqual(new_jobs(before), [stream, other])

    def test_name_beyond_ascii(self):
        before = len(printer.wait_jobs(len(printer.jobs())))
        svc = service(self, printer_name=BEYOND_ASCII, printer_buffer=500)
        job = bytes(range(256)) * 6
        printing.send(svc, job)
        printing.wait_removed(svc)
        printer.wait_jobs(before + 1)
        self.assertEqual(new_jobs(before), [job])

    def test_no_printer_named(self):
        # Nothing to print to: each attempt says so, and the job waits in the queue.
        svc = printing.start(self, connection="printer", printer_delay=5)
        printing.send(svc, b"receipt\n")
        svc.wait_count(lambda l: l == texts.NO_PRINTER_NAME, 2, what="two attempts")
        self.assertNotIn(texts.REMOVED, svc.lines())

    @unittest.skipIf(harness.under_wine(), "Wine's spooler hands a document to CUPS only at its end, so the "
                     "server cannot be seen holding the part during the pause")
    def test_server_stopped_after_the_first_part_and_back(self):
        # The job's first part reached the server, which goes away in the pause after it,
        # before the document is handed over: the end fails (and the second part's write, if
        # there is one), so nothing of the job is known to print, and it comes again whole,
        # from its first part, and prints once, when the server is back. (parts of the job)
        for parts in (1, 2):
            with self.subTest(parts=parts):
                harness.until(lambda: all(j.state != "processing" for j in server.jobs()), "no job printing")
                before = len(printer.wait_jobs(len(printer.jobs())))
                job = os.urandom(5000)
                part = len(job) // parts
                svc = service(self, printer_buffer=0 if parts == 1 else part, printer_delay=2000)
                printing.send(svc, job)
                harness.until(lambda: part in server.incoming_sizes(), "the first part at the server")
                self.addCleanup(lambda: server.running() or server.start())
                server.stop()
                failure = svc.wait_for(lambda l: l.startswith("Printer '%s': " % QUEUE), what="the failure")
                self.assertNotIn(texts.REMOVED, svc.lines()[:failure])
                server.start()
                printing.wait_removed(svc)
                printer.wait_jobs(before + 1)
                self.assertEqual(new_jobs(before), [job])
                # Each attempt is a run of parts in order; each starts at the first.
                attempts = []
                for number in (w[1] for w in printing.write_lines(svc)):
                    if attempts and number == attempts[-1][-1] + 1:
                        attempts[-1].append(number)
                    else:
                        attempts.append([number])
                self.assertGreater(len(attempts), 1, attempts)
                self.assertEqual([a[0] for a in attempts], [1] * len(attempts), "not sent again whole")
                self.assertEqual(attempts[-1], list(range(1, parts + 1)))
                self.doCleanups()

    def test_killed_in_the_middle_and_started_again(self):
        # A crash in the middle of a document: the document never prints, and the job, kept
        # in the spool folder, prints whole once after the restart.
        before = len(printer.wait_jobs(len(printer.jobs())))
        config = dict(connection="printer", printer_name=QUEUE, printer_buffer=1000, printer_delay=300,
                      spool_folder="spool")
        first = printing.start(self, **config)
        job = os.urandom(6000)
        printing.send(first, job)
        first.wait_count(printing.is_write, 3, what="three parts")
        first.stop()  # SIGKILL
        second = self.started_again(first)
        printing.wait_removed(second)
        printer.wait_jobs(before + 1)
        self.assertEqual(new_jobs(before), [job])


    @unittest.skipIf(harness.under_wine(), "Wine gives a Windows program no POSIX signals")
    def test_stopped_in_the_middle_and_started_again(self):
        # A stop ends the open document: what it took prints, and the rest of the job, kept
        # in the spool folder, follows as a new document after the next start.
        before = len(printer.wait_jobs(len(printer.jobs())))
        first = service(self, printer_buffer=1000, printer_delay=300, spool_folder="spool")
        job = os.urandom(6000)
        printing.send(first, job)
        first.wait_count(printing.is_write, 3, what="three parts")
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait_exit(), 0)
        self.assertTrue(first.lines()[-1].startswith(texts.STOPPED + "1"), first.lines()[-1])
        parts_before = len(printing.write_lines(first))
        second = self.started_again(first)
        printing.wait_removed(second)
        printer.wait_jobs(before + 2)
        self.assertEqual([len(j) for j in new_jobs(before)], [parts_before * 1000, len(job) - parts_before * 1000],
                         (first.lines()[-8:], second.lines()))
        self.assertEqual(new_jobs(before), [job[:parts_before * 1000], job[parts_before * 1000:]])
        self.assertEqual(printing.write_lines(second)[0][1], parts_before + 1, "where the job resumed")

@unittest.skipIf(harness.under_wine(), "a Windows program prints through Windows' own spooler")
class CupsServerNamed(unittest.TestCase):
    """cups_server names the print server of a printer, whatever CUPS_SERVER says (here the
    module's cupsd, which has no such queue); a server that does not answer is named with its
    port, also when libcups's own default names it."""

    def test_the_print_server_named(self):
        other_server = cups.PrivateCups(self, log_level="warn")
        sink = cups.Sink(self)
        self.addCleanup(sink.close)
        other_server.add_raw_queue("REMOTA", sink.port)
        nothing = harness.free_port()
        printed = 0
        # (what, cups_server, the job prints, the failure line)
        cases = (
            ("host:port", "127.0.0.1:%d" % other_server.port, True, None),
            ("the server's socket", other_server.socket, True, None),
            ("a port where nothing listens", "127.0.0.1:%d" % nothing, False,
             "Printer 'REMOTA': Connect failed: the print server 127.0.0.1:%d does not answer" % nothing),
            ("an IPv6 address with its port", "[::1]:%d" % nothing, False,
             "Printer 'REMOTA': Connect failed: the print server [::1]:%d does not answer" % nothing),
        )
        for what, named, prints, failure in cases:
            with self.subTest(what):
                svc = service(self, printer_name="REMOTA", cups_server="'%s'" % named)
                job = os.urandom(3000)
                printing.send(svc, job)
                if prints:
                    printing.wait_removed(svc)
                    printed += 1
                    sink.wait_jobs(printed)
                    self.assertEqual(sink.jobs()[-1], job)
                else:
                    svc.wait_count(lambda l: l == failure, 2, what="two attempts")
                    self.assertNotIn(texts.REMOVED, svc.lines())
                svc.stop()

    def test_libcups_default_named_with_its_port(self):
        nothing = harness.free_port()
        svc = service(self, env={"CUPS_SERVER": "127.0.0.1:%d" % nothing})
        printing.send(svc, b"receipt\n")
        failure = "Printer '%s': Connect failed: the print server 127.0.0.1:%d does not answer" % (QUEUE, nothing)
        svc.wait_for(lambda l: l == failure, what=repr(failure))


if __name__ == "__main__":
    unittest.main()
