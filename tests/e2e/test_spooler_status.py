"""End to end: `printer_status: spooler` on an installed printer, a queue of a private cupsd.
The printer's backend reports paper out (STATE: +media-empty-error) and the queue is stopped
(cupsdisable): each shown by its console line, /status and /metrics, and cleared; a job that
waited for paper prints once. Without the setting, no line and no condition."""
import json
import os
import shutil
import unittest

import harness
import printing
import http_client
import spooler_printer
import test_status_command
import texts


def setUpModule():
    global queue
    queue = spooler_printer.PaperOutQueue()


def tearDownModule():
    queue.cleanup()


def service(test, **values):
    values.setdefault("printer_name", queue.name)
    values.setdefault("printer_delay", 0)
    return http_client.start(test, connection="printer", **values)


def condition_of(svc):
    printer = http_client.request(svc.http_port, "GET", "/status").json()["printers"][0]
    return printer["condition"], printer["condition_text"]


def gauges(svc):
    """The printer_condition gauges of /metrics: {condition: value}."""
    answer = http_client.request(svc.http_port, "GET", "/metrics")
    found = {}
    for line in answer.body.decode().splitlines():
        if line.startswith("rawspool_printer_condition{"):
            labels, value = line[len("rawspool_printer_condition{"):].split("} ")
            found[labels.split('condition="')[1].rstrip('"')] = int(value)
    return found


# Wine's GetPrinterW gives a CUPS queue's printer a Status of 0 whatever its state, and its
# jobs no status either: under Wine the printer reads as ready throughout.
WINE_SAYS_READY = "Wine's spooler says nothing of a CUPS queue's state"


def status_line(text):
    return lambda line: line == texts.PRINTER_STATUS_IS + text


