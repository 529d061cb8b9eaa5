"""End to end: `connection: printer` with a device path (a USB printer class device, a
parallel port, a FIFO) written as it is: kept open for a job, closed when the queue is idle,
its line settings never touched (a device that is missing, or goes away in the middle of a job,
is a row of the output contract)."""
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


if __name__ == "__main__":
    unittest.main()
