#!/usr/bin/python3
"""Benchmarks of rawspool side by side with socat, p910nd and ser2net, all on loopback.

Every tool gets the same client and the same data; each scenario runs a few times and the
table shows medians. Everything started here runs in its own process group and is stopped
on exit, whatever the way out. Standard library only, run by /usr/bin/python3.

Sub-commands used internally (the driver starts itself as a helper process):
  sink PORT [N]      a bare TCP reader that drops the bytes (the loopback limit)
  ptyread FD BYTES   reads a pty master as fast as it can and reports first and last byte
  standin KIND ...   a printer stand-in of scenario S (see standin_main)

With RAWBENCH_KEEP=DIR, scenario S leaves each receipt's figures (S-pause.tsv, S-restart.tsv)
and the service's lines in DIR.
"""
import argparse
import atexit
import bisect
import ctypes
import itertools
import json
import os
import pickle
import random
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

MiB = 1 << 20
GiB = 1 << 30
SELF = os.path.abspath(__file__)
CLK_TCK = os.sysconf("SC_CLK_TCK")
DEADLINE = 120.0  # no single wait in a run lasts longer than this

# ---------------------------------------------------------------- processes and cleanup

_children = []
_tempdirs = []


def _die_with_parent():
    # Runs in the child before exec: its own process group, and killed if the driver dies
    # without running its cleanup (SIGKILL, a crash).
    os.setsid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def spawn(argv, **kw):
    kw.setdefault("stdin", subprocess.DEVNULL)
    kw.setdefault("stdout", subprocess.DEVNULL)
    kw.setdefault("stderr", subprocess.DEVNULL)
    proc = subprocess.Popen(argv, preexec_fn=_die_with_parent, **kw)
    _children.append(proc)
    return proc


def stop(proc):
    if proc.returncode is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=3)
    else:
        try:  # the group may still hold grandchildren (socat's forks)
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    if proc in _children:
        _children.remove(proc)