class SpoolerStatus(unittest.TestCase):
    def setUp(self):
        queue.paper_in()
        queue.server.enable(queue.name)

    @unittest.skipIf(harness.under_wine(), WINE_SAYS_READY)
    def test_paper_out_shown_and_cleared_and_the_job_prints_once(self):
        svc = service(self, printer_status="spooler", status_interval=100)
        ready = svc.wait_for(status_line("Ready"), what="the printer's first condition")
        self.assertEqual(condition_of(svc), ("ok", "Ready"))
        queue.paper_out()
        before = len(queue.printed())
        job = b"\x1b@receipt while out of paper\n"
        answer = http_client.post_job(svc, job)
        out = svc.wait_for(status_line("Out of paper"), start=ready, what="paper out")
        self.assertEqual(condition_of(svc), ("paper_out", "Out of paper"))
        held = gauges(svc)
        self.assertEqual(held["paper_out"], 1)
        self.assertEqual(sum(held.values()), 1, held)
        # `rawspool status` has a column for what the printer says, where it is heard.
        code, lines, err = test_status_command.run_status(svc.dir)
        self.assertEqual((code, err), (0, ""), lines)
        heading = test_status_command.columns(lines[2])
        self.assertEqual(heading[:5], ["PRINTER", "KIND", "DEVICE", "PRINTER SAYS", "STATE"], lines)
        self.assertEqual(test_status_command.columns(lines[3])[3], "Out of paper", lines)
        queue.paper_in()
        svc.wait_for(status_line("Ready"), start=out, what="paper back")
        self.assertEqual(condition_of(svc), ("ok", "Ready"))
        self.assertEqual(gauges(svc)["ok"], 1)
        harness.until(lambda: len(queue.printed()) > before, "the job printed")
        self.assertEqual(queue.printed()[before:], [job])
        job_id = answer.json()["id"]
        harness.until(lambda: http_client.request(svc.http_port, "GET", "/jobs/%d" % job_id).json()["state"] == "printed",
                      "the job printed as the service sees it")

    @unittest.skipIf(harness.under_wine(), WINE_SAYS_READY)
    def test_a_stopped_queue_is_paused_until_enabled(self):
        svc = service(self, printer_status="spooler", status_interval=100)
        ready = svc.wait_for(status_line("Ready"), what="the printer's first condition")
        queue.server.disable(queue.name)
        paused = svc.wait_for(status_line("Paused"), start=ready, what="the queue stopped")
        self.assertEqual(condition_of(svc), ("paused", "Paused"))
        queue.server.enable(queue.name)
        svc.wait_for(status_line("Ready"), start=paused, what="the queue enabled")

    def test_a_queue_that_is_not_there_is_not_answering(self):
        svc = service(self, printer_status="spooler", status_interval=100, printer_name="NOSUCHQUEUE")
        at = svc.wait_for(lambda l: l.startswith(texts.PRINTER_STATUS_IS), what="a condition")
        line = svc.lines(at)[0]
        self.assertTrue(line.startswith(texts.PRINTER_STATUS_IS + "Not answering"), svc.lines())

    @unittest.skipUnless(harness.under_wine(), "natively the spooler tells paper out (above)")
    def test_under_wine_the_spooler_is_read_and_says_ready(self):
        svc = service(self, printer_status="spooler", status_interval=100)
        svc.wait_for(status_line("Ready"), what="the printer's condition through GetPrinter")
        queue.paper_out()
        before = len(queue.printed())
        http_client.post_job(svc, b"printed under Wine\n")
        harness.until(queue.waiting, "the job waiting for paper at the printer")
        queue.paper_in()
        harness.until(lambda: len(queue.printed()) > before, "the job printed")
        self.assertEqual(condition_of(svc), ("ok", "Ready"))
        self.assertEqual([l for l in svc.lines() if l.startswith(texts.PRINTER_STATUS_IS)],
                         [texts.PRINTER_STATUS_IS + "Ready"])

    @unittest.skipUnless(harness.under_wine(), "the Application event log is Windows's")
    def test_under_wine_a_printer_that_cannot_print_is_reported_to_the_event_log(self):
        # Wine keeps no event log: it writes each event's strings to its eventlog debug channel,
        # here into a file of the service's folder (Wine's own processes that the service starts
        # keep its standard error open past its end).
        class DebugToFile(harness.Service):
            def command(self):
                return ["sh", "-c", 'exec "$@" 2>>wine-debug.txt', "sh"] + harness.command()

        svc = DebugToFile(config=printing.settings_text(
            connection="printer", printer_name="NOSUCHQUEUE", printer_status="spooler", status_interval=100,
            server_port=harness.free_port()), env={"WINEDEBUG": "-all,warn+eventlog"})
        self.addCleanup(svc.cleanup)
        svc.start()
        at = svc.wait_for(lambda l: l.startswith(texts.PRINTER_STATUS_IS), what="a condition")
        line = svc.lines(at)[0]
        self.assertTrue(line.startswith(texts.PRINTER_STATUS_IS + "Not answering"), line)

        def reported():
            with open(svc.path("wine-debug.txt"), encoding="utf-8", errors="replace") as f:
                return [l for l in f if ":eventlog:ReportEventW " in l]
        harness.until(lambda: any(json.dumps(line) in l for l in reported()), "the line in the event log")
        # Once for the change, not at every reading.
        self.assertEqual(len(reported()), 1, reported())

    def test_without_the_setting_nothing_is_told(self):
        svc = service(self)
        queue.server.disable(queue.name)
        job = http_client.post_job(svc, b"queued while the queue is stopped\n").json()["id"]
        # The job reaches cupsd's stopped queue: printed, as far as the service can tell.
        harness.until(lambda: http_client.request(svc.http_port, "GET", "/jobs/%d" % job).json()["state"] == "printed",
                      "the job handed over")
        self.assertEqual(condition_of(svc), ("unknown", "Unknown"))
        self.assertFalse([l for l in svc.lines() if l.startswith(texts.PRINTER_STATUS_IS)])
        code, lines, _ = test_status_command.run_status(svc.dir)
        self.assertEqual(test_status_command.columns(lines[2]), ["PRINTER", "KIND", "DEVICE", "STATE", "LAST ERROR"], lines)
        queue.server.enable(queue.name)


if __name__ == "__main__":
    unittest.main()
