"""A printer that talks back, written from the vendors' manuals: an ESC/POS receipt printer
(real-time status DLE EOT n answered as it arrives, even amid a command's data; GS r n answered
once everything before it is processed; Automatic Status Back, GS a n, pushed when it is set and
at each change) or a ZPL label printer (~HS answered with its three strings; no answer at all
while out of media, out of ribbon or with its head open, as the ZPL guide says).

It swallows print data, can be switched to paper out, cover open, offline, paper low, an error,
silent (answers nothing) or not reading (takes no byte, so the line fills up), and records where
each status request falls in what it was sent. While it cannot print, it processes nothing: a
GS r waits, as the print data before it does. It sits on a pty (SimulatedSerialPrinter) or on a
TCP listener (SimulatedNetworkPrinter)."""
import os
import select
import socket
import tempfile
import threading
import time

import harness

DLE, EOT, GS, ESC = 0x10, 0x04, 0x1D, 0x1B

READY, PAPER_LOW, PAPER_OUT, COVER_OPEN, OFFLINE, ERROR = (
    "ready", "paper low", "paper out", "cover open", "offline", "error")

# What a status request looks like in the stream, per language.
ESCPOS_REQUESTS = tuple(bytes([DLE, EOT, n]) for n in (1, 2, 3, 4)) + (
    bytes([GS, 0x72, 1]), bytes([GS, 0x72, 2]), bytes([GS, 0x72, 49]), bytes([GS, 0x72, 50]))
ZPL_REQUESTS = (b"~HS",)


