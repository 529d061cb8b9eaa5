"""A private CUPS scheduler for the black-box tests, and the stand-in printer its queues print to.

PrivateCups runs a cupsd of its own in the foreground, from a temporary folder that holds its
settings, spool, cache, state and logs: it listens on a free port of 127.0.0.1 and on a Unix
socket in that folder, shares and browses nothing, and lets any local user (root or not) add
queues and print without a password. The machine's own cupsd, running or not, is never
involved. A client reaches it with CUPS_SERVER set to the socket (env(), wine_session_with()).

Sink is a printer on a TCP port of 127.0.0.1 as CUPS's socket backend reaches it: the backend
opens one connection for each job and closes its side at the end, so each connection's bytes
are kept apart, as one job.

Facts of CUPS 2.4 these rely on:
- A raw queue (`-m raw`) passes the job's bytes to its device unchanged. It must print to a
  socket:// device: a file: device with a raw queue completes the job and writes nothing.
- The socket backend connects only when the whole document has reached cupsd. When the
  printer refuses the connection, the backend tries again 5, 10, 15, ... and at most
  BACKEND_RETRY seconds later; so a job waits up to that long after the printer comes back.
- Queue names may hold letters beyond ASCII (CAJAÑ); CUPS compares names without regard to
  case for ASCII letters only (q finds Q, cajañ does not find CAJAÑ). A space, "/" or "#"
  is refused.
- A job whose document never came whole (its client, or cupsd, went away in the middle)
  stays held, with no document, until MultipleOperationTimeout (900 s) after its creation,
  over restarts too, and is then aborted; none of its bytes is printed. wait_jobs_done()
  counts it as not done: cancel it.
- A job that was printing when cupsd stopped is printed again from its start after the
  restart, so the printer may get the head of it twice.

Every cupsd started here is ended when its test ends (addCleanup), when this process exits,
and, through the parent-death signal, when this process dies without cleaning up.
"""
import atexit
import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse

import harness

BACKEND_RETRY = 30  # the longest pause of the socket backend between two connection attempts
SBIN = "/usr/sbin:/sbin"

_running = set()  # the PrivateCups instances whose cupsd may be running
_sinks = set()


def _tool(name):
    found = shutil.which(name, path=os.environ.get("PATH", "") + os.pathsep + SBIN)
    if not found:
        raise RuntimeError("%s is not installed (scripts/install-deps.sh test installs CUPS)" % name)
    return found


def _die_with_parent():
    # In the child before exec: its own process group, and SIGTERM when this process dies.
    os.setsid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


CUPSD_CONF = """\
Listen 127.0.0.1:{port}
Listen {socket}
LogLevel {log_level}
MaxLogSize 0
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
DefaultAuthType None
ErrorPolicy retry-job
PreserveJobFiles No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
"""

# No User or Group: run as root, cupsd makes its folders root:lp and runs the backends as lp;
# run as another user, it runs everything as that user. SystemGroup only needs to name a
# group that exists; nothing here asks for a password anyway.
CUPS_FILES_CONF = """\
ServerRoot {dir}
RequestRoot {dir}/spool
TempDir {dir}/spool/tmp
CacheDir {dir}/cache
StateDir {dir}/state
ServerKeychain {dir}/ssl
ErrorLog {dir}/log/error_log
AccessLog {dir}/log/access_log
PageLog {dir}/log/page_log
Printcap {dir}/printcap
SystemGroup {group}
"""

JOB_STATES = {3: "pending", 4: "held", 5: "processing", 6: "stopped",
              7: "canceled", 8: "aborted", 9: "completed"}
NOT_DONE = ("pending", "held", "processing", "stopped")


class Job:
    def __init__(self, job_id, queue, state, name):
        self.id, self.queue, self.state, self.name = job_id, queue, state, name

    def __repr__(self):
        return "Job(%d, %r, %s, %r)" % (self.id, self.queue, self.state, self.name)


