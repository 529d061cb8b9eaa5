"""The serial line's rate, frame and flow control, seen on the pty that stands in for the
printer: its termios shows what the service set (natively through termios, under Wine what
Wine made of the DCB) at the first open and at the open after the idle close, XON/XOFF from
the printer holds and resumes the output, a flow control the system cannot do is one line at
every attempt, and a line the port refuses says the system's code."""
import os
import re
import termios
import unittest

import harness
import http_client
import printing
import texts

JOB = bytes(range(256)) * 8  # every byte value, XON and XOFF among them
NO_DTR_DSR = texts.EXCEPTION + texts.NO_DTR_DSR_FLOW


def line_of(p):
    """What the pty's termios shows of the line: (speed, two stop bits, parity checked, odd
    parity, RTS/CTS, XON/XOFF on output, XON/XOFF on input). A Linux pty carries whole bytes:
    it reports 8 data bits without PARENB whatever it is given, so parity shows as the input
    parity check and PARODD, and the data bits not at all."""
    iflag, _, cflag, _, ispeed, ospeed, _ = p.termios()
    assert ispeed == ospeed, (ispeed, ospeed)
    return (ospeed, bool(cflag & termios.CSTOPB), bool(iflag & termios.INPCK), bool(cflag & termios.PARODD),
            bool(cflag & termios.CRTSCTS), bool(iflag & termios.IXON), bool(iflag & termios.IXOFF))


def print_job(test, svc, p, number=1):
    """Sends JOB (the `number`th time) and waits until the printer has it whole and the job
    has been removed."""
    printing.send(svc, JOB)
    test.assertEqual(p.wait_bytes(number * len(JOB)), JOB * number)
    printing.wait_removed(svc, number)


def shim_env(test):
    """Under Wine, the environment that loads the test bed's pty shim into the service's Wine
    process; natively none."""
    if not harness.under_wine():
        return None
    shim = os.environ.get("RAWSPOOL_PTY_SHIM")
    if not shim:
        test.skipTest("RAWSPOOL_PTY_SHIM names the test bed's shim (built with the tests; ctest sets it)")
    return {"LD_PRELOAD": shim}


def expected(speed=termios.B115200, two_stop=False, parity_checked=False, odd=False, rtscts=False, xon_out=False):
    return (speed, two_stop, parity_checked, odd, rtscts, xon_out, False)


