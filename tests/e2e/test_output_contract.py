"""End to end: what every output must do, over a table of printer stand-ins (a pty or, under
Wine, the COM port behind it; a shared printer path; a printer device; a CUPS queue, under
Wine through Wine's spooler; a network printer, a TCP listener of the test's own): jobs cut into parts and paced, byte for byte, and every byte
value, in small jobs and in megabytes; a printer missing at first prints the job once when it
comes; a printer lost in the middle of a job gets the rest of it once, from the part its own
rule says, when it is back."""
import hashlib
import os
import unittest

import cups
import harness
import printing
import texts

QUEUE = "CONTRATO"


def setUpModule():
    global server, sink, undo_session
    server = cups.PrivateCups(log_level="warn")
    sink = cups.Sink()
    server.add_raw_queue(QUEUE, sink.port)
    undo_session = cups.wine_session_with(server)


def tearDownModule():
    undo_session()
    sink.close()
    server.cleanup()


def outputs():
    return [printing.PtyOutput(), printing.SharedPathOutput(), printing.DeviceOutput(),
            printing.CupsQueueOutput(QUEUE, sink, server, cups.Sink), printing.NetworkOutput()]


# Per output, (part size, pause, sizes of the clients' data sent one after the other); a
# part size of None leaves the output's default.
PARTS = {
    "pty": ((300, 3, (1000, 900, 901, 1, 300, 299)), (0, 3, (1000, 1)), (-5, 3, (1000, 3))),
    "shared path": ((100, 5, (250, 256)), (100, 0, (1000, 250, 1))),
    "device": ((300, 5, (1000, 1, 300)), (0, 5, (70000, 5)), (4096, 5, (256 * 64,))),
    "CUPS queue": ((1000, 40, (4500, 1)), (0, 5, (70000,)), (256, 5, (256 * 8,))),
    "network": ((300, 3, (1000, 900, 901, 1, 300, 299)), (0, 3, (1000, 1)), (-5, 3, (1000, 3)), (4096, 0, (70000,))),
}

# Per output, (part size, size of the job) for a printer that is missing and then comes.
MISSING = {"pty": (100, 250), "shared path": (100, 150), "device": (100, 450), "CUPS queue": (100, 300),
           "network": (100, 250)}

# (what, part size, pause, the one client's data)
BYTE_VALUES = (
    ("every byte value", 100, 5, lambda: bytes(range(256)) * 4 + bytes(reversed(range(256))) * 4),
    ("megabytes of random bytes", None, 0, lambda: os.urandom(3 << 20)),
)


