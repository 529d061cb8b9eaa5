"""Helpers for the start-up, connection and printing tests, built on the harness only, so the
same tests run against the native build and the Windows build under Wine."""
import os
import fcntl
import re
import select
import shutil
import socket
import tempfile
import threading
import time

import harness
import texts

TIMESTAMP = r"\d{4}-\d{2}-\d{2} (?:0[1-9]|1[0-2]):[0-5]\d:[0-5]\d\.(?:0|[1-9]\d{0,2})"
WRITE_LINE = re.compile(re.escape(texts.WRITING) + r"(\d+)" + re.escape(texts.WRITING_PART) + r"(\d+)/(\d+)"
                        + re.escape(texts.WRITING_DELAY) + r"(-?\d+), " + TIMESTAMP)
ADD_LINE = re.compile(re.escape(texts.ADDED) + r"(\d+)" + re.escape(texts.ADDED_END) + TIMESTAMP)


def settings_text(**values):
    """config.yaml with one plain `key: value` line per setting, in the order given."""
    return "".join("%s: %s\n" % (key, value) for key, value in values.items())


def start(test, host="127.0.0.1", user=None, env=None, workdir=None, **values):
    """Starts the service on a free TCP port with these settings (as `user`, from
    harness.other_user(), with `env` added to its environment, and in `workdir`, if given) and
    waits for its listening line; the service is stopped and its folder removed when the test
    ends (a `workdir` of the test's own stays)."""
    port = harness.free_port(host)
    values.setdefault("server_host", "'%s'" % host)  # quoted: "::" is no plain scalar
    values.setdefault("server_port", port)
    svc = harness.Service(config=settings_text(**values), user=user, env=env, workdir=workdir)
    test.addCleanup(svc.cleanup)
    svc.start()
    svc.wait_listening()
    svc.host, svc.port = host, port
    return svc


def leak_check_env():
    """The environment of a service whose unwinding at a stop is checked: a sanitized build
    reports any leak as the process returns from main."""
    options = os.environ.get("ASAN_OPTIONS", "detect_leaks=1")
    return {"ASAN_OPTIONS": options + ":detect_leaks=1:atexit=1"}


def printer(test, index=0, read=True, owner=None):
    """A pty printer that is unplugged, and its folder removed, when the test ends."""
    p = harness.new_printer(index, read=read, owner=owner)

    def cleanup():
        if p.master is not None:
            p.unplug()
        if not harness.under_wine():
            shutil.rmtree(os.path.dirname(p.link), ignore_errors=True)

    test.addCleanup(cleanup)
    return p


def send(svc, data, host=None):
    """One client that sends `data` and closes."""
    with harness.connect(svc.port, host or svc.host) as s:
        s.sendall(data)


def send_blocks(svc, blocks):
    """One client that sends each block only after the service has queued the one before,
    so every block becomes a job of its own."""
    with harness.connect(svc.port, svc.host) as s:
        for block in blocks:
            before = len(add_lines(svc))
            s.sendall(block)
            svc.wait_count(is_add, before + 1, what="Add line")


def is_add(line):
    return ADD_LINE.fullmatch(line) is not None


def is_write(line):
    return WRITE_LINE.fullmatch(line) is not None


def add_lines(svc):
    """The sizes of the queued jobs, in the order of their "Add" lines."""
    return [int(m.group(1)) for m in map(ADD_LINE.fullmatch, svc.lines()) if m]


def write_lines(svc, lines=None):
    """(length, part, count, delay) of every "Write" line, in order."""
    found = []
    for line in svc.lines() if lines is None else lines:
        m = WRITE_LINE.fullmatch(line)
        if m:
            found.append(tuple(int(g) for g in m.groups()))
    return found


# Times on one scale for the service's timestamps and this process's clock: milliseconds into
# the quarter of an hour. Every time zone is a whole number of quarter hours from UTC, so
# the scale is the same in local time and in UTC, and the 12-hour clock drops out.
QUARTER_HOUR_MS = 15 * 60 * 1000


def clock_ms(timestamp):
    """A service timestamp "yyyy-MM-dd hh:mm:ss.m" on the quarter-hour scale."""
    minute, second, ms = (int(v) for v in re.fullmatch(
        r"\d{4}-\d{2}-\d{2} \d{2}:(\d{2}):(\d{2})\.(\d{1,3})", timestamp).groups())
    return ((minute % 15) * 60 + second) * 1000 + ms