class LineSettings(unittest.TestCase):
    # (settings beyond the port, what the pty's termios shows)
    CASES = [
        ({}, expected()),
        ({"serial_baud": 1200}, expected(termios.B1200)),
        ({"serial_baud": 2400}, expected(termios.B2400)),
        ({"serial_baud": 4800}, expected(termios.B4800)),
        ({"serial_baud": 9600}, expected(termios.B9600)),
        ({"serial_baud": 19200}, expected(termios.B19200)),
        ({"serial_baud": 38400}, expected(termios.B38400)),
        ({"serial_baud": 57600}, expected(termios.B57600)),
        ({"serial_baud": 115200}, expected(termios.B115200)),
        ({"serial_baud": 230400}, expected(termios.B230400)),
        ({"serial_baud": 460800}, expected(termios.B460800)),
        ({"serial_baud": 921600}, expected(termios.B921600)),
        ({"serial_parity": "even"}, expected(parity_checked=True)),
        ({"serial_parity": "odd"}, expected(parity_checked=True, odd=True)),
        ({"serial_parity": "none", "serial_data_bits": 8, "serial_stop_bits": 1, "serial_flow": "none"}, expected()),
        ({"serial_stop_bits": 2}, expected(two_stop=True)),
        ({"serial_baud": 9600, "serial_data_bits": 7, "serial_parity": "even", "serial_stop_bits": 1},
         expected(termios.B9600, parity_checked=True)),
        ({"serial_baud": 19200, "serial_data_bits": 7, "serial_parity": "odd", "serial_stop_bits": 2},
         expected(termios.B19200, two_stop=True, parity_checked=True, odd=True)),
        ({"serial_flow": "rtscts"}, expected(rtscts=True)),
        ({"serial_flow": "xonxoff"}, expected(xon_out=True)),
        ({"serial_baud": 9600, "serial_flow": "rtscts", "serial_stop_bits": 2},
         expected(termios.B9600, two_stop=True, rtscts=True)),
    ]

    def test_line_reaches_the_device_at_every_open(self):
        # Two jobs with the idle close between them: the port is opened, set and let go twice.
        # Natively the service runs as a user other than root, as the packaged one does: the
        # terminal's exclusive use, left behind by a close, would refuse its second open
        # (root passes that check). Under Wine the pty takes a line with parity again through
        # the test bed's shim, as a real port does (see pty_parity_shim.c).
        user = harness.other_user()
        for values, line in self.CASES:
            with self.subTest(**values):
                p = printing.printer(self, owner=user)
                svc = printing.start(self, user=user, env=shim_env(self), connection="serial",
                                     serial_port=p.port_name, serial_buffer=1000, serial_delay=0, **values)
                for number in (1, 2):
                    print_job(self, svc, p, number)
                    self.assertEqual(line_of(p), line, "at open %d" % number)
                    printing.wait_released(p)
                self.assertEqual(svc.lines().count(texts.OPENING_PORT + p.port_name), 2, svc.lines())
                self.assertFalse([l for l in svc.lines() if l.startswith(texts.EXCEPTION)], svc.lines())
                svc.stop()
                p.unplug()

    @unittest.skipUnless(harness.under_wine(), "a pty takes parity again natively (see serial_port_posix.cpp)")
    def test_a_refused_line_says_the_systems_code(self):
        # Without the shim a pty refuses the line with parity at the open after the idle
        # close: the console line stays as it is, and the system's code and text go onto
        # standard error, once while the refusal repeats, and into the status's last error.
        p = printing.printer(self)
        svc = http_client.start(self, connection="serial", serial_port=p.port_name, serial_parity="even",
                                serial_buffer=1000, serial_delay=0)
        print_job(self, svc, p)
        printing.wait_released(p)
        printing.send(svc, JOB)
        refused = texts.EXCEPTION + "SetCommState error"
        svc.wait_count(lambda l: l == refused, 2, what="the refusal twice")
        said = re.compile(re.escape(refused) + r": .+ \(error 87\)")
        status = http_client.request(svc.http_port, "GET", "/status").json()
        self.assertRegex(status["printers"][0]["last_error"]["text"], said)
        svc.stop()
        errors = [l for l in svc.stderr().splitlines() if l.startswith(texts.EXCEPTION)]
        self.assertEqual(len(errors), 1, errors)
        self.assertRegex(errors[0].rstrip("\r"), said)

    def test_xoff_from_the_printer_holds_the_output_until_xon(self):
        # Parts of 256 bytes a pause apart; the printer says XOFF after the first part and XON
        # once the service has handed over four more. The print data holds XON and XOFF bytes
        # too: they reach the printer as they are and stop nothing.
        job = JOB * 2
        for round_ in range(3):
            with self.subTest(round=round_):
                p = printing.printer(self)
                svc = printing.start(self, connection="serial", serial_port=p.port_name, serial_flow="xonxoff",
                                     serial_buffer=256, serial_delay=100)
                printing.send(svc, job)
                p.wait_bytes(256)
                os.write(p.master, b"\x13")
                handed = len(printing.write_lines(svc))
                svc.wait_count(printing.is_write, handed + 3, what="three parts after XOFF")
                held = len(p.data)
                svc.wait_count(printing.is_write, handed + 4, what="a fourth part after XOFF")
                self.assertEqual(len(p.data), held, "bytes reached the printer after its XOFF")
                self.assertLess(held, len(job))
                os.write(p.master, b"\x11")
                self.assertEqual(p.wait_bytes(len(job)), job)
                printing.wait_removed(svc)
                svc.stop()
                p.unplug()

    @unittest.skipIf(harness.under_wine(), "Windows has DTR/DSR flow control")
    def test_dtr_dsr_is_refused_at_every_attempt(self):
        p = printing.printer(self)
        svc = printing.start(self, connection="serial", serial_port=p.port_name, serial_flow="dtrdsr",
                             serial_buffer=100, serial_delay=5)
        printing.send(svc, b"x" * 250)
        refusals = svc.wait_count(lambda l: l == NO_DTR_DSR, 2, what="the refusal")
        lines = svc.lines()
        for i in refusals:
            self.assertEqual(lines[i - 2:i], [texts.OPENING_PORT + p.port_name, ""])
        self.assertFalse(p.data, "bytes reached a printer whose flow control is not there")
        self.assertNotIn(texts.PORT_OPENED + p.port_name, lines)

    @unittest.skipUnless(harness.under_wine(), "Linux has no DTR/DSR flow control")
    def test_dtr_dsr_prints_on_windows(self):
        p = printing.printer(self)
        svc = printing.start(self, connection="serial", serial_port=p.port_name, serial_flow="dtrdsr",
                             serial_buffer=1000, serial_delay=0)
        print_job(self, svc, p)
        # Wine has no DSR handshake on Linux either; it leaves the line's own flow control off.
        self.assertEqual(line_of(p), expected())


if __name__ == "__main__":
    unittest.main()
