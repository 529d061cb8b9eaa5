"""End to end: `connection: network`, raw print data over TCP to a printer's own port (the output
contract has its parts and pauses, a printer missing at first and one lost in the middle of a
job). Each client's run of jobs goes over one connection, closed cleanly after the run, and its
jobs count as printed only once the printer has them; a printer busy with another host is
waited for; a name that does not resolve is told once; a printer that stops reading, and one
whose address stops answering, are found within the timeout, and nothing of the job is lost."""
import os
import signal
import subprocess
import threading
import time
import unittest

import harness
import http_client
import printing
import texts


def network_service(test, sink, **values):
    values.setdefault("network_host", "'%s'" % sink.host)  # quoted: "::1" is no plain scalar
    values.setdefault("network_port", sink.port)
    return printing.start(test, connection="network", **values)


def failures(svc, sink, operation):
    prefix = "Network printer '%s': %s failed: " % (sink.name(), operation)
    return [line for line in svc.lines() if line.startswith(prefix)]


class NetworkPrinting(unittest.TestCase):
    def test_one_connection_for_each_run_of_jobs(self):
        # A till sends three blocks while the first prints: one run, one connection. The next
        # client's job, after the run, comes over a connection of its own, over IPv6 too.
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                sink = printing.NetworkSink(self, host=host)
                svc = network_service(self, sink, network_buffer=1000, network_delay=100)
                blocks = [os.urandom(3000) for _ in range(3)]
                printing.send_blocks(svc, blocks)
                printing.wait_removed(svc, 3)
                later = os.urandom(500)
                printing.send(svc, later)
                printing.wait_removed(svc, 4)
                self.assertEqual(sink.wait_connections(2), [b"".join(blocks), later])
                self.assertEqual(printing.write_lines(svc), [w + (100,) for n in (3000, 3000, 3000, 500)
                                                             for w in printing.expected_parts(n, 1000)])

    def test_printed_once_the_printer_has_it(self):
        # The run's jobs count as printed once the printer closed its side after the whole
        # stream, not when the system took the bytes; a printer that keeps its side open has
        # them once it acknowledged all of them.
        for keeps_open in (False, True):
            with self.subTest(keeps_open=keeps_open):
                sink = printing.NetworkSink(self)
                seen_before_close = []
                sink.before_close = lambda: seen_before_close.append(svc.lines().count(texts.REMOVED))
                sink.keep_open = keeps_open
                sink.close_delay = 0.5  # less than the timeout, after which the service would give up waiting
                svc = network_service(self, sink, network_delay=0, network_timeout=1000)
                job = os.urandom(5000)
                printing.send(svc, job)
                printing.wait_removed(svc)
                sink.wait_connections(1)
                if not keeps_open:
                    self.assertEqual(seen_before_close, [0], "printed before the printer closed")
                self.assertEqual(bytes(sink.data), job)
                self.assertEqual(failures(svc, sink, "Close"), [])

    def test_jobs_of_a_run_are_printed_once_the_printer_has_them(self):
        # A till's run of jobs over one connection: where the system tells what the printer
        # acknowledged, each job is printed as soon as all of it was, not only once the run's
        # connection has ended; where it does not (Windows), at the end.
        sink = printing.NetworkSink(self)
        seen_before_close = []
        sink.before_close = lambda: seen_before_close.append(svc.lines().count(texts.REMOVED))
        sink.close_delay = 0.5
        svc = network_service(self, sink, network_buffer=1000, network_delay=50)
        blocks = [os.urandom(3000) for _ in range(5)]
        printing.send_blocks(svc, blocks)
        printing.wait_removed(svc, len(blocks))
        self.assertEqual(sink.wait_connections(1), [b"".join(blocks)])
        if harness.under_wine():
            self.assertEqual(seen_before_close, [0])
        else:
            self.assertGreaterEqual(seen_before_close[0], len(blocks) - 1, "jobs held until the connection ended")

    @unittest.skipIf(harness.under_wine(), "Windows tells no acknowledged bytes: a run's jobs wait for its end")
    @unittest.skipIf(os.environ.get("RAWSPOOL_SANITIZED"), "the sanitizers' shadow memory and quarantine")
    def test_a_long_run_is_not_held_in_memory(self):
        # One client streams, 32 MiB ahead of the printer, so that its jobs are always queued:
        # one run, one connection. The jobs the printer has leave memory as it goes, so the
        # service holds far less than the stream (held until the run's end, all of it would be).
        total, ahead = 256 << 20, 32 << 20
        sink = printing.NetworkSink(self)
        svc = network_service(self, sink, network_delay=0, interval_time=0, client_idle_time=600000)
        chunk = os.urandom(1 << 20)
        with harness.connect(svc.port) as s:
            for sent in range(len(chunk), total + 1, len(chunk)):
                s.sendall(chunk)
                sink.wait_bytes(sent - ahead)
        sink.wait_bytes(total)
        self.assertEqual(len(sink.connections), 1, "the stream was not one run")
        with open("/proc/%d/status" % svc.proc.pid) as status:
            peak = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmHWM:"))
        self.assertLess(peak, total // 2, "the service held %d MiB of a %d MiB stream" % (peak >> 20, total >> 20))

    def test_named_by_address_and_port(self):
        # With several printers the start lists each one's output; the status names it too,
        # an IPv6 address in brackets. Each printer's jobs reach its own printer.
        sinks = {"till": printing.NetworkSink(self), "labels": printing.NetworkSink(self, host="::1")}
        ports = {name: harness.free_port() for name in sinks}
        entries = "".join("  - {name: %s, network_host: '%s', network_port: %d, server_port: %d}\n"
                          % (name, sink.host, sink.port, ports[name]) for name, sink in sinks.items())
        http_port = harness.free_port()
        svc = harness.Service(config=printing.settings_text(connection="network", network_delay=0, http_port=http_port,
                                                            printers="\n" + entries))
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_for(lambda l: l.startswith(texts.HTTP_LISTENING), what="the HTTP intake's line")
        lines = svc.lines()
        for name, sink in sinks.items():
            self.assertIn("[%s] %snetwork %s" % (name, texts.PRINTER_OUTPUT, sink.name()), lines)
        status = http_client.request(http_port, "GET", "/status").json()
        self.assertEqual([(p["name"], p["kind"], p["device"]) for p in status["printers"]],
                         [(name, "network", sink.name()) for name, sink in sinks.items()])
        jobs = {name: os.urandom(700) for name in sinks}
        for name, job in jobs.items():
            with harness.connect(ports[name]) as s:
                s.sendall(job)
        for name, sink in sinks.items():
            self.assertEqual(sink.wait_bytes(len(jobs[name])), jobs[name])

    def test_a_printer_busy_with_another_host(self):
        # The printer serves one connection at a time: the job waits in its queue of
        # connections while another host holds it, and prints once, whole, when it lets go.
        sink = printing.NetworkSink(self)
        sink.hold()
        svc = network_service(self, sink, network_delay=5)
        job = os.urandom(2000)
        printing.send(svc, job)
        svc.wait_for(printing.is_write, what="the job under way")
        time.sleep(1)
        self.assertNotIn(texts.REMOVED, svc.lines())
        sink.let_go()
        printing.wait_removed(svc)
        self.assertEqual(sink.wait_connections(2), [b"", job])
        self.assertEqual(svc.lines().count(texts.REMOVED), 1)
        self.assertEqual([l for l in svc.lines() if l.startswith("Network printer")], [])

    def test_a_name_that_does_not_resolve_is_told_once(self):
        # Every attempt fails, a second apart; its line is printed once, not at each attempt.
        svc = printing.start(self, connection="network", network_host="no-such-printer.invalid", network_delay=5)
        printing.send(svc, b"receipt")
        svc.wait_count(printing.is_write, 3, what="three attempts")
        told = [l for l in svc.lines() if l.startswith("Network printer 'no-such-printer.invalid:9100': Name lookup failed: ")]
        self.assertEqual(len(told), 1, svc.lines())
        self.assertNotIn(texts.REMOVED, svc.lines())

    def test_no_address_set(self):
        # Each attempt says what is missing; the job waits.
        svc = printing.start(self, connection="network", network_delay=5)
        printing.send(svc, b"receipt")
        failures = svc.wait_count(lambda l: l == texts.NO_NETWORK_HOST, 2, what="two failed attempts")
        self.assertTrue(all(printing.is_write(svc.lines()[at - 1]) for at in failures))
        self.assertNotIn(texts.REMOVED, svc.lines())

    def test_a_printer_that_stops_reading(self):
        # A printer that stops taking data (out of paper, jammed) in the middle of a job
        # stalls the write; the write fails once nothing moved for the timeout, and the job
        # resumes at a part's start that the printer has, once it reads again: nothing lost.
        # (The client's data comes as several jobs; those the printer acknowledged whole are
        # printed, the others come again.)
        part, timeout = 16384, 1000
        sink = printing.NetworkSink(self)
        sink.reading.clear()
        svc = network_service(self, sink, network_buffer=part, network_delay=0, network_timeout=timeout)
        job = os.urandom(24 << 20)  # far more than the printer's and the system's buffers hold
        printing.send(svc, job)
        svc.wait_for(lambda l: l == "Network printer '%s': Write failed: the printer took no data for %d ms"
                     % (sink.name(), timeout), what="the stalled write's failure")
        sink.reading.set()
        printing.wait_removed(svc)
        first, *rest = sink.wait_connections(2)
        resumed = b"".join(rest)
        resumed_at = len(job) - len(resumed)
        self.assertEqual(first, job[:len(first)])
        self.assertEqual(resumed, job[resumed_at:])
        starts, at = set(), 0  # where each part of each job (the blocks as they came) begins
        for size in printing.add_lines(svc):
            starts.update(range(at, at + size, part))
            at += size
        self.assertIn(resumed_at, starts, "resumed in the middle of a part")
        self.assertLessEqual(resumed_at, len(first), "bytes the printer never had were skipped")


@unittest.skipIf(harness.under_wine(), "Wine gives a Windows program no POSIX signals; the service's stop "
                 "is tried in test_service")
class NetworkPrinterAtStop(unittest.TestCase):
    def test_stopped_in_the_middle_of_a_job(self):
        # The stop lets the part in flight finish and closes the run's connection cleanly; the
        # spool folder keeps where the job stands, and after the start it goes on from there:
        # the printer holds every byte once. In several fresh rounds, the stop at another part.
        from test_spool import SPOOL, Site
        part = 1000
        for round_, stop_after in enumerate((2, 5, 9)):
            with self.subTest(round=round_):
                site = Site(self)
                sink = printing.NetworkSink(self)
                settings = dict(connection="network", network_host="127.0.0.1", network_port=sink.port,
                                network_buffer=part, network_delay=100, spool_folder=SPOOL)
                svc = site.launch(**settings)
                svc.wait_listening()
                job = os.urandom(12 * part)
                printing.send(svc, job)
                svc.wait_count(printing.is_write, stop_after, what="%d parts" % stop_after)
                svc.proc.send_signal(signal.SIGTERM)
                self.assertEqual(svc.wait_exit(), 0)
                first = sink.wait_connections(1)[0]
                self.assertNotIn(texts.REMOVED, svc.lines())
                again = site.launch(**settings)
                printing.wait_removed(again)
                self.assertEqual(b"".join(sink.wait_connections(2)), job, "bytes lost or printed twice")
                resumed = [w[1] for w in printing.write_lines(again)]
                self.assertEqual(resumed[0], len(first) // part + 1, "where the job resumed")


def nft(*arguments):
    subprocess.run(["nft"] + list(arguments), check=True)


@unittest.skipIf(harness.under_wine(), "Wine gives the program no timeout for data left unacknowledged")
class NetworkPrinterUnreachable(unittest.TestCase):
    """Packets to the printer's port are dropped, as when a printer is unplugged from the
    network: nothing it was sent is acknowledged."""

    def test_an_address_that_stops_answering(self):
        # The connection fails within the timeout (its data unacknowledged), the job is not
        # counted printed, and it prints whole once the address answers again.
        sink = printing.NetworkSink(self)
        table = "rawspool_test_%d" % os.getpid()
        svc = network_service(self, sink, network_delay=0, network_timeout=1000)
        nft("add", "table", "inet", table)
        self.addCleanup(lambda: subprocess.run(["nft", "delete", "table", "inet", table], stderr=subprocess.DEVNULL))
        nft("add", "chain", "inet", table, "out", "{ type filter hook output priority 0; }")
        nft("add", "rule", "inet", table, "out", "tcp", "dport", str(sink.port), "drop")
        job = os.urandom(3000)
        printing.send(svc, job)
        svc.wait_for(lambda l: l.startswith("Network printer '%s': " % sink.name()) and " failed: " in l,
                     what="the unanswered connection's failure")
        self.assertNotIn(texts.REMOVED, svc.lines())
        nft("delete", "table", "inet", table)
        printing.wait_removed(svc)
        self.assertEqual(sink.wait_bytes(len(job)), job)
        self.assertEqual(svc.lines().count(texts.REMOVED), 1)


if __name__ == "__main__":
    unittest.main()