class Simulation:
    """The printer itself, transport aside: `take(chunk)` reads what the host sent and returns
    what the printer answers at once; `answers` calls `push(bytes)` for what it sends later
    (ASB at a change, a GS r answered once processing resumes)."""

    def __init__(self, language, push, asb=True, zpl_silent_when_faulted=True):
        self.language = language
        self.push = push
        self.asb_supported = asb
        self.zpl_silent_when_faulted = zpl_silent_when_faulted
        self.state = READY
        self.error_cause = "cutter"  # of the ESC/POS errors: cutter, mechanism, unrecoverable, temperature
        self.silent = False
        self.paused = False  # ZPL: pause pressed
        self.ribbon_out = False
        self.busy = False  # still printing what it has (ready, but processes nothing for now)
        self.asb = 0  # GS a n in force
        self.stream = bytearray()  # everything received, in order
        self.requests = []  # (offset in stream, request) of each status request seen
        self.answered = []  # (time, request) of each answer sent
        self.processed = 0  # stream bytes processed (printed)
        self.labels = 0  # ZPL formats printed
        self._lock = threading.RLock()
        self._pending = bytearray()  # received, not processed yet
        self._rt = bytearray()  # a DLE EOT being read across chunks

    # -- the host's side -------------------------------------------------------------------
    def take(self, chunk):
        with self._lock:
            out = bytearray()
            start = len(self.stream)
            self.stream += chunk
            if self.language == "escpos":
                out += self._real_time(chunk, start)
            else:
                out += self._tilde(start)
            self._pending += chunk
            out += self._process()
            return bytes(out)

    def can_print(self):
        return self.state in (READY, PAPER_LOW) and not self.paused and not self.ribbon_out

    # -- switches --------------------------------------------------------------------------
    def set_state(self, state, cause=None):
        with self._lock:
            self.state = state
            if cause:
                self.error_cause = cause
            out = bytearray(self._asb_block()) if self.language == "escpos" and self.asb and not self.silent else bytearray()
            out += self._process()
        if out:
            self.push(bytes(out))

    def set_busy(self, busy):
        """Busy, it is ready but takes its time over what it has: a GS r waits behind it."""
        with self._lock:
            self.busy = busy
            out = self._process()
        if out:
            self.push(bytes(out))

    def set_silent(self, silent):
        with self._lock:
            self.silent = silent

    # -- ESC/POS -----------------------------------------------------------------------------
    def _real_time(self, chunk, start):
        """DLE EOT n is answered as it arrives, wherever it is (also amid a command's data, which
        is why a host must never send it there)."""
        out = bytearray()
        for i, b in enumerate(chunk):
            if self._rt or b == DLE:
                self._rt.append(b)
                if len(self._rt) == 2 and self._rt[1] != EOT:
                    self._rt.clear()
                elif len(self._rt) == 3:
                    n = self._rt[2]
                    self._rt.clear()
                    if 1 <= n <= 4:
                        self.requests.append((start + i - 2, bytes([DLE, EOT, n])))
                        if not self.silent:
                            out.append(self._real_time_status(n))
                            self.answered.append((time.monotonic(), bytes([DLE, EOT, n])))
        return out

    def _real_time_status(self, n):
        s = self.state
        if n == 1:  # printer status: bits 1 and 4 fixed on; bit 3 off-line
            return 0x12 | (0x08 if s != READY and s != PAPER_LOW else 0)
        if n == 2:  # off-line cause: bit 2 cover open, bit 5 paper-end stop, bit 6 error
            return 0x12 | (0x04 if s == COVER_OPEN else 0) | (0x20 if s == PAPER_OUT else 0) | (0x40 if s == ERROR else 0)
        if n == 3:  # error cause: bit 3 cutter, bit 5 unrecoverable, bit 6 auto-recoverable
            cause = {"cutter": 0x08, "unrecoverable": 0x20, "temperature": 0x40}.get(self.error_cause, 0x04)
            return 0x12 | (cause if s == ERROR else 0)
        # roll paper sensor: bits 2, 3 near end; bits 5, 6 paper end
        return 0x12 | (0x0C if s in (PAPER_LOW, PAPER_OUT) else 0) | (0x60 if s == PAPER_OUT else 0)

    def _asb_block(self):
        s = self.state
        first = 0x10 | (0x08 if s not in (READY, PAPER_LOW) else 0) | (0x20 if s == COVER_OPEN else 0)
        cause = {"cutter": 0x08, "mechanism": 0x04, "unrecoverable": 0x20, "temperature": 0x40}[self.error_cause]
        second = cause if s == ERROR else 0
        third = (0x03 if s in (PAPER_LOW, PAPER_OUT) else 0) | (0x0C if s == PAPER_OUT else 0)
        return bytes([first, second, third, 0x00])

    def _process(self):
        """Works through what was received while it can print: print data is swallowed (and a
        raster image's or a bit image's data skipped whole), GS a and GS r are carried out."""
        out = bytearray()
        if self.language == "zpl":
            return self._process_zpl()
        p = self._pending
        while p and self.can_print() and not self.busy:
            b = p[0]
            if b == GS and len(p) >= 2 and p[1] == ord("v"):  # GS v 0 m xL xH yL yH data
                if len(p) < 8:
                    break
                size = 8 + (p[4] + 256 * p[5]) * (p[6] + 256 * p[7])
            elif b == ESC and len(p) >= 2 and p[1] == ord("*"):  # ESC * m nL nH data
                if len(p) < 5:
                    break
                dots = p[3] + 256 * p[4]
                size = 5 + (dots if p[2] in (0, 1) else 3 * dots)
            elif b == GS and len(p) >= 2 and p[1] in (ord("a"), ord("r")):
                if len(p) < 3:
                    break
                size = 3
                if p[1] == ord("a"):
                    self.asb = p[2] if self.asb_supported else 0
                    if self.asb and not self.silent:
                        out += self._asb_block()
                else:
                    offset = len(self.stream) - len(p)
                    self.requests.append((offset, bytes(p[:3])))
                    if not self.silent and p[2] in (1, 49):
                        out.append(0x03 if self.state == PAPER_LOW else 0x00)  # 0xx0xxxx: paper sensor status
                        self.answered.append((time.monotonic(), bytes(p[:3])))
            elif b == GS and len(p) == 1 or b == ESC and len(p) == 1:
                break  # a command cut between two reads: wait for the rest
            else:
                size = 1
            if len(p) < size:
                break
            del p[:size]
            self.processed += size
        return out

    # -- ZPL ---------------------------------------------------------------------------------
    def _tilde(self, start):
        """~HS is carried out as it arrives; the answer's three strings, unless faulted."""
        out = bytearray()
        text = bytes(self.stream)
        at = max(0, start - 2)
        while True:
            i = text.find(b"~HS", at)
            if i < 0:
                break
            at = i + 3
            if i + 3 <= start:
                continue
            self.requests.append((i, b"~HS"))
            faulted = self.state in (PAPER_OUT, COVER_OPEN) or self.ribbon_out
            if self.silent or (faulted and self.zpl_silent_when_faulted):
                continue
            formats = bytes(self._pending).count(b"^XA")
            out += b"\x02030,%d,%d,1245,%03d,0,0,0,000,0,0,0\x03\r\n" % (
                1 if self.state == PAPER_OUT else 0, 1 if self.paused or not self.can_print() else 0, formats)
            out += b"\x02001,0,%d,%d,0,2,6,0,%08d,1,000\x03\r\n" % (
                1 if self.state == COVER_OPEN else 0, 1 if self.ribbon_out else 0, 0)
            out += b"\x021234,0\x03\r\n"
            self.answered.append((time.monotonic(), b"~HS"))
        return out

    def _process_zpl(self):
        while self.can_print() and not self.busy:
            end = self._pending.find(b"^XZ")
            if end < 0:
                break
            del self._pending[:end + 3]
            self.labels += 1
        self._pending = self._pending.replace(b"~HS", b"")
        return b""


