"""Printers that talk back, against the suite's own simulator (printer_simulator.py): with
printer_status each state the printer tells is one console line; a status request never falls
inside a job's bytes, not even when the jobs hold bytes that look like requests; a printer that
says nothing is "not answering"; and with printer_status absent the printer gets not one byte
more than the jobs."""
import os
import signal
import threading
import time
import unittest

import harness
import http_client
import printer_simulator as sim
import printing
import texts

INTERVAL = 100  # status_interval of these tests, in ms
ROUNDS = 2 if harness.under_wine() else 4


def status_line(text):
    return texts.PRINTER_STATUS_IS + text


def raster_job(number):
    """A receipt with a raster image whose data holds DLE EOT and GS r: a request sent amid it
    would be read as image data, and the image's bytes as commands."""
    width, height = 8, 24  # bytes per row, rows
    data = (bytes([0x10, 0x04, 0x01, 0x1D, 0x72, 0x01, 0x10, 0x04]) * (width * height // 8))
    return (b"\x1b@RECEIPT %03d\n" % number + bytes([0x1D, 0x76, 0x30, 0, width, 0, height, 0]) + data
            + b"\n" + os.urandom(40).replace(b"\x1d", b"G").replace(b"\x1b", b"E") + b"\n")


def serial_service(test, printer, **values):
    values.setdefault("printer_status", printer.sim.language)
    values.setdefault("status_interval", INTERVAL)
    return printing.start(test, connection="serial", serial_port=printer.port_name, **values)


class EscPosStates(unittest.TestCase):
    # (the simulator's state, its error cause, whether it pushes status (ASB), the line)
    CASES = (
        (sim.PAPER_OUT, None, True, "Out of paper"),
        (sim.PAPER_OUT, None, False, "Out of paper"),
        (sim.COVER_OPEN, None, True, "Cover open"),
        (sim.COVER_OPEN, None, False, "Cover open"),
        (sim.OFFLINE, None, False, "Offline"),
        (sim.PAPER_LOW, None, True, "Paper low"),
        (sim.PAPER_LOW, None, False, "Paper low"),
        (sim.ERROR, "cutter", True, "Printer error (cutter)"),
        (sim.ERROR, "mechanism", True, "Printer error (mechanism)"),
        (sim.ERROR, "unrecoverable", False, "Printer error"),
    )

    def test_each_state_is_one_line_and_ready_again_after(self):
        for state, cause, asb, text in self.CASES:
            with self.subTest(state=state, cause=cause, asb=asb):
                p = sim.SimulatedSerialPrinter(self, "escpos", asb=asb)
                svc = serial_service(self, p)
                first = svc.wait_for(status_line("Ready"))
                p.sim.set_state(state, cause)
                at = svc.wait_for(status_line(text), first)
                p.sim.set_state(sim.READY)
                again = svc.wait_for(status_line("Ready"), at)
                told = [l for l in svc.lines()[:again + 1] if l.startswith(texts.PRINTER_STATUS_IS)]
                self.assertEqual(told, [status_line("Ready"), status_line(text), status_line("Ready")])
                svc.stop()

    def test_a_silent_printer_is_not_answering_and_heard_again_when_it_answers(self):
        p = sim.SimulatedSerialPrinter(self, "escpos")
        svc = serial_service(self, p)
        first = svc.wait_for(status_line("Ready"))
        p.sim.set_silent(True)
        went = time.monotonic()
        at = svc.wait_for(status_line("Not answering"), first)
        # Not before a request went unanswered for the interval.
        self.assertGreaterEqual(time.monotonic() - went, INTERVAL / 1000)
        p.sim.set_state(sim.PAPER_OUT)
        p.sim.set_silent(False)
        svc.wait_for(status_line("Out of paper"), at)

    def test_a_printer_that_takes_no_byte_is_not_answering(self):
        p = sim.SimulatedSerialPrinter(self, "escpos")
        svc = serial_service(self, p)
        first = svc.wait_for(status_line("Ready"))
        p.reading.clear()
        at = svc.wait_for(status_line("Not answering"), first)
        p.reading.set()
        svc.wait_for(status_line("Ready"), at)


class Unplugged(unittest.TestCase):
    def test_a_printer_unplugged_while_idle_is_not_answering_and_heard_again_once_back(self):
        for round_ in range(ROUNDS):
            with self.subTest(round=round_):
                p = sim.SimulatedSerialPrinter(self, "escpos")
                svc = serial_service(self, p)
                first = svc.wait_for(status_line("Ready"))
                p.unplug()
                gone = svc.wait_for(status_line("Not answering"), first)
                p.plug()
                back = svc.wait_for(status_line("Ready"), gone)
                # Heard again from its opening, and a job prints whole.
                job = raster_job(round_)
                printing.send(svc, job)
                printing.wait_removed(svc)
                p.wait_until(lambda: job in bytes(p.data), what="the job")
                sim.split_stream(p.data, [job], sim.ESCPOS_REQUESTS)
                self.assertLess(gone, back)
                svc.stop()


@unittest.skipIf(harness.under_wine(), "Wine gives a Windows program no POSIX signals; the service's stop "
                 "is tried in test_service")
class Stopping(unittest.TestCase):
    def test_a_heard_service_stops_and_unwinds(self):
        # Stopped while it asks (a printer that answers, one that is silent, one that is not
        # reading), with a job queued behind: main returns, nothing waits on (under the
        # sanitizers, their exit report comes with the leak check).
        for kind in ("serial", "network", "device"):
            for mode in ("answers", "silent", "not reading"):
                with self.subTest(kind=kind, mode=mode):
                    if kind == "network":
                        p = sim.SimulatedNetworkPrinter(self, "escpos")
                        output = dict(connection="network", network_host=p.host, network_port=p.port)
                    else:
                        p = sim.SimulatedSerialPrinter(self, "escpos")
                        output = (dict(connection="serial", serial_port=p.port_name) if kind == "serial"
                                  else dict(connection="printer", printer_name=p.port_name))
                    svc = printing.start(self, env=printing.leak_check_env(), printer_status="escpos",
                                         status_interval=50, **output)
                    first = svc.wait_for(status_line("Ready"))
                    if mode == "silent":
                        p.sim.set_silent(True)
                    elif mode == "not reading":
                        p.reading.clear()
                    if mode != "answers":
                        svc.wait_for(status_line("Not answering"), first)
                    printing.send(svc, raster_job(1))
                    svc.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(svc.wait_exit(), 0)
                    if os.environ.get("RAWSPOOL_SANITIZED"):
                        self.assertIn("AddressSanitizer exit stats", svc.stderr(), "the process ended without unwinding")
                    p.reading.set()


class ZplStates(unittest.TestCase):
    # (what is switched, whether the printer stays silent when faulted, the line)
    CASES = (
        ("paper out", True, "Not answering"),
        ("paper out", False, "Out of paper"),
        ("head open", True, "Not answering"),
        ("head open", False, "Cover open"),
        ("paused", True, "Paused"),
        ("ribbon out", False, "Printer error (ribbon out)"),
    )

    def switch(self, s, what, on):
        if what == "paper out":
            s.set_state(sim.PAPER_OUT if on else sim.READY)
        elif what == "head open":
            s.set_state(sim.COVER_OPEN if on else sim.READY)
        elif what == "paused":
            s.paused = on
        else:
            s.ribbon_out = on

    def test_each_state_of_the_host_status(self):
        for what, silent, text in self.CASES:
            with self.subTest(what=what, silent=silent):
                p = sim.SimulatedSerialPrinter(self, "zpl", zpl_silent_when_faulted=silent)
                svc = serial_service(self, p)
                first = svc.wait_for(status_line("Ready"))
                self.switch(p.sim, what, True)
                at = svc.wait_for(status_line(text), first)
                self.switch(p.sim, what, False)
                svc.wait_for(status_line("Ready"), at)
                svc.stop()


class Requests(unittest.TestCase):
    def test_no_status_request_inside_a_job(self):
        # Receipts back to back from several clients, each with a raster image whose data holds
        # the request's bytes, in parts with and without pauses, while the printer is asked
        # every interval and pushes status now and then.
        for round_ in range(ROUNDS):
            for delay in (0, 5):
                with self.subTest(round=round_, delay=delay):
                    p = sim.SimulatedSerialPrinter(self, "escpos")
                    svc = serial_service(self, p, status_interval=20, serial_buffer=64, serial_delay=delay)
                    svc.wait_for(status_line("Ready"))
                    jobs = [raster_job(n) for n in range(12)]
                    for n, job in enumerate(jobs):
                        printing.send(svc, job)
                        if n % 4 == 3:
                            p.sim.set_state(sim.PAPER_LOW)
                            time.sleep(0.03)  # lets requests fall between the jobs
                            p.sim.set_state(sim.READY)
                    printing.wait_removed(svc, len(jobs))
                    # Asked again after the last job: the stream has ended with the jobs.
                    asked = len(p.sim.requests)
                    p.wait_until(lambda: len(p.sim.requests) > asked + 3, what="requests after the jobs")
                    places = sim.split_stream(p.data, jobs, sim.ESCPOS_REQUESTS)
                    self.assertGreater(sum(len(r) for r in places[1:]), 0)
                    svc.stop()

    def test_not_one_byte_more_without_printer_status(self):
        for values in ({}, {"status_interval": 50}):
            with self.subTest(values=values):
                p = sim.SimulatedSerialPrinter(self, "escpos")
                svc = printing.start(self, connection="serial", serial_port=p.port_name, **values)
                p.sim.set_state(sim.PAPER_OUT)  # pushed nowhere: ASB is not enabled
                jobs = [raster_job(n) for n in range(3)]
                for job in jobs:
                    printing.send(svc, job)
                printing.wait_removed(svc, len(jobs))
                time.sleep(0.3)  # a status request would have come by now
                self.assertEqual(bytes(p.data), b"".join(jobs))
                self.assertFalse([l for l in svc.lines() if l.startswith(texts.PRINTER_STATUS_IS)])
                svc.stop()

    def test_the_port_opens_at_the_start_and_stays_open(self):
        p = sim.SimulatedSerialPrinter(self, "escpos")
        svc = serial_service(self, p)
        svc.wait_for(texts.OPENING_PORT + p.port_name)
        svc.wait_for(status_line("Ready"))
        printing.send(svc, raster_job(1))
        printing.wait_removed(svc)
        asked = len(p.sim.requests)
        p.wait_until(lambda: len(p.sim.requests) > asked + 6, what="requests while idle")
        self.assertEqual(len([l for l in svc.lines() if l.startswith(texts.OPENING_PORT)]), 1)


def network_service(test, printer, **values):
    values.setdefault("printer_status", printer.sim.language)
    values.setdefault("status_interval", INTERVAL)
    return printing.start(test, connection="network", network_host=printer.host, network_port=printer.port, **values)


class NetworkPrinter(unittest.TestCase):
    """Over a network printer's raw port, heard between runs over a connection of the
    service's own that goes before each run's."""

    CASES = (
        ("escpos", sim.PAPER_OUT, "Out of paper"),
        ("escpos", sim.COVER_OPEN, "Cover open"),
        ("escpos", sim.PAPER_LOW, "Paper low"),
        ("zpl", "paused", "Paused"),
        ("zpl", sim.PAPER_OUT, "Not answering"),
    )

    def test_each_state_is_one_line(self):
        for language, state, text in self.CASES:
            with self.subTest(language=language, state=state):
                p = sim.SimulatedNetworkPrinter(self, language)
                svc = network_service(self, p)
                first = svc.wait_for(status_line("Ready"))
                if state == "paused":
                    p.sim.paused = True
                else:
                    p.sim.set_state(state)
                at = svc.wait_for(status_line(text), first)
                p.sim.paused = False
                p.sim.set_state(sim.READY)
                svc.wait_for(status_line("Ready"), at)
                svc.stop()

    def test_no_status_request_inside_a_job_and_every_job_whole(self):
        for round_ in range(ROUNDS):
            with self.subTest(round=round_):
                p = sim.SimulatedNetworkPrinter(self, "escpos")
                svc = network_service(self, p, status_interval=20, network_buffer=64, network_delay=5)
                svc.wait_for(status_line("Ready"))
                jobs = [raster_job(n) for n in range(8)]
                for n, job in enumerate(jobs):
                    printing.send(svc, job)
                    if n % 3 == 2:
                        time.sleep(0.06)  # the run ends: the printer is heard between runs
                printing.wait_removed(svc, len(jobs))
                asked = len(p.sim.requests)
                p.wait_until(lambda: len(p.sim.requests) > asked + 3, what="requests after the jobs")
                places = sim.split_stream(p.data, jobs, sim.ESCPOS_REQUESTS)
                self.assertGreater(sum(len(r) for r in places[1:]), 0)
                self.assertFalse([l for l in svc.lines() if l == status_line("Not answering")])
                svc.stop()

    def test_not_one_byte_more_without_printer_status(self):
        p = sim.SimulatedNetworkPrinter(self, "escpos")
        svc = printing.start(self, connection="network", network_host=p.host, network_port=p.port)
        jobs = [raster_job(n) for n in range(3)]
        for job in jobs:
            printing.send(svc, job)
        printing.wait_removed(svc, len(jobs))
        time.sleep(0.3)  # a connection of the service's own would have come by now
        self.assertEqual(bytes(p.data), b"".join(jobs))
        self.assertFalse([l for l in svc.lines() if l.startswith(texts.PRINTER_STATUS_IS)])


@unittest.skipIf(harness.under_wine(), "device paths are a POSIX form of printer_name")
class DevicePrinter(unittest.TestCase):
    """A device path (here the simulator's pty) opened for reading and writing, and heard."""

    def device_service(self, p, **values):
        values.setdefault("printer_status", "escpos")
        values.setdefault("status_interval", INTERVAL)
        return printing.start(self, connection="printer", printer_name=p.port_name, **values)

    def test_each_state_is_one_line(self):
        for state, text in ((sim.PAPER_OUT, "Out of paper"), (sim.COVER_OPEN, "Cover open"), (sim.OFFLINE, "Offline")):
            with self.subTest(state=state):
                p = sim.SimulatedSerialPrinter(self, "escpos", asb=False)
                svc = self.device_service(p)
                first = svc.wait_for(status_line("Ready"))
                p.sim.set_state(state)
                at = svc.wait_for(status_line(text), first)
                p.sim.set_state(sim.READY)
                svc.wait_for(status_line("Ready"), at)
                svc.stop()

    def test_a_silent_device_is_not_answering(self):
        p = sim.SimulatedSerialPrinter(self, "escpos")
        svc = self.device_service(p)
        first = svc.wait_for(status_line("Ready"))
        p.sim.set_silent(True)
        svc.wait_for(status_line("Not answering"), first)

    def test_no_status_request_inside_a_job(self):
        for round_ in range(ROUNDS):
            with self.subTest(round=round_):
                p = sim.SimulatedSerialPrinter(self, "escpos")
                svc = self.device_service(p, status_interval=20, printer_buffer=64, printer_delay=5)
                svc.wait_for(status_line("Ready"))
                jobs = [raster_job(n) for n in range(6)]
                for job in jobs:
                    printing.send(svc, job)
                printing.wait_removed(svc, len(jobs))
                asked = len(p.sim.requests)
                p.wait_until(lambda: len(p.sim.requests) > asked + 3, what="requests after the jobs")
                sim.split_stream(p.data, jobs, sim.ESCPOS_REQUESTS)
                svc.stop()

    def test_not_one_byte_more_without_printer_status(self):
        p = sim.SimulatedSerialPrinter(self, "escpos")
        svc = printing.start(self, connection="printer", printer_name=p.port_name, printer_delay=5)
        jobs = [raster_job(n) for n in range(3)]
        for job in jobs:
            printing.send(svc, job)
        printing.wait_removed(svc, len(jobs))
        time.sleep(0.3)
        self.assertEqual(bytes(p.data), b"".join(jobs))
        self.assertFalse([l for l in svc.lines() if l.startswith(texts.PRINTER_STATUS_IS)])


class PaperOutCycles(unittest.TestCase):
    def test_a_hundred_paper_outs_with_receipts_arriving_print_each_once_in_order(self):
        # Receipts of several parts keep coming while the paper runs out and is put back a
        # hundred times: the queue holds at a part boundary and goes on from there, so every
        # receipt reaches the printer once, whole and in order, with no request inside one.
        p = sim.SimulatedSerialPrinter(self, "escpos")
        svc = serial_service(self, p, serial_buffer=64, serial_delay=1)
        svc.wait_for(status_line("Ready"))
        clean = lambda data: data.replace(b"\x10", b"D").replace(b"\x1b", b"E").replace(b"\x1d", b"G")
        jobs = [b"RECEIPT %03d\n" % n + clean(os.urandom(300)) + b"\n" for n in range(150)]
        sent = threading.Thread(target=lambda: [printing.send(svc, job) or time.sleep(0.01) for job in jobs])
        sent.start()
        at, grown = 0, []
        for _ in range(100):
            p.sim.set_state(sim.PAPER_OUT)
            at = svc.wait_for(status_line("Out of paper"), at) + 1
            held = len(p.sim.stream)
            time.sleep(0.03)
            grown.append(len(p.sim.stream) - held)
            p.sim.set_state(sim.READY)
            at = svc.wait_for(status_line("Ready"), at) + 1
            time.sleep(0.01)
        sent.join()
        printing.wait_removed(svc, len(jobs))
        sim.split_stream(p.sim.stream, jobs, sim.ESCPOS_REQUESTS)
        # Once the printer said so, at most the part in flight (and a status request) followed.
        self.assertLessEqual(max(grown), 64 + 9, grown)


class Confirmation(unittest.TestCase):
    # (output, language): the printer takes the job's bytes but is slow to print them; its
    # answer to what follows the job (GS r; ~HS until it holds no format) comes once it has.
    # (A network printer's jobs count printed as its connection acknowledges them, heard or not.)
    CASES = (("serial", "escpos"), ("serial", "zpl"))

    def test_delivered_before_the_printer_confirms_printed_after(self):
        for output, language in self.CASES:
            with self.subTest(output=output, language=language):
                if output == "network":
                    p = sim.SimulatedNetworkPrinter(self, language)
                    where = dict(connection="network", network_host=p.host, network_port=p.port)
                else:
                    p = sim.SimulatedSerialPrinter(self, language)
                    where = dict(connection="serial", serial_port=p.port_name)
                svc = http_client.start(self, printer_status=language, status_interval=INTERVAL, **where)
                svc.wait_for(status_line("Ready"))
                p.sim.set_busy(True)
                job = raster_job(1) if language == "escpos" else b"^XA^FO50,50^ADN,36,20^FDRECEIPT 1^FS^XZ"
                body = http_client.post_job(svc, job).json()
                p.wait_until(lambda: job in bytes(p.data), what="the job's bytes")
                # Asked again and again meanwhile (the busy printer reads a GS r only in turn).
                time.sleep(3 * INTERVAL / 1000)
                answer = http_client.request(svc.http_port, "GET", "/jobs/%d" % body["id"]).json()
                self.assertEqual(answer["state"], "delivered")
                p.sim.set_busy(False)
                http_client.follow(svc, body["id"], "printed")
                if language == "escpos":  # the request that confirmed it came after the job's last byte
                    at = next(at for at, r in p.sim.requests if r == b"\x1d\x72\x01")
                    self.assertGreaterEqual(at, bytes(p.data).index(job) + len(job))
                svc.stop()


if __name__ == "__main__":
    unittest.main()
