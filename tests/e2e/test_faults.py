"""Clients that fail or push the limits: resets in the middle of a block, a storm of clients
at the connection limit, one very large block, a client that trickles one byte at a time, and
CUPS's own socket backend. Whatever happens, the printer gets each admitted client's bytes
once, in order and unchanged, and nothing from a refused one."""
import concurrent.futures
import hashlib
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import printing
import texts

CUPS_SOCKET_BACKEND = "/usr/lib/cups/backend/socket"


def admission(s):
    return texts.CONNECTION_FROM + "127.0.0.1:%d" % printing.client_port(s)


def reset(s):
    """Closes with a reset instead of an orderly end."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def deadline_for(size):
    """A hang guard for moving `size` bytes through the service: generous, never a measure."""
    return harness.DEADLINE * (1 + size / (4 << 20))


def wait_all_removed(svc, total):
    """Waits until the jobs hold `total` bytes and every one of them is removed; their sizes."""
    sizes = printing.sizes_of_new_jobs(svc, 0, total)
    svc.wait_count(lambda l: l == texts.REMOVED, len(sizes), timeout=deadline_for(total),
                   what=repr(texts.REMOVED))
    return sizes


# Storm lanes: lane k sends only byte values b with b % ALPHABETS == k, so the printer's
# output split by value gives each lane's own stream.
ALPHABETS = 8
INTO_ALPHABET = [bytes((b - b % ALPHABETS) + k for b in range(256)) for k in range(ALPHABETS)]
OUTSIDE_ALPHABET = [bytes(b for b in range(256) if b % ALPHABETS != k) for k in range(ALPHABETS)]


class LaneStreams:
    """What the printer received, split by alphabet as it arrives."""

    def __init__(self, printer):
        self.streams = [bytearray() for _ in range(ALPHABETS)]
        printer.watchers.append(self._received)

    def _received(self, chunk):
        for stream, outside in zip(self.streams, OUTSIDE_ALPHABET):
            stream += chunk.translate(None, outside)


def storm_plan(number, rng):
    """(payload size, how the client leaves) of the storm's client `number`."""
    if number % 10 == 9:
        return 0, "reset"  # connects, learns whether it got in, resets without a byte
    if number % 100 == 50:
        size = rng.randint(1 << 20, 4 << 20)
    elif number % 4 == 0:
        size = rng.randint(64 << 10, 512 << 10)
    elif number % 4 == 1:
        size = rng.randint(1, 100)
    else:
        size = rng.randint(100, 64 << 10)
    return size, "reset" if number % 3 == 0 else "close"