def split_stream(stream, jobs, requests):
    """Splits what the printer received into the jobs (sent in this order) and the status
    requests between them. The answer: for each place between jobs (0: before the first), the
    requests found there; raises AssertionError where a job's bytes do not follow one another
    whole (a request inside a job) or where bytes that are neither come."""
    places = [[] for _ in range(len(jobs) + 1)]
    at, job = 0, 0
    stream = bytes(stream)
    opening = (bytes([GS, ord("a")]),)
    while at < len(stream):
        if job < len(jobs) and stream.startswith(jobs[job], at):
            at += len(jobs[job])
            job += 1
            continue
        found = next((r for r in requests if stream.startswith(r, at)), None)
        if found is None and stream.startswith(opening[0], at):
            found = stream[at:at + 3]
        if found is None:
            raise AssertionError("at byte %d, after %d jobs whole, neither job %d nor a request comes: %r"
                                 % (at, job, job + 1, stream[at:at + 24]))
        places[job].append(found)
        at += len(found)
    if job != len(jobs):
        raise AssertionError("only %d of %d jobs came whole" % (job, len(jobs)))
    return places


class SimulatedSerialPrinter(harness.PtyPrinter):
    """The simulation on a pty, reached by the `serial_port` setting `port_name`."""

    def __init__(self, test, language="escpos", index=0, **options):
        if harness.under_wine():
            name = "COM%d" % (7 + index)
            link = os.path.join(os.environ["RAWSPOOL_WINE_PORTS"], name)
        else:
            folder = tempfile.mkdtemp(prefix="rawspool-sim-")
            link = os.path.join(folder, "printer%d" % index)
            name = link
        self.reading = threading.Event()
        self.reading.set()
        self.sim = Simulation(language, self._send, **options)
        super().__init__(link, read=True)
        self.port_name = name
        test.addCleanup(self._cleanup)

    def _cleanup(self):
        if self.master is not None:
            self.unplug()

    def _send(self, data):
        with self._fd_lock:
            if self.master is None:
                return
            view = memoryview(data)
            end = time.monotonic() + harness.DEADLINE
            while view and time.monotonic() < end:
                try:
                    n = os.write(self.master, view)
                    view = view[n:]
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError:
                    return  # nobody holds the line just now: the answer is lost, as on a real line

    def received(self, chunk):
        answer = self.sim.take(chunk)
        super().received(chunk)
        if answer:
            self._send(answer)

    def _read(self, master, generation):
        while True:
            if not self.reading.is_set():
                self.reading.wait(0.05)
                with self._fd_lock:
                    if self.generation != generation:
                        return
                continue
            super_read_once = self._read_once(master, generation)
            if super_read_once is False:
                return

    def _read_once(self, master, generation):
        try:
            select.select([master], [], [], 0.05)
        except (OSError, ValueError):
            pass
        with self._fd_lock:
            if self.generation != generation:
                return False
            try:
                chunk = os.read(master, 65536)
            except BlockingIOError:
                return None
            except OSError:
                chunk = b""
        if not chunk:
            time.sleep(0.005)
            return None
        self.received(chunk)
        return True


class SimulatedNetworkPrinter(harness.ReceivedBytes):
    """The simulation on a TCP listener of loopback (one connection at a time, as a printer's
    raw port); `host`, `port` and `name()` as the service names it."""

    def __init__(self, test, language="escpos", host="127.0.0.1", **options):
        super().__init__("network printer")
        self.host = host
        self.sim = Simulation(language, self._send, **options)
        self.reading = threading.Event()
        self.reading.set()
        self.listener = socket.socket(socket.AF_INET)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self._conn = None
        self._send_lock = threading.Lock()
        self._stop = False
        threading.Thread(target=self._serve, daemon=True).start()
        test.addCleanup(self.close)

    def name(self):
        return "%s:%d" % (self.host, self.port)

    def _send(self, data):
        with self._send_lock:
            if self._conn is not None:
                try:
                    self._conn.sendall(data)
                except OSError:
                    pass

    def _serve(self):
        while not self._stop:
            try:
                ready, _, _ = select.select([self.listener], [], [], 0.05)
                if not ready:
                    continue
                conn, _ = self.listener.accept()
            except (OSError, ValueError):
                return  # closed at the end of the test
            with self._send_lock:
                self._conn = conn
            with self._cond:
                self.connections += 1
                self._cond.notify_all()
            while not self._stop:
                if not self.reading.is_set():
                    self.reading.wait(0.05)
                    continue
                ready, _, _ = select.select([conn], [], [], 0.05)
                if not ready:
                    continue
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                answer = self.sim.take(chunk)
                self.received(chunk)
                if answer:
                    self._send(answer)
            with self._send_lock:
                self._conn = None
            conn.close()

    def close(self):
        self._stop = True
        self.listener.close()
