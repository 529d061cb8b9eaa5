"""Black-box harness: runs the real rawspool binary in a fresh folder with its own config.yaml.

The binary comes from RAWSPOOL_BIN. When RAWSPOOL_WINE is set, it is a Windows .exe run
under Wine with the prefix in WINEPREFIX (see wine_env.py). Lines are waited for with a
deadline; nothing here sleeps a fixed time and hopes.
"""
import datetime
import errno
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

import texts

DEADLINE = float(os.environ.get("RAWSPOOL_TEST_DEADLINE", "30"))


def binary():
    path = os.environ.get("RAWSPOOL_BIN")
    if not path:
        raise RuntimeError("RAWSPOOL_BIN is not set")
    return path


def under_wine():
    return bool(os.environ.get("RAWSPOOL_WINE"))


def command():
    if under_wine():
        return ["wine", binary()]
    return [binary()]


def _outgoing_ports():
    """The range the system picks a client socket's local port from."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


_port_lock = threading.Lock()
_port_cursor = None


def free_port(host="127.0.0.1"):
    """A TCP port no socket on this machine holds, for a service to listen on.

    The port is taken below the range of outgoing ports, so that the clients of tests running
    alongside (the storm opens a thousand) cannot take it, or leave it in TIME_WAIT, between
    this check and the service's bind; an exclusive bind, as on Windows, fails on either.
    Each test process starts from its own point of that range and walks on, so it does not
    hand out a port it used a moment ago."""
    global _port_cursor
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    low, _ = _outgoing_ports()
    first = 10000
    if low - first < 1000:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.bind((host, 0))
            return s.getsockname()[1]
    span = low - first
    with _port_lock:
        if _port_cursor is None:
            _port_cursor = (os.getpid() * 211) % span
        for _ in range(span):
            port = first + _port_cursor
            _port_cursor = (_port_cursor + 1) % span
            with socket.socket(family, socket.SOCK_STREAM) as s:
                try:
                    s.bind((host, port))
                except OSError as e:
                    if e.errno == errno.EADDRINUSE:
                        continue
                    raise
                return port
    raise OSError(errno.EADDRINUSE, "no free port below %d" % low)


def other_user():
    """(uid, gid) of a user other than root to run the service as, in the cases whose outcome
    depends on rights (root passes checks that the packaged service's own user meets):
    RAWSPOOL_TEST_USER, by default `nobody`. None when the tests do not run as root, or run the
    Windows build (Wine's prefix belongs to the user who made it)."""
    if under_wine() or os.geteuid() != 0:
        return None
    import pwd
    entry = pwd.getpwnam(os.environ.get("RAWSPOOL_TEST_USER", "nobody"))
    return entry.pw_uid, entry.pw_gid


class Service:
    """One run of the binary in its own temporary folder; `env` holds variables to set in its
    environment on top of this process's own; `user`, (uid, gid) from other_user(), runs it as
    that user, in a folder of that user's."""

    def __init__(self, config=None, config_bytes=None, workdir=None, env=None, user=None):
        self.owned_dir = workdir is None
        self.env = dict(env or {})
        self.user = user
        self.dir = workdir or tempfile.mkdtemp(prefix="rawspool-e2e-")
        if user and self.owned_dir:
            os.chown(self.dir, *user)
        if config_bytes is not None:
            with open(os.path.join(self.dir, "config.yaml"), "wb") as f:
                f.write(config_bytes)
        elif config is not None:
            with open(os.path.join(self.dir, "config.yaml"), "w", encoding="utf-8", newline="") as f:
                f.write(config)
        self._lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._restarted = False
        self.proc = None

    def command(self):
        """What runs: the binary under test (a test may run it another way)."""
        if self.user:
            return ["setpriv", "--reuid=%d" % self.user[0], "--regid=%d" % self.user[1], "--clear-groups",
                    "--"] + command()
        return command()

    def start(self):
        env = {**os.environ, **self.env} if self.env else None
        self.proc = subprocess.Popen(
            self.command(), cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self._stderr = []
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()
        return self

    def _read_stdout(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace")
            if line.endswith("\n"):
                line = line[:-1]
            if line.endswith("\r"):
                line = line[:-1]
            with self._cond:
                self._lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _read_stderr(self):
        self._stderr.append(self.proc.stderr.read())

    def lines(self, start=0):
        """The lines printed so far, from index `start` on."""
        with self._cond:
            return self._lines[start:]

    def wait_for(self, predicate, start=0, timeout=DEADLINE, what=None):
        """Waits for a line at or after index `start` that satisfies predicate (or equals a
        string); returns its index."""
        if isinstance(predicate, str):
            text = predicate
            predicate = lambda line: line == text
            what = what or repr(text)
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self._lines)):
                    if predicate(self._lines[i]):
                        return i
                remaining = end - time.monotonic()
                if self._closed and self._wine_failed_to_start():
                    continue
                if remaining <= 0 or self._closed:
                    raise AssertionError("no line %s; output was:\n%s%s" % (
                        what or "matching", "\n".join(self._lines), self._ended_report()))
                self._cond.wait(remaining)

    def wait_count(self, predicate, count, timeout=DEADLINE, what=None):
        """Waits until `count` lines satisfy predicate; returns their indexes."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [i for i, line in enumerate(self._lines) if predicate(line)]
                if len(found) >= count:
                    return found
                remaining = end - time.monotonic()
                if remaining <= 0 or self._closed:
                    raise AssertionError("%d of %d lines %s; output was:\n%s%s" % (
                        len(found), count, what or "matching", "\n".join(self._lines), self._ended_report()))
                self._cond.wait(remaining)

    def _wine_failed_to_start(self):
        """Now and then Wine fails to load a program before any of its code runs (its loader
        writes "wine: could not load ..." or nothing, and the program ends without a line). That is not a
        run of the service: the first time, it is started again, with a note on stderr."""
        if not under_wine() or self._lines or self._restarted:
            return False
        for reader in self._readers:
            reader.join(DEADLINE)
        err = self._stderr[0] if self._stderr else b""
        # Only the loader's own failures: a crash of the service ("wine: Unhandled ...") counts.
        # The service's first act is its banner, so a run that ends with no line and not a word
        # on standard error never reached its code either (seen twice on a busy machine: exit
        # status 1, nothing written).
        loader = any(line.startswith((b"wine: could not load", b"wine: failed to")) for line in err.splitlines())
        silent = not [l for l in err.splitlines() if l.strip() and not l.startswith(b"wine client error:")]
        if not loader and not silent:
            return False
        print("harness: Wine did not start the service, once more: %r" % err[:300], file=sys.stderr)
        self._restarted = True
        self.proc.wait(timeout=DEADLINE)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self._closed = False
        self.start()
        return True

    def _ended_report(self):
        """When the process has ended: its status and what it wrote to standard error."""
        if not self._closed or self.proc.poll() is None:
            return ""
        self._readers[1].join(DEADLINE)
        err = (self._stderr[0] if self._stderr else b"").decode("utf-8", "replace")
        return "\n(exit status %s; standard error:)\n%s" % (self.proc.returncode, err)

    def wait_listening(self):
        return self.wait_for(lambda l: l.startswith(texts.LISTENING), what="listening line")

    def wait_exit(self, timeout=DEADLINE):
        code = self.proc.wait(timeout=timeout)
        with self._cond:
            self._cond.wait_for(lambda: self._closed, timeout)
        return code

    def stderr(self):
        self.proc.wait(timeout=DEADLINE)
        deadline = time.monotonic() + DEADLINE
        while not self._stderr and time.monotonic() < deadline:
            time.sleep(0.01)
        text = (self._stderr[0] if self._stderr else b"").decode("utf-8", "replace")
        if under_wine():
            # Wine's own complaints about its server under load are not the program's.
            text = "".join(l for l in text.splitlines(keepends=True) if not l.startswith("wine client error:"))
        return text

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=DEADLINE)
        if self.proc:
            # The pipes close once the readers have seen their end, never under them.
            for reader in self._readers:
                reader.join(DEADLINE)
            self.proc.stdout.close()
            self.proc.stderr.close()

    def cleanup(self):
        self.stop()
        if self.owned_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        report = sanitizer_report(self._stderr[0] if self.proc and self._stderr else b"")
        if report:
            raise AssertionError("the service's sanitizers reported:\n" + report)

    def path(self, name):
        return os.path.join(self.dir, name)


SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                   b"WARNING: ThreadSanitizer")


def sanitizer_report(stderr):
    """What AddressSanitizer, LeakSanitizer, UBSan or ThreadSanitizer wrote to standard error
    in a sanitizer build (they do not all end the process), or an empty text."""
    if any(mark in stderr for mark in SANITIZER_MARKS):
        return stderr.decode("utf-8", "replace")
    return ""


# Each line of rawspool.log starts with the local time, ISO 8601 with milliseconds and the
# offset from UTC, and a space.
LOG_STAMP = re.compile(r"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}) ")


def log_stamp(line):
    """The time a line of rawspool.log starts with, as an aware datetime; an AssertionError
    when it starts with none."""
    match = LOG_STAMP.match(line)
    if not match:
        raise AssertionError("a line of rawspool.log without its time: %r" % line)
    return datetime.datetime.fromisoformat(match.group(1))


def unstamped(lines):
    """The lines of rawspool.log without their times, as the console would show them; each
    line must have its time."""
    result = []
    for line in lines:
        log_stamp(line)
        result.append(line[LOG_STAMP.match(line).end():])
    return result


def run_to_exit(config=None, config_bytes=None, timeout=DEADLINE):
    """Runs the binary until it ends by itself; returns (exit code, stdout lines, stderr)."""
    svc = Service(config=config, config_bytes=config_bytes).start()
    try:
        code = svc.wait_exit(timeout)
        return code, svc.lines(), svc.stderr()
    finally:
        svc.cleanup()


def connect(port, host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(DEADLINE)
    s.connect((host, port))
    return s


class ReceivedBytes:
    """What a stand-in printer has received so far, with a wait for a given amount."""

    def __init__(self, what="printer"):
        self.data = bytearray()
        self._cond = threading.Condition()
        self._what = what
        self.watchers = []  # each is called with every chunk, in order, under the same lock

    def received(self, chunk):
        with self._cond:
            self.data += chunk
            for watch in self.watchers:
                watch(chunk)
            self._cond.notify_all()

    def wait_until(self, predicate, timeout=DEADLINE, what="the expected bytes"):
        """Waits until predicate() holds; it runs under the lock the watchers run under."""
        end = time.monotonic() + timeout
        with self._cond:
            while not predicate():
                remaining = end - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("%s did not receive %s (%d bytes so far)" % (
                        self._what, what, len(self.data)))
                self._cond.wait(remaining)

    def wait_bytes(self, count, timeout=DEADLINE):
        end = time.monotonic() + timeout
        with self._cond:
            while len(self.data) < count:
                remaining = end - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("%s received %d of %d bytes" % (self._what, len(self.data), count))
                self._cond.wait(remaining)
            return bytes(self.data)


class PtyPrinter(ReceivedBytes):
    """A pseudo-terminal standing in for the printer: the service opens the slave through a
    symbolic link; a thread reads everything from the master. unplug() takes it away, plug() brings a
    new one to the same link."""

    def __init__(self, link_path, read=True, owner=None):
        super().__init__("printer")
        self.link = link_path
        self.master = None
        self.generation = 0
        self.owner = owner  # (uid, gid) the pty's device belongs to, else this process's user
        self._fd_lock = threading.Lock()
        self.plug(read)

    def plug(self, read=True):
        self.master, slave = pty.openpty()
        tty.setraw(self.master)
        os.set_blocking(self.master, False)
        self.slave_name = os.ttyname(slave)
        if self.owner:
            os.chown(self.slave_name, *self.owner)
        os.close(slave)
        tmp = self.link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(self.slave_name, tmp)
        os.replace(tmp, self.link)
        if read:
            self.start_reading()

    def start_reading(self):
        threading.Thread(target=self._read, args=(self.master, self.generation), daemon=True).start()

    def _read(self, master, generation):
        while True:
            # The check and the read happen under the lock that unplug() closes the master
            # with, so this thread never reads a new pty that reused the descriptor number.
            try:
                select.select([master], [], [], 0.05)
            except (OSError, ValueError):
                pass
            chunk = None
            with self._fd_lock:
                if self.generation != generation:
                    return
                try:
                    chunk = os.read(master, 65536)
                except BlockingIOError:
                    chunk = None
                except OSError:
                    chunk = b""
            if chunk is None:
                continue
            if not chunk:
                # EIO: no program holds the slave open just now; wait for the next open
                time.sleep(0.005)
                continue
            self.received(chunk)

    def unplug(self):
        with self._fd_lock:
            self.generation += 1
            master, self.master = self.master, None
            if os.path.lexists(self.link):
                os.unlink(self.link)
            os.close(master)

    def termios(self):
        fd = os.open(self.slave_name, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)


# --- Printers that work for the native build and for the Windows build under Wine -------

def new_printer(index=0, read=True, owner=None):
    """A pty printer and the `serial_port` setting that reaches it. Natively the setting is a
    path to a symbolic link; under Wine it is COM7, COM8, ..., whose registered device is a
    link that run_under_wine.sh set up in RAWSPOOL_WINE_PORTS. With `owner` (uid, gid) the
    pty's device is that user's, as a port of the group dialout is the service user's."""
    if under_wine():
        name = "COM%d" % (7 + index)
        link = os.path.join(os.environ["RAWSPOOL_WINE_PORTS"], name)
    else:
        folder = tempfile.mkdtemp(prefix="rawspool-pty-")
        if owner:
            os.chmod(folder, 0o755)
        link = os.path.join(folder, "printer%d" % index)
        name = link
    printer = PtyPrinter(link, read=read, owner=owner)
    printer.port_name = name
    return printer


def missing_port():
    """A `serial_port` setting with no device behind it, and the text its open failure prints."""
    if under_wine():
        return "COM29", texts.EXCEPTION + "\\\\.\\COM29is not available"
    return "ttyUSB97", texts.EXCEPTION + "/dev/ttyUSB97is not available"


def shared_printer_file(svc, pc, share):
    """Where a write to \\\\pc\\share lands: natively a file of that name in the service's
    folder; under Wine the prefix's dosdevices/unc/pc/share."""
    if under_wine():
        folder = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "unc", pc)
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, share)
    return svc.path("\\\\%s\\%s" % (pc, share))


def until(predicate, what):
    """Waits (with the deadline) until predicate() holds."""
    end = time.monotonic() + DEADLINE
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("never: " + what)
        time.sleep(0.02)


def resident_kib(pid, kind="VmRSS"):
    """The resident memory of a process of this machine, in KiB: all of it, or with
    kind="RssAnon" only its own data, without the pages of the programs and libraries it runs."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(kind + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (kind, pid))


def largest_mappings(pid, count=5):
    """The process's mappings with the most resident memory, a line each, for a failure's text."""
    mappings, current = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if fields and "-" in fields[0] and not fields[0].endswith(":"):
                current = [line.strip(), 0, 0]
                mappings.append(current)
            elif fields[:1] == ["Rss:"]:
                current[1] = int(fields[1])
            elif fields[:1] == ["AnonHugePages:"]:
                current[2] = int(fields[1])
    mappings.sort(key=lambda m: -m[1])
    return "\n".join("%6d KiB (%d in huge pages) %s" % (rss, huge, what) for what, rss, huge in mappings[:count])