class ClientFaults(unittest.TestCase):
    def service(self, p, **values):
        values.setdefault("serial_delay", 0)
        return printing.start(self, connection="serial", serial_port=p.port_name, **values)

    def admitted(self, svc, s, start):
        """Whether the service admitted client `s`, which connected after line `start`: its
        admission line appears, or the service closes it unread."""
        line = admission(s)
        end = time.monotonic() + harness.DEADLINE
        while time.monotonic() < end:
            if line in svc.lines(start):
                return True
            ready, _, _ = select.select([s], [], [], 0.01)
            if ready and printing.is_refused_by_peer(s):
                self.assertNotIn(line, svc.lines(start), "the service closed a client it had admitted")
                return False
        raise AssertionError("client %d was neither admitted nor refused" % printing.client_port(s))

    def test_reset_in_the_middle_of_a_block_keeps_what_was_read(self):
        # (bytes sent before the reset, serial_delay): with a delay the reset comes while the
        # client's earlier blocks are still queued
        for size, delay in ((256 << 10, 0), (4 << 20, 0), (4 << 20, 2)):
            with self.subTest(size=size, serial_delay=delay):
                p = printing.printer(self)
                svc = self.service(p, serial_delay=delay)
                sent = os.urandom(size)
                s = harness.connect(svc.port)
                svc.wait_for(admission(s))
                s.sendall(sent)
                reset(s)
                svc.wait_for(texts.CLIENT_LEFT)
                kept = sum(printing.add_lines(svc))
                self.assertLessEqual(kept, size)

                after = os.urandom(50000)
                with harness.connect(svc.port) as s:
                    svc.wait_for(admission(s))  # the reset freed the only slot
                    s.sendall(after)
                wait_all_removed(svc, kept + len(after))
                received = p.wait_bytes(kept + len(after))
                self.assertEqual(len(received), kept + len(after), "bytes printed twice")
                self.assertTrue(received[:kept] == sent[:kept], "what was read of the reset client differs")
                self.assertTrue(received[kept:] == after, "the next client's job differs")

    def test_storm_of_clients_at_the_limit(self):
        # More lanes than slots, so some clients wait for a slot. Inside a lane connections
        # follow one another, and each waits until the printer has all its lane's bytes, so a
        # lane's stream is its payloads in order.
        lanes, limit, clients = 6, 4, 1000
        p = printing.printer(self)
        svc = self.service(p, maximum_clients=limit)
        # Idle is before the first job: after a job its chunk is kept (on a huge page where
        # the system gives them) until two seconds pass without one. Only the service's own
        # data counts: code pages of its libraries come and go as the system needs memory.
        idle = None if harness.under_wine() else harness.resident_kib(svc.proc.pid, "RssAnon")
        streams = LaneStreams(p)
        seed = random.randrange(1 << 32)
        rng = random.Random(seed)
        plans = [storm_plan(n, rng) for n in range(clients)]

        def lane(k):
            payloads, refused = [], 0
            for size, leave in plans[k::lanes]:
                payload = os.urandom(size).translate(INTO_ALPHABET[k])
                start = len(svc.lines())
                s = harness.connect(svc.port)
                try:
                    s.sendall(payload)  # at once, as a till does, before knowing it got in
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused while sending
                if self.admitted(svc, s, start):
                    payloads.append(payload)
                    total = sum(map(len, payloads))
                    p.wait_until(lambda: len(streams.streams[k]) >= total, timeout=deadline_for(limit * size),
                                 what="lane %d's %d bytes" % (k, total))
                else:
                    refused += 1
                if leave == "reset":
                    reset(s)
                else:
                    s.close()
            return payloads, refused

        with concurrent.futures.ThreadPoolExecutor(lanes) as pool:
            results = list(pool.map(lane, range(lanes)))
        admitted = sum(len(payloads) for payloads, _ in results)
        refused = sum(r for _, r in results)
        self.assertEqual((admitted, refused), (clients, 0), "clients turned away")
        waited = sum(l.startswith(texts.WAITING_FOR_SLOT) for l in svc.lines())
        self.assertTrue(waited, "no client waited: the storm missed the limit")
        svc.wait_count(lambda l: l == texts.CLIENT_LEFT, admitted, what=repr(texts.CLIENT_LEFT))

        # The count of clients is right afterwards: `limit` new ones get in, one more waits.
        final = []
        for _ in range(limit):
            start = len(svc.lines())
            final.append(harness.connect(svc.port))
            self.assertTrue(self.admitted(svc, final[-1], start), "a slot was lost in the storm")
        start = len(svc.lines())
        with harness.connect(svc.port) as extra:
            # (Only lines from now on: a client of the storm may have had the same port.)
            svc.wait_for(texts.WAITING_FOR_SLOT + "127.0.0.1:%d" % printing.client_port(extra), start)
            self.assertNotIn(admission(extra), svc.lines(start), "more clients than the limit were admitted")
        for s in final:
            s.close()
        svc.wait_count(lambda l: l == texts.CLIENT_LEFT, admitted + limit + 1, what=repr(texts.CLIENT_LEFT))

        lines = svc.lines()
        self.assertEqual(sum(l.startswith(texts.CONNECTION_FROM) for l in lines), admitted + limit + 1)
        self.assertEqual(lines.count(texts.CLIENT_LEFT), admitted + limit + 1)
        self.assertEqual(lines.count(texts.TOO_MANY_CLIENTS), 0)
        total = sum(len(x) for payloads, _ in results for x in payloads)
        sizes = wait_all_removed(svc, total)
        for k, (payloads, _) in enumerate(results):
            self.assertTrue(bytes(streams.streams[k]) == b"".join(payloads),
                            "lane %d's stream is not its admitted payloads in order (seed %d)" % (k, seed))
        self.assertEqual(len(p.wait_bytes(total)), total, "bytes printed twice or from refused clients")
        self.assertEqual(sum(sizes), total)

        with self.subTest("job memory goes back after the storm"):
            if harness.under_wine():
                self.skipTest("Wine's own allocations hide the service's")
            if os.environ.get("RAWSPOOL_SANITIZED"):
                self.skipTest("the sanitizer's allocator keeps freed memory in quarantine")
            slack_kib = 1024
            end = time.monotonic() + harness.DEADLINE
            rss = harness.resident_kib(svc.proc.pid, "RssAnon")
            while rss > idle + slack_kib and time.monotonic() < end:
                time.sleep(0.1)
                rss = harness.resident_kib(svc.proc.pid, "RssAnon")
            self.assertLessEqual(rss, idle + slack_kib, "own data %d KiB after the storm, %d KiB idle before; largest mappings now:\n%s"
                                 % (rss, idle, harness.largest_mappings(svc.proc.pid)))


