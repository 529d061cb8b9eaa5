"""End to end: `connection: printer` with a device path (a USB printer class device, a
parallel port, a FIFO) written as it is: kept open for a job, closed when the queue is idle,
its line settings never touched, and a device that is missing or goes away loses nothing."""
import os
import termios
import unittest

import harness
import printing
import texts


def device_service(test, path, **values):
    values.setdefault("printer_delay", 5)
    return printing.start(test, connection="printer", printer_name=path, **values)


@unittest.skipIf(harness.under_wine(), "device paths are a POSIX form of printer_name")
class DevicePrinting(unittest.TestCase):
    def test_open_for_a_job_closed_when_idle(self):
        device = printing.DeviceReader(self).start()
        svc = device_service(self, device.path, printer_buffer=100, printer_delay=30)
        first = os.urandom(500)  # five parts, 30 ms apart: the device stays open between them
        printing.send(svc, first)
        printing.wait_removed(svc)
        device.wait_until(lambda: device.closes == 1, what="the close after the job")
        second = os.urandom(200)
        printing.send(svc, second)
        printing.wait_removed(svc, 2)
        device.wait_until(lambda: device.closes == 2, what="the close after the second job")
        self.assertEqual(bytes(device.data), first + second)
        self.assertFalse([l for l in svc.lines() if l.startswith((texts.OPENING_PORT, "IOException"))])

    def test_line_settings_are_left_alone(self):
        # A pty is a device like any other here: its speed and modes stay as they were set.
        p = printing.printer(self)
        slave = os.open(p.link, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, slave)
        attrs = termios.tcgetattr(slave)
        attrs[4] = attrs[5] = termios.B2400
        attrs[3] &= ~termios.ICANON
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        before = termios.tcgetattr(slave)
        svc = device_service(self, p.link, printer_buffer=64)
        job = os.urandom(300)
        printing.send(svc, job)
        printing.wait_removed(svc)
        self.assertEqual(p.wait_bytes(len(job)), job)
        self.assertEqual(termios.tcgetattr(slave), before)

    def test_vanishes_in_the_middle(self):
        # The reader goes between two parts; the part whose write failed comes again, with
        # what follows, once a reader is back: nothing twice, nothing skipped.
        part, parts = 1000, 8  # a part fits in a pipe whole, so none is left half-read
        for attempt in range(5):
            device = printing.DeviceReader(self).start()
            svc = device_service(self, device.path, printer_buffer=part, printer_delay=400)
            job = os.urandom(part * parts)
            printing.send(svc, job)
            device.wait_bytes(3 * part)
            device.stop()
            if len(printing.write_lines(svc)) == 3 and len(device.data) == 3 * part:
                break
            # The fourth part came before the reader went: what the pipe held went with it.
        else:
            self.fail("the reader never went between two parts")
        svc.wait_for("IOException: Write '%s' failed: Broken pipe (error 32)" % device.path,
                     what="the failed write")
        device.start()
        printing.wait_removed(svc)
        self.assertEqual(device.wait_bytes(len(job)), job)
        self.assertEqual([w[1] for w in printing.write_lines(svc)][:5], [1, 2, 3, 4, 4])


if __name__ == "__main__":
    unittest.main()
