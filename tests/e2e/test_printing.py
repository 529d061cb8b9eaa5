"""End to end: jobs from TCP clients reach a pty printer, or the shared printer path, part by
part and byte for byte, and a missing printer loses and repeats nothing (a printer unplugged
or a share lost in the middle of a job is a row of the output contract)."""
import errno
import hashlib
import os
import re
import termios
import time
import unittest

import harness
import http_client
import printing
import texts


writes_per_job = printing.writes_per_job


def is_intake(line):
    """Lines of the connections and the queue, which come between the dispatcher's own."""
    return printing.is_add(line) or line == texts.CLIENT_LEFT or \
        line.startswith((texts.LOCAL_ADDRESS, texts.CONNECTION_FROM))


def without_delay(writes):
    return [w[:3] for w in writes]


class SerialPrinting(unittest.TestCase):
    def service(self, p, **values):
        values.setdefault("serial_delay", 5)
        return printing.start(self, connection="serial", serial_port=p.port_name, **values)

    def test_blocks_of_two_clients_in_arrival_order(self):
        # With client_idle_time 0 no client keeps the printer: blocks take turns as they come.
        p = printing.printer(self)
        svc = self.service(p, maximum_clients=2, serial_buffer=64, client_idle_time=0)
        a, b = harness.connect(svc.port), harness.connect(svc.port)
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        svc.wait_count(lambda l: l.startswith(texts.CONNECTION_FROM), 2, what="two admissions")
        blocks = []
        for turn in range(6):
            client, block = (a, b"a%d" % turn * 50) if turn % 2 == 0 else (b, b"B%d" % turn * 30)
            client.sendall(block)
            blocks.append(block)
            svc.wait_count(printing.is_add, turn + 1, what="Add line")
        self.assertEqual(printing.add_lines(svc), [len(x) for x in blocks])
        printing.wait_removed(svc, len(blocks))
        sent = b"".join(blocks)
        self.assertEqual(p.wait_bytes(len(sent)), sent)

    def test_port_closed_when_idle_and_opened_again(self):
        # As a user other than root where there is one, as the packaged service runs: each
        # close ends the terminal's exclusive use, so the next open is not refused.
        user = harness.other_user()
        for period in (5, 0):
            with self.subTest(interval_time=period):
                p = printing.printer(self, owner=user)
                svc = self.service(p, user=user, interval_time=period, serial_buffer=50, serial_delay=2)
                jobs = [os.urandom(120) for _ in range(3)]
                for number, job in enumerate(jobs, 1):
                    first = len(svc.lines())
                    printing.send(svc, job)
                    removed = printing.wait_removed(svc, number)[-1]
                    printing.wait_released(p)
                    lines = [l for l in svc.lines()[first:removed + 1] if not is_intake(l)]
                    start = next(i for i, l in enumerate(lines) if printing.is_write(l))
                    shown = lines[start:]
                    self.assertEqual(
                        [printing.write_lines(svc, [l])[0][:3] if printing.is_write(l) else l for l in shown],
                        [(50, 1, 3)] + texts.opening_lines(p.port_name) + [(50, 2, 3), (20, 3, 3), texts.REMOVED])
                sent = b"".join(jobs)
                self.assertEqual(p.wait_bytes(len(sent)), sent)

    def test_one_job_at_a_time_with_period_zero_or_less(self):
        for period in (0, -1):
            with self.subTest(interval_time=period):
                p = printing.printer(self)
                svc = self.service(p, interval_time=period, serial_buffer=100, serial_delay=10)
                jobs = [os.urandom(n) for n in (350, 250, 100, 301)]
                printing.send_blocks(svc, jobs)  # the later ones queue while the first prints
                printing.wait_removed(svc, len(jobs))
                self.assertEqual([without_delay(w) for w in writes_per_job(svc)],
                                 [printing.expected_parts(len(j), 100) for j in jobs])
                sent = b"".join(jobs)
                self.assertEqual(p.wait_bytes(len(sent)), sent)
                printing.wait_released(p)  # the idle port is still closed

    @unittest.skipIf(harness.under_wine(), "Wine's pty settings are not those of its COM port")
    def test_line_settings(self):
        # A printer that does not read keeps the port open and busy while we look.
        p = printing.printer(self, read=False)
        svc = self.service(p, serial_buffer=65536, serial_delay=0)
        job = os.urandom(300000)
        printing.send(svc, job)
        svc.wait_for(texts.PORT_OPENED + p.port_name)
        try:
            iflag, oflag, cflag, lflag, ispeed, ospeed, cc = p.termios()
        except OSError as e:
            self.skipTest("the held port cannot be looked at by this user: %s" % e)
        self.assertEqual((ispeed, ospeed), (termios.B115200, termios.B115200))
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        self.assertEqual(cflag & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS), 0, "parity, 2 stop bits or RTS/CTS")
        self.assertEqual(cflag & termios.CREAD, termios.CREAD)
        raw_input = termios.IXON | termios.IXOFF | termios.IXANY | termios.ICRNL | termios.INLCR | \
            termios.IGNCR | termios.ISTRIP | termios.INPCK | termios.PARMRK | termios.BRKINT
        self.assertEqual(iflag & raw_input, 0, "input processing or XON/XOFF")
        self.assertEqual(oflag & termios.OPOST, 0, "output processing")
        self.assertEqual(lflag & (termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN), 0, "line discipline")
        p.start_reading()
        printing.wait_queued(svc, len(job))
        self.assertEqual(hashlib.sha256(p.wait_bytes(len(job))).hexdigest(), hashlib.sha256(job).hexdigest())

    @unittest.skipIf(harness.under_wine(), "Wine keeps share modes for files only, not for its COM ports")
    def test_port_held_exclusively(self):
        # Both services run as a user other than root, as the packaged one does, where there
        # is one: the first holds the terminal exclusively (root passes that check, so as root
        # only the lock refuses the second). Once the first has let go of the port, the second
        # opens it: the first's close ended its exclusive use. The refusal's line stays as it
        # is; the system's code and text go onto standard error, once while it repeats, and
        # into the status's last error.
        user = harness.other_user()
        p = printing.printer(self, read=False, owner=user)
        first = self.service(p, user=user, serial_buffer=65536, serial_delay=0)
        first_job = os.urandom(200000)
        printing.send(first, first_job)
        first.wait_for(texts.PORT_OPENED + p.port_name)
        jobs = printing.wait_queued(first, len(first_job))

        second = http_client.start(self, user=user, connection="serial", serial_port=p.port_name,
                                   serial_buffer=1000, serial_delay=0)
        second_job = os.urandom(1500)
        printing.send(second, second_job)
        busy = re.compile(re.escape(texts.EXCEPTION) + r"Last error is (\d+)")
        refusals = second.wait_count(lambda l: busy.fullmatch(l) is not None, 2, what="open refused")
        for i in refusals:
            self.assertEqual(second.lines()[i - 2:i], [texts.OPENING_PORT + p.port_name, ""])
        code = int(busy.fullmatch(second.lines()[refusals[0]]).group(1))
        self.assertEqual(code, errno.EBUSY if user else errno.EAGAIN)
        said = "%sLast error is %d: %s (error %d)" % (texts.EXCEPTION, code, os.strerror(code), code)
        status = http_client.request(second.http_port, "GET", "/status").json()
        self.assertEqual(status["printers"][0]["last_error"]["text"], said)

        p.start_reading()  # the first drains, lets go of the port, and the second gets it
        printing.wait_removed(first, jobs)
        printing.wait_removed(second, 1)
        sent = first_job + second_job
        self.assertEqual(p.wait_bytes(len(sent)), sent)
        self.assertEqual(second.lines().count(texts.PORT_OPENED + p.port_name), 1)
        second.stop()
        self.assertEqual([l for l in second.stderr().splitlines() if l.startswith(texts.EXCEPTION)], [said])

    def test_slow_reader_gets_every_byte_after_the_idle_close(self):
        p = printing.printer(self, read=False)
        svc = self.service(p, serial_buffer=1000, serial_delay=0)
        job = os.urandom(3000)  # less than the pty holds, so all of it is handed over
        printing.send(svc, job)
        printing.wait_removed(svc, printing.wait_queued(svc, len(job)))
        printing.wait_released(p)
        p.start_reading()
        self.assertEqual(p.wait_bytes(len(job)), job)

    def test_reopening_the_port_keeps_output_the_printer_has_not_read(self):
        # The first job waits in the pty, unread, while the port is closed at idle and opened
        # again for the second: opening must not throw away what the printer has yet to take.
        p = printing.printer(self, read=False)
        svc = self.service(p, serial_buffer=1000, serial_delay=0)
        first, second = os.urandom(3000), os.urandom(2000)
        printing.send(svc, first)
        printing.wait_removed(svc, printing.wait_queued(svc, len(first)))
        printing.wait_released(p)
        printing.send(svc, second)
        svc.wait_count(lambda line: line == texts.PORT_OPENED + p.port_name, 2)
        printing.wait_removed(svc, printing.wait_queued(svc, len(first) + len(second)))
        p.start_reading()
        self.assertEqual(p.wait_bytes(len(first) + len(second)), first + second)

    def test_every_reopening_keeps_what_the_printer_has_not_read(self):
        # Each job gets the port opened afresh, after the idle close released it, while the
        # printer reads nothing. A pty keeps its first 4,095 unread bytes out of reach of an
        # open; the rest waits in the port's output queue, which a pty reports as empty, and
        # an open that discards output loses it. Every case fits in what the pty takes
        # unread, so each job is handed over whole and removed before the next.
        # (sizes of the jobs, in order)
        cases = ((4096, 100), (6000, 100), (10000, 100), (3000, 3000, 3000, 3000))
        capacity = printing.pty_capacity()
        for sizes in cases:
            with self.subTest(jobs=sizes):
                self.assertLess(sum(sizes), capacity, "the pty takes too little unread for this case")
                p = printing.printer(self, read=False)
                svc = self.service(p, serial_buffer=1000, serial_delay=0)
                opened = texts.PORT_OPENED + p.port_name
                jobs = [os.urandom(n) for n in sizes]
                for number, job in enumerate(jobs, 1):
                    opens = svc.lines().count(opened)
                    printing.send(svc, job)
                    printing.wait_removed(svc, printing.wait_queued(svc, sum(sizes[:number])))
                    printing.wait_released(p)
                    self.assertGreater(svc.lines().count(opened), opens, "job %d found the port open" % number)
                p.start_reading()
                # The last job's bytes come last, whatever was lost before them.
                p.wait_until(lambda: p.data.endswith(jobs[-1]), what="the last job")
                sent = b"".join(jobs)
                self.assertTrue(p.data == sent, "%d bytes received of %d sent" % (len(p.data), len(sent)))

    def test_job_is_removed_only_once_the_printer_has_taken_it(self):
        # The pty takes only `capacity` bytes while nobody reads it. Reading by hand shows
        # what the service can have written at most, and until then the job is not done,
        # and an idle close must not cut off what is still waiting for the printer.
        capacity = printing.pty_capacity()
        p = printing.printer(self, read=False)
        svc = self.service(p, serial_buffer=20000, serial_delay=0)
        data = os.urandom(1 << 20)
        printing.send(svc, data)
        sizes = printing.sizes_of_new_jobs(svc, 0, len(data))
        number = next((n for n, size in enumerate(sizes, 1) if size > capacity + 8192), None)
        self.assertIsNotNone(number, "no job longer than the pty holds in %r" % sizes)
        offset = sum(sizes[:number - 1])
        taken = printing.read_exactly(p, offset)  # the jobs before it
        after_earlier = printing.wait_removed(svc, number - 1)[-1] if number > 1 else 0
        svc.wait_for(printing.is_last_part, start=after_earlier, what="every part of the long job handed over")
        taken += printing.read_exactly(p, sizes[number - 1] - capacity - 8192)
        self.assertEqual(svc.lines().count(texts.REMOVED), number - 1,
                         "the job was removed while the printer had not taken all of it")
        p.start_reading()
        printing.wait_removed(svc, len(sizes))
        printing.wait_released(p)
        self.assertTrue(taken + p.wait_bytes(len(data) - len(taken)) == data, "bytes lost or changed")