def own_clock_ms():
    """This process's clock now, on the quarter-hour scale."""
    return int(time.time() * 1000) % QUARTER_HOUR_MS


def ms_between(earlier, later):
    """How many milliseconds `later` comes after `earlier` on the quarter-hour scale, across
    its wrap too; for times less than seven minutes apart."""
    half = QUARTER_HOUR_MS // 2
    return (later - earlier + half) % QUARTER_HOUR_MS - half


def timed_writes(svc):
    """(part, count, time on the quarter-hour scale) of every "Write" line, in order."""
    found = []
    for line in svc.lines():
        m = WRITE_LINE.fullmatch(line)
        if m:
            found.append((int(m.group(2)), int(m.group(3)), clock_ms(line.rsplit(", ", 1)[1])))
    return found


def record_arrivals(printer):
    """A list that gets (time on the quarter-hour scale, bytes received so far) for every
    chunk the printer receives from now on."""
    arrivals = []
    printer.watchers.append(lambda chunk: arrivals.append((own_clock_ms(), len(printer.data))))
    return arrivals


def arrival_of(arrivals, offset):
    """When the byte at `offset` of what the printer received arrived."""
    return next(t for t, total in arrivals if total > offset)


def writes_per_job(svc):
    """The (length, part, count, delay) of the "Write" lines of each removed job."""
    jobs, current = [], []
    for line in svc.lines():
        if line == texts.REMOVED:
            jobs.append(current)
            current = []
        else:
            current += write_lines(svc, [line])
    return jobs


def holds_open(pid, path):
    """Whether process `pid` has the file at `path` open (for a Windows program under Wine,
    the program's own process holds the descriptor)."""
    wanted = os.stat(path)
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            st = os.stat(os.path.join(folder, fd))
        except OSError:
            continue  # closed meanwhile
        if (st.st_dev, st.st_ino) == (wanted.st_dev, wanted.st_ino):
            return True
    return False


def wait_removed(svc, count=1):
    return svc.wait_count(lambda l: l == texts.REMOVED, count, what=repr(texts.REMOVED))


def expected_parts(size, part_size):
    """(length, part, count) of the parts a job of `size` bytes is cut into."""
    if part_size <= 0:
        part_size = size
    count = -(-size // part_size)
    return [(min(part_size, size - (k - 1) * part_size), k, count) for k in range(1, count + 1)]


def wait_released(p, timeout=harness.DEADLINE):
    """Waits until nobody holds the printer's port open any more (the master end reports a
    hang-up). Call it only once the service is known to have opened the port."""
    poller = select.poll()
    poller.register(p.master, select.POLLHUP)
    end = time.monotonic() + timeout
    while True:
        remaining = end - time.monotonic()
        if remaining <= 0:
            raise AssertionError("the service still holds the printer's port")
        for _, events in poller.poll(min(remaining, 0.5) * 1000):
            if events & select.POLLHUP:
                return


def read_exactly(p, count, timeout=harness.DEADLINE):
    """Reads exactly `count` bytes from a printer made with read=False, in this thread, and
    then stops reading: what the service writes after that stays in the pty."""
    data = bytearray()
    end = time.monotonic() + timeout
    while len(data) < count:
        remaining = end - time.monotonic()
        if remaining <= 0:
            raise AssertionError("printer received %d of %d bytes" % (len(data), count))
        ready, _, _ = select.select([p.master], [], [], remaining)
        if not ready:
            continue
        try:
            chunk = os.read(p.master, min(65536, count - len(data)))
        except OSError:
            chunk = b""
        if not chunk:  # nobody holds the port for the moment
            time.sleep(0.005)
            continue
        data += chunk
    return bytes(data)


class FifoPrinter(harness.ReceivedBytes):
    """A shared printer path that is a FIFO, held open here for reading and writing: the
    service's opens never wait, and nothing written between two of its opens is dropped.
    With read=False nothing is read until start_reading(): what the service writes stays in
    the pipe, and a write that does not fit waits."""

    def __init__(self, path, read=True):
        super().__init__("shared printer")
        self.path = path
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self._stop = False
        self._thread = None
        if read:
            self.start_reading()

    def start_reading(self):
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def read_until(self, count, timeout=harness.DEADLINE):
        """Before start_reading(): reads in this thread until `count` bytes have come in all,
        and no more than that, so that a write longer than the rest waits in the middle."""
        end = time.monotonic() + timeout
        while len(self.data) < count:
            remaining = end - time.monotonic()
            if remaining <= 0:
                raise AssertionError("shared printer received %d of %d bytes" % (len(self.data), count))
            ready, _, _ = select.select([self.fd], [], [], remaining)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, count - len(self.data))
            except BlockingIOError:
                continue
            self.received(chunk)

    def _read(self):
        while not self._stop:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 1 << 20)
            except BlockingIOError:
                continue
            self.received(chunk)

    def close(self):
        self._stop = True
        if self._thread:
            self._thread.join()
        os.close(self.fd)
        os.unlink(self.path)