class PrivateCups:
    """A cupsd of this test alone; started at once. stop() and start() again keep its
    queues and jobs (they live in its folder); kill() ends it as a crash would."""

    def __init__(self, test=None, log_level="debug", backends=None):
        """`backends`: scripts of the test's own by their URI scheme ({"paperout": "#!/bin/sh..."}),
        besides the system's backends."""
        self.dir = tempfile.mkdtemp(prefix="rawspool-cups-")
        self.socket = os.path.join(self.dir, "cups.sock")
        self.port = harness.free_port()
        self.proc = None
        for sub in ("spool", "cache", "state", "log", "ssl"):
            os.makedirs(os.path.join(self.dir, sub))
        os.makedirs(os.path.join(self.dir, "spool", "tmp"))
        os.chmod(os.path.join(self.dir, "spool", "tmp"), 0o1777)
        self.conf = os.path.join(self.dir, "cupsd.conf")
        self.files_conf = os.path.join(self.dir, "cups-files.conf")
        with open(self.conf, "w") as f:
            f.write(CUPSD_CONF.format(port=self.port, socket=self.socket, log_level=log_level))
        with open(self.files_conf, "w") as f:
            f.write(CUPS_FILES_CONF.format(dir=self.dir, group=_system_group()))
            if backends:
                f.write("ServerBin %s\n" % self._server_bin(backends))
        if test is not None:
            test.addCleanup(self.cleanup)
        _running.add(self)
        self.start()

    def _server_bin(self, backends):
        # The system's programs, and a backend folder that has the test's scripts too. Mode
        # 0700: cupsd runs such a backend as root, which may reach this folder.
        system = "/usr/lib/cups"
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(os.path.join(bin_dir, "backend"))
        for name in os.listdir(system):
            if name != "backend":
                os.symlink(os.path.join(system, name), os.path.join(bin_dir, name))
        for name in os.listdir(os.path.join(system, "backend")):
            os.symlink(os.path.join(system, "backend", name), os.path.join(bin_dir, "backend", name))
        for scheme, text in backends.items():
            path = os.path.join(bin_dir, "backend", scheme)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o700)
        return bin_dir

    def add_queue(self, name, device_uri):
        """A raw queue, enabled and accepting jobs, that prints to this device."""
        self._run("lpadmin", "-p", name, "-E", "-v", device_uri, "-m", "raw")
        return name

    def disable(self, name):
        self._run("cupsdisable", name)

    def enable(self, name):
        self._run("cupsenable", name)

    # --- the scheduler

    def start(self):
        """Starts cupsd (again) and waits until it answers on its socket."""
        if self.running():
            raise RuntimeError("cupsd is already running")
        out = open(os.path.join(self.dir, "log", "cupsd.out"), "ab")
        try:
            self.proc = subprocess.Popen(
                [_tool("cupsd"), "-f", "-c", self.conf, "-s", self.files_conf],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                preexec_fn=_die_with_parent)
        finally:
            out.close()
        _running.add(self)
        end = time.monotonic() + harness.DEADLINE
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("cupsd ended with status %s:\n%s" % (self.proc.returncode, self.log_tail()))
            r = self._run("lpstat", "-r", check=False)
            if r.returncode == 0 and "not" not in r.stdout:
                return self
            if time.monotonic() > end:
                raise AssertionError("cupsd does not answer on %s:\n%s" % (self.socket, self.log_tail()))
            time.sleep(0.02)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """SIGTERM, as at a shutdown; waits until it has ended (it first ends its jobs' backends
        and writes its state)."""
        self._end(signal.SIGTERM)

    def kill(self):
        """SIGKILL, as a crash: cupsd writes nothing more (after a start, jobs() may lack the
        jobs it had not yet written down); a backend that was running is killed with it."""
        self._end(signal.SIGKILL)

    def _end(self, sig):
        if self.proc is None or self.proc.returncode is not None:
            return
        pid = self.proc.pid
        # cupsd starts each job's backend in a process group of its own; after a SIGKILL it
        # would live on without cupsd and go on trying to print, so it is ended here too.
        left = _descendants(pid) if sig == signal.SIGKILL else []
        self.proc.send_signal(sig)
        for child in left:
            try:
                os.kill(child, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        try:
            self.proc.wait(timeout=harness.DEADLINE)
        except subprocess.TimeoutExpired:
            if sig == signal.SIGKILL:
                raise
            self.kill()
            raise AssertionError("cupsd did not end on SIGTERM:\n" + self.log_tail())

    def cleanup(self):
        try:
            self.stop()
        finally:
            _running.discard(self)
            shutil.rmtree(self.dir, ignore_errors=True)

    def log_lines(self):
        """The lines of cupsd's error_log so far (with LogLevel debug, the backends' own
        DEBUG: lines too, such as "[Job 3] Connection error: ...")."""
        try:
            with open(os.path.join(self.dir, "log", "error_log"), "rb") as f:
                return f.read().decode("utf-8", "replace").splitlines()
        except FileNotFoundError:
            return []

    def log_tail(self, lines=40):
        text = []
        for name in ("cupsd.out", "error_log"):
            try:
                with open(os.path.join(self.dir, "log", name), "rb") as f:
                    text += f.read().decode("utf-8", "replace").splitlines()[-lines:]
            except OSError:
                pass
        return "\n".join(text)

    # --- clients

    def env(self):
        """The environment a client (lp, libcups, Wine's winspool) needs to reach this cupsd."""
        return {"CUPS_SERVER": self.socket}

    def _run(self, tool, *args, check=True, stdin=None):
        env = dict(os.environ, LC_ALL="C", **self.env())
        r = subprocess.run([_tool(tool), *args], env=env, input=stdin, capture_output=True,
                           timeout=harness.DEADLINE)
        r.stdout = r.stdout.decode("utf-8", "replace")
        r.stderr = r.stderr.decode("utf-8", "replace")
        if check and r.returncode != 0:
            raise AssertionError("%s %s failed (%d): %s%s" % (tool, " ".join(args), r.returncode,
                                                            r.stdout, r.stderr))
        return r

    def add_raw_queue(self, name, sink_port):
        """A raw queue, enabled and accepting jobs, that prints to socket://127.0.0.1:PORT."""
        self._run("lpadmin", "-p", name, "-E", "-v", "socket://127.0.0.1:%d" % sink_port, "-m", "raw")
        return name

    def remove_queue(self, name):
        self._run("lpadmin", "-x", name)

    def queues(self):
        """The names of the queues, as cupsd lists them."""
        r = self._run("lpstat", "-e", check=False)
        return r.stdout.split()

    def print_raw(self, queue, data):
        """One job of these bytes through lp -o raw; returns its job id."""
        r = self._run("lp", "-d", queue, "-o", "raw", "-t", "raw job", stdin=data)
        return int(r.stdout.strip().rsplit("-", 1)[1].split()[0])

    def cancel(self, job_id):
        self._run("cancel", str(job_id))

    def jobs(self):
        """Every job cupsd knows (done ones too), oldest first, with its state: pending, held,
        processing, stopped, canceled, aborted or completed."""
        return get_jobs(self.socket)

    def incoming_sizes(self):
        """The bytes cupsd has so far of each document it is receiving (it keeps each in a
        file of its spool folder named by eight hex digits until the document is whole)."""
        folder = os.path.join(self.dir, "spool")
        sizes = []
        for name in os.listdir(folder):
            if len(name) == 8 and all(c in "0123456789abcdef" for c in name):
                try:
                    sizes.append(os.path.getsize(os.path.join(folder, name)))
                except FileNotFoundError:
                    pass  # whole meanwhile
        return sizes

    def wait_jobs_done(self, count=None, timeout=None):
        """Waits until no job is pending, held, processing or stopped (and, given a count,
        until at least that many jobs exist); returns the jobs."""
        end = time.monotonic() + (timeout or harness.DEADLINE + BACKEND_RETRY)
        while True:
            jobs = self.jobs()
            if all(j.state not in NOT_DONE for j in jobs) and (count is None or len(jobs) >= count):
                return jobs
            if time.monotonic() > end:
                raise AssertionError("jobs not done: %r\n%s" % (jobs, self.log_tail()))
            time.sleep(0.05)


def _descendants(pid):
    """The processes below pid (children, their children, ...), read from /proc."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (parent, task)) as f:
                    kids = [int(k) for k in f.read().split()]
            except (OSError, ValueError):
                continue
            found += kids
            todo += kids
    return found


def _system_group():
    """A group of this user for SystemGroup (cupsd refuses to start with one that does not exist)."""
    import grp
    try:
        return grp.getgrgid(os.getgid()).gr_name
    except KeyError:
        return "root"


# --- a minimal IPP client: Get-Jobs over cupsd's Unix socket ------------------------------

def _attr(tag, name, value):
    name = name.encode()
    value = value.encode() if isinstance(value, str) else value
    return struct.pack(">BH", tag, len(name)) + name + struct.pack(">H", len(value)) + value


def get_jobs(sock_path):
    """[Job] of every job of the cupsd at this socket, through one IPP Get-Jobs request."""
    body = b"\x02\x00" + struct.pack(">HI", 0x000A, 1) + b"\x01"
    body += _attr(0x47, "attributes-charset", "utf-8")
    body += _attr(0x48, "attributes-natural-language", "en")
    body += _attr(0x45, "printer-uri", "ipp://localhost/")
    body += _attr(0x44, "which-jobs", "all")
    body += _attr(0x44, "requested-attributes", "job-id")
    for extra in ("job-state", "job-printer-uri", "job-name"):
        body += _attr(0x44, "", extra)
    body += b"\x03"
    request = (b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
               b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(harness.DEADLINE)
        s.connect(sock_path)
        s.sendall(request)
        reply = bytearray()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    head, _, data = bytes(reply).partition(b"\r\n\r\n")
    if b" 200 " not in head.split(b"\r\n", 1)[0]:
        raise AssertionError("Get-Jobs: %r" % head)
    if b"chunked" in head.lower():
        data = _unchunk(data)
    status = struct.unpack(">H", data[2:4])[0]
    if status >= 0x0400:
        raise AssertionError("Get-Jobs: IPP status 0x%04x" % status)
    jobs, current, group, i, last = [], None, None, 8, None
    while i < len(data):
        tag = data[i]
        i += 1
        if tag < 0x10:  # a group's start, or the end
            if tag == 0x03:
                break
            group = tag
            if group == 0x02:
                current = {}
                jobs.append(current)
            continue
        n = struct.unpack(">H", data[i:i + 2])[0]
        name = data[i + 2:i + 2 + n].decode()
        i += 2 + n
        n = struct.unpack(">H", data[i:i + 2])[0]
        value = data[i + 2:i + 2 + n]
        i += 2 + n
        if name:
            last = name
        if group == 0x02 and current is not None and last not in current:
            current[last] = value
    out = []
    for j in jobs:
        uri = j.get("job-printer-uri", b"").decode()
        queue = urllib.parse.unquote(uri.rsplit("/", 1)[-1]) if uri else ""
        out.append(Job(struct.unpack(">i", j["job-id"])[0], queue,
                       JOB_STATES.get(struct.unpack(">i", j["job-state"])[0], "?"),
                       j.get("job-name", b"").decode("utf-8", "replace")))
    return sorted(out, key=lambda j: j.id)


def _unchunk(data):
    out, i = bytearray(), 0
    while True:
        line_end = data.index(b"\r\n", i)
        size = int(data[i:line_end].split(b";")[0], 16)
        if size == 0:
            return bytes(out)
        out += data[line_end + 2:line_end + 2 + size]
        i = line_end + 2 + size + 2


# --- the printer -------------------------------------------------------------------------------

class Sink:
    """A printer on a free TCP port of 127.0.0.1: accepts every connection and keeps the bytes
    of each apart (one connection of the socket backend is one job). vanish() stops listening
    (a connection is refused, as by a printer switched off); come_back() listens again on the
    same port."""

    def __init__(self, test=None, port=None):
        self.port = port or harness.free_port()
        self._cond = threading.Condition()
        self._conns = []      # [bytearray, first-byte time, end time] per connection, in accept order
        self._open = set()
        self._listener = None
        self._accepting = None
        self.come_back()
        _sinks.add(self)
        if test is not None:
            test.addCleanup(self.close)

    def come_back(self):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", self.port))
        ls.listen(16)
        ls.settimeout(0.05)
        self._listener = ls
        self._accepting = threading.Thread(target=self._accept, args=(ls,), daemon=True)
        self._accepting.start()

    def vanish(self):
        """Stops listening; returns once the port refuses connections. Connections already
        open go on to their end."""
        ls, self._listener = self._listener, None
        if ls is None:
            return
        self._accepting.join()
        ls.close()

    def _accept(self, ls):
        while self._listener is ls:
            try:
                conn, _ = ls.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(None)
            with self._cond:
                record = [bytearray(), None, None]
                self._conns.append(record)
                self._open.add(conn)
                self._cond.notify_all()
            threading.Thread(target=self._read, args=(conn, record), daemon=True).start()

    def _read(self, conn, record):
        buf = bytearray(1 << 16)
        while True:
            try:
                n = conn.recv_into(buf)
            except OSError:
                n = 0
            with self._cond:
                if n and record[1] is None:
                    record[1] = time.monotonic()
                record[0] += buf[:n]
                if not n:
                    record[2] = time.monotonic()
                    self._open.discard(conn)
                self._cond.notify_all()
            if not n:
                break
        conn.close()  # the backend waits for the printer's end of the stream after its own

    def close(self):
        self.vanish()
        with self._cond:
            conns = list(self._open)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        _sinks.discard(self)

    # --- what arrived

    def jobs(self):
        """The bytes of every connection that has ended, in the order they were accepted."""
        with self._cond:
            return [bytes(c[0]) for c in self._conns if c[2] is not None]

    def connections(self):
        """How many connections were accepted so far."""
        with self._cond:
            return len(self._conns)

    def total(self):
        with self._cond:
            return sum(len(c[0]) for c in self._conns)

    def first_byte_times(self):
        """time.monotonic() of the first byte of each connection (None before it came)."""
        with self._cond:
            return [c[1] for c in self._conns]

    def end_times(self):
        with self._cond:
            return [c[2] for c in self._conns]

    def data(self):
        """Everything received, all connections in the order they were accepted."""
        with self._cond:
            return b"".join(bytes(c[0]) for c in self._conns)

    def wait_jobs(self, count, timeout=None):
        """Waits until `count` connections have ended; returns the bytes of each ended one."""
        self._wait(lambda: sum(1 for c in self._conns if c[2] is not None) >= count, timeout,
                   "%d ended connections" % count)
        return self.jobs()

    def wait_first_bytes(self, count, timeout=None):
        """Waits until `count` connections have brought their first byte; returns the
        first-byte times."""
        self._wait(lambda: sum(1 for c in self._conns if c[1] is not None) >= count, timeout,
                   "the first bytes of %d connections" % count)
        return self.first_byte_times()

    def wait_bytes(self, count, timeout=None):
        """Waits until all connections together have brought at least `count` bytes."""
        self._wait(lambda: sum(len(c[0]) for c in self._conns) >= count, timeout, "%d bytes" % count)
        return self.data()

    def _wait(self, predicate, timeout, what):
        end = time.monotonic() + (timeout or harness.DEADLINE + BACKEND_RETRY)
        with self._cond:
            while not predicate():
                remaining = end - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("the CUPS printer did not receive %s (%d connections, %d bytes)" % (
                        what, len(self._conns), sum(len(c[0]) for c in self._conns)))
                self._cond.wait(remaining)


# --- Wine ---------------------------------------------------------------------------------------

def _wine_session_command(args, env):
    # wineserver -p forks a server that keeps its standard streams: never a pipe here.
    subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=WINE_CALL_TIMEOUT, check=False)


WINE_CALL_TIMEOUT = 120


def restart_wine_session(env=None):
    """Ends every process of the Wine session (WINEPREFIX) and starts the session again, its
    server (lingering 60 s, as run_under_wine.sh starts it) and Wine's services, with `env`
    as their Linux environment (os.environ when None)."""
    env = dict(os.environ if env is None else env)
    _wine_session_command(["wineserver", "-k"], env)
    _wine_session_command(["wineserver", "-w"], env)
    _wine_session_command(["wineserver", "-p60"], env)
    _wine_session_command(["wine", "wineboot"], env)


def wine_session_with(cups):
    """Makes this cupsd the one that everything started from now on prints to, natively and
    under Wine; returns the function that undoes it, to be called before the cupsd goes:

        def setUpModule():
            server = cups.PrivateCups()
            unittest.addModuleCleanup(server.cleanup)
            ...add the queues...
            unittest.addModuleCleanup(cups.wine_session_with(server))

    CUPS_SERVER goes into this process's environment, so every program the tests start
    inherits it. Under Wine that is not enough, for two reasons:
    - A service runs with the Linux environment of services.exe, that is of the process that
      started the session (its Windows environment comes from the registry and does not
      reach libcups). So the session is ended and started again with CUPS_SERVER set.
    - Wine's list of printers is made from CUPS by the first process that loads winspool
      while no other process that loaded it lives, with that process's own CUPS_SERVER, and
      stays as it is while any such process lives: a queue added then is not seen, and a
      process that made the list while cupsd was down or with no CUPS_SERVER leaves it
      empty (OpenPrinterW fails with 1801). So add the queues before the first program that
      prints starts, and run every Wine program with this environment.
    Printing itself (EndDocPrinter) goes through libcups in the printing process, so that
    process needs CUPS_SERVER too: without it, EndDocPrinter fails (error 6) and the job is lost."""
    saved = {k: os.environ.get(k) for k in cups.env()}
    os.environ.update(cups.env())
    if harness.under_wine():
        restart_wine_session()

    def undo():
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        if harness.under_wine():
            restart_wine_session()

    return undo


@atexit.register
def _end_all():
    for cups in list(_running):
        try:
            cups.cleanup()
        except Exception:
            pass
    for sink in list(_sinks):
        try:
            sink.close()
        except Exception:
            pass