class OutputContract(unittest.TestCase):
    def relay(self, output, buffer, delay, clients):
        """Starts a service printing to `output`, sends each client's data by a connection of
        its own once the one before is printed; the sizes of each client's jobs."""
        output.prepare(self)
        svc = printing.start(self, **output.settings(buffer, delay))
        output.attach(self, svc)
        queued, per_client = 0, []
        for data in clients:  # a client's data may come as several jobs
            printing.send(svc, data)
            sizes = printing.sizes_of_new_jobs(svc, queued, len(data))
            per_client.append(sizes)
            queued += len(sizes)
            printing.wait_removed(svc, queued)
        return svc, per_client

    def test_jobs_are_cut_into_parts_and_paced(self):
        for output in outputs():
            for buffer, delay, sizes in PARTS[output.name]:
                with self.subTest(output=output.name, part_size=buffer, pause=delay, sizes=sizes):
                    if output.skip:
                        self.skipTest(output.skip)
                    clients = [bytes(range(256)) * (n // 256) + os.urandom(n % 256) for n in sizes]
                    svc, per_client = self.relay(output, buffer, delay, clients)
                    received, expected = output.clients_received(clients)
                    self.assertEqual(received, expected)
                    for data, jobs in zip(clients, per_client):
                        if len(data) <= 1000:  # a small block comes in one piece: one job
                            self.assertEqual(jobs, [len(data)])
                    self.assertEqual(printing.write_lines(svc),
                                     [w + (delay,) for n in printing.add_lines(svc)
                                      for w in printing.expected_parts(n, buffer)])
                    times = [t for _, _, t in printing.timed_writes(svc)]
                    for earlier, later in zip(times, times[1:]):
                        self.assertGreaterEqual(printing.ms_between(earlier, later), delay, "the pause after a part")

    def test_every_byte_value_arrives_unchanged(self):
        for output in outputs():
            for what, buffer, delay, make in BYTE_VALUES:
                with self.subTest(output=output.name, case=what):
                    if output.skip:
                        self.skipTest(output.skip)
                    data = make()
                    self.relay(output, buffer, delay, [data])
                    received, expected = output.clients_received([data])
                    digest = lambda v: [hashlib.sha256(x).hexdigest() for x in v] if isinstance(v, list) \
                        else hashlib.sha256(v).hexdigest()
                    self.assertEqual(digest(received), digest(expected))

    def test_printer_missing_then_present_prints_the_job_once(self):
        # Each attempt fails with its line and goes no further than the first part; the job
        # waits, and prints once, whole, from its first part, when the printer comes.
        for output in outputs():
            buffer, size = MISSING[output.name]
            with self.subTest(output=output.name):
                if output.skip:
                    self.skipTest(output.skip)
                output.prepare_missing(self)
                svc = printing.start(self, **output.settings(buffer, 5))
                output.block(self, svc)
                job = os.urandom(size)
                printing.send(svc, job)
                failures = svc.wait_count(output.is_failure, 2, what="two failed attempts")
                lines = svc.lines()
                count = -(-size // buffer)
                for at in failures:
                    output.check_failure(self, svc, lines, at)
                self.assertEqual([w for w in printing.write_lines(svc, lines) if w != (buffer, 1, count, 5)], [],
                                 "a later part was sent after a failed one")
                self.assertNotIn(texts.REMOVED, lines)
                if output.skip_back:
                    self.skipTest(output.skip_back)
                output.bring_back(self, svc)
                printing.wait_removed(svc)
                received, expected = output.clients_received([job])
                self.assertEqual(received, expected)
                lines = svc.lines()
                self.assertEqual(lines.count(texts.REMOVED), 1)
                last = max(i for i, line in enumerate(lines) if output.is_failure(line))
                self.assertEqual({w[1] for w in printing.write_lines(svc, lines[:last])}, {1})
                self.assertEqual([w[1] for w in printing.write_lines(svc, lines[last + 1:])],
                                 list(range(1, count + 1)))
                output.check_back(self, svc)

    def test_printer_lost_mid_job_resumes_at_the_failed_part(self):
        # Each stand-in loses its printer in its own way while a part is under way and brings
        # it back; the printer then holds every byte of the jobs once, in order, and the
        # dispatcher, from the failure on, sends the part its job resumes at until it goes
        # (the failed part itself, or for a document that is lost whole, its first) and then
        # the rest of that job in order.
        for output in outputs():
            for case in output.lost_cases():
                with self.subTest(output=output.name, case=case):
                    if output.skip:
                        self.skipTest(output.skip)
                    for attempt in range(5):
                        output.prepare_lost(self, case)
                        svc = printing.start(self, **output.settings(*output.lost_settings(case)))
                        lost = output.lose(self, svc, case)
                        if lost:
                            break
                    else:
                        self.fail("the printer was never lost in the middle of a part")
                    first = svc.wait_count(output.is_lost_failure, output.lost_failures,
                                           what="the failure and its retries")[0]
                    self.assertLess(svc.lines()[:first].count(texts.REMOVED), lost.job,
                                    "the job was removed before its failure")
                    output.bring_back_lost(self, svc)
                    printing.wait_removed(svc, len(lost.jobs))
                    received, expected = output.received_lost(self, lost)
                    self.assertEqual(len(received), len(expected), "bytes lost or sent twice")
                    self.assertTrue(received == expected, "the printer's bytes differ from the jobs'")
                    lines = svc.lines()
                    self.assertEqual(lines.count(texts.REMOVED), len(lost.jobs))
                    after = [w[1:3] for w in printing.write_lines(svc, lines[first + 1:])]
                    count = after[0][1]
                    again = next((i for i, w in enumerate(after) if w != (lost.part, count)), len(after))
                    self.assertGreaterEqual(again, 1, "the job resumed elsewhere: %r" % after[:3])
                    self.assertEqual(after[again:again + count - lost.part],
                                     [(k, count) for k in range(lost.part + 1, count + 1)])
                    output.check_lost(self, svc, lost, lines, first)


if __name__ == "__main__":
    unittest.main()