class LargeAndSlow(unittest.TestCase):
    def service(self, p, **values):
        return printing.start(self, connection="serial", serial_port=p.port_name, serial_delay=0, **values)

    def test_one_block_of_100_mib(self):
        size = 100 << 20
        p = printing.printer(self)
        svc = self.service(p)
        sent = os.urandom(size)
        printing.send(svc, sent)
        svc.wait_for(texts.CLIENT_LEFT)
        sizes = wait_all_removed(svc, size)
        self.assertEqual(sum(sizes), size)
        received = p.wait_bytes(size, timeout=deadline_for(size))
        self.assertEqual(len(received), size)
        self.assertEqual(hashlib.sha256(received).hexdigest(), hashlib.sha256(sent).hexdigest())

    def test_one_byte_at_a_time_for_a_minute(self):
        # Every `stride` bytes the client waits until the printer has them all while the
        # connection stays open: bytes are not held back for the end, and no job spans two
        # such points.
        stride = 16
        p = printing.printer(self)
        svc = self.service(p)
        sent = bytearray()
        with harness.connect(svc.port) as s:
            svc.wait_for(admission(s))
            end = time.monotonic() + 60
            while time.monotonic() < end:
                byte = os.urandom(1)
                s.sendall(byte)
                sent += byte
                if len(sent) % stride == 0:
                    p.wait_bytes(len(sent))
                time.sleep(0.01)
        svc.wait_for(texts.CLIENT_LEFT)
        sizes = wait_all_removed(svc, len(sent))
        self.assertEqual(p.wait_bytes(len(sent)), bytes(sent))
        self.assertEqual(sum(sizes), len(sent))
        self.assertLessEqual(max(sizes), stride, "a job held bytes sent after the printer had caught up")


class PrinterFaults(unittest.TestCase):
    def test_printer_that_talks_back_all_the_time(self):
        # A printer that sends status bytes without pause, also while the service has the
        # port closed: what it sends is read and dropped, never echoed to it, never shown.
        status = b"STATUS \x10\x04\x01 PAPER-LOW\r\n"
        p = printing.printer(self)
        stop = threading.Event()

        def talk():
            while not stop.is_set():
                master = p.master
                try:
                    if master is not None:
                        os.write(master, status)
                except OSError:
                    pass  # the line is full, or nobody holds the port just now
                time.sleep(0.001)

        talker = threading.Thread(target=talk, daemon=True)
        talker.start()
        self.addCleanup(talker.join)
        self.addCleanup(stop.set)
        svc = printing.start(self, connection="serial", serial_port=p.port_name, serial_buffer=4096, serial_delay=0)
        jobs = [os.urandom(3 << 20), os.urandom(100)]
        for n, job in enumerate(jobs, 1):
            printing.send(svc, job)
            total = sum(map(len, jobs[:n]))
            printing.wait_removed(svc, printing.wait_queued(svc, total))
            received = p.wait_bytes(total, timeout=deadline_for(total))
            self.assertTrue(received == b"".join(jobs[:n]), "the printout differs from the jobs")
            printing.wait_released(p)  # the idle close; the printer goes on talking
        self.assertFalse([l for l in svc.lines() if "STATUS" in l or "PAPER" in l])