def wait_exit(proc, timeout=DEADLINE):
    """Waits for the child to end; returns (end time, CPU seconds of it and its children)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            t = time.monotonic()
            proc.returncode = os.waitstatus_to_exitcode(status)
            return t, usage.ru_utime + usage.ru_stime
        time.sleep(0.0005)
    raise TimeoutError(f"{proc.args[0]} did not end")


def cleanup():
    for proc in list(_children):
        try:
            stop(proc)
        except Exception:
            pass
    for d in _tempdirs:
        shutil.rmtree(d, ignore_errors=True)


def tempdir():
    d = tempfile.mkdtemp(prefix="rawspool-bench-")
    _tempdirs.append(d)
    return d


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True once some process listens on the TCP port (without connecting to it: a socat
    without fork would take the probe for its one client)."""
    want = f":{port:04X} "
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) > 3 and (fields[1] + " ").endswith(want) and fields[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def wait_listening(port, proc, what):
    end = time.monotonic() + 10
    while time.monotonic() < end:
        if listening(port):
            return
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended before listening")
        time.sleep(0.002)
    raise TimeoutError(f"{what} does not listen on {port}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14])) / CLK_TCK


def cpu_precise(pid):
    """CPU seconds of all the live threads of a process, to the nanosecond (the scheduler's
    own count; /proc/PID/stat only counts in clock ticks of 10 ms)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def make_pty():
    """A pty pair in raw mode. The driver keeps the slave open too, so the master never sees
    a hang-up while a tool closes and reopens the port between jobs."""
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


# ---------------------------------------------------------------- clients

PATTERN = bytes(range(256)) * (MiB // 256)


def send_stream(port, total, chunk=MiB, ready=None):
    """One client sends `total` bytes in writes of `chunk`; returns the time of the first send."""
    data = memoryview(PATTERN * max(1, chunk // MiB))[:chunk]
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as c:
        c.settimeout(None)
        if ready:
            ready()
        t0 = time.monotonic()
        sent = 0
        while sent < total:
            n = min(chunk, total - sent)
            c.sendall(data[:n])
            sent += n
    return t0


def small_block(client, number):
    # Every byte of client i lies in [64 i, 64 i + 63], so the printer's stream can be split
    # back into the four clients' streams and each compared with what that client sent.
    base = 64 * client
    head = bytes(base + ((number >> (6 * k)) & 63) for k in range(5))
    return head + bytes(base + ((number + k) & 63) for k in range(95))


def client_stream(client, blocks):
    return [small_block(client, n) for n in range(blocks)]


def verify_small_blocks(data, clients, blocks):
    for i in range(clients):
        others = bytes(b for b in range(256) if b // 64 != i)
        if data.translate(None, others) != b"".join(client_stream(i, blocks)):
            return False
    return True


def send_small_blocks(port, clients, blocks):
    """`clients` connections each send `blocks` blocks of 100 bytes, one send per block,
    with Nagle off so each send leaves as its own segment. Returns the start time."""
    streams = [client_stream(i, blocks) for i in range(clients)]
    socks = []
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        s.settimeout(None)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(s)
    barrier = threading.Barrier(clients + 1)

    def run(s, stream):
        barrier.wait()
        for block in stream:
            s.sendall(block)
        s.close()

    threads = [threading.Thread(target=run, args=(s, st)) for s, st in zip(socks, streams)]
    for t in threads:
        t.start()
    t0 = time.monotonic()
    barrier.wait()
    for t in threads:
        t.join()
    return t0


# ---------------------------------------------------------------- helper processes

def sink_command(args, port, clients):
    # The C reader when bench/run has built it: a Python reader is a quarter slower than
    # p910nd, and the limit must not be the slowest reader in the table.
    if args.sink:
        return [args.sink, str(port), str(clients)]
    return [sys.executable, SELF, "sink", str(port), str(clients)]


def sink_main(port, clients=1):
    if clients > 1:
        return sink4_main(port, clients)
    with socket.socket() as ls:
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", port))
        ls.listen()
        print("ready", flush=True)
        conn, _ = ls.accept()
        buf = memoryview(bytearray(1 << 16))  # small enough to stay in cache, as p910nd's 8 KiB does
        total = 0
        while True:
            n = conn.recv_into(buf)
            if not n:
                break
            total += n
        print(total, time.monotonic(), flush=True)


def ptyread_main(fd, expected, save):
    buf = bytearray(1 << 16)
    view = memoryview(buf)
    got = 0
    first = None
    parts = []
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    print("ready", flush=True)
    while got < expected:
        if not poller.poll(30_000):
            break
        try:
            n = os.readv(fd, [buf])
        except OSError:  # EIO: every slave closed
            time.sleep(0.001)
            continue
        if first is None:
            first = time.monotonic()
        if save:
            parts.append(bytes(view[:n]))
        got += n
    last = time.monotonic()
    if save:
        with open(save, "wb") as f:
            f.write(b"".join(parts))
    print(got, first or 0.0, last, flush=True)


class PtyReader:
    def __init__(self, master, expected, save=None):
        argv = [sys.executable, SELF, "ptyread", str(master), str(expected)] + ([save] if save else [])
        self.proc = spawn(argv, stdout=subprocess.PIPE, text=True, pass_fds=(master,))
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("pty reader did not start")

    def result(self):
        line = self.proc.stdout.readline().split()
        self.proc.wait(timeout=DEADLINE)
        _children.remove(self.proc)
        got, first, last = int(line[0]), float(line[1]), float(line[2])
        return got, first, last


# ---------------------------------------------------------------- rawspool

class Log:
    """Follows the service's log file and counts its job lines."""
    ADD = re.compile(rb"^Add (\d+) bytes in queue", re.M)

    def __init__(self, path):
        self.path = path
        self.f = None
        self.rest = b""
        self.adds = self.add_bytes = self.writes = self.removed = 0
        self.sizes = []
        self.listening = False
        self.tail = []
        self.statuses = {}

    def poll(self):
        if self.f is None:
            try:
                self.f = open(self.path, "rb")
            except FileNotFoundError:
                return
        chunk = self.f.read()
        if not chunk:
            return
        data = self.rest + chunk
        cut = data.rfind(b"\n") + 1
        whole, self.rest = data[:cut], data[cut:]
        for m in self.ADD.finditer(whole):
            n = int(m.group(1))
            self.adds += 1
            self.add_bytes += n
            self.sizes.append(n)
        self.writes += whole.count(b"\nWrite ") + whole.startswith(b"Write ")
        self.removed += whole.count(b"Removiendo Index 0\n")
        if not self.listening and b"LISTEN HOST: " in whole:
            self.listening = True
        self.tail = (self.tail + whole.splitlines())[-8:]
        for line in whole.splitlines():
            if line.startswith(b"Printer status: "):
                self.statuses[line] = self.statuses.get(line, 0) + 1

    def lines_like(self, text):
        """How many lines of the printer's status were exactly `text` so far."""
        self.poll()
        return self.statuses.get(text, 0)


class Rawspool:
    def __init__(self, binary, settings, shared_target=None, spool=False, wrap=(), env=None):
        self.dir = tempdir()
        if spool:
            settings = dict(settings, spool_folder="spool")
        self.port = free_port()
        settings = dict(settings, server_host="127.0.0.1", server_port=self.port)
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            for key, value in settings.items():
                f.write(f"{key}: {value}\n")
        if shared_target:
            name = "\\\\" + settings["shared_name_pc"] + "\\" + settings["shared_name_printer"]
            os.symlink(shared_target, os.path.join(self.dir, name))
        self.argv, self.env, self.starts = [*wrap, binary], env, 0
        self._start()

    def _start(self):
        self.starts += 1
        self.logpath = os.path.join(self.dir, "log.txt" if self.starts == 1 else f"log-{self.starts}.txt")
        with open(self.logpath, "wb") as out:
            self.proc = spawn(self.argv, cwd=self.dir, stdout=out, stderr=subprocess.STDOUT, env=self.env)
        self.log = Log(self.logpath)
        self.wait(lambda log: log.listening, 10, "the listening line")

    def start_again(self):
        """After the process has ended: the service started again in its folder, with its
        settings and its spool folder (its lines go to a log file of their own)."""
        self._start()

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, done, timeout=DEADLINE, what="the last job"):
        end = time.monotonic() + timeout
        while True:
            self.log.poll()
            now = time.monotonic()
            if done(self.log):
                return now
            if self.proc.poll() is not None:
                raise RuntimeError("rawspool ended: " + " | ".join(l.decode(errors="replace") for l in self.log.tail))
            if now > end:
                raise TimeoutError(f"rawspool: no {what} within {timeout:.0f} s")
            time.sleep(0.001)

    def wait_all_sent(self, total, timeout=DEADLINE):
        # Done when every queued byte has been logged in and every job logged out again.
        return self.wait(lambda L: L.add_bytes >= total and L.removed >= L.adds, timeout)

    def stop(self):
        stop(self.proc)


def shared_settings(part, delay, interval):
    return dict(maximum_clients=1, interval_time=interval, connection="shared",
                shared_buffer=part, shared_delay=delay, shared_name_pc="pc", shared_name_printer="share")


def printer_settings(queue, part, delay, interval):
    return dict(maximum_clients=1, interval_time=interval, connection="printer", printer_name=queue,
                printer_buffer=part, printer_delay=delay)


def serial_settings(port_path, delay, interval, clients=1, part=32375):
    return dict(maximum_clients=clients, interval_time=interval, connection="serial",
                serial_port=port_path, serial_buffer=part, serial_delay=delay)


# ---------------------------------------------------------------- peers

def socat(port, target, fork=False):
    listen = f"TCP-LISTEN:{port},reuseaddr,bind=127.0.0.1" + (",fork" if fork else "")
    proc = spawn(["socat", "-u", listen, target])
    wait_listening(port, proc, "socat")
    return proc


def ser2net(port, device, clients=1):
    d = tempdir()
    cfg = os.path.join(d, "ser2net.yaml")
    with open(cfg, "w") as f:
        f.write("%YAML 1.1\n---\n"
                "connection: &bench\n"
                f"  accepter: tcp,127.0.0.1,{port}\n"
                f"  connector: serialdev,{device},115200n81,local\n"
                "  options:\n"
                f"    max-connections: {clients}\n")
    proc = spawn(["ser2net", "-n", "-u", "-c", cfg, "-P", os.path.join(d, "ser2net.pid")])
    wait_listening(port, proc, "ser2net")
    return proc


P910ND_SHELL = "mount -t tmpfs bench /run/lock && mkdir /run/lock/p910nd && exec p910nd -f \"$0\""


def p910nd_listener(port):
    """p910nd listens only on 9100 to 9102 and keeps its lock in /var/lock/p910nd, both
    shared by the whole machine. So it runs as inetd would run it (the connection on its
    standard input), inside a private mount namespace with its own /run/lock: it touches
    nothing outside. Returns the listening socket; `p910nd_serve` hands it the connection."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen()
    return ls


def p910nd_serve(ls, device):
    conn, _ = ls.accept()
    ls.close()
    proc = spawn(["unshare", "-m", "sh", "-c", P910ND_SHELL, device], stdin=conn.fileno())
    conn.close()
    end = time.monotonic() + 10  # until the shell has become p910nd
    while time.monotonic() < end:
        try:
            if os.path.basename(os.readlink(f"/proc/{proc.pid}/exe")) == "p910nd":
                break
        except OSError:
            pass
        if proc.poll() is not None:
            raise RuntimeError(f"p910nd ended with {proc.returncode}")
        time.sleep(0.0005)
    return proc


def p910nd_works():
    try:
        r = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs bench /run/lock"],
                           capture_output=True, timeout=10)
        return r.returncode == 0 and shutil.which("p910nd") is not None
    except (OSError, subprocess.TimeoutExpired):
        return False


# ---------------------------------------------------------------- scenarios

class Results:
    def __init__(self):
        self.rows = []
        self.notes = []

    def add(self, scenario, measure, ours, peer, theirs, ratio, goal="", met=""):
        self.rows.append((scenario, measure, ours, peer, theirs, ratio, goal, met))
        print("  " + " | ".join(fmt(x) for x in self.rows[-1]), flush=True)


def fmt(x):
    if x is None:
        return "n/a"
    if isinstance(x, float):
        if abs(x) < 5e-4:
            return "0"
        if abs(x) >= 100:
            return f"{x:.0f}"
        if abs(x) >= 10:
            return f"{x:.1f}"
        return f"{x:.3g}" if abs(x) < 1 else f"{x:.2f}"
    return str(x)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ratio(a, b):
    return a / b if a is not None and b else None


def repeat(runs, fn, label):
    out = []
    for i in range(runs):
        try:
            out.append(fn())
        except Exception as e:  # one failed run is reported, the others still count
            print(f"  {label} run {i + 1}: {e}", flush=True)
            out.append(None)
    return out


def mibps(total, seconds):
    return total / seconds / MiB


def file_output_run(args, part, spool=False, delay=0, total=None, profile=None):
    """rawspool into /dev/null through the shared path: (MiB/s, CPU s, jobs). With `profile`, a
    file name: the run is recorded by perf (every thread, call graphs) into that file."""
    total = total or args.file_bytes
    svc = Rawspool(args.binary, shared_settings(part, delay, 0), shared_target="/dev/null", spool=spool)
    recorder = None
    try:
        if profile:
            recorder = spawn(["perf", "record", "-q", "-g", "-o", profile, "-p", str(svc.pid)])
            time.sleep(0.5)  # until perf has attached to every thread
        cpu0 = cpu_seconds(svc.pid)
        t0 = send_stream(svc.port, total)
        t1 = svc.wait_all_sent(total)
        return mibps(total, t1 - t0), cpu_seconds(svc.pid) - cpu0, svc.log.adds
    finally:
        if recorder:
            recorder.send_signal(signal.SIGINT)
            recorder.wait(timeout=DEADLINE)
            _children.remove(recorder)
        svc.stop()


def profile_summary(path, lines=8):
    """The heaviest functions of a perf recording (self time, every thread), as one line:
    "28 % clear_page_erms (kernel), ..."."""
    try:
        out = subprocess.run(["perf", "report", "-i", path, "--no-children", "--stdio", "--sort", "dso,sym",
                              "-g", "none", "--percent-limit", "2"],
                             capture_output=True, text=True, timeout=DEADLINE).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    found = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.+?)\s*$", line)
        if m:
            where = "kernel" if m.group(3) == "k" else m.group(2)
            found.append(f"{float(m.group(1)):.0f} % {m.group(4)} ({where})")
    return ", ".join(found[:lines]) or None


def s1_file_output(args, res):
    total = args.file_bytes
    print(f"scenario 1: {total // MiB} MiB into /dev/null", flush=True)

    def ours(part):
        return lambda: file_output_run(args, part)

    def socat_run():
        port = free_port()
        proc = socat(port, "OPEN:/dev/null")
        t0 = send_stream(port, total)
        t1, cpu = wait_exit(proc)
        stop(proc)
        return mibps(total, t1 - t0), cpu

    def p910nd_run():
        port = free_port()
        ls = p910nd_listener(port)
        box = {}

        def ready():  # the client has connected: start p910nd on that connection
            box["proc"] = p910nd_serve(ls, "/dev/null")

        t0 = send_stream(port, total, ready=ready)
        proc = box["proc"]
        t1, cpu = wait_exit(proc)
        stop(proc)
        if proc.returncode != 0:
            raise RuntimeError(f"p910nd ended with {proc.returncode}")
        return mibps(total, t1 - t0), cpu

    def loopback_run():
        port = free_port()
        proc = spawn(sink_command(args, port, 1), stdout=subprocess.PIPE, text=True)
        proc.stdout.readline()
        t0 = send_stream(port, total)
        got, t1 = proc.stdout.readline().split()
        proc.wait(timeout=10)
        stop(proc)
        if int(got) != total:
            raise RuntimeError("sink lost bytes")
        return mibps(total, float(t1) - t0), None

    # The short runs are repeated more often: on a shared machine loopback varies by ±30 %.
    quick_runs = 5 if args.runs > 1 else 1
    lo = median(r[0] for r in repeat(quick_runs, loopback_run, "loopback") if r)
    peers = {"socat": repeat(quick_runs, socat_run, "socat")}
    if p910nd_works():
        peers["p910nd"] = repeat(quick_runs, p910nd_run, "p910nd")
    else:
        res.notes.append("p910nd was left out: it needs a private mount namespace (unshare -m) for "
                         "its lock directory, which this machine refused.")
    peer_tp = {k: median(r[0] for r in v if r) for k, v in peers.items()}
    peer_cpu = {k: median(r[1] for r in v if r) for k, v in peers.items()}
    best = max((k for k in peer_tp if peer_tp[k]), key=lambda k: peer_tp[k], default=None)
    for label, part in (("1a", 32375), ("1b", MiB)):
        runs = repeat(args.runs, ours(part), f"rawspool part {part}")
        tp = median(r[0] for r in runs if r)
        cpu = median(r[1] for r in runs if r)
        jobs = median(r[2] for r in runs if r)
        name = f"{label} file out, parts of {part}"
        for peer, value in peer_tp.items():
            met = ""
            if peer == best:
                met = yes(tp is not None and value and tp >= value)
            res.add(name, "MiB/s", tp, peer, value, ratio(tp, value), "≥ 1.0 × best peer" if peer == best else "", met)
        res.add(name, "MiB/s", tp, "loopback limit", lo, ratio(tp, lo), "≥ 0.5 × loopback",
                yes(tp is not None and lo and tp >= 0.5 * lo))
        if best:
            # Parts of the shared output's default size: at most twice the best peer's CPU.
            cpu_ratio = ratio(cpu, peer_cpu[best])
            res.add(name, "CPU s per GiB", per_gib(cpu, total), best, per_gib(peer_cpu[best], total), cpu_ratio,
                    "≤ 2 × best peer" if label == "1a" else "",
                    yes(cpu_ratio is not None and cpu_ratio <= 2) if label == "1a" else "")
        res.add(name, "jobs (Add lines)", jobs, "", None, None)


def per_gib(cpu, total):
    return cpu * GiB / total if cpu is not None else None


def yes(flag):
    return "yes" if flag else "NO"


def s2_serial_output(args, res):
    total = args.serial_bytes
    print(f"scenario 2: {total // MiB} MiB through a pty", flush=True)

    def run_with(start):
        master, slave, name = make_pty()
        proc = None
        try:
            reader = PtyReader(master, total)
            port, proc = start(name)
            t0 = send_stream(port, total)
            got, _, t1 = reader.result()
            if got != total:
                raise RuntimeError(f"{got} of {total} bytes arrived")
            return mibps(total, t1 - t0)
        finally:
            if proc is not None:
                proc.stop() if isinstance(proc, Rawspool) else stop(proc)
            os.close(master)
            os.close(slave)

    def ours():
        svc_box = {}

        def start(name):
            svc = Rawspool(args.binary, serial_settings(name, 0, 0))
            svc_box["svc"] = svc
            return svc.port, svc
        return run_with(start)

    def socat_run():
        def start(name):
            port = free_port()
            return port, socat(port, f"FILE:{name},raw,b115200")
        return run_with(start)

    def ser2net_run():
        def start(name):
            port = free_port()
            return port, ser2net(port, name)
        return run_with(start)

    peers = {"socat": median(repeat(args.runs, socat_run, "socat")),
             "ser2net": median(repeat(args.runs, ser2net_run, "ser2net"))}
    tp = median(repeat(args.runs, ours, "rawspool"))
    best = max((k for k in peers if peers[k]), key=lambda k: peers[k], default=None)
    for peer, value in peers.items():
        res.add("2 serial out (pty), delay 0", "MiB/s", tp, peer, value, ratio(tp, value),
                "≥ 1.0 × best peer" if peer == best else "",
                yes(tp is not None and value and tp >= value) if peer == best else "")


def first_byte(master, size):
    """Reads `size` bytes from the pty; when the first of them came (time.monotonic)."""
    got, first = 0, None
    while got < size:
        r, _, _ = select.select([master], [], [], 30)
        if not r:
            raise TimeoutError("a job did not arrive")
        if first is None:
            first = time.monotonic()
        got += len(os.read(master, 4096))
    return first


def latency_run(port, master, jobs):
    """Sends `jobs` blocks of 100 bytes on one connection, each once the previous one has
    reached the pty; returns the latencies (send to first byte at the pty) in ms."""
    os.set_blocking(master, True)
    block = bytes(range(100))
    out = []
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(jobs):
            t0 = time.monotonic()
            c.sendall(block)
            out.append((first_byte(master, len(block)) - t0) * 1000)
    return out


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def latency_of_rawspool(args, delay, spool=False, interval=5, run=latency_run, jobs=None):
    """(p50, p99) in ms of rawspool with this delay and tick, of `run` with `jobs` jobs."""
    master, slave, name = make_pty()
    svc = Rawspool(args.binary, serial_settings(name, delay, interval), spool=spool)
    try:
        lat = run(svc.port, master, jobs or args.latency_jobs)
        return pct(lat, 50), pct(lat, 99)
    finally:
        svc.stop()
        os.close(master)
        os.close(slave)


def s3_latency(args, res):
    jobs = args.latency_jobs
    print(f"scenario 3: latency of {jobs} jobs of 100 bytes", flush=True)

    def ours(delay):
        return lambda: latency_of_rawspool(args, delay)

    def socat_run():
        master, slave, name = make_pty()
        port = free_port()
        proc = socat(port, f"FILE:{name},raw,b115200")
        try:
            lat = latency_run(port, master, jobs)
            return pct(lat, 50), pct(lat, 99)
        finally:
            stop(proc)
            os.close(master)
            os.close(slave)

    s = repeat(args.runs, socat_run, "socat")
    socat50, socat99 = median(r[0] for r in s if r), median(r[1] for r in s if r)
    interval = 5
    for label, delay in (("3a latency, interval 5, delay 0", 0), ("3b latency, default settings", 50)):
        r = repeat(args.latency_runs if delay else args.runs, ours(delay), f"rawspool delay {delay}")
        p50, p99 = median(x[0] for x in r if x), median(x[1] for x in r if x)
        # Each job is sent right after the previous one arrived, so it waits out the previous
        # job's pause after its part, then at most one tick; the port stays open throughout.
        floor = delay + interval
        res.add(label, "p50 ms", p50, "socat" if not delay else "", socat50 if not delay else None,
                ratio(p50, socat50) if not delay else None)
        res.add(label, "p99 ms", p99, "socat" if not delay else "", socat99 if not delay else None,
                ratio(p99, socat99) if not delay else None)
        res.add(label, "p99 ms", p99, "pacing floor", float(floor), ratio(p99, floor), "≤ floor + 1 ms",
                yes(p99 is not None and p99 <= floor + 1))


def s4_pacing(args, res):
    total = 3 * MiB
    print("scenario 4: pacing of a 3 MiB job, parts of 32375, delay 50", flush=True)

    def run():
        svc = Rawspool(args.binary, shared_settings(32375, 50, 5), shared_target="/dev/null")
        try:
            t0 = send_stream(svc.port, total, chunk=total)
            t1 = svc.wait_all_sent(total)
            parts = sum(-(-n // 32375) for n in svc.log.sizes)
            return (t1 - t0) * 1000, parts * 50.0, svc.log.adds
        finally:
            svc.stop()

    r = [x for x in repeat(args.runs, run, "rawspool") if x]
    took, floor, jobs = median(x[0] for x in r), median(x[1] for x in r), median(x[2] for x in r)
    res.add("4 pacing, 3 MiB, delay 50", "ms", took, "floor: parts × delay", floor, ratio(took, floor),
            "≤ 1.02 × floor", yes(took is not None and floor and took <= 1.02 * floor))
    res.add("4 pacing, 3 MiB, delay 50", "jobs (Add lines)", jobs, "", None, None)


def queued_memory(args, spool=False):
    """Peak resident MiB of rawspool with args.memory_bytes queued for a pty nobody reads."""
    total = args.memory_bytes
    master, slave, name = make_pty()  # nobody reads the master
    svc = Rawspool(args.binary, serial_settings(name, 50, 5), spool=spool)
    try:
        send_stream(svc.port, total)
        svc.wait(lambda L: L.add_bytes >= total, what="queued bytes")
        return status_kib(svc.pid, "VmHWM") / 1024
    finally:
        svc.stop()
        os.close(master)
        os.close(slave)


def s5_memory(args, res):
    total = args.memory_bytes
    print(f"scenario 5: {total // MiB} MiB queued for a printer that does not read", flush=True)

    def run():
        return queued_memory(args)

    hwm = median(repeat(args.runs, run, "rawspool"))
    q = total / MiB
    res.add(f"5 memory, {q:.0f} MiB queued", "peak RSS MiB", hwm, "bytes queued (MiB)", q, ratio(hwm, q),
            "≤ 1.1 × queued + 8 MiB", yes(hwm is not None and hwm <= 1.1 * q + 8))


def s6_idle(args, res):
    secs = args.idle_seconds
    print(f"scenario 6: {secs:.0f} s idle (and resident memory of an idle service)", flush=True)

    def run():
        # All three sit idle side by side over the same seconds.
        master, slave, name = make_pty()
        svc = Rawspool(args.binary, serial_settings(name, 50, 5))
        sp, np_ = free_port(), free_port()
        so = socat(sp, f"FILE:{name},raw,b115200")
        sn = ser2net(np_, name)
        try:
            time.sleep(0.5)
            pids = {"rawspool": svc.pid, "socat": so.pid, "ser2net": sn.pid}
            before = {k: cpu_precise(p) for k, p in pids.items()}
            t0 = time.monotonic()
            time.sleep(secs)
            wall = time.monotonic() - t0
            used = {k: (cpu_precise(p) - before[k]) / wall * 100 for k, p in pids.items()}
            rss = {k: status_kib(p, "VmRSS") / 1024 for k, p in pids.items()}
            return used, rss
        finally:
            svc.stop()
            stop(so)
            stop(sn)
            os.close(master)
            os.close(slave)

    r = [x for x in repeat(args.runs, run, "idle") if x]
    cpu = {k: median(x[0][k] for x in r) for k in ("rawspool", "socat", "ser2net")}
    rss = {k: median(x[1][k] for x in r) for k in ("rawspool", "socat", "ser2net")}
    for peer in ("socat", "ser2net"):
        res.add("5 memory, idle service", "RSS MiB", rss["rawspool"], peer, rss[peer],
                ratio(rss["rawspool"], rss[peer]), "< 5 MiB" if peer == "socat" else "",
                yes(rss["rawspool"] is not None and rss["rawspool"] < 5) if peer == "socat" else "")
    for peer in ("socat", "ser2net"):
        res.add(f"6 idle CPU, {secs:.0f} s, interval 5", "% of a core", cpu["rawspool"], peer, cpu[peer],
                None, "< 1 %" if peer == "socat" else "",
                yes(cpu["rawspool"] is not None and cpu["rawspool"] < 1) if peer == "socat" else "")


def small_blocks_run(args, start, cpu_of):
    """4 clients send args.small_blocks blocks of 100 bytes to what start() runs in front of a
    pty: (seconds to deliver all, CPU s, all delivered in order, the handle)."""
    clients, per = 4, args.small_blocks // 4
    total = clients * per * 100
    master, slave, name = make_pty()
    save = os.path.join(tempdir(), "printed")
    reader = PtyReader(master, total, save)
    port, handle, pid = start(name)
    try:
        cpu0 = cpu_seconds(pid)
        t0 = send_small_blocks(port, clients, per)
        got, _, t1 = reader.result()
        cpu = cpu_of(handle, pid) - cpu0
        with open(save, "rb") as f:
            printed = f.read()
        ok = got == total and verify_small_blocks(printed, clients, per)
        if not ok:
            keep = tempfile.mkdtemp(prefix="rawbench-s7-failure-")
            shutil.copy(save, os.path.join(keep, "printed"))
            if isinstance(handle, Rawspool):
                shutil.copy(handle.logpath, os.path.join(keep, "log.txt"))
            print(f"small blocks: {got} of {total} bytes printed; kept in {keep}", flush=True)
        return t1 - t0, cpu, ok, handle
    finally:
        handle.stop() if isinstance(handle, Rawspool) else stop(handle)
        os.close(master)
        os.close(slave)


def small_blocks_of_rawspool(args, spool=False):
    """(seconds, CPU s, all delivered, jobs) of rawspool taking the small blocks."""
    def start(name):
        svc = Rawspool(args.binary, serial_settings(name, 0, 0, clients=4), spool=spool)
        return svc.port, svc, svc.pid
    took, cpu, ok, svc = small_blocks_run(args, start, lambda _, pid: cpu_seconds(pid))
    svc.log.poll()
    return took, cpu, ok, svc.log.adds


def s7_small_blocks(args, res):
    clients, per = 4, args.small_blocks // 4
    total = clients * per * 100
    print(f"scenario 7: {clients * per} blocks of 100 bytes from {clients} clients", flush=True)

    def run_with(start, cpu_of):
        return small_blocks_run(args, start, cpu_of)

    def cpu_now(_, pid):
        return cpu_seconds(pid)

    def ours():
        return small_blocks_of_rawspool(args)

    def socat_run():
        def start(name):
            port = free_port()
            proc = socat(port, f"FILE:{name},raw,b115200", fork=True)
            return port, proc, proc.pid

        def cpu_after(proc, pid):  # the forks are counted once the parent has reaped them
            end = time.monotonic() + 10
            while time.monotonic() < end and _has_children(pid):
                time.sleep(0.01)
            return cpu_seconds(pid)
        return run_with(start, cpu_after)[:3]

    def ser2net_run():
        def start(name):
            port = free_port()
            proc = ser2net(port, name, clients)
            return port, proc, proc.pid
        return run_with(start, cpu_now)[:3]

    def loopback_run():
        port = free_port()
        proc = spawn(sink_command(args, port, clients), stdout=subprocess.PIPE, text=True)
        proc.stdout.readline()
        t0 = send_small_blocks(port, clients, per)
        got, t1 = proc.stdout.readline().split()
        stop(proc)
        if int(got) != total:
            raise RuntimeError("sink lost bytes")
        return float(t1) - t0, None, True

    mine = [x for x in repeat(args.runs, ours, "rawspool") if x]
    took = median(x[0] for x in mine)
    cpu = median(x[1] for x in mine)
    ok = bool(mine) and all(x[2] for x in mine)
    jobs = median(x[3] for x in mine)
    name = f"7 small blocks, {clients * per} × 100 B, 4 clients"
    peers = {"socat (fork)": repeat(args.runs, socat_run, "socat"),
             "ser2net": repeat(args.runs, ser2net_run, "ser2net"),
             "client alone (bare reader)": repeat(args.runs, loopback_run, "loopback")}
    for peer, runs in peers.items():
        runs = [x for x in runs if x]
        t = median(x[0] for x in runs)
        res.add(name, "s to deliver all", took, peer, t, ratio(took, t))
    for peer in ("socat (fork)", "ser2net"):
        runs = [x for x in peers[peer] if x]
        c = median(x[1] for x in runs)
        res.add(name, "CPU s", cpu, peer, c, ratio(cpu, c))
        if runs and not all(x[2] for x in runs):
            res.notes.append(f"{peer} did not deliver every block of scenario 7 in order.")
    res.add(name, "all delivered, in order", "yes" if ok else "NO", "", None, None, "all delivered", yes(ok))
    res.add(name, "jobs (Add lines)", jobs, "", None, None)


def _has_children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return bool(f.read().strip())
    except OSError:
        return False


def sink4_main(port, clients):
    with socket.socket() as ls:
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", port))
        ls.listen()
        print("ready", flush=True)
        conns = [ls.accept()[0] for _ in range(clients)]
        total = 0
        buf = bytearray(1 << 16)
        while conns:
            r, _, _ = select.select(conns, [], [], 30)
            if not r:
                break
            for c in r:
                n = c.recv_into(buf)
                if not n:
                    conns.remove(c)
                    c.close()
                total += n
        print(total, time.monotonic(), flush=True)


# ---------------------------------------------------------------- table

HEADER = ("scenario", "measure", "rawspool", "peer", "peer figure", "ratio", "goal", "met")


def write_tables(res, md_path, tsv_path, args):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    for row in res.rows:
        lines.append("| " + " | ".join(fmt(x) if x is not None else "" for x in row) + " |")
    note = (f"Medians of {args.runs} runs (5 for the peers and the loopback limit in scenario 1); "
            f"{os.cpu_count()} CPUs; {time.strftime('%Y-%m-%d')}; mode: {'quick' if args.quick else 'full'}.")
    text = "\n".join(lines) + "\n\n" + note + "\n" + "".join(f"\n{n}\n" for n in res.notes)
    with open(md_path, "w") as f:
        f.write(text)
    with open(tsv_path, "w") as f:
        f.write("\t".join(HEADER) + "\n")
        for row in res.rows:
            f.write("\t".join("" if x is None else (f"{x:.6g}" if isinstance(x, float) else str(x))
                              for x in row) + "\n")
    print()
    print(text)


def flushes_of_small_blocks(args):
    """(flushes, jobs) of one small-blocks run with the spool on, the flushes counted by strace
    (only those system calls stop the process); None without strace."""
    if not shutil.which("strace"):
        return None
    counts = os.path.join(tempdir(), "strace.txt")
    wrap = ("strace", "-f", "--seccomp-bpf", "-c", "-o", counts, "-e", "trace=syncfs,fsync,fdatasync")

    def start(name):
        svc = Rawspool(args.binary, serial_settings(name, 0, 0, clients=4), spool=True, wrap=wrap)
        return svc.port, svc, svc.pid
    _, _, ok, svc = small_blocks_run(args, start, lambda _, pid: 0.0)
    svc.log.poll()
    flushes = 0
    with open(counts) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] in ("syncfs", "fsync", "fdatasync"):
                flushes += int(fields[3])
    return flushes, svc.log.adds


def disk_rate(total):
    """MiB/s of the disk alone: `total` bytes written to a new file on the same file system in
    1 MiB writes, and one fdatasync at the end (what the spool folder cannot beat)."""
    path = os.path.join(tempdir(), "disk-rate")
    chunk = os.urandom(MiB)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        t0 = time.monotonic()
        for _ in range(total // MiB):
            os.write(fd, chunk)
        os.fdatasync(fd)
        return mibps(total, time.monotonic() - t0)
    finally:
        os.close(fd)
        os.unlink(path)


def s8_spool(args, res):
    print("scenario 8: the spool folder on, against jobs in memory only", flush=True)

    def both(label, fn):
        memory = repeat(args.runs, lambda: fn(False), f"{label}, memory only")
        spool = repeat(args.runs, lambda: fn(True), f"{label}, spool on")
        return memory, spool

    s8_spool_throughput(args, res)

    memory, spool = both("small blocks", lambda on: small_blocks_of_rawspool(args, spool=on))
    m, sp = median(x[0] for x in memory if x), median(x[0] for x in spool if x)
    res.add("8b spool on, small blocks, 4 clients", "s to deliver all", sp, "memory only", m, ratio(sp, m),
            "≤ 1.2 × memory only", yes(sp is not None and m and sp <= 1.2 * m))
    res.add("8b spool on, small blocks, 4 clients", "all delivered, in order",
            yes(all(x and x[2] for x in spool)), "", None, None)
    counted = flushes_of_small_blocks(args)
    if counted:
        flushes, jobs = counted
        res.add("8b spool on, small blocks, 4 clients", "flushes per job", flushes / jobs if jobs else None,
                "jobs", jobs, None)

    r = repeat(args.runs, lambda: latency_of_rawspool(args, 0, spool=True), "latency, spool on")
    p99 = median(x[1] for x in r if x)
    res.add("8c spool on, latency, interval 5, delay 0", "p99 ms", p99, "pacing floor", 5.0, ratio(p99, 5.0),
            "≤ floor + 1 ms", yes(p99 is not None and p99 <= 6))

    s8_receipts(args, res)

    r = repeat(1, lambda: queued_memory(args, spool=True), "memory, spool on")
    hwm = median(x for x in r if x)
    q = args.memory_bytes / MiB
    res.add(f"8d spool on, {q:.0f} MiB queued", "peak RSS MiB", hwm, "bytes queued (MiB)", q, ratio(hwm, q),
            "< 64 MiB", yes(hwm is not None and hwm < 64))

    s8_arriving(args, res)


def s8_spool_throughput(args, res):
    """8a: the spool-on path against the slower of the two it is made of, the memory-only path
    and the disk alone, all three taken in turn in each round of this run. Short of the goal, one
    more spool-on run is profiled and the note says where its time went."""
    rounds = [repeat(1, fn, label)[0] for _ in range(args.runs) for fn, label in (
        (lambda: file_output_run(args, 32375), "file out, memory only"),
        (lambda: file_output_run(args, 32375, spool=True), "file out, spool on"),
        (lambda: disk_rate(args.file_bytes), "the disk alone"))]
    memory = median(r[0] for r in rounds[0::3] if r)
    spool = median(r[0] for r in rounds[1::3] if r)
    disk = median(r for r in rounds[2::3] if r)
    label = "8a spool on, file out, parts of 32375"
    res.add(label, "MiB/s", spool, "memory only", memory, ratio(spool, memory))
    res.add(label, "MiB/s", spool, "the disk alone (one flush at the end)", disk, ratio(spool, disk))
    slower = min((x for x in (memory, disk) if x), default=None)
    met = spool is not None and slower and spool >= 0.6 * slower
    res.add(label, "MiB/s", spool, "the slower of those two", slower, ratio(spool, slower), "≥ 0.6 × slower",
            yes(met))
    if met:
        return
    if not shutil.which("perf"):
        res.notes.append("8a: short of its goal, but perf (Debian's linux-perf) is missing: no profile.")
        return
    path = os.path.join(tempdir(), "spool.perf")
    try:
        file_output_run(args, 32375, spool=True, profile=path)
    except Exception as e:
        res.notes.append(f"8a: the profile of a spool-on run failed: {e}")
        return
    top = profile_summary(path)
    if top:
        res.notes.append(f"8a, where a spool-on run's time goes (perf, self time over every thread): {top}.")


class SlowDisk:
    """A file system of its own on a loop device whose writes the block layer throttles to
    `rate` bytes a second (the blkio controller's write_bps_device); needs root. Gone again,
    the throttle first, on close."""
    THROTTLE = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device"

    @classmethod
    def available(cls):
        return os.geteuid() == 0 and os.path.exists(cls.THROTTLE) and all(
            shutil.which(c) for c in ("losetup", "mkfs.ext4", "mount", "umount"))

    def __init__(self, rate, size=4 * GiB):
        here = tempdir()
        self.image, self.path = os.path.join(here, "disk.img"), os.path.join(here, "mnt")
        os.mkdir(self.path)
        with open(self.image, "wb") as f:
            f.truncate(size)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True, capture_output=True)
        self.device = subprocess.run(["losetup", "-f", "--show", self.image], check=True, capture_output=True,
                                     text=True).stdout.strip()
        self.number = None
        atexit.register(self.close)  # also when the run is cut short
        try:
            with open(f"/sys/block/{os.path.basename(self.device)}/dev") as f:
                self.number = f.read().strip()
            with open(self.THROTTLE, "w") as f:
                f.write(f"{self.number} {rate}\n")
            subprocess.run(["mount", self.device, self.path], check=True, capture_output=True)
        except BaseException:
            self.close()
            raise

    def close(self):
        if not self.device:
            return
        if self.number:
            with open(self.THROTTLE, "w") as f:
                f.write(f"{self.number} 0\n")
        subprocess.run(["umount", self.path], capture_output=True)
        subprocess.run(["losetup", "-d", self.device], capture_output=True)
        self.device = None


def arriving_memory(args, folder=None):
    """Peak resident MiB of rawspool with the spool folder on (in `folder`, if given) while
    args.memory_bytes arrive from 4 clients that send as fast as they can, printed into
    /dev/null."""
    clients, total = 4, args.memory_bytes
    settings = dict(shared_settings(65536, 0, 0), maximum_clients=clients)
    if folder:
        settings["spool_folder"] = os.path.join(folder, "spool")
    svc = Rawspool(args.binary, settings, shared_target="/dev/null", spool=not folder)
    try:
        senders = [threading.Thread(target=send_stream, args=(svc.port, total // clients)) for _ in range(clients)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        svc.wait_all_sent(total, timeout=max(DEADLINE, total / MiB))
        return status_kib(svc.pid, "VmHWM") / 1024
    finally:
        svc.stop()


def s8_arriving(args, res):
    """Peak memory while 1 GiB arrives from 4 fast clients, on this machine's disk and on a
    disk slowed for the run."""
    q = args.memory_bytes / MiB
    label = f"8f spool on, {q:.0f} MiB from 4 clients"
    r = repeat(args.runs, lambda: arriving_memory(args), "arriving, this disk")
    hwm = median(x for x in r if x)
    res.add(label + ", this disk", "peak RSS MiB", hwm, "bytes sent (MiB)", q, ratio(hwm, q), "< 64 MiB",
            yes(hwm is not None and hwm < 64))
    if not SlowDisk.available():
        res.notes.append("8f: a slowed disk needs root, losetup and the blkio controller; row skipped.")
        return
    rate = 32 * MiB
    disk = SlowDisk(rate)
    try:
        r = repeat(1, lambda: arriving_memory(args, disk.path), "arriving, slowed disk")
    finally:
        disk.close()
    hwm = median(x for x in r if x)
    res.add(label + f", disk slowed to {rate // MiB} MiB/s", "peak RSS MiB", hwm, "bytes sent (MiB)", q,
            ratio(hwm, q), "< 64 MiB", yes(hwm is not None and hwm < 64))
    res.notes.append(f"8f: the slowed disk is an ext4 image on a loop device whose writes the blkio controller "
                     f"throttles to {rate // MiB} MiB/s (blkio.throttle.write_bps_device).")


class BulkWriter:
    """Another program filling the same file system: 1 MiB writes, never flushed, the file
    started again every 2 GiB, until stopped."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "bulk")
        self.done = threading.Event()
        self.written = 0
        self.thread = threading.Thread(target=self._write, daemon=True)
        self.thread.start()
        time.sleep(2)  # until the cache is full and writeback is under way

    def _write(self):
        chunk = os.urandom(MiB)
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            at = 0
            while not self.done.is_set():
                os.pwrite(fd, chunk, at)
                at += MiB
                self.written += MiB
                if at >= 2 * GiB:
                    at = 0
        finally:
            os.close(fd)

    def stop(self):
        self.done.set()
        self.thread.join()
        os.unlink(self.path)


def receipt_run(port, master, jobs):
    """Receipts of 100 bytes, each on a connection of its own, the next once the previous has
    reached the pty; the latencies (connect to first byte at the pty) in ms."""
    os.set_blocking(master, True)
    block = bytes(range(100))
    out = []
    for _ in range(jobs):
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as c:
            c.sendall(block)
        out.append((first_byte(master, len(block)) - t0) * 1000)
    return out


def durable_reference(args):
    """(p50, p99) in ms of the least a durable write needs (bench/durable_write.c)."""
    out = subprocess.run([args.durable, os.path.join(tempdir(), "reference"), str(args.receipts), "1000"],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def s8_receipts(args, res):
    """Receipt latency with the spool on, quiet and while another program fills the same file
    system, against the same receipts with jobs in memory only plus one fdatasync of a
    preallocated file: the spool is to add no more than one durable write to a receipt's way.
    Under each load the three are taken in turn, round by round."""
    if not args.durable:
        res.notes.append("8e: no reference program (bench/durable_write.c), rows skipped.")
        return
    for load in ("quiet", "bulk writer"):
        writer = BulkWriter(tempdir()) if load != "quiet" else None
        try:
            rounds = [repeat(1, fn, f"{label}, {load}")[0] for _ in range(args.runs) for fn, label in (
                (lambda: latency_of_rawspool(args, 0, False, 0, receipt_run, args.receipts), "receipts, memory"),
                (lambda: latency_of_rawspool(args, 0, True, 0, receipt_run, args.receipts), "receipts, spool"),
                (lambda: durable_reference(args), "durable write"))]
        finally:
            if writer:
                writer.stop()
        memory, spool, ref = rounds[0::3], rounds[1::3], rounds[2::3]
        for i, what in ((0, "p50 ms"), (1, "p99 ms")):
            sp, m = median(x[i] for x in spool if x), median(x[i] for x in memory if x)
            r = median(x[i] for x in ref if x)
            label = f"8e receipt latency, spool on, {load}"
            res.add(label, what, sp, "memory only", m, ratio(sp, m))
            res.add(label, what, sp, "fdatasync of a preallocated file", r, ratio(sp, r))
            bound = m + r if m is not None and r is not None else None
            res.add(label, what, sp, "memory only + that fdatasync", bound, ratio(sp, bound),
                    "≤ memory only + reference", yes(sp is not None and bound and sp <= bound))


def private_cups():
    """The black-box suite's private cupsd (tests/e2e/cups.py), its own folder and port, logging
    warnings only so that the log costs nothing."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(SELF)), "tests", "e2e"))
    import cups
    return cups, cups.PrivateCups(None, log_level="warn")


def rawspool_on_cups(args, cups_server, queue, interval):
    """rawspool printing to the CUPS queue; a clear error when this build has no such output."""
    try:
        return Rawspool(args.binary, printer_settings(queue, 65536, 0, interval),
                        env=dict(os.environ, **cups_server.env()))
    except RuntimeError as e:
        last = str(e).rsplit(" | ", 1)[-1]
        raise RuntimeError("this rawspool does not run with `connection: printer` (no CUPS output "
                           f"in this build?); its last line: {last}") from None


def s9_cups(args, res):
    samples, total = args.cups_jobs, args.cups_bytes
    print(f"scenario 9: a CUPS queue: latency of {samples} jobs of 100 bytes, {total // MiB} MiB", flush=True)
    cups, server = private_cups()
    block = bytes(range(100))
    queues = itertools.count(1)

    def queue_and_sink():
        sink = cups.Sink()
        return server.add_raw_queue(f"Q{next(queues)}", sink.port), sink

    def lp(queue, path):
        return spawn(["lp", "-d", queue, "-o", "raw", path], env=dict(os.environ, LC_ALL="C", **server.env()))

    def lp_latency():
        queue, sink = queue_and_sink()
        path = os.path.join(tempdir(), "job")
        with open(path, "wb") as f:
            f.write(block)
        out = []
        try:
            for i in range(samples):
                t0 = time.monotonic()
                proc = lp(queue, path)
                first = sink.wait_first_bytes(i + 1, DEADLINE)[i]
                sink.wait_jobs(i + 1, DEADLINE)
                proc.wait(timeout=DEADLINE)
                stop(proc)
                out.append((first - t0) * 1000)
            return pct(out, 50), pct(out, 90)
        finally:
            sink.close()

    def ours_latency():
        queue, sink = queue_and_sink()
        svc = rawspool_on_cups(args, server, queue, 5)
        out = []
        try:
            with socket.create_connection(("127.0.0.1", svc.port), timeout=DEADLINE) as c:
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for i in range(samples):
                    t0 = time.monotonic()
                    c.sendall(block)
                    first = sink.wait_first_bytes(i + 1, DEADLINE)[i]
                    jobs = sink.wait_jobs(i + 1, DEADLINE)
                    if jobs[i] != block:
                        raise RuntimeError(f"job {i + 1} arrived as {len(jobs[i])} bytes, not the 100 sent")
                    out.append((first - t0) * 1000)
            return pct(out, 50), pct(out, 90)
        finally:
            svc.stop()
            sink.close()

    def lp_throughput():
        queue, sink = queue_and_sink()
        path = os.path.join(tempdir(), "stream")
        with open(path, "wb") as f:
            for _ in range(total // MiB):
                f.write(PATTERN)
        try:
            t0 = time.monotonic()
            proc = lp(queue, path)
            sink.wait_jobs(1, DEADLINE)
            t1 = sink.end_times()[0]
            proc.wait(timeout=DEADLINE)
            stop(proc)
            if sink.data() != PATTERN * (total // MiB):
                raise RuntimeError("lp: the queue's printer did not get the bytes sent")
            return mibps(total, t1 - t0), sink.connections()
        finally:
            os.unlink(path)
            sink.close()

    def ours_throughput():
        queue, sink = queue_and_sink()
        svc = rawspool_on_cups(args, server, queue, 0)
        try:
            t0 = send_stream(svc.port, total)
            sink.wait_bytes(total, DEADLINE)
            n = sink.connections()
            sink.wait_jobs(n, DEADLINE)
            t1 = max(sink.end_times())
            svc.log.poll()
            if sink.data() != PATTERN * (total // MiB):
                raise RuntimeError("rawspool: the queue's printer did not get the bytes sent, in order")
            return mibps(total, t1 - t0), n, svc.log.adds
        finally:
            svc.stop()
            sink.close()

    try:
        peer_lat = [x for x in repeat(args.runs, lp_latency, "lp latency") if x]
        peer_tp = [x for x in repeat(args.runs, lp_throughput, "lp throughput") if x]
        ours_lat, ours_tp = [], []
        for label, fn, into in (("latency", ours_latency, ours_lat), ("throughput", ours_throughput, ours_tp)):
            try:
                into.append(fn())  # the first run tells whether this build prints to CUPS at all
            except Exception as e:
                print(f"  rawspool {label} run 1: {e}", flush=True)
                res.notes.append(f"Scenario 9, rawspool {label}: {e}")
                continue
            into += [x for x in repeat(args.runs - 1, fn, f"rawspool {label}") if x]
    finally:
        server.cleanup()

    name = "9a CUPS queue, latency of 100 B jobs, interval 5, delay 0"
    for k, measure in ((0, "p50 ms"), (1, "p90 ms")):
        ours = median(x[k] for x in ours_lat)
        theirs = median(x[k] for x in peer_lat)
        res.add(name, measure, ours, "lp -o raw", theirs, ratio(ours, theirs))
    name = f"9b CUPS queue, {total // MiB} MiB, parts of 65536, delay 0"
    ours = median(x[0] for x in ours_tp)
    theirs = median(x[0] for x in peer_tp)
    res.add(name, "MiB/s", ours, "lp -o raw", theirs, ratio(ours, theirs))
    res.add(name, "CUPS jobs", median(x[1] for x in ours_tp), "lp -o raw", median(x[1] for x in peer_tp), None)
    res.add(name, "jobs (Add lines)", median(x[2] for x in ours_tp), "", None, None)


TWO_PRINTERS_ADD = re.compile(rb"^\[(\w+)\] Add (\d+) bytes in queue", re.M)
TWO_PRINTERS_REMOVED = re.compile(rb"^\[(\w+)\] Removiendo Index 0$", re.M)


def two_printers_run(args, part, delay, total):
    """Two printers of one service, each into /dev/null through its shared path, each fed
    `total` bytes by a client of its own at the same time: (MiB/s of each, CPU s)."""
    folder = tempdir()
    ports = {"a": free_port(), "b": free_port()}
    with open(os.path.join(folder, "config.yaml"), "w") as f:
        f.write(f"maximum_clients: 1\ninterval_time: 0\nconnection: shared\nshared_buffer: {part}\n"
                f"shared_delay: {delay}\nshared_name_printer: share\nserver_host: 127.0.0.1\nprinters:\n")
        for name, port in ports.items():
            f.write(f"  - {{name: {name}, shared_name_pc: {name}, server_port: {port}}}\n")
            os.symlink("/dev/null", os.path.join(folder, f"\\\\{name}\\share"))
    logpath = os.path.join(folder, "log.txt")
    with open(logpath, "wb") as out:
        proc = spawn([args.binary], cwd=folder, stdout=out, stderr=subprocess.STDOUT)
    try:
        for port in ports.values():
            wait_listening(port, proc, "rawspool")
        cpu0 = cpu_seconds(proc.pid)
        started = {}

        def client(name):
            started[name] = send_stream(ports[name], total)

        threads = [threading.Thread(target=client, args=(name,)) for name in ports]
        for t in threads:
            t.start()
        done = {}
        end = time.monotonic() + DEADLINE
        while len(done) < len(ports):
            with open(logpath, "rb") as f:
                data = f.read()
            data = data[:data.rfind(b"\n") + 1]
            now = time.monotonic()
            for name in ports:
                key = name.encode()
                adds = [int(m.group(2)) for m in TWO_PRINTERS_ADD.finditer(data) if m.group(1) == key]
                removed = sum(1 for m in TWO_PRINTERS_REMOVED.finditer(data) if m.group(1) == key)
                if name not in done and sum(adds) >= total and removed >= len(adds):
                    done[name] = now
            if now > end or proc.poll() is not None:
                raise RuntimeError("two printers: not every job was printed")
            time.sleep(0.005)
        for t in threads:
            t.join()
        return ({name: mibps(total, done[name] - started[name]) for name in ports}, cpu_seconds(proc.pid) - cpu0)
    finally:
        stop(proc)


def s10_two_printers(args, res):
    # At full rate the one loop thread is what the two printers share; paced (a pause of 1 ms
    # after each part, about 30 MiB/s each), each has all it needs.
    part = 32375
    for label, delay, total in (("Aa", 0, args.file_bytes), ("Ab", 1, args.file_bytes // 4)):
        print(f"scenario {label}: two printers side by side, {total // MiB} MiB each into /dev/null, "
              f"pause {delay} ms", flush=True)
        alone = repeat(args.runs, lambda: file_output_run(args, part, delay=delay, total=total), "one printer alone")
        both = repeat(args.runs, lambda: two_printers_run(args, part, delay, total), "two printers")
        alone_tp = median(r[0] for r in alone if r)
        name = f"{label} two printers side by side, {total // MiB} MiB each, parts of {part}, delay {delay}"
        for printer in ("a", "b"):
            tp = median(r[0][printer] for r in both if r)
            res.add(name, f"MiB/s, printer {printer}", tp, "one printer alone", alone_tp, ratio(tp, alone_tp),
                    "≥ 0.8 × alone", yes(tp is not None and alone_tp and tp >= 0.8 * alone_tp))
        together = median(sum(r[0].values()) for r in both if r)
        res.add(name, "MiB/s, both together", together, "one printer alone", alone_tp, ratio(together, alone_tp))
        res.add(name, "CPU s per GiB (both)", per_gib(median(r[1] for r in both if r), 2 * total), "one printer alone",
                per_gib(median(r[1] for r in alone if r), total), None)


def http_latency_run(port, http_port, master, jobs):
    """Alternates a raw job (on one TCP connection) and an HTTP POST /jobs (on one kept HTTP
    connection) of 100 bytes, each once the previous one has reached the pty; returns the
    latencies (send to first byte at the pty) in ms, raw and HTTP."""
    import http.client
    os.set_blocking(master, True)
    block = bytes(range(100))
    raw, web = [], []
    conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=DEADLINE)
    conn.connect()
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(jobs):
            t0 = time.monotonic()
            c.sendall(block)
            raw.append((first_byte(master, len(block)) - t0) * 1000)
            t0 = time.monotonic()
            conn.request("POST", "/jobs", body=block)  # header and body in one send
            web.append((first_byte(master, len(block)) - t0) * 1000)
            answer = conn.getresponse()
            answer.read()
            if answer.status != 201:
                raise RuntimeError(f"POST /jobs answered {answer.status}")
    conn.close()
    return raw, web


def s11_http(args, res):
    jobs = args.latency_jobs
    print(f"scenario h: HTTP intake, latency of {jobs} receipts of 100 bytes beside raw ones; "
          "status polling during a 3 MiB job", flush=True)

    def latency():
        master, slave, name = make_pty()
        http_port = free_port()
        # Every block a run of its own, so the raw client's open connection holds nothing back.
        settings = dict(serial_settings(name, 0, 5), http_port=http_port, client_idle_time=0)
        svc = Rawspool(args.binary, settings)
        try:
            raw, web = http_latency_run(svc.port, http_port, master, jobs)
            return pct(raw, 50), pct(raw, 99), pct(web, 50), pct(web, 99)
        finally:
            svc.stop()
            os.close(master)
            os.close(slave)

    r = [x for x in repeat(args.runs, latency, "rawspool raw and HTTP") if x]
    raw50, raw99, web50, web99 = (median(x[i] for x in r) for i in range(4))
    label = "10a HTTP POST latency, interval 5, delay 0"
    res.add(label, "p50 ms", web50, "raw client, same run", raw50, ratio(web50, raw50))
    res.add(label, "p99 ms", web99, "raw client, same run", raw99, ratio(web99, raw99), "≤ raw + 1 ms",
            yes(web99 is not None and raw99 is not None and web99 <= raw99 + 1))

    total = 3 * MiB

    def pacing(polls_per_second):
        import http.client
        http_port = free_port()
        settings = dict(shared_settings(32375, 50, 5), http_port=http_port)
        svc = Rawspool(args.binary, settings, shared_target="/dev/null")
        done = threading.Event()
        answered = [0]

        def poll():
            conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=DEADLINE)
            next_at = time.monotonic()
            while not done.is_set():
                conn.request("GET", "/status")
                answer = conn.getresponse()
                answer.read()
                answered[0] += answer.status == 200
                next_at += 1.0 / polls_per_second
                time.sleep(max(0.0, next_at - time.monotonic()))
            conn.close()

        poller = threading.Thread(target=poll, daemon=True) if polls_per_second else None
        try:
            if poller:
                poller.start()
            t0 = send_stream(svc.port, total, chunk=total)
            t1 = svc.wait_all_sent(total)
            done.set()
            if poller:
                poller.join(DEADLINE)
            return (t1 - t0) * 1000, answered[0] / max(t1 - t0, 1e-9)
        finally:
            done.set()
            svc.stop()

    quiet = [x for x in repeat(args.runs, lambda: pacing(0), "rawspool, no polling") if x]
    busy = [x for x in repeat(args.runs, lambda: pacing(200), "rawspool, 200 GET /status a second") if x]
    quiet_ms, busy_ms = median(x[0] for x in quiet), median(x[0] for x in busy)
    rate = median(x[1] for x in busy)
    label = "10b pacing, 3 MiB, delay 50, 200 GET /status a second"
    res.add(label, "ms", busy_ms, "no polling, same run", quiet_ms, ratio(busy_ms, quiet_ms), "≤ 1.02 × no polling",
            yes(busy_ms is not None and quiet_ms and busy_ms <= 1.02 * quiet_ms))
    res.add(label, "status answers a second", rate, "", None, None)


def network_settings(port, part, delay, interval):
    return dict(maximum_clients=1, interval_time=interval, connection="network", network_host="127.0.0.1",
                network_port=port, network_buffer=part, network_delay=delay)


def network_sink(args, total):
    """The C reader as a network printer: connections one after another until `total` bytes
    came; (port, process)."""
    port = free_port()
    proc = spawn([args.sink, str(port), "1", str(total)], stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()
    return port, proc


def network_sink_result(proc, total):
    """(the time the last byte's connection ended, connections)."""
    got, t1, connections = proc.stdout.readline().split()
    proc.wait(timeout=10)
    stop(proc)
    if int(got) != total:
        raise RuntimeError(f"{got} of {total} bytes arrived")
    return float(t1), int(connections)


class ReceiptPrinter:
    """A network printer that notes when each 100-byte receipt's first byte came, whatever the
    connection it came over."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.received = 0
        self.cond = threading.Condition()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    with self.cond:
                        self.received += len(chunk)
                        self.cond.notify_all()

    def wait_for(self, count):
        """When the byte count reached `count` (time.monotonic)."""
        with self.cond:
            if not self.cond.wait_for(lambda: self.received >= count, timeout=30):
                raise TimeoutError("a receipt did not arrive")
            return time.monotonic()

    def close(self):
        self.listener.close()


def network_receipts_run(port, printer, jobs):
    """Receipts of 100 bytes on one connection, each once the one before reached the printer:
    the latencies (send to arrival) in ms."""
    block = bytes(range(100))
    out = []
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for n in range(1, jobs + 1):
            t0 = time.monotonic()
            c.sendall(block)
            out.append((printer.wait_for(100 * n) - t0) * 1000)
    return out


def sN_network(args, res):
    total = args.file_bytes
    print(f"scenario N: {total // MiB} MiB and receipts to a network printer (TCP)", flush=True)
    if not args.sink:
        res.notes.append("N: no C reader (bench/sink.c), rows skipped.")
        return

    def ours(part):
        def run():
            port, sink = network_sink(args, total)
            svc = Rawspool(args.binary, network_settings(port, part, 0, 0))
            try:
                cpu0 = cpu_seconds(svc.pid)
                t0 = send_stream(svc.port, total)
                t1, connections = network_sink_result(sink, total)
                return mibps(total, t1 - t0), cpu_seconds(svc.pid) - cpu0, connections
            finally:
                svc.stop()
        return run

    def socat_run():
        port, sink = network_sink(args, total)
        relay_port = free_port()
        proc = socat(relay_port, f"TCP:127.0.0.1:{port}")
        try:
            cpu0 = cpu_seconds(proc.pid)
            t0 = send_stream(relay_port, total)
            t1, _ = network_sink_result(sink, total)
            return mibps(total, t1 - t0), cpu_seconds(proc.pid) - cpu0
        finally:
            stop(proc)

    peer = repeat(args.runs, socat_run, "socat")
    socat_tp, socat_cpu = median(r[0] for r in peer if r), median(r[1] for r in peer if r)
    for label, part in (("Na network out, parts of 32375", 32375), ("Nb network out, parts of 1 MiB", MiB)):
        runs = repeat(args.runs, ours(part), f"rawspool network part {part}")
        tp = median(r[0] for r in runs if r)
        cpu = median(r[1] for r in runs if r)
        res.add(label, "MiB/s", tp, "socat", socat_tp, ratio(tp, socat_tp), "≥ 1.0 × socat",
                yes(tp is not None and socat_tp and tp >= socat_tp))
        res.add(label, "CPU s per GiB", per_gib(cpu, total), "socat", per_gib(socat_cpu, total), ratio(cpu, socat_cpu))
        res.add(label, "printer connections", median(r[2] for r in runs if r), "", None, None)

    def receipts():
        printer = ReceiptPrinter()
        svc = Rawspool(args.binary, network_settings(printer.port, 32375, 0, 5))
        try:
            lat = network_receipts_run(svc.port, printer, args.latency_jobs)
            return pct(lat, 50), pct(lat, 99)
        finally:
            svc.stop()
            printer.close()

    r = repeat(args.runs, receipts, "rawspool network receipts")
    p50, p99 = median(x[0] for x in r if x), median(x[1] for x in r if x)
    floor = 5  # the tick: each receipt is sent once the one before arrived, delay 0
    label = "Nc network receipts, interval 5, delay 0"
    res.add(label, "p50 ms", p50, "pacing floor", float(floor), ratio(p50, floor))
    res.add(label, "p99 ms", p99, "pacing floor", float(floor), ratio(p99, floor), "≤ floor + 1 ms",
            yes(p99 is not None and p99 <= floor + 1))


# ---------------------------------------------------------------- scenario S: a shop's day

LINE_RATE = 11520  # bytes a second on a 115200-baud line, 8N1: ten bits a byte
RECEIPT_BEGIN = re.compile(rb"\x1b@#R(\d{8})<")
RECEIPT_TAG = re.compile(rb"#[RE]?(\d{8})[\n<>]")
PEER_RECEIPTS = 90_000_000  # numbers from here on are the peer's (lp), not the tills'


def receipt_pieces(number):
    """Receipt `number`, the same bytes every time, as a till library writes it: its text, now
    and then a logo, and its end with the cut, each a write of its own. ESC @ and a begin
    marker with the number open it; each line of 48 columns carries the number; an end marker
    and a cut close it. 1 to 8 KiB."""
    rng = random.Random(number)
    tag = b"%08d" % number
    text = [b"\x1b@#R" + tag + b"<", b"\x1ba\x01SHOP & CO.  LUNCH  TILL %02d\n\x1ba\x00" % (number // 100_000 % 100)]
    for line in range(rng.randint(20, 60)):
        item = "item %03d %s" % (line, "".join(rng.choice("abcdefghij") for _ in range(12)))
        text.append(("%-26s%3d%9.2f #" % (item, rng.randint(1, 9), rng.uniform(1, 99))).encode() + tag + b"\n")
    pieces = [b"".join(text)]
    if rng.random() < 0.25:  # a logo: a raster image of 576 dots across (GS v 0)
        rows = rng.randint(48, 72)
        pieces.append(b"\x1dv0\x00" + bytes((72, 0, rows, 0)) + rng.randbytes(72 * rows))
    total = b"%.2f" % rng.uniform(5, 300)
    pieces.append(b"TOTAL" + total.rjust(43) + b"\n#E" + tag + b">\n\n\n\x1dVA\x03")
    return pieces


_receipt_cache = {}


def receipt_bytes(number):
    if number not in _receipt_cache:
        _receipt_cache[number] = b"".join(receipt_pieces(number))
    return _receipt_cache[number]


def standin_main(kind, fd, rate, pause_at, pause_for, out):
    """A printer stand-in, a helper process: reads what the service sends and notes when each
    byte reached it. `pty`: the master of a pty, taken at `rate` bytes a second as a line at
    that rate carries it (nothing read during the pause), so that the pty fills and the
    service waits as for a real port; `tcp`: a listener of 127.0.0.1 that reads every
    connection at once, as a network printer with a large buffer (or CUPS's device) does,
    each connection a stream of its own. Asked "?" on its input it tells the bytes taken so far
    and when the last one came; at the end of its input it writes every stream and its times
    to `out` (pickled) and ends."""
    streams = []  # [bytearray, [(end offset, start time, seconds a byte)]]
    state = {"total": 0, "last": 0.0}

    def took(stream, data, start, per_byte):
        stream[0] += data
        stream[1].append((len(stream[0]), start, per_byte))
        state["total"] += len(data)
        state["last"] = start + len(data) * per_byte

    def answer():
        line = sys.stdin.readline()
        if not line:
            return False
        print(state["total"], state["last"], flush=True)
        return True

    if kind == "pty":
        streams.append([bytearray(), []])
        print("ready 0", flush=True)
        line_free, pause_end, paused = 0.0, pause_at + pause_for, False
        waiting = False  # bytes were seen waiting while the line was busy or paused
        while True:
            now = time.monotonic()
            watch, timeout = [sys.stdin, fd], None
            if pause_for and pause_at <= now < pause_end:
                watch, timeout, paused = [sys.stdin], min(pause_end - now, 0.05), True  # looks in now and then
            elif line_free > now:
                watch, timeout = [sys.stdin], line_free - now
            elif pause_for and now < pause_at:
                timeout = pause_at - now  # nothing is read once the pause has begun
            if paused and now >= pause_end:
                line_free, paused = max(line_free, pause_end), False
            if fd not in watch and not waiting:
                waiting = pty_holds(fd)
            began = time.monotonic()
            ready, _, _ = select.select(watch, [], [], timeout)
            if sys.stdin in ready:
                if not answer():
                    break
                continue
            if fd not in ready:
                continue
            t = time.monotonic()
            try:
                data = os.read(fd, 64)  # at most 5.6 ms of the line: what the printer has in hand
            except OSError:  # EIO while no slave is open
                time.sleep(0.001)
                continue
            # Bytes seen waiting before the line became free start when it did, however late
            # this process woke; others start as they came (or, if they came while it woke,
            # when it looked).
            start = line_free if waiting else (t if t - began > 0.001 else max(began, line_free))
            waiting = False
            took(streams[0], data, start, 1.0 / rate)
            line_free = start + len(data) / rate
    else:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        print("ready", listener.getsockname()[1], flush=True)
        open_ = {}  # socket -> its stream
        while True:
            ready, _, _ = select.select([sys.stdin, listener, *open_], [], [])
            if sys.stdin in ready and not answer():
                break
            if listener in ready:
                conn, _ = listener.accept()
                open_[conn] = [bytearray(), []]
                streams.append(open_[conn])
            for conn in [c for c in ready if c in open_]:
                try:
                    data = conn.recv(1 << 16)
                except OSError:
                    data = b""
                if data:
                    took(open_[conn], data, time.monotonic(), 0.0)
                else:  # the sender has shut its side: the printer closes its own, as a printer does
                    conn.close()
                    del open_[conn]
    with open(out, "wb") as f:
        pickle.dump([(bytes(s[0]), s[1]) for s in streams], f)
    print("done", flush=True)


def pty_holds(fd):
    """Whether the pty master has bytes to read."""
    import fcntl
    import termios
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0] > 0


class StandIn:
    """A printer stand-in process (standin_main) and, once finished, what it received."""

    def __init__(self, kind, fd=-1, rate=0, pause=(0.0, 0.0)):
        self.out = os.path.join(tempdir(), "standin.pickle")
        argv = [sys.executable, SELF, "standin", kind, str(fd), str(rate), repr(pause[0]), repr(pause[1]), self.out]
        self.proc = spawn(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                          pass_fds=(fd,) if fd >= 0 else ())
        self.port = int(self.proc.stdout.readline().split()[1])
        self.streams = None

    def progress(self):
        """(bytes taken so far, when the last of them came)."""
        self.proc.stdin.write("?\n")
        self.proc.stdin.flush()
        total, last = self.proc.stdout.readline().split()
        return int(total), float(last)

    def finish(self):
        self.proc.stdin.close()
        if self.proc.stdout.readline().strip() != "done":
            raise RuntimeError("a printer stand-in did not finish")
        self.proc.wait(timeout=DEADLINE)
        _children.remove(self.proc)
        with open(self.out, "rb") as f:
            self.streams = pickle.load(f)
        return self.streams


def byte_times(chunks):
    """When each byte of a stream reached its printer: a function of the byte's offset."""
    ends = [c[0] for c in chunks]

    def at(offset):
        i = bisect.bisect_right(ends, offset)
        begin = ends[i - 1] if i else 0
        return chunks[i][1] + (offset - begin + 1) * chunks[i][2]
    return at


def check_receipts(printed, receipts):
    """Every receipt found at the printers by its markers. `printed`: printer name -> streams;
    `receipts`: number -> what its till noted. Returns number -> {"whole": copies found intact
    and in one piece, "broken": copies whose begin marker opens other bytes, "pieces": stray
    pieces carrying its number, "at": when the first intact copy's last byte came, "where":
    the printer it came out of}, and the stray bytes (in no intact copy) of each printer."""
    found = {n: {"whole": 0, "broken": 0, "pieces": 0, "at": None, "where": None} for n in receipts}
    stray = {}
    for printer, streams in printed.items():
        stray[printer] = 0
        for data, chunks in streams:
            at = byte_times(chunks)
            covered = []
            for m in RECEIPT_BEGIN.finditer(data):
                number = int(m.group(1))
                if number >= PEER_RECEIPTS:
                    expected = receipt_bytes(number)
                    if data[m.start():m.start() + len(expected)] == expected:
                        covered.append((m.start(), m.start() + len(expected)))
                    continue
                entry = found.setdefault(number, {"whole": 0, "broken": 0, "pieces": 0, "at": None, "where": None})
                expected = receipt_bytes(number)
                if data[m.start():m.start() + len(expected)] == expected:
                    entry["whole"] += 1
                    covered.append((m.start(), m.start() + len(expected)))
                    if entry["at"] is None:
                        entry["at"], entry["where"] = at(m.start() + len(expected) - 1), printer
                else:
                    entry["broken"] += 1
            edge = 0
            for begin, end in sorted(covered) + [(len(data), len(data))]:
                if begin > edge:
                    gap = data[edge:begin]
                    stray[printer] += len(gap)
                    numbers = {int(m.group(1)) for m in RECEIPT_TAG.finditer(gap)}
                    for m in RECEIPT_BEGIN.finditer(gap):
                        numbers.discard(int(m.group(1)))  # counted as broken already
                    for number in numbers:
                        if number < PEER_RECEIPTS:
                            found.setdefault(number, {"whole": 0, "broken": 0, "pieces": 0, "at": None,
                                                      "where": None})["pieces"] += 1
                edge = max(edge, end)
    return found, stray


def verdict(entry):
    if entry["whole"] == 1 and not entry["broken"] and not entry["pieces"]:
        return "once"
    if entry["whole"] >= 2 or (entry["whole"] == 1 and (entry["broken"] or entry["pieces"])):
        return "twice"
    if entry["broken"] or entry["pieces"]:
        return "mixed"
    return "lost"


def pacing_floors(sent, rate, tick, stalls):
    """Each receipt's floor: from its send to its last byte at a printer that takes `rate` bytes
    a second (0: at once), one after the other in the order they were sent, each once the tick
    after its send has come, and nothing during the stalls (a pause, a restart). Receipts:
    [(number, sent at, size)]; returns number -> seconds."""
    floors, free = {}, float("-inf")
    for number, at, size in sorted(sent, key=lambda r: r[1]):
        start = max(at + tick, free)
        for s0, s1 in stalls:
            if s0 <= start < s1:
                start = s1
        end = start + (size / rate if rate else 0.0)
        for s0, s1 in stalls:
            if start < s0 < end:
                end += s1 - s0
        floors[number], free = end - at, end
    return floors


class ShopDay:
    """What the tills did in one day: every receipt they sent, when, to which printer, and what
    an HTTP till learned about it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.receipts = {}
        self.stop = threading.Event()
        self.status_answers = self.status_failures = self.events = 0
        self.tills, self.followers = [], []

    def note(self, number, **fields):
        with self.lock:
            self.receipts.setdefault(number, {}).update(fields)

    def run(self, target, *args, into=None):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        if into is not None:
            with self.lock:
                into.append(t)
        return t

    def till(self, target, *args):
        return self.run(target, *args, into=self.tills)

    def follow(self, target, *args):
        return self.run(target, *args, into=self.followers)


def connect_until(port, until, nodelay=True):
    """A connection to the port, tried again every 20 ms while it is refused (the service is
    being started again), up to `until`."""
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
            if nodelay:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s
        except OSError:
            if time.monotonic() > until:
                raise
            time.sleep(0.02)


def connection_gone(s):
    """Whether the service has closed this till's connection (it never sends to a till, so a
    readable socket means the end or a reset)."""
    ready, _, _ = select.select([s], [], [], 0)
    if not ready:
        return False
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def sleep_until(at, stop):
    while not stop.is_set():
        left = at - time.monotonic()
        if left <= 0:
            return True
        stop.wait(min(left, 0.5))
    return False


def sales(day, number, printer, times, kind):
    """Till `number`'s receipts, each at its time, noted as sent then (its first write), until
    the day is stopped: (receipt number, its pieces)."""
    for seq, at in enumerate(times):
        if not sleep_until(at, day.stop):
            return
        receipt = number * 100_000 + seq + 1
        pieces = receipt_pieces(receipt)
        day.note(receipt, printer=printer, at=time.monotonic(), size=sum(map(len, pieces)), kind=kind, sent=False)
        yield receipt, pieces


def raw_till(day, number, printer, port, times, until):
    """A till that keeps its connection and writes each receipt in its pieces, back to back.
    Before each receipt it looks whether the service has closed the connection, and connects
    again if so; a write that fails sends the whole receipt again on a new connection."""
    conn = None
    for receipt, pieces in sales(day, number, printer, times, "raw"):
        tries = 0
        while True:
            try:
                if conn is None or connection_gone(conn):
                    if conn:
                        conn.close()
                    conn = connect_until(port, until)
                for piece in pieces:
                    conn.sendall(piece)
                day.note(receipt, sent=True, again=tries)
                break
            except OSError:
                if conn:
                    conn.close()
                conn, tries = None, tries + 1
                if time.monotonic() > until:
                    break
    if conn:
        conn.close()


def http_request(conn, method, path, body=None):
    conn.request(method, path, body=body)
    answer = conn.getresponse()
    data = answer.read()
    return answer.status, (json.loads(data) if data else {})


def http_till(day, number, printer, port, times, until, wait):
    """A till in the browser: POST /printers/NAME/jobs, and a follower that asks
    GET /jobs/N?wait=S again until the job is printed (whenever the answer comes), each job
    followed on a connection of its own while the till goes on selling."""
    import http.client
    conn = None
    for receipt, pieces in sales(day, number, printer, times, "http"):
        body = b"".join(pieces)
        while True:
            try:
                if conn is not None and (conn.sock is None or connection_gone(conn.sock)):
                    conn.close()  # closed by the service meanwhile, as a browser notices
                    conn = None
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
                    conn.connect()
                status, job = http_request(conn, "POST", f"/printers/{printer}/jobs", body)
                break
            except ConnectionRefusedError:  # nothing was sent: the service is starting again
                conn = None
                if time.monotonic() > until:
                    status, job = None, None
                    break
                time.sleep(0.02)
            except (OSError, http.client.HTTPException):  # sent, no answer: the till cannot tell
                if conn:
                    conn.close()
                conn, status, job = None, None, None
                break
        if status != 201:
            day.note(receipt, sent="in doubt" if status is None else f"refused {status}")
            continue
        day.note(receipt, sent=True, job=job["id"])
        day.follow(follow_job, day, receipt, job["id"], len(body), port, until + 2 * wait, wait)
    if conn:
        conn.close()


def state_code(job):
    """A job's state, "printed" say, whether the answer gives it as text or as a code with a
    text beside it."""
    state = job.get("state")
    return state.get("code") if isinstance(state, dict) else state


def follow_job(day, receipt, job, size, port, until, wait):
    import http.client
    conn = None
    while time.monotonic() < until:
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=wait + DEADLINE)
                conn.connect()
            status, state = http_request(conn, "GET", f"/jobs/{job}?wait={wait}")
        except (OSError, http.client.HTTPException):
            if conn:
                conn.close()
            conn = None
            time.sleep(0.02)
            continue
        if status != 200 or state.get("size") != size:  # after a restart: not this job any more
            day.note(receipt, track=f"lost ({status})")
            break
        if state_code(state) == "printed":
            day.note(receipt, learned=time.monotonic())
            break
        if state_code(state) == "cancelled":
            day.note(receipt, track="cancelled")
            break
    if conn:
        conn.close()


def status_poller(day, port, per_second):
    """The status page's reader: GET /status on a grid of `per_second`."""
    import http.client
    conn, at = None, time.monotonic()
    while not day.stop.is_set():
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
            status, _ = http_request(conn, "GET", "/status")
            with day.lock:
                day.status_answers += status == 200
        except (OSError, http.client.HTTPException, ValueError):
            if conn:
                conn.close()
            conn = None
            with day.lock:
                day.status_failures += 1
        at += 1.0 / per_second
        day.stop.wait(max(0.0, at - time.monotonic()))


def event_reader(day, port):
    """The status page itself: GET /events kept open, every event read (connected again after
    a restart)."""
    request = b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: text/event-stream\r\n\r\n" % port
    while not day.stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
                s.sendall(request)
                tail = b""
                while not day.stop.is_set():
                    ready, _, _ = select.select([s], [], [], 0.5)
                    if not ready:
                        continue
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        break
                    text = tail + chunk
                    with day.lock:
                        day.events += text.count(b"\ndata:")
                    tail = text[-6:]
        except OSError:
            pass
        day.stop.wait(0.05)


def till_times(rng, start, end):
    """A till's sales in the lunch rush: one every 4 to 12 s (8 s on average)."""
    times, at = [], start + rng.uniform(0, 8)
    while at < end:
        times.append(at)
        at += rng.uniform(4, 12)
    return times


SHOP_PRINTERS = ("a", "b", "net", "cups")


def shop_day_run(args, fault, server):
    """One day of the shop: its figures. `fault`: "pause" (printer a stops reading for a while in
    the middle) or "restart" (the service is stopped with SIGTERM in the middle and started
    again at once)."""
    length, pause, wait = args.day_seconds, args.day_pause, args.day_wait
    tick = 0.005
    ptys = {name: make_pty() for name in ("a", "b")}
    begin = time.monotonic() + 5.0  # when the day starts: everything below is running by then
    pause_window = (begin + length / 2 - pause / 2, pause) if fault == "pause" else (0.0, 0.0)
    stand = {"a": StandIn("pty", ptys["a"][0], LINE_RATE, pause_window),
             "b": StandIn("pty", ptys["b"][0], LINE_RATE),
             "net": StandIn("tcp"), "cups": StandIn("tcp")}
    queue = server.add_raw_queue(f"SHOP{free_port()}", stand["cups"].port)

    # The peer of the CUPS queue's receipts: lp -o raw of receipts like the tills', one at a time.
    peer = []
    for i in range(args.day_peer):
        number = PEER_RECEIPTS + i
        path = os.path.join(tempdir(), "receipt")
        with open(path, "wb") as f:
            f.write(receipt_bytes(number))
        before = stand["cups"].progress()[0]
        t0 = time.monotonic()
        subprocess.run(["lp", "-d", queue, "-o", "raw", path], env=dict(os.environ, LC_ALL="C", **server.env()),
                       check=True, capture_output=True, timeout=DEADLINE)
        end = time.monotonic() + DEADLINE
        while True:
            got, last = stand["cups"].progress()
            if got >= before + len(receipt_bytes(number)):
                peer.append(last - t0)
                break
            if time.monotonic() > end:
                raise TimeoutError("lp's receipt did not reach the CUPS queue's printer")
            time.sleep(0.001)

    http_port = free_port()
    ports = {name: free_port() for name in SHOP_PRINTERS}
    entries = [f"{{name: a, connection: serial, serial_port: {ptys['a'][2]}, server_port: {ports['a']}}}",
               f"{{name: b, connection: serial, serial_port: {ptys['b'][2]}, server_port: {ports['b']}}}",
               f"{{name: net, connection: network, network_host: 127.0.0.1, network_port: {stand['net'].port}, "
               f"server_port: {ports['net']}}}",
               f"{{name: cups, connection: printer, printer_name: {queue}, server_port: {ports['cups']}}}"]
    settings = dict(maximum_clients=8, interval_time=5, client_idle_time=20, serial_delay=0, network_delay=0,
                    printer_delay=0, http_port=http_port, printers="[" + ", ".join(entries) + "]")
    env = dict(os.environ, **server.env())
    svc = Rawspool(args.binary, settings, spool=True, env=env)
    for port in [*ports.values(), http_port]:
        wait_listening(port, svc.proc, "rawspool")
    day = ShopDay()
    try:
        rng = random.Random(7 if fault == "pause" else 11)
        end = begin + length
        until = end + 30  # no till tries longer than this to reach the service
        for till in range(16):
            printer = SHOP_PRINTERS[till % 4]
            day.till(raw_till, day, till + 1, printer, ports[printer], till_times(rng, begin, end), until)
        for till, printer in enumerate(SHOP_PRINTERS):
            day.till(http_till, day, 17 + till, printer, http_port, till_times(rng, begin, end), until, wait)
        day.run(status_poller, day, http_port, 20)
        day.run(event_reader, day, http_port)

        if time.monotonic() > begin:
            raise RuntimeError("the printers, the service and the tills took longer than 5 s to start")
        sleep_until(begin, day.stop)
        with day.lock:
            answers0 = day.status_answers
        cpu0, instances, stalls = cpu_seconds(svc.pid), [], {name: [] for name in SHOP_PRINTERS}
        if fault == "pause":
            stalls["a"].append((pause_window[0], pause_window[0] + pause_window[1]))
        else:
            sleep_until(begin + length / 2, day.stop)
            hwm = status_kib(svc.pid, "VmHWM") / 1024
            stopped_at = time.monotonic()
            os.killpg(svc.pid, signal.SIGTERM)
            _, cpu = wait_exit(svc.proc)
            _children.remove(svc.proc)
            instances.append((cpu - cpu0, hwm))
            svc.start_again()
            for port in [*ports.values(), http_port]:
                wait_listening(port, svc.proc, "rawspool")
            up_at = time.monotonic()
            cpu0 = 0.0
            for name in SHOP_PRINTERS:
                stalls[name].append((stopped_at, up_at))
        sleep_until(end, threading.Event())
        for t in day.tills:
            t.join(timeout=max(0.0, until - time.monotonic()) + 1)
        # The day's figures end once every printer has all that was sent.
        with day.lock:
            receipts = {n: dict(r) for n, r in day.receipts.items()}
        expected = {name: sum(r["size"] for r in receipts.values() if r["printer"] == name and r["sent"] is True)
                    for name in SHOP_PRINTERS}
        settled, last_change, seen = time.monotonic() + DEADLINE, time.monotonic(), None
        while time.monotonic() < settled:
            now_seen = {name: s.progress()[0] for name, s in stand.items()}
            if now_seen != seen:
                seen, last_change = now_seen, time.monotonic()
            quiet = time.monotonic() - last_change
            if quiet > 15 or (quiet > 1 and all(seen[n] >= expected[n] for n in SHOP_PRINTERS)):
                break
            time.sleep(0.1)
        drained = time.monotonic()
        with day.lock:
            answers = day.status_answers - answers0
        cpu = cpu_seconds(svc.pid) - cpu0
        instances.append((cpu, status_kib(svc.pid, "VmHWM") / 1024))
        # Then each HTTP till learns its last jobs' end (or gives up), which costs the service nothing.
        with day.lock:
            followers = list(day.followers)
        for t in followers:
            t.join(timeout=max(0.0, until + 2 * wait - time.monotonic()) + 1)
        with day.lock:
            receipts = {n: dict(r) for n, r in day.receipts.items()}
        day.stop.set()
        svc.stop()
        keep = os.environ.get("RAWBENCH_KEEP")
        if keep:  # the service's own lines too, and how its clock's times map onto this one's
            for log in sorted(f for f in os.listdir(svc.dir) if f.startswith("log")):
                shutil.copy(os.path.join(svc.dir, log), os.path.join(keep, f"S-{fault}-{log}"))
            with open(os.path.join(keep, f"S-{fault}-clock.txt"), "w") as f:
                f.write(f"{time.time() - time.monotonic() + begin:.6f}\n")
        printed = {name: s.finish() for name, s in stand.items()}
        for master, slave, _ in ptys.values():
            os.close(master)
            os.close(slave)
    except BaseException:
        day.stop.set()  # the tills and readers give up at once
        raise

    found, stray = check_receipts(printed, receipts)
    kept = {n: r for n, r in receipts.items() if r["sent"] is True}
    counts = {"once": 0, "lost": 0, "twice": 0, "mixed": 0}
    again, wrong_printer = 0, 0
    for n, r in kept.items():
        v = verdict(found[n])
        if v != "once" and r.get("again"):
            again += 1  # its till saw a write fail and sent it whole again: the till's doing
            continue
        counts[v] += 1
        wrong_printer += found[n]["where"] not in (None, r["printer"])
    doubt = [n for n, r in receipts.items() if r["sent"] == "in doubt"]
    unknown = [n for n in found if n not in receipts and n < PEER_RECEIPTS]

    floors = {}
    for name in ("a", "b", "net"):
        sent = [(n, r["at"], r["size"]) for n, r in kept.items() if r["printer"] == name]
        floors.update(pacing_floors(sent, LINE_RATE if name in ("a", "b") else 0, tick, stalls[name]))
    late, over, floor_out, in_stall, in_stall_over, floor_in, cups_lat, learned = [], [], [], [], [], [], [], []
    for n, r in kept.items():
        at = found[n]["at"]
        if at is None or verdict(found[n]) != "once":
            continue
        latency = at - r["at"]
        if r.get("learned"):
            learned.append(r["learned"] - at)
        if r["printer"] == "cups":
            cups_lat.append(latency)
            continue
        stalled = any(s0 <= r["at"] < s1 for s0, s1 in stalls[r["printer"]])
        (in_stall if stalled else late).append(latency)
        (in_stall_over if stalled else over).append(latency - floors[n])
        (floor_in if stalled else floor_out).append(floors[n])
    if keep:  # every receipt's figures, for a look at the slow ones
        with open(os.path.join(keep, f"S-{fault}.tsv"), "w") as f:
            f.write("receipt\tprinter\tkind\tsize\tsent at\tverdict\tlatency ms\tfloor ms\tlearned ms\ttill\n")
            for n, r in sorted(receipts.items(), key=lambda x: x[1]["at"]):
                at = found.get(n, {}).get("at")
                f.write(f"{n}\t{r['printer']}\t{r['kind']}\t{r['size']}\t{r['at'] - begin:.4f}\t"
                        f"{verdict(found[n]) if n in found else '-'}\t"
                        f"{(at - r['at']) * 1000 if at else float('nan'):.2f}\t"
                        f"{floors.get(n, float('nan')) * 1000:.2f}\t"
                        f"{(r['learned'] - at) * 1000 if at and r.get('learned') else float('nan'):.2f}\t"
                        f"{r.get('track', '')}\n")
            for s0, s1 in (x for name in SHOP_PRINTERS for x in stalls[name]):
                f.write(f"# stall {s0 - begin:.4f} to {s1 - begin:.4f}\n")
    figures = dict(counts=counts, sent=len(kept), again=again, wrong=wrong_printer, doubt=len(doubt),
                   unknown=len(unknown), stray=sum(stray.values()), late=late, over=over, in_stall=in_stall,
                   in_stall_over=in_stall_over, floors=floor_out, stall_floors=floor_in,
                   cups=cups_lat, peer=peer, learned=learned,
                   followed=sum(1 for r in kept.values() if r["kind"] == "http"),
                   lost_track=sum(1 for r in kept.values() if r["kind"] == "http" and not r.get("learned")),
                   cpu=sum(c for c, _ in instances) / (drained - begin) * 100, rss=max(h for _, h in instances),
                   status=answers / (drained - begin), status_failures=day.status_failures,
                   events=day.events, stall=sum(s1 - s0 for s0, s1 in stalls["a"]), seconds=drained - begin)
    return figures


def sS_shop_day(args, res):
    print(f"scenario S: a shop's day of {args.day_seconds:.0f} s: 2 serial printers at 115200 baud, a CUPS queue, "
          "a network printer; 16 raw tills, 4 HTTP tills, the status page", flush=True)
    try:
        _, server = private_cups()
    except Exception as e:
        res.notes.append(f"S: no private cupsd ({e}); scenario skipped.")
        return
    try:
        for fault in ("pause", "restart"):
            what = (f"printer a paused {args.day_pause:.0f} s" if fault == "pause"
                    else "one SIGTERM and start in the middle")
            name = f"S shop's day, {args.day_seconds:.0f} s, {what}"
            try:
                f = shop_day_run(args, fault, server)
            except Exception as e:
                print(f"  {name}: {e}", flush=True)
                res.notes.append(f"{name}: failed: {e}")
                continue
            shop_day_rows(res, name, fault, f)
    finally:
        server.cleanup()
    res.notes.append(
        f"S: one day of {args.day_seconds:.0f} s each row, with `printers:` a and b (serial, ptys read at "
        f"{LINE_RATE} bytes a second as a 115200-baud line carries them), net (a network printer stand-in that "
        "reads at once) and cups (a raw queue of a private cupsd whose device is a TCP reader); spool folder on, "
        "interval_time 5, client_idle_time 20, every delay 0. 16 raw tills (4 a printer) keep their connections "
        "and write each receipt (1-8 KiB, a logo in one of four) in its pieces, one receipt every 4-12 s each; "
        f"4 HTTP tills (one a printer) POST theirs and follow each job with GET /jobs/N?wait={args.day_wait} until "
        "it is printed; GET /events stays open and GET /status comes 20 times a second. Each receipt's floor is "
        "the pacing: its tick (5 ms), the line's time for it and for the receipts sent before it to that printer, "
        "and the pause or the stop. Counts come from each receipt's markers at the stand-ins.")


def ms_pct(values, p):
    return pct(values, p) * 1000 if values else None


def shop_day_rows(res, name, fault, f):
    c = f["counts"]
    res.add(name, "receipts delivered once", c["once"], "receipts sent", f["sent"], ratio(c["once"], f["sent"]),
            "all", yes(c["once"] == f["sent"]))
    for key, label in (("lost", "receipts lost"), ("twice", "receipts printed twice"), ("mixed", "receipts mixed")):
        res.add(name, label, c[key], "", None, None, "0", yes(c[key] == 0))
    res.add(name, "bytes at the printers in no whole receipt", f["stray"], "", None, None, "0", yes(f["stray"] == 0))
    if f["again"] or f["doubt"] or f["unknown"] or f["wrong"]:
        res.add(name, "receipts a till sent again after a failed write", f["again"], "", None, None)
        res.add(name, "HTTP receipts in doubt (sent, no answer)", f["doubt"], "", None, None)
        res.add(name, "receipts at the wrong printer, or of no till", f["wrong"] + f["unknown"], "", None, None)

    def latency_rows(label, late, floors, over, goal, bound):
        res.add(label, "receipts", len(late), "", None, None)
        if not late:
            return
        for p in (50, 99):
            res.add(label, f"p{p} ms", ms_pct(late, p), "pacing floor", ms_pct(floors, p), None)
        beyond = ms_pct(over, 99)
        res.add(label, "p99 ms beyond each receipt's floor", beyond, "", None, None, goal,
                yes(beyond <= bound) if goal else "")

    outside = "outside the pause" if fault == "pause" else "outside the stop"
    latency_rows(f"{name}, serial and network receipts {outside}", f["late"], f["floors"], f["over"],
                 "≤ floor + 2 ms", 2)
    if fault == "pause":
        latency_rows(f"{name}, receipts sent during the pause (floor: the pause left + pacing)", f["in_stall"],
                     f["stall_floors"], f["in_stall_over"], "≤ pause + floor + 50 ms", 50)
    else:
        latency_rows(f"{name}, receipts sent from the stop to the start ({f['stall'] * 1000:.0f} ms; floor: "
                     "the rest of it + pacing)", f["in_stall"], f["stall_floors"], f["in_stall_over"], "", 0)
    for p in (50, 99):
        res.add(f"{name}, CUPS queue's receipts", f"p{p} ms", ms_pct(f["cups"], p), "lp -o raw, one at a time, quiet",
                ms_pct(f["peer"], p), ratio(ms_pct(f["cups"], p), ms_pct(f["peer"], p)))
    label = f"{name}, HTTP tills: \"printed\" learned after the last byte"
    res.add(label, "p50 ms", ms_pct(f["learned"], 50), "HTTP jobs followed", f["followed"], None)
    late99 = ms_pct(f["learned"], 99)
    res.add(label, "p99 ms", late99, "HTTP jobs followed", f["followed"], None, "< 50 ms",
            yes(late99 is not None and late99 < 50 and not f["lost_track"]))
    res.add(label, "jobs never learned printed", f["lost_track"], "", None, None, "0", yes(not f["lost_track"]))
    res.add(name, "status answers a second", f["status"], "asked", 20.0, ratio(f["status"], 20.0))
    res.add(name, "CPU % of a core", f["cpu"], "", None, None, "< 5 %", yes(f["cpu"] < 5))
    res.add(name, "peak RSS MiB", f["rss"], "", None, None, "< 32 MiB", yes(f["rss"] < 32))


# ---------------------------------------------------------------- a printer that talks back

class EscPosPty:
    """An ESC/POS printer on a pty, reduced to what scenario P measures: it answers DLE EOT n
    as it arrives, GS r 1 in order, pushes the four bytes of Automatic Status Back once GS a is
    set and at each change, and counts the other bytes as print data (with the time the first
    byte of each 100-byte job came)."""

    def __init__(self, asb=True):
        self.master, self.slave, self.name = make_pty()
        os.set_blocking(self.master, True)
        self.asb_supported, self.asb = asb, False
        self.paper_out = False
        self.data = 0
        self.firsts = []  # time.monotonic() of the first byte of each job of JOB bytes
        self.cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    JOB = 100

    def _block(self):
        return bytes([0x18 if self.paper_out else 0x10, 0, 0x0F if self.paper_out else 0, 0])

    def set_paper_out(self, out):
        with self.cond:
            self.paper_out = out
            if self.asb:
                os.write(self.master, self._block())

    def _read(self):
        pending = b""
        while not self._stop:
            r, _, _ = select.select([self.master], [], [], 0.2)
            if not r:
                continue
            try:
                got = os.read(self.master, 4096)
            except OSError:
                return
            now = time.monotonic()
            pending += got
            out = bytearray()
            with self.cond:
                while pending:
                    if pending[:2] == b"\x10\x04" or pending[:2] in (b"\x1da", b"\x1dr"):
                        if len(pending) < 3:
                            break
                        cmd, pending = pending[:3], pending[3:]
                        if cmd[0] == 0x10:
                            n = cmd[2]
                            out.append(0x12 | (0x08 if self.paper_out and n == 1 else 0)
                                       | (0x20 if self.paper_out and n == 2 else 0) | (0x6C if self.paper_out and n == 4 else 0))
                        elif cmd[1] == ord("a"):
                            self.asb = self.asb_supported and cmd[2] != 0
                            if self.asb:
                                out += self._block()
                        else:
                            out.append(0)
                        continue
                    if pending[:1] in (b"\x10", b"\x1d") and len(pending) < 2:
                        break
                    if self.data % self.JOB == 0:
                        self.firsts.append(now)
                    self.data += 1
                    pending = pending[1:]
                self.cond.notify_all()
            if out:
                os.write(self.master, bytes(out))

    def wait_jobs(self, count, timeout=DEADLINE):
        end = time.monotonic() + timeout
        with self.cond:
            while self.data < count * self.JOB:
                if not self.cond.wait(max(0.0, end - time.monotonic())):
                    raise TimeoutError("a job did not arrive")
            return self.firsts[count - 1]

    def close(self):
        self._stop = True
        self._thread.join(1)
        os.close(self.master)
        os.close(self.slave)


def sP_printer_status(args, res):
    """P: a printer that talks back. Receipt latency with printer_status escpos beside none in
    the same run; and how long a paper out takes to be told (its console line), over 100
    cycles, with Automatic Status Back and by polling alone."""
    jobs = args.latency_jobs
    print(f"scenario P: printer status, {jobs} receipts and 100 paper-out cycles", flush=True)
    block = bytes(range(EscPosPty.JOB))

    def receipts(status):
        printer = EscPosPty()
        settings = serial_settings(printer.name, 0, 5)
        if status:
            settings.update(printer_status="escpos", status_interval=1000)
        svc = Rawspool(args.binary, settings)
        try:
            if status:
                svc.wait(lambda L: L.lines_like(b"Printer status: Ready") > 0, 10, "the printer's status")
            out = []
            with socket.create_connection(("127.0.0.1", svc.port), timeout=DEADLINE) as c:
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for n in range(jobs):
                    t0 = time.monotonic()
                    c.sendall(block)
                    out.append((printer.wait_jobs(n + 1) - t0) * 1000)
            return pct(out, 50), pct(out, 99)
        finally:
            svc.stop()
            printer.close()

    runs = {}
    for status in (False, True):
        r = repeat(args.latency_runs, lambda: receipts(status), "printer_status " + ("escpos" if status else "none"))
        runs[status] = (median(x[0] for x in r if x), median(x[1] for x in r if x))
    (n50, n99), (e50, e99) = runs[False], runs[True]
    res.add("Pa receipts, printer_status escpos", "p50 ms", e50, "none", n50, ratio(e50, n50))
    res.add("Pa receipts, printer_status escpos", "p99 ms", e99, "none", n99, ratio(e99, n99), "≤ none + 1 ms",
            yes(e99 is not None and n99 is not None and e99 <= n99 + 1))

    interval = 200

    def paper_out_cycles(asb):
        printer = EscPosPty(asb=asb)
        settings = serial_settings(printer.name, 0, 5)
        settings.update(printer_status="escpos", status_interval=interval)
        svc = Rawspool(args.binary, settings)
        told = []
        try:
            svc.wait(lambda L: L.lines_like(b"Printer status: Ready") > 0, 10, "the printer's status")
            for cycle in range(100):
                for out, text in ((True, b"Printer status: Out of paper"), (False, b"Printer status: Ready")):
                    before = svc.log.lines_like(text)
                    # At a random point of the interval, not just after the tick that told the last change.
                    time.sleep(random.uniform(0, interval / 1000))
                    t0 = time.monotonic()
                    printer.set_paper_out(out)
                    t1 = svc.wait(lambda L: L.lines_like(text) > before, 10, "the paper's line")
                    if out:
                        told.append((t1 - t0) * 1000)
            return pct(told, 50), pct(told, 99)
        finally:
            svc.stop()
            printer.close()

    for asb, label, goal, limit in ((True, "Pb paper out told, with ASB", "< 100 ms", 100),
                                    (False, f"Pc paper out told, polling every {interval} ms",
                                     f"< {interval + 100} ms", interval + 100)):
        r = repeat(1, lambda: paper_out_cycles(asb), label)
        p50, p99 = median(x[0] for x in r if x), median(x[1] for x in r if x)
        res.add(label, "p50 ms", p50, "", None, None)
        res.add(label, "p99 ms", p99, "", None, None, goal, yes(p99 is not None and p99 < limit))


SCENARIOS = {"1": s1_file_output, "2": s2_serial_output, "3": s3_latency, "4": s4_pacing,
             "5": s5_memory, "6": s6_idle, "7": s7_small_blocks, "8": s8_spool, "9": s9_cups,
             "A": s10_two_printers, "h": s11_http, "N": sN_network, "S": sS_shop_day,
             "P": sP_printer_status}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "sink":
        return sink_main(int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    if len(sys.argv) > 1 and sys.argv[1] == "standin":
        kind, fd, rate, at, length, out = sys.argv[2:8]
        return standin_main(kind, int(fd), float(rate), float(at), float(length), out)
    if len(sys.argv) > 1 and sys.argv[1] == "ptyread":
        return ptyread_main(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else None)

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True, help="the rawspool executable")
    ap.add_argument("--sink", help="the C bare reader (bench/sink.c); a Python one otherwise")
    ap.add_argument("--durable", help="the reference durable write (bench/durable_write.c)")
    ap.add_argument("--quick", action="store_true", help="smaller sizes and one run each")
    ap.add_argument("--only", default="123456789AhNSP",
                    help="scenario numbers to run, e.g. 13 (A: two printers, h: the HTTP intake, N: a network printer, "
                         "S: a shop's day)")
    ap.add_argument("--md", required=True, help="where to write the table (markdown)")
    ap.add_argument("--tsv", required=True, help="where to write the table (tab-separated, for the chart)")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.quick:
        args.runs, args.latency_runs = 1, 1
        args.file_bytes, args.serial_bytes, args.memory_bytes = 64 * MiB, 32 * MiB, 64 * MiB
        args.latency_jobs, args.idle_seconds, args.small_blocks = 100, 3.0, 10_000
        args.receipts = 100
        args.cups_jobs, args.cups_bytes = 10, 64 * MiB
        args.day_seconds, args.day_pause, args.day_wait, args.day_peer = 15.0, 4.0, 10, 3
    else:
        args.runs, args.latency_runs = 3, 3
        # 256 MiB through the pty: ser2net moves about 14 MiB/s there.
        args.file_bytes, args.serial_bytes, args.memory_bytes = GiB, 256 * MiB, GiB
        args.latency_jobs, args.idle_seconds, args.small_blocks = 1000, 10.0, 100_000
        args.receipts = 300
        args.cups_jobs, args.cups_bytes = 50, 64 * MiB
        args.day_seconds, args.day_pause, args.day_wait, args.day_peer = 60.0, 10.0, 30, 10

    atexit.register(cleanup)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(130))

    res = Results()
    started = time.monotonic()
    for key in args.only:
        try:
            SCENARIOS[key](args, res)
        except Exception as e:
            print(f"scenario {key} failed: {e}", flush=True)
            res.notes.append(f"Scenario {key} failed: {e}")
        cleanup()
        _tempdirs.clear()
    res.notes.append(f"Whole run: {time.monotonic() - started:.0f} s.")
    write_tables(res, args.md, args.tsv, args)


if __name__ == "__main__":
    main()
