#!/usr/bin/python3
"""Cloud printing's latency: from a job appearing at the cloud print server to its first byte
at the printer, over 100 jobs with cloud_interval 1 (goal: p99 under the interval + 50 ms).

    bench/cloud_latency.py [--binary=PATH] [--jobs=N]

It runs the suite's own server (tests/e2e/cloudprnt.py, HTTPS on loopback with a CA of its
own) and a pty printer; each job is added at a random point of the interval, once the one
before has been confirmed, so that the wait for the next poll is spread over the interval."""
import os
import random
import statistics
import sys
import threading
import time
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))

import cloudprnt  # noqa: E402
import harness  # noqa: E402
import printing  # noqa: E402


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


class Run(unittest.TestCase):
    jobs = 100

    def runTest(self):
        authority = cloudprnt.Authority(self)
        printer = printing.printer(self)
        server = cloudprnt.CloudServer(self, cert=authority.server(), printer=printer)
        first_byte = {}
        lock = threading.Lock()
        expected = {"size": 0}

        def watch(chunk):
            # Under the printer's lock: the time the first byte of each job came.
            with lock:
                before = len(printer.data) - len(chunk)
                if before == expected["size"] and before not in first_byte:
                    first_byte[before] = time.monotonic()

        printer.watchers.append(watch)
        settings = cloudprnt.cloud_settings(server, authority, interval=1, serial_port=printer.port_name,
                                            serial_delay=0, server_port=harness.free_port())
        svc = harness.Service(config=printing.settings_text(**settings))
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_listening()
        server.wait_polls(1)
        latencies = []
        rng = random.Random(7)
        for n in range(self.jobs):
            time.sleep(rng.random())  # a random point of the interval
            data = os.urandom(200)
            with lock:
                expected["size"] = len(printer.data)
            start = expected["size"]
            job = server.add(cloudprnt.Job(data, token="bench-%d" % n))
            server.wait(lambda: len(server.deletes) > n, "confirmation %d" % n)
            printer.wait_bytes(start + len(data))
            latencies.append((first_byte[start] - job.added_at) * 1000)
        p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
        print("cloud job to first byte, %d jobs, interval 1 s: p50 %.1f ms, p99 %.1f ms, max %.1f ms, mean %.1f ms"
              % (len(latencies), p50, p99, max(latencies), statistics.mean(latencies)))
        print("goal p99 < 1050 ms: %s" % ("met" if p99 < 1050 else "NOT met"))


def main():
    for arg in sys.argv[1:]:
        if arg.startswith("--binary="):
            os.environ["RAWSPOOL_BIN"] = os.path.abspath(arg.split("=", 1)[1])
        elif arg.startswith("--jobs="):
            Run.jobs = int(arg.split("=", 1)[1])
    os.environ.setdefault("RAWSPOOL_BIN", os.path.join(here, "..", "build", "native", "rawspool"))
    result = unittest.TextTestRunner(verbosity=0).run(Run())
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