class NotTakingData(unittest.TestCase):
    STALL_MS = 400
    STALLED = texts.PRINTER_STATUS_IS + "Not taking data"

    def stalled(self, start):
        """A serial printer that reads nothing, the service `start` starts for it, and a job
        more than its line holds, sent: once the service says the printer takes no data, the
        printer, the service, the job and the index of that line."""
        p = printing.printer(self, read=False)
        svc = start(self, connection="serial", serial_port=p.port_name, serial_buffer=65536, serial_delay=0,
                    printer_stall_time=self.STALL_MS)
        job = os.urandom(4 * printing.pty_capacity())
        printing.send(svc, job)
        return p, svc, job, svc.wait_for(self.STALLED)

    def test_a_printer_that_stops_reading_is_said_not_to_take_data(self):
        # A serial printer whose far end stops reading: once its part has taken no byte for
        # the stall time, one line says so; once it reads again the job prints exactly once,
        # the condition goes back to what it was, and the next job prints as before.
        back = texts.PRINTER_STATUS_IS + "Unknown"
        for round_ in range(3):
            with self.subTest(round=round_):
                sent_at = time.monotonic()
                p, svc, job, at = self.stalled(printing.start)
                self.assertGreaterEqual(time.monotonic() - sent_at, self.STALL_MS / 1000.0)
                self.assertNotIn(texts.REMOVED, svc.lines(), "printed while the printer took nothing")
                p.start_reading()
                svc.wait_for(back, start=at)
                printing.wait_removed(svc)
                self.assertEqual(p.wait_bytes(len(job)), job)
                more = os.urandom(1000)
                printing.send(svc, more)
                printing.wait_removed(svc, 2)
                self.assertEqual(p.wait_bytes(len(job) + len(more)), job + more)
                time.sleep(0.2)  # nothing more comes
                self.assertEqual(bytes(p.data), job + more, "a part sent twice")
                lines = svc.lines()
                self.assertEqual(lines.count(self.STALLED), 1, lines[-10:])
                self.assertEqual(lines.count(back), 1, lines[-10:])
                self.assertEqual(lines.count(texts.REMOVED), 2)

    def test_jobs_that_come_while_it_takes_no_data_are_kept_held_and_print_once(self):
        # While the printer takes no data the queue holds: tills that connect, send and close
        # at once, and a web till, are all kept and shown held; once it reads again every job
        # prints once, in the order they came.
        for round_ in range(3):
            with self.subTest(round=round_):
                p, svc, first, _ = self.stalled(http_client.start)
                receipts = [b"receipt %d of round %d\n" % (n, round_) * 20 for n in range(3)]
                for receipt in receipts:
                    printing.send(svc, receipt)
                harness.until(lambda: len(printing.add_lines(svc)) == 1 + len(receipts), "the receipts queued")
                web = b"web receipt of round %d\n" % round_ * 20
                web_id = http_client.post_job(svc, web).json()["id"]
                answer = http_client.request(svc.http_port, "GET", "/jobs/%d" % web_id).json()
                self.assertEqual(answer["state"], "held", answer)
                status = http_client.request(svc.http_port, "GET", "/status").json()
                self.assertEqual(status["printers"][0]["state"], "held", "still said to be printing")
                self.assertNotIn(texts.REMOVED, svc.lines())
                p.start_reading()
                expected = first + b"".join(receipts) + web
                printing.wait_removed(svc, 2 + len(receipts))
                self.assertEqual(p.wait_bytes(len(expected)), expected)
                self.assertEqual(http_client.follow(svc, web_id, "printed")["delivered"], len(web))
                time.sleep(0.2)  # nothing more comes
                self.assertEqual(bytes(p.data), expected, "a part sent twice")

    def test_without_a_stall_no_status_line(self):
        # A printer that reads slowly but never stops for the stall time: no line of its status.
        p = printing.printer(self)
        svc = printing.start(self, connection="serial", serial_port=p.port_name, serial_buffer=100,
                             serial_delay=5, printer_stall_time=self.STALL_MS)
        jobs = [os.urandom(700) for _ in range(3)]
        for job in jobs:
            printing.send(svc, job)
        printing.wait_removed(svc, len(jobs))
        self.assertEqual(p.wait_bytes(2100), b"".join(jobs))
        self.assertEqual([line for line in svc.lines() if line.startswith(texts.PRINTER_STATUS_IS)], [])


