"""The private CUPS scheduler and its stand-in printer (cups.py), checked with CUPS's own
client, so that a test of rawspool's CUPS output that fails points at rawspool. Linux-side
only: the same fixture serves the Wine tests, where this module is skipped."""
import os
import unittest

import cups
import harness


@unittest.skipIf(harness.under_wine(), "the fixture is Linux-side; checked by the native run")
class PrivateCupsTest(unittest.TestCase):
    def setUp(self):
        self.cups = cups.PrivateCups(self)
        self.sink = cups.Sink(self)
        self.queue = self.cups.add_raw_queue("Q", self.sink.port)

    def test_a_raw_job_arrives_byte_for_byte(self):
        data = bytes(range(256)) * 3
        self.cups.print_raw(self.queue, data)
        self.assertEqual(self.sink.wait_jobs(1), [data])
        self.assertEqual([j.state for j in self.cups.wait_jobs_done(1)], ["completed"])

    def test_each_job_is_a_connection_of_its_own(self):
        first = self.cups.print_raw(self.queue, b"first job\r\n")
        second = self.cups.print_raw(self.queue, b"second job\r\n")
        self.assertEqual(self.sink.wait_jobs(2), [b"first job\r\n", b"second job\r\n"])
        jobs = self.cups.wait_jobs_done(2)
        self.assertEqual([(j.id, j.queue, j.state) for j in jobs],
                         [(first, "Q", "completed"), (second, "Q", "completed")])

    def test_a_queue_name_beyond_ascii(self):
        name = self.cups.add_raw_queue("CAJAÑ", self.sink.port)
        self.assertIn("CAJAÑ", self.cups.queues())
        self.cups.print_raw(name, "Año\n".encode("utf-8"))
        self.assertEqual(self.sink.wait_jobs(1), ["Año\n".encode("utf-8")])
        self.assertEqual([j.queue for j in self.cups.jobs()], ["CAJAÑ"])

    def test_queues_and_jobs_are_kept_over_a_restart(self):
        self.cups.print_raw(self.queue, b"before")
        self.sink.wait_jobs(1)
        self.cups.wait_jobs_done(1)
        self.cups.stop()
        self.assertFalse(self.cups.running())
        self.cups.start()
        self.assertEqual(self.cups.queues(), ["Q"])
        self.cups.print_raw(self.queue, b"after")
        self.assertEqual(self.sink.wait_jobs(2), [b"before", b"after"])
        self.assertEqual([j.state for j in self.cups.wait_jobs_done(2)], ["completed", "completed"])

    def test_a_printer_that_vanishes_gets_the_job_once_it_is_back(self):
        self.sink.vanish()
        job = self.cups.print_raw(self.queue, b"while away")
        refused = "[Job %d] Connection error" % job
        harness.until(lambda: any(refused in line for line in self.cups.log_lines()),
                      "the backend finding the printer gone")
        self.assertEqual([j.state for j in self.cups.jobs()], ["processing"])
        self.assertEqual(self.sink.connections(), 0)
        self.sink.come_back()
        self.assertEqual(self.sink.wait_jobs(1), [b"while away"])
        self.cups.wait_jobs_done(1)

    def test_a_killed_cupsd_leaves_no_backend_behind(self):
        self.sink.vanish()
        self.cups.print_raw(self.queue, b"never")
        harness.until(lambda: [j.state for j in self.cups.jobs()] == ["processing"], "the job printing")
        backends = cups._descendants(self.cups.proc.pid)
        self.assertTrue(backends, "no backend runs for the job")
        self.cups.kill()
        for pid in backends:
            harness.until(lambda: not _alive(pid), "backend %d ending" % pid)

    def test_env_names_the_socket(self):
        self.assertEqual(self.cups.env(), {"CUPS_SERVER": self.cups.socket})
        self.assertTrue(os.path.exists(self.cups.socket))


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