class NetworkSink(harness.ReceivedBytes):
    """A network printer of the test's own: a TCP listener on loopback that takes one
    connection at a time and reads it to its end, then closes it. `connections` holds what
    each connection brought, in order. With `close_at` set, the connection being read is closed
    once that many bytes came in all (the printer goes away between two parts); with `reading`
    cleared, nothing is read (the printer stalls) until it is set again. `hold()` keeps the
    printer busy with another host of the test's own until `let_go()`. After the end of a
    connection's stream the printer waits `close_delay` seconds, calls `before_close` and
    closes its side; with `keep_open` it never does, and waits for the service to close."""

    def __init__(self, test, host="127.0.0.1", port=0):
        super().__init__("network printer")
        self.host = host
        self.listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.close_at = None
        self.reading = threading.Event()
        self.reading.set()
        self.close_delay = 0
        self.before_close = None
        self.keep_open = False
        self._holder = None
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        test.addCleanup(self.close)

    def name(self):
        """How the service names this printer: host:port, an IPv6 address in brackets."""
        return ("[%s]:%d" if ":" in self.host else "%s:%d") % (self.host, self.port)

    def hold(self):
        """Another host connects first and holds the printer; it sends nothing."""
        self._holder = socket.create_connection((self.host, self.port))
        self.wait_until(lambda: len(self.connections) >= 1, what="the other host's connection")

    def let_go(self):
        self._holder.close()
        self._holder = None

    def wait_connections(self, count):
        """Waits until `count` connections have ended; what each brought."""
        self.wait_until(lambda: self._ended >= count, what="%d connections ended" % count)
        return [bytes(c) for c in self.connections]

    _ended = 0

    def _serve(self):
        while not self._stop:
            ready, _, _ = select.select([self.listener], [], [], 0.05)
            if not ready:
                continue
            conn, _ = self.listener.accept()
            with self._cond:
                self.connections.append(bytearray())
                self._cond.notify_all()
            if self._read(conn):
                self._end(conn)
            conn.close()
            with self._cond:
                self._ended += 1
                self._cond.notify_all()

    def _read(self, conn):
        current = self.connections[-1]
        while not self._stop:
            if not self.reading.wait(0.05):
                continue
            limit = 1 << 20
            if self.close_at is not None:
                limit = self.close_at - len(self.data)
                if limit <= 0:
                    self.close_at = None
                    return False
            ready, _, _ = select.select([conn], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = conn.recv(limit)
            except (ConnectionResetError, ConnectionAbortedError):
                return False
            if not chunk:
                return True  # the end of the service's stream
            with self._cond:
                current += chunk
            self.received(chunk)
        return False

    CLOSE_WAIT = 8  # Linux's TCP state, the first byte of TCP_INFO

    def _end(self, conn):
        if self.keep_open:
            while not self._stop and conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == self.CLOSE_WAIT:
                time.sleep(0.01)
        time.sleep(self.close_delay)
        if self.before_close:
            self.before_close()

    def close(self):
        self._stop = True
        self._thread.join()
        self.listener.close()
        if self._holder:
            self._holder.close()


def unique_name(prefix):
    """A computer or share name no other test uses (under Wine the shared folder is the
    prefix's, not the service's)."""
    return "%s%d%04d" % (prefix, os.getpid(), next(_names))


def _counter():
    n = 0
    while True:
        n += 1
        yield n


_names = _counter()


def client_port(s):
    return s.getsockname()[1]


def is_refused_by_peer(s):
    """True when the service closed this connection without reading from it: the client sees
    the end of the stream (or a reset)."""
    try:
        return s.recv(1) == b""
    except (ConnectionResetError, ConnectionAbortedError):
        return True
    except socket.timeout:
        return False


def is_last_part(line):
    m = WRITE_LINE.fullmatch(line)
    return m is not None and m.group(2) == m.group(3)


def sizes_of_new_jobs(svc, known, total):
    """Waits until the jobs after the first `known` ones hold `total` bytes; their sizes."""
    sizes, start, seen = [], 0, 0
    while sum(sizes) < total:
        i = svc.wait_for(is_add, start, what="Add lines for %d bytes" % total)
        start, seen = i + 1, seen + 1
        if seen > known:
            sizes.append(int(ADD_LINE.fullmatch(svc.lines()[i]).group(1)))
    return sizes


def wait_queued(svc, total):
    """Waits until the queued jobs hold `total` bytes (a client's data may arrive in several
    blocks); the number of jobs."""
    return len(sizes_of_new_jobs(svc, 0, total))


def boundary_before_long_part(job_sizes, part_size, min_length):
    """The first place in the stream of jobs where a part (not the first of its job) of at
    least `min_length` bytes begins: (offset in the stream, job number, part number)."""
    offset = 0
    for job_number, size in enumerate(job_sizes, 1):
        for length, part, _ in expected_parts(size, part_size):
            if part > 1 and length >= min_length:
                return offset, job_number, part
            offset += length
    return None


def pty_capacity():
    """The most bytes a pty takes from its user before a write would block while nobody reads
    the other end (it depends on the sizes of the writes)."""
    import pty
    import tty
    most = 0
    for size in (1, 100, 4096, 65536):
        master, slave = pty.openpty()
        try:
            tty.setraw(master)
            tty.setraw(slave)
            os.set_blocking(slave, False)
            written = 0
            try:
                while True:
                    written += os.write(slave, b"x" * size)
            except BlockingIOError:
                pass
            most = max(most, written)
        finally:
            os.close(slave)
            os.close(master)
    return most


class DeviceReader(harness.ReceivedBytes):
    """The reading end of a FIFO standing in for a printer device. It holds no writing end, so
    it sees each close of the service's: `closes` counts them. stop() takes the reader away
    (the device vanishes); start() brings one back."""

    def __init__(self, test):
        super().__init__("device")
        folder = tempfile.mkdtemp(prefix="rawspool-device-")
        test.addCleanup(lambda: (self.stop(), os.unlink(self.path), os.rmdir(folder)))
        self.path = os.path.join(folder, "lp0")
        os.mkfifo(self.path)
        self.closes = 0
        self._fd = None
        self._thread = None
        self._stopping = False

    def start(self):
        self._fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        self._stopping = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        return self

    def _read(self):
        writer = False
        while not self._stopping:
            ready, _, _ = select.select([self._fd], [], [], 0.02)
            if not ready:
                continue
            chunk = os.read(self._fd, 1 << 20)
            if chunk:
                writer = True
                self.received(chunk)
                continue
            if writer:  # the writer closed its end
                writer = False
                with self._cond:
                    self.closes += 1
                    self._cond.notify_all()
            time.sleep(0.01)  # no writer: the end of the stream reads at once until one comes

    def stop(self):
        if self._thread:
            self._stopping = True
            self._thread.join()
            self._thread = None
            os.close(self._fd)


# The printer stand-ins of the output contract: one class per output, each making its printer,
# the settings that point the service at it, and the check that a client's data arrived.
# prepare() comes before the service starts, attach() after; clients_received() waits for
# the data of the clients, each sent by a connection of its own, and returns what arrived
# and what was expected, in the form the output keeps them. For a printer missing at first:
# prepare_missing() before the start, block() after it, is_failure() for each failed attempt's
# line and check_failure() for what surrounds it, bring_back(), and check_back() at the end.
# For a printer lost in the middle of a job, per case of lost_cases(): prepare_lost() before
# the start with the settings of lost_settings(); lose() sends the job and takes the printer
# away while a part is under way, and returns a Lost (or None when the moment was missed, for
# another try with a fresh service); is_lost_failure() for the lines of the failure and the
# retries; bring_back_lost(); received_lost() for what the printer ended up with and what it
# should hold, and check_lost() for the output's own rule for the part in flight.


class Lost:
    """A printer lost in the middle of a job: every byte sent, the sizes of the queued jobs,
    and the job and the part it resumes at once the printer is back."""

    def __init__(self, sent, jobs, job, part, **more):
        self.sent, self.jobs, self.job, self.part = sent, jobs, job, part
        self.__dict__.update(more)


class Output:
    connection = None  # and the prefix of its part size and pause keys
    prefix = None
    skip = None  # why the output cannot be used here, if it cannot
    skip_back = None  # why a missing printer cannot come back here, if it cannot
    lost_failures = 1  # how many failure lines a lost printer shows before it is brought back

    def where(self):
        """The settings that name the printer."""
        raise NotImplementedError

    def settings(self, buffer, delay):
        values = dict(connection=self.connection, **self.where())
        values[self.prefix + "_delay"] = delay
        if buffer is not None:
            values[self.prefix + "_buffer"] = buffer
        return values

    def attach(self, test, svc):
        pass

    def block(self, test, svc):
        pass

    def check_failure(self, test, svc, lines, at):
        pass

    def check_back(self, test, svc):
        pass

    def lost_cases(self):
        return (None,)

    def check_lost(self, test, svc, lost, lines, first):
        pass


class PtyOutput(Output):
    """A serial port: a pty (under Wine, the COM port behind it)."""
    name = "pty"
    connection = prefix = "serial"

    def prepare(self, test):
        self.printer = printer(test)

    def where(self):
        return dict(serial_port=self.printer.port_name)

    def clients_received(self, clients):
        sent = b"".join(clients)
        return self.printer.wait_bytes(len(sent)), sent

    def prepare_missing(self, test):
        self.printer = printer(test, read=False)
        self.printer.unplug()

    def is_failure(self, line):
        return line.startswith(texts.EXCEPTION)

    def check_failure(self, test, svc, lines, at):
        test.assertEqual(lines[at - 2:at], [texts.OPENING_PORT + self.printer.port_name, ""])
        test.assertTrue(is_write(lines[at - 3]), lines[at - 3])

    def bring_back(self, test, svc):
        self.printer.plug()

    def check_back(self, test, svc):
        wait_released(self.printer)
        test.assertEqual(svc.lines().count(texts.PORT_OPENED + self.printer.port_name), 1)

    # Lost: the pty is read here, by hand, up to the end of one part, and unplugged there. The
    # next part is longer than the pty can hold, so it cannot have been written whole: it is
    # the part that fails, and nothing after it was counted as sent.
    def prepare_lost(self, test, case):
        self.capacity = pty_capacity()
        self.printer = printer(test, read=False)

    def lost_settings(self, case):
        return 2 * self.capacity, 0

    def lose(self, test, svc, case):
        part_size = 2 * self.capacity
        sent, job_sizes, cut = b"", [], None
        for _ in range(10):  # blocks are as the network cut them: send until one job is long enough
            data = os.urandom(1 << 20)
            send(svc, data)
            sent += data
            job_sizes += sizes_of_new_jobs(svc, len(job_sizes), len(data))
            cut = boundary_before_long_part(job_sizes, part_size, self.capacity * 3 // 2)
            if cut:
                break
        test.assertIsNotNone(cut, "no job of two long parts in %r" % job_sizes)
        offset, job_number, part_number = cut
        before = read_exactly(self.printer, offset)
        self.printer.unplug()
        return Lost(sent, job_sizes, job_number, part_number, offset=offset, before=before)

    def is_lost_failure(self, line):
        return line.startswith(texts.EXCEPTION)  # a failed reopen after the unplug

    def bring_back_lost(self, test, svc):
        self.printer.plug()

    def received_lost(self, test, lost):
        wait_released(self.printer)
        test.assertEqual(lost.before, lost.sent[:lost.offset])
        return lost.before + self.printer.wait_bytes(len(lost.sent) - lost.offset), lost.sent

    def check_lost(self, test, svc, lost, lines, first):
        # Parts are handed to the port without waiting for the line, so later parts may have
        # been handed over (and then dropped with the failed one) before the failure showed.
        numbers = [w[1] for w in writes_per_job(svc)[lost.job - 1]]
        for earlier in range(1, lost.part):
            test.assertEqual(numbers.count(earlier), 1, numbers)
        first_retry = first - 3
        test.assertEqual(write_lines(svc, [lines[first_retry]])[0][1], lost.part)
        failure = lines[first_retry - 1]  # the failed write's own text, then the port was closed
        test.assertTrue(failure and not is_write(failure) and not failure.startswith(texts.EXCEPTION), failure)
        reopened = len(lines) - 1 - lines[::-1].index(texts.PORT_OPENED + self.printer.port_name)
        resumed = write_lines(svc, [lines[reopened - 3]])
        test.assertEqual([w[1] for w in resumed], [lost.part], "the job resumed elsewhere")
        count = resumed[0][2]
        after = [w[1] for w in write_lines(svc, lines[reopened:])][:count - lost.part]
        test.assertEqual(after, list(range(lost.part + 1, count + 1)))


class SharedPathOutput(Output):
    """A shared printer path, a FIFO that keeps every part written to it."""
    name = "shared path"
    connection = prefix = "shared"

    def prepare(self, test):
        self.pc, self.share = unique_name("PC"), "CONTRACT"

    def where(self):
        return dict(shared_name_pc=self.pc, shared_name_printer=self.share)

    def attach(self, test, svc):
        self.fifo = FifoPrinter(harness.shared_printer_file(svc, self.pc, self.share))
        test.addCleanup(self.fifo.close)

    def clients_received(self, clients):
        sent = b"".join(clients)
        return self.fifo.wait_bytes(len(sent)), sent

    def prepare_missing(self, test):
        self.prepare(test)

    def block(self, test, svc):
        # A folder in the path's place cannot be opened for writing, like a share that cannot
        # be reached. The path is a link to that folder, so that the share comes back by one
        # rename, with no moment in which a retry would make a file of that name.
        self.target = target = harness.shared_printer_file(svc, self.pc, self.share)
        os.mkdir(target + ".folder")
        os.symlink(os.path.basename(target) + ".folder", target)
        test.addCleanup(lambda: os.path.lexists(target) and os.unlink(target))
        test.addCleanup(lambda: os.path.isdir(target + ".folder") and os.rmdir(target + ".folder"))

    def is_failure(self, line):
        return line.startswith("IOException: ") and "'\\\\%s\\%s'" % (self.pc, self.share) in line \
            and re.search(r"\d", line) is not None

    def check_failure(self, test, svc, lines, at):
        test.assertTrue(is_write(lines[at - 1]), lines[at - 1])

    def bring_back(self, test, svc):
        # The share is back, as a FIFO that keeps every part written to it.
        self.fifo = FifoPrinter(self.target + ".fifo")
        test.addCleanup(self.fifo.close)
        os.symlink(os.path.basename(self.target) + ".fifo", self.target + ".link")
        os.replace(self.target + ".link", self.target)

    # Lost: the share is a FIFO that nobody reads yet, cut down to one page: the first part
    # fits, the second cannot, so the job waits in the second part's write while the share is
    # taken away. The second part then ends in the FIFO and the third fails; the parts before
    # it reached the printer and must not come again.
    lost_failures = 2  # the failed part, and a retry that fails too

    def lost_cases(self):
        # With a pause after each part, and without (the rest of the job then goes to the
        # share's thread in one run).
        return (5, 0)

    def prepare_lost(self, test, case):
        self.prepare(test)
        self.page = os.sysconf("SC_PAGE_SIZE")

    def lost_settings(self, case):
        return self.page * 3 // 4, case

    def lose(self, test, svc, case):
        part = self.page * 3 // 4
        self.target = target = harness.shared_printer_file(svc, self.pc, self.share)
        self.fifo = FifoPrinter(target, read=False)
        test.addCleanup(self.fifo.close)
        test.assertEqual(fcntl.fcntl(self.fifo.fd, fcntl.F_SETPIPE_SZ, self.page), self.page)
        test.addCleanup(self.bring_back_lost, test, svc)
        job = os.urandom(2 * part + part // 2)
        send(svc, job)
        svc.wait_count(is_write, 2, what="the second part under way")
        # The share goes only once the service holds it open for the second part: taken away
        # before that open, the open would make a new file where the share was.
        harness.until(lambda: holds_open(svc.proc.pid, target), "the share open for the second part")
        os.rename(target, target + ".aside")
        # A folder where the share was cannot be written, even by root. The path is a link to
        # it, so that the share comes back by one rename, with no moment in which a retry
        # would make a file of that name.
        os.mkdir(target + ".folder")
        os.symlink(os.path.basename(target) + ".folder", target)
        self.fifo.start_reading()
        return Lost(job, [len(job)], 1, 3)

    def is_lost_failure(self, line):
        return line.startswith("IOException: ") and "'\\\\%s\\%s'" % (self.pc, self.share) in line

    def bring_back_lost(self, test, svc):
        if not os.path.lexists(self.target + ".aside"):
            return  # back already
        os.replace(self.target + ".aside", self.target)  # over the link: no moment without a share
        os.rmdir(self.target + ".folder")

    def received_lost(self, test, lost):
        return self.fifo.wait_bytes(len(lost.sent)), lost.sent

    def check_lost(self, test, svc, lost, lines, first):
        test.assertEqual(write_lines(svc, [lines[first - 1]])[0][1], lost.part, "the part that failed")
        parts = [w[1] for w in write_lines(svc, lines)]
        retries = parts.count(lost.part) - 1
        test.assertEqual(parts, list(range(1, lost.part + 1)) + [lost.part] * retries + list(range(lost.part + 1, 4)))


class DeviceOutput(Output):
    """`connection: printer` with a device path: a FIFO under a path starting with /."""
    name = "device"
    connection = prefix = "printer"
    skip = "device paths are a POSIX form of printer_name" if harness.under_wine() else None

    def prepare(self, test):
        self.device = DeviceReader(test).start()

    def where(self):
        return dict(printer_name=self.device.path)

    def clients_received(self, clients):
        sent = b"".join(clients)
        return self.device.wait_bytes(len(sent)), sent

    def prepare_missing(self, test):
        # Nobody reads the FIFO yet: each open fails.
        self.device = DeviceReader(test)

    def is_failure(self, line):
        return line == "IOException: Open '%s' failed: No such device or address (error 6)" % self.device.path

    def bring_back(self, test, svc):
        self.device.start()

    # Lost: the reader goes between two parts; the part whose write failed comes again, with
    # what follows, once a reader is back: nothing twice, nothing skipped. A part fits in a
    # pipe whole, so none is left half-read.
    def prepare_lost(self, test, case):
        self.device = DeviceReader(test).start()

    def lost_settings(self, case):
        return 1000, 400

    def lose(self, test, svc, case):
        job = os.urandom(1000 * 8)
        send(svc, job)
        self.device.wait_bytes(3 * 1000)
        self.device.stop()
        if len(write_lines(svc)) == 3 and len(self.device.data) == 3 * 1000:
            return Lost(job, [len(job)], 1, 4)
        return None  # the fourth part came before the reader went: what the pipe held went with it

    def is_lost_failure(self, line):
        return line == "IOException: Write '%s' failed: Broken pipe (error 32)" % self.device.path

    def bring_back_lost(self, test, svc):
        self.device.start()

    def received_lost(self, test, lost):
        return self.device.wait_bytes(len(lost.sent)), lost.sent

    def check_lost(self, test, svc, lost, lines, first):
        test.assertEqual([w[1] for w in write_lines(svc, lines)][:5], [1, 2, 3, 4, 4])


class CupsQueueOutput(Output):
    """`connection: printer` with an installed printer's name: a raw queue of a private cupsd
    (under Wine, through Wine's spooler), whose printer keeps each document apart. Each
    client's data is one document."""
    name = "CUPS queue"
    connection = prefix = "printer"
    skip_back = "Wine's spooler knows only the printers installed before its session" if harness.under_wine() else None

    def __init__(self, queue, sink, server, new_sink):
        self.queue, self.sink, self.server, self.new_sink = queue, sink, server, new_sink

    def prepare(self, test):
        self.before = len(self.sink.wait_jobs(len(self.sink.jobs())))

    def where(self):
        return dict(printer_name=self.queue)

    def clients_received(self, clients):
        self.sink.wait_jobs(self.before + len(clients))
        return self.sink.jobs()[self.before:], list(clients)

    def prepare_missing(self, test):
        # A queue of a name nobody installed yet; it is installed, with a printer of its own.
        self.queue = unique_name("NUEVA")
        self.sink = None

    def is_failure(self, line):
        if harness.under_wine():
            return line == "Printer '%s': OpenPrinter failed: Invalid printer name (error 1801)" % self.queue
        return line == "Printer '%s': Create job failed: The printer or class does not exist. (error 1030)" % self.queue

    def bring_back(self, test, svc):
        self.sink = self.new_sink(test)
        self.before = 0
        self.server.add_raw_queue(self.queue, self.sink.port)

    # Lost: the server goes away while a document is being sent; nothing of it prints, and
    # the job comes again whole as a new document once the server is back. With a client's
    # data in several jobs, those already handed over whole into the lost document come again
    # too, in the same new document. Cases: (jobs, parts written before the server goes).
    def lost_cases(self):
        return ((1, 3), (3, 14))

    def prepare_lost(self, test, case):
        # A job CUPS is still printing when it stops is printed again after its start: the jobs
        # of the tests before are done first.
        harness.until(lambda: all(j.state != "processing" for j in self.server.jobs()), "no job printing")
        self.before = len(self.sink.wait_jobs(len(self.sink.jobs())))

    def lost_settings(self, case):
        return 1000, 200

    def lose(self, test, svc, case):
        blocks, stop_after = case
        job = os.urandom(30000)  # six seconds of parts: the server goes well before the last
        with harness.connect(svc.port) as s:
            for number, at in enumerate(range(0, len(job), len(job) // blocks), 1):
                s.sendall(job[at:at + len(job) // blocks])
                svc.wait_count(is_add, number, what="Add line %d" % number)
        jobs = sizes_of_new_jobs(svc, 0, len(job))
        svc.wait_count(is_write, stop_after, what="%d parts" % stop_after)
        test.addCleanup(lambda: self.server.running() or self.server.start())
        self.server.stop()
        return Lost(job, jobs, 1, 1)

    def is_lost_failure(self, line):
        return line.startswith("Printer '%s': " % self.queue)

    def bring_back_lost(self, test, svc):
        self.server.start()

    def received_lost(self, test, lost):
        self.sink.wait_jobs(self.before + 1)
        return self.sink.jobs()[self.before:], [lost.sent]


class NetworkOutput(Output):
    """`connection: network`: a TCP listener of the test's own on loopback."""
    name = "network"
    connection = prefix = "network"

    def prepare(self, test):
        self.sink = NetworkSink(test)
        self.port = self.sink.port

    def where(self):
        return dict(network_host="127.0.0.1", network_port=self.port)

    def clients_received(self, clients):
        sent = b"".join(clients)
        return self.sink.wait_bytes(len(sent)), sent

    def prepare_missing(self, test):
        # Nobody listens on the port yet: each connection is refused.
        self.port = harness.free_port()
        self.sink = None

    def is_failure(self, line):
        return line.startswith("Network printer '127.0.0.1:%d': Connect failed: " % self.port) \
            and re.search(r" \(error \d+\)$", line) is not None

    def check_failure(self, test, svc, lines, at):
        test.assertTrue(is_write(lines[at - 1]), lines[at - 1])

    def bring_back(self, test, svc):
        self.sink = NetworkSink(test, port=self.port)

    def check_back(self, test, svc):
        test.assertEqual(len(self.sink.wait_connections(1)), 1, "the job went over one connection")

    # Lost: the printer closes the connection once three parts came, while the service pauses
    # after the third; the fourth part fails, and the job resumes there over a new connection.
    # Where the system does not tell what the printer acknowledged (Windows), nothing of a
    # connection that failed is known to have arrived: the job comes again whole.
    def prepare_lost(self, test, case):
        self.prepare(test)

    def lost_settings(self, case):
        return 1000, 200

    def lose(self, test, svc, case):
        job = os.urandom(8 * 1000)
        self.sink.close_at = 3 * 1000
        send(svc, job)
        return Lost(job, [len(job)], 1, 1 if harness.under_wine() else 4)

    def is_lost_failure(self, line):
        return line.startswith("Network printer '127.0.0.1:%d': Write failed: " % self.port)

    def bring_back_lost(self, test, svc):
        pass  # the printer takes the next connection

    def received_lost(self, test, lost):
        resumed = lost.sent[(lost.part - 1) * 1000:]
        return self.sink.wait_connections(2), [lost.sent[:3000], resumed]

    def check_lost(self, test, svc, lost, lines, first):
        test.assertEqual([w[1] for w in write_lines(svc, lines)], [1, 2, 3, 4] + list(range(lost.part, 9)))