class SerialFaults(unittest.TestCase):
    def service(self, port_name, **values):
        values.setdefault("serial_delay", 5)
        return printing.start(self, connection="serial", serial_port=port_name, **values)

    def test_missing_device_is_retried_from_the_same_part(self):
        name, failure = harness.missing_port()
        svc = self.service(name, serial_buffer=100)
        printing.send(svc, os.urandom(250))
        failures = svc.wait_count(lambda l: l == failure, 3, what=repr(failure))
        lines = svc.lines()
        for i in failures:
            self.assertEqual(lines[i - 2:i], [texts.OPENING_PORT + name, ""])
            self.assertEqual(printing.write_lines(svc, [lines[i - 3]]), [(100, 1, 3, 5)])
        self.assertEqual({w[1] for w in printing.write_lines(svc)}, {1}, "a later part was sent after a failed one")
        self.assertNotIn(texts.REMOVED, lines)
        self.assertFalse([l for l in lines if l.startswith(texts.PORT_OPENED)])

class SharedPrinting(unittest.TestCase):
    def service(self, pc, share, **values):
        values.setdefault("shared_delay", 5)
        return printing.start(self, connection="shared", shared_name_pc=pc, shared_name_printer=share, **values)

    def test_each_part_is_a_write_of_its_own(self):
        pc, share = printing.unique_name("PC"), "TICKETS"
        svc = self.service(pc, share, shared_buffer=100)
        target = harness.shared_printer_file(svc, pc, share)
        self.addCleanup(lambda: os.path.exists(target) and os.unlink(target))
        job = os.urandom(250)
        printing.send(svc, job)
        printing.wait_removed(svc)
        self.assertEqual(without_delay(writes_per_job(svc)[0]), printing.expected_parts(250, 100))
        self.assertEqual(writes_per_job(svc)[0][0][3], 5)
        # Each part opens the path afresh, emptying it: the last part is what stays.
        with open(target, "rb") as f:
            self.assertEqual(f.read(), job[200:])
        self.assertFalse([l for l in svc.lines()
                          if l.startswith((texts.OPENING_PORT, texts.PORT_OPENED, texts.PORTS_HEADING))])

    def test_path_of_empty_names_is_reported_and_retried(self):
        # Both names empty make the path three backslashes. (A share that is unwritable and
        # then comes back is a row of the output contract.)
        pc = share = ""
        svc = self.service(pc, share, shared_buffer=100)
        target = harness.shared_printer_file(svc, pc, share)
        if not harness.under_wine():
            # Natively the path is just a file name; a folder in its place cannot be opened
            # for writing, like a share that cannot be reached.
            os.mkdir(target)
            self.addCleanup(lambda: os.path.isdir(target) and os.rmdir(target))
        job = os.urandom(150)
        printing.send(svc, job)
        path = "\\\\%s\\%s" % (pc, share)
        failures = svc.wait_count(lambda l: "'%s'" % path in l, 2, what="file error line")
        lines = svc.lines()
        for i in failures:
            self.assertTrue(lines[i].startswith("IOException: "), lines[i])
            self.assertRegex(lines[i], r"\d")
            self.assertEqual(printing.write_lines(svc, [lines[i - 1]]), [(100, 1, 2, 5)])
        self.assertNotIn(texts.REMOVED, lines)


if __name__ == "__main__":
    unittest.main()
