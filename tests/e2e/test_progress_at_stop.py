"""End to end: a stop records where the job in hand stands, and only that job's. A job an
earlier run began, queued again and not yet tried when the service stops, keeps what its
file says was printed: started once more, it prints from its first part not printed."""
import os
import signal
import unittest

import harness
import printing
from test_spool import SPOOL, Site, job_file, job_name, parse_header, pty_printer, recovered

ROUNDS = 3


@unittest.skipIf(harness.under_wine(), "Wine gives a Windows program no POSIX signals; the service's stop "
                 "is tried in test_service")
class StoppedBeforeItsTurn(unittest.TestCase):
    def test_progress_of_a_job_begun_earlier_survives_a_stop(self):
        # Two of five parts printed by an earlier run; the first tick falls long after the stop.
        part, printed = 1000, 2000
        for round_ in range(ROUNDS):
            with self.subTest(round=round_):
                site = Site(self)
                os.mkdir(site.path(SPOOL))
                job = os.urandom(5 * part)
                name = job_name(1)
                with open(site.path(SPOOL, name), "wb") as f:
                    f.write(job_file(1, job, delivered=printed))
                p, output = pty_printer(self, site, read=True)
                settings = dict(spool_folder=SPOOL, **output(part, 0))
                svc = site.run(interval_time=60000, **settings)
                self.assertEqual(recovered(self, svc), (SPOOL, 1, len(job) - printed))
                svc.proc.send_signal(signal.SIGTERM)
                self.assertEqual(svc.wait_exit(), 0)
                self.assertEqual(printing.write_lines(svc), [], "the job was tried before the stop")
                with open(site.path(SPOOL, name), "rb") as f:
                    self.assertEqual(parse_header(f.read())[5], printed, "what the file says was printed")
                again = site.run(**settings)
                self.assertEqual(recovered(self, again), (SPOOL, 1, len(job) - printed))
                printing.wait_removed(again)
                self.assertEqual(p.wait_bytes(len(job) - printed), job[printed:])
                self.assertEqual([w[1] for w in printing.write_lines(again)], [3, 4, 5], "where the job resumed")


if __name__ == "__main__":
    unittest.main()