class ConsoleFaults(unittest.TestCase):
    def test_service_outlives_the_reader_of_its_console(self):
        # The program that reads the service's lines (a log pipe) goes away: the service goes
        # on printing jobs; their lines are dropped.
        p = printing.printer(self)
        port = harness.free_port()
        folder = tempfile.mkdtemp(prefix="rawspool-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "config.yaml"), "w") as f:
            f.write(printing.settings_text(connection="serial", serial_port=p.port_name, serial_delay=0,
                                           server_host="127.0.0.1", server_port=port))
        errors = tempfile.TemporaryFile()
        self.addCleanup(errors.close)
        proc = subprocess.Popen(harness.command(), cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=errors, start_new_session=True)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        for line in proc.stdout:
            if line.startswith(texts.LISTENING.encode()):
                break
        else:
            self.fail("the service ended before it listened")
        proc.stdout.close()

        jobs = [os.urandom(5000), os.urandom(7000)]
        for n, job in enumerate(jobs, 1):
            with harness.connect(port) as s:
                s.sendall(job)
            self.assertEqual(p.wait_bytes(sum(map(len, jobs[:n]))), b"".join(jobs[:n]))
        self.assertIsNone(proc.poll(), "the service ended when its console went away")
        errors.seek(0)
        self.assertEqual(harness.sanitizer_report(errors.read()), "")


def receipt_pages(count):
    """ESC/POS pages: text, a raster image and every byte value, then a cut and a form feed."""
    esc, gs = b"\x1b", b"\x1d"
    pages = []
    for n in range(1, count + 1):
        items = b"".join(b"%-24s%8d\r\n" % (b"ITEM %d" % i, i * 125) for i in range(1, 20))
        raster = gs + b"v0\x00" + bytes([48, 0, 200, 0]) + os.urandom(48 * 200)  # 384 x 200 dots
        pages.append(esc + b"@" + esc + b"a\x01" + b"PAGE %d OF %d\r\n" % (n, count) + items
                     + raster + bytes(range(256)) + gs + b"V\x41\x03" + b"\x0c")
    return b"".join(pages)


class RealClients(unittest.TestCase):
    @unittest.skipUnless(os.access(CUPS_SOCKET_BACKEND, os.X_OK), "CUPS's socket backend is not installed")
    def test_cups_socket_backend_prints_a_job(self):
        p = printing.printer(self)
        svc = printing.start(self, connection="serial", serial_port=p.port_name, serial_delay=0)
        job = receipt_pages(3)
        with tempfile.NamedTemporaryFile(prefix="rawspool-job-", suffix=".prn") as f:
            f.write(job)
            f.flush()
            # As CUPS runs a backend: argv[0] is the device URI, then job id, user, title,
            # copies, options and the file. It half-closes and waits for the service's end.
            uri = "socket://127.0.0.1:%d" % svc.port
            run = subprocess.run([uri, "17", "till", "receipt", "1", "", f.name], executable=CUPS_SOCKET_BACKEND,
                                 env={"DEVICE_URI": uri, "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=harness.DEADLINE)
        self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
        svc.wait_for(texts.CLIENT_LEFT)
        wait_all_removed(svc, len(job))
        self.assertEqual(p.wait_bytes(len(job)), job)
        self.assertEqual(sum(printing.add_lines(svc)), len(job))


if __name__ == "__main__":
    unittest.main()
