"""Pacing seen from outside: the pause after every part, one job per tick of the dispatcher,
and pauses and periods too long for the clock. The machine may be slow at any moment, so
only lower bounds that follow from a configured pause or period are checked, and absences
over a short window that follow from a huge setting; never how soon something happens."""
import os
import time
import unittest

import harness
import printing

# Timestamps and clock readings have whole milliseconds.
RESOLUTION_MS = 1
# How long a huge pause or period is watched for doing nothing.
QUIET_WINDOW = 2.0


def serial_output(test, buffer, delay, **values):
    p = printing.printer(test)
    svc = printing.start(test, connection="serial", serial_port=p.port_name, serial_buffer=buffer,
                         serial_delay=delay, **values)
    return svc, p


def shared_output(test, buffer, delay, **values):
    pc, share = printing.unique_name("PC"), "PACED"
    svc = printing.start(test, connection="shared", shared_name_pc=pc, shared_name_printer=share,
                         shared_buffer=buffer, shared_delay=delay, **values)
    fifo = printing.FifoPrinter(harness.shared_printer_file(svc, pc, share))
    test.addCleanup(fifo.close)
    return svc, fifo


OUTPUTS = {"serial": serial_output, "shared": shared_output}


def cpu_seconds(pid):
    """User and system time the process has used so far, all its threads together."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Pacing(unittest.TestCase):
    def test_each_part_waits_out_the_pause_after_the_one_before(self):
        buffer, delay, size = 100, 200, 350
        for output, make in OUTPUTS.items():
            with self.subTest(output=output):
                svc, printer = make(self, buffer, delay)
                arrivals = printing.record_arrivals(printer)
                job = os.urandom(size)
                printing.send(svc, job)
                printing.wait_removed(svc)
                self.assertEqual(printer.wait_bytes(size), job)
                writes = printing.timed_writes(svc)
                self.assertEqual([w[:2] for w in writes], [(k, 4) for k in range(1, 5)])
                for (part, _, before), (_, _, after) in zip(writes, writes[1:]):
                    self.assertGreaterEqual(printing.ms_between(before, after), delay - RESOLUTION_MS,
                                            "part %d was announced before the pause after part %d" % (part + 1, part))
                # A part's first byte reaches the printer no sooner than the pause after the
                # part before has passed, counted from that part's Write line.
                for (part, _, announced), offset in zip(writes, range(buffer, size, buffer)):
                    arrived = printing.arrival_of(arrivals, offset)
                    self.assertGreaterEqual(printing.ms_between(announced, arrived), delay - RESOLUTION_MS,
                                            "part %d reached the printer before the pause after part %d" % (part + 1, part))

    def test_each_job_waits_for_a_tick_of_its_own(self):
        # The ticks are a grid of `period` from the timer's start, which comes after the
        # launch, and each job takes a tick of its own: the n-th job cannot start before n
        # periods have passed since the launch, however soon it was queued. (Two starts in
        # a row may be less than a period apart: a late tick does not move the next one.)
        period = 400
        launched = printing.own_clock_ms()
        svc, fifo = shared_output(self, 0, 0, interval_time=period)
        jobs = [os.urandom(n) for n in (30, 40, 50)]
        printing.send_blocks(svc, jobs)  # natively all queued before the first tick
        printing.wait_removed(svc, len(jobs))
        self.assertEqual(fifo.wait_bytes(sum(map(len, jobs))), b"".join(jobs))
        starts = [t for part, _, t in printing.timed_writes(svc) if part == 1]
        self.assertEqual(len(starts), len(jobs))
        for number, start in enumerate(starts, 1):
            self.assertGreaterEqual(printing.ms_between(launched, start), number * period - RESOLUTION_MS,
                                    "job %d started before tick %d could come" % (number, number))


class HugeSettings(unittest.TestCase):
    def test_pause_too_long_for_the_clock_holds_the_next_part(self):
        # In nanoseconds this pause does not fit in 64 bits.
        svc, fifo = shared_output(self, 100, 9223372036854776)
        printing.send(svc, os.urandom(300))
        fifo.wait_bytes(100)
        time.sleep(QUIET_WINDOW)
        self.assertEqual(len(fifo.data), 100, "the next part came after a pause of centuries")
        self.assertEqual([w[1] for w in printing.write_lines(svc)], [1])
        self.assertIsNone(svc.proc.poll())

    def test_period_too_long_for_the_clock_never_ticks_nor_spins(self):
        svc, fifo = shared_output(self, 0, 0, interval_time=9223372036854775807)
        printing.send(svc, b"waits for a tick centuries away")
        svc.wait_for(printing.is_add, what="Add line")
        native = not harness.under_wine()
        used = cpu_seconds(svc.proc.pid) if native else None
        time.sleep(QUIET_WINDOW)
        if native:
            used = cpu_seconds(svc.proc.pid) - used
        with self.subTest("the idle service does not spin"):
            if not native:
                self.skipTest("Wine's own threads count in the process's time")
            self.assertLess(used, QUIET_WINDOW / 4, "%.2f s of CPU in %.1f s idle" % (used, QUIET_WINDOW))
        self.assertEqual(printing.write_lines(svc), [], "a job started before the first tick")
        self.assertEqual(len(fifo.data), 0)
        self.assertIsNone(svc.proc.poll())


if __name__ == "__main__":
    unittest.main()
