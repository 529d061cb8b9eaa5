"""End to end: GET /metrics, the status in the Prometheus text format, as promtool checks it:
per printer the jobs and bytes printed, failures, retries, a gauge per condition and the
queue; it follows the same access rules as /status (test_http: the token off loopback)."""
import shutil
import subprocess
import unittest

import harness
import http_client
import printing
import texts


def samples(text):
    """{'name{labels}': value} of the samples of a metrics text."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            sample, value = line.rsplit(" ", 1)
            found[sample] = float(value)
    return found


class Metrics(unittest.TestCase):
    def start_two_printers(self):
        """kitchen prints to a pty; bar's port is missing, so its jobs wait and fail."""
        self.kitchen = printing.printer(self)
        self.bar = printing.printer(self, index=1)
        self.bar.unplug()
        return http_client.start_printers(self, [
            dict(name="kitchen", connection="serial", serial_port=self.kitchen.port_name, serial_delay=0,
                 server_port=harness.free_port()),
            dict(name="bar", connection="serial", serial_port=self.bar.port_name, serial_delay=0,
                 server_port=harness.free_port())])

    def metrics(self, svc):
        answer = http_client.request(svc.http_port, "GET", "/metrics")
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.fields["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        return answer.body.decode("utf-8")

    @unittest.skipUnless(shutil.which("promtool"), "promtool is not installed (scripts/install-deps.sh test)")
    def test_promtool_takes_them_and_they_count_what_each_printer_did(self):
        svc = self.start_two_printers()
        promtool = lambda text: subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                                                capture_output=True, timeout=harness.DEADLINE)
        # Before anything was printed, too.
        first = promtool(self.metrics(svc))
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)

        jobs = [b"first receipt\n", b"second, a little longer\n"]
        for job in jobs:
            http_client.request(svc.http_port, "POST", "/printers/kitchen/jobs", body=job)
        self.assertEqual(self.kitchen.wait_bytes(sum(map(len, jobs))), b"".join(jobs))
        waiting = b"waits for the bar's printer"
        answer = http_client.request(svc.http_port, "POST", "/printers/bar/jobs", body=waiting)
        self.assertEqual(answer.status, 201, answer)
        harness.until(lambda: samples(self.metrics(svc)).get('rawspool_retries_total{printer="bar"}', 0) >= 1,
                      "a retry counted")
        harness.until(lambda: samples(self.metrics(svc))['rawspool_jobs_printed_total{printer="kitchen"}'] == 2,
                      "both jobs printed")

        text = self.metrics(svc)
        checked = promtool(text)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        found = samples(text)
        self.assertEqual(found['rawspool_bytes_printed_total{printer="kitchen"}'], sum(map(len, jobs)))
        self.assertEqual(found['rawspool_queue_jobs{printer="kitchen"}'], 0)
        self.assertEqual(found['rawspool_jobs_printed_total{printer="bar"}'], 0)
        self.assertEqual(found['rawspool_queue_jobs{printer="bar"}'], 1)
        self.assertEqual(found['rawspool_queue_bytes{printer="bar"}'], len(waiting))
        self.assertGreaterEqual(found['rawspool_failures_total{printer="bar"}'], 1)
        self.assertEqual(found['rawspool_failures_total{printer="kitchen"}'], 0)
        # Nothing read back: each printer's conditions say unknown, and only that.
        for printer in ("kitchen", "bar"):
            gauges = {k: v for k, v in found.items()
                      if k.startswith('rawspool_printer_condition{printer="%s",' % printer)}
            self.assertEqual(len(gauges), 10, gauges)
            self.assertEqual(gauges['rawspool_printer_condition{printer="%s",condition="unknown"}' % printer], 1)
            self.assertEqual(sum(gauges.values()), 1, gauges)

    def test_only_get(self):
        svc = http_client.start(self, connection="serial", serial_port=printing.printer(self).port_name)
        answer = http_client.request(svc.http_port, "POST", "/metrics", body=b"x")
        self.assertEqual(answer.status, 405, answer)
        self.assertEqual(answer.fields["allow"], "GET")


if __name__ == "__main__":
    unittest.main()
