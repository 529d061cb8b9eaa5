"""End to end: with spool_folder set, each job waits in a file of its own until it is printed.
A service killed at any point, and started again on the same folder, prints every job once,
in order, from its first part not known to be printed; a file that was never written whole
is moved aside and never printed; a folder that cannot be used leaves the jobs in memory.
Without the setting nothing is written anywhere."""
import fcntl
import os
import random
import re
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
import http_client
import printing
import texts
from spool_format import HEADER, checksum, job_files, job_name, segments, spool_jobs
from texts import REMOVED

SPOOL = "spool"
RECOVERED = re.compile(re.escape(texts.SPOOL_FOLDER) + r"(.+)" + re.escape(texts.SPOOL_RECOVERED) + r"(\d+)" +
                       re.escape(texts.SPOOL_BYTES) + r"(\d+)")
NOT_KEPT = re.compile(re.escape(texts.SPOOL_NOT_KEPT) + r"(\d+)" + re.escape(texts.SPOOL_NOT_KEPT_END) + r"(.+)")
UNUSABLE = texts.SPOOL_UNUSABLE
IN_USE = texts.SPOOL_IN_USE
DAMAGED = texts.SPOOL_DAMAGED
DAMAGED_ASIDE = texts.SPOOL_SET_ASIDE
ROUNDS = 3


def separator():
    return "\\" if harness.under_wine() else "/"


def progress_offset(data):
    """Where a job file's header keeps the bytes known to be printed: after its checksum,
    which covers 40 bytes in version 1 and 48 (the client's run included) from version 2."""
    (version,) = struct.unpack_from("<I", data, 8)
    return 48 if version == 1 else 56


def parse_header(data):
    """(magic, version, header size, sequence, length, delivered) of a job file."""
    magic, version, size, sequence, length = struct.unpack_from("<8sIIQQ", data)
    (delivered,) = struct.unpack_from("<Q", data, progress_offset(data))
    return magic, version, size, sequence, length, delivered


def with_delivered(data, delivered):
    at = progress_offset(data)
    return data[:at] + struct.pack("<Q", delivered) + data[at + 8:]


def as_version_1(data):
    """A job file as the first version of the format wrote it: no run, a checksum of 40 bytes."""
    head = data[:8] + struct.pack("<I", 1) + data[12:40]
    (delivered,) = struct.unpack_from("<Q", data, 56)
    return head + struct.pack("<QQQ", checksum(head), delivered, 0) + data[HEADER:]


def as_own_file(data):
    """A job read from the folder as a file of its own holds it (version 2): a job of the
    journal has its header checked from its segment's number."""
    head = data[:8] + struct.pack("<I", 2) + data[12:48]
    return head + struct.pack("<Q", checksum(head)) + data[56:]


def job_file(sequence, data, run=None, delivered=0):
    """A job file as the service writes it (format version 2)."""
    head = b"RAWSPOOL" + struct.pack("<IIQQQQ", 2, HEADER, sequence, len(data), checksum(data),
                                     sequence if run is None else run)
    return head + struct.pack("<QQ", checksum(head), delivered) + data


def remove_folder(folder):
    """Removes a folder the service is using: it may rename or make a file in it (the journal's
    next segment) between the removal's listing and its unlink."""
    def gone():
        shutil.rmtree(folder, ignore_errors=True)
        return not os.path.lexists(folder)
    harness.until(gone, "the folder removed")


# Where the service keeps each job: in the journal, or in a file of its own. The build with the
# tests takes the choice from RAWSPOOL_TEST_SPOOL_STORAGE, so that a case covers the way it
# names whatever the timing; the Windows build run under Wine is the one installed, with no
# such choice: there each case runs once, the way the service takes.
STORAGE = ("journal", "files")


def storage_ways():
    return (None,) if harness.under_wine() else STORAGE


class Site:
    """A working folder that outlives the runs of the service in it; `storage`: where every
    run keeps its jobs (None: where the service decides)."""

    def __init__(self, test, storage=None):
        self.test = test
        self.storage = storage
        self.dir = tempfile.mkdtemp(prefix="rawspool-e2e-")
        test.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write_config(self, **values):
        port = harness.free_port()
        values.setdefault("server_host", "'127.0.0.1'")
        values["server_port"] = port
        with open(self.path("config.yaml"), "w", encoding="utf-8", newline="") as f:
            f.write(printing.settings_text(**values))
        return port

    def launch(self, prefix=(), **values):
        """Starts the service here with these settings (on a free port), not waiting for it;
        `prefix` is a command it runs under."""
        port = self.write_config(**values)
        svc = harness.Service(workdir=self.dir,
                              env={"RAWSPOOL_TEST_SPOOL_STORAGE": self.storage} if self.storage else None)
        if prefix:
            svc.command = lambda: list(prefix) + harness.command()
        self.test.addCleanup(svc.cleanup)
        svc.start()
        svc.host, svc.port = "127.0.0.1", port
        return svc

    def run(self, prefix=(), **values):
        svc = self.launch(prefix, **values)
        svc.wait_listening()
        return svc


_pty_capacity = []


def pty_capacity():
    if not _pty_capacity:
        _pty_capacity.append(printing.pty_capacity())
    return _pty_capacity[0]


def pty_printer(test, site, read):
    """A pty printer, and the settings that reach it with a part size and a delay. Unread, it
    holds `holds` bytes at most (twice what it was seen to take, to be safe)."""
    p = printing.printer(test, read=read)
    p.holds = 2 * pty_capacity()
    # Natively what the pty took is counted to the byte (it keeps it for its reader when the
    # service is gone); a Windows port's part counts only once written whole.
    p.byte_exact = not harness.under_wine()
    return p, lambda buffer, delay: dict(connection="serial", serial_port=p.port_name,
                                         serial_buffer=buffer, serial_delay=delay)


def fifo_printer(test, site, read):
    """A shared printer path that is a FIFO, and the settings that reach it. Unread at first,
    it holds one page, less than any job here."""
    pc, share = printing.unique_name("PC"), "SPOOL"
    fifo = printing.FifoPrinter(harness.shared_printer_file(site, pc, share), read=read)
    test.addCleanup(fifo.close)
    fifo.holds = None
    if not read:
        fifo.holds = os.sysconf("SC_PAGE_SIZE")
        test.assertEqual(fcntl.fcntl(fifo.fd, fcntl.F_SETPIPE_SZ, fifo.holds), fifo.holds)
    return fifo, lambda buffer, delay: dict(connection="shared", shared_name_pc=pc, shared_name_printer=share,
                                            shared_buffer=buffer, shared_delay=delay)


def kept_as_asked(test, site):
    """Every job waiting in the site's folder is kept where the site asks (if it asks)."""
    if site.storage:
        where = [where for _, where, _, _ in spool_jobs(site.path(SPOOL))]
        test.assertTrue(where, "no job waits")
        test.assertEqual(sorted({name[-4:] for name in where}), [".jnl" if site.storage == "journal" else ".job"],
                         "where the jobs are kept")


def queue_blocks(svc, blocks):
    """Sends each block on a connection of its own once the one before is queued; the sizes
    of the jobs they became, from the "Add" lines (a block may come in several)."""
    sizes = []
    for block in blocks:
        printing.send(svc, block)
        sizes += printing.sizes_of_new_jobs(svc, len(sizes), len(block))
    return sizes


def recovered(test, svc):
    """(folder, jobs, bytes) of the start-up line, which comes before the listening line and,
    for a serial printer, after the list of ports."""
    lines = svc.lines()
    listen = svc.wait_listening()
    found = [i for i, line in enumerate(lines) if RECOVERED.fullmatch(line)]
    test.assertEqual(len(found), 1, lines)
    test.assertLess(found[0], listen)
    if "Available ports serial:" in lines:
        test.assertGreater(found[0], lines.index("Available ports serial:"))
    folder, jobs, size = RECOVERED.fullmatch(lines[found[0]]).groups()
    return folder, int(jobs), int(size)


def known_printed(lines, sizes, buffer):
    """How much of the stream the lines of a run show was printed: the jobs removed, and the
    parts of the next one before the last part whose "Write" line came."""
    offset, job, part = 0, 0, 0
    for line in lines:
        if line == REMOVED:
            offset, job, part = offset + sizes[job], job + 1, 0
        elif printing.is_write(line):
            part = int(printing.WRITE_LINE.fullmatch(line).group(2))
    if part > 1:
        offset += (part - 1) * (buffer if buffer > 0 else sizes[job])
    return offset


def printing_behind_an_unread_pty(test, storage=None):
    """A service with a job of 30000 bytes under way to a pty nobody reads: (site, printer,
    settings, service, jobs, jobs queued)."""
    site = Site(test, storage)
    p, output = pty_printer(test, site, read=False)
    settings = dict(output(4096, 0), spool_folder=SPOOL)
    first = site.run(**settings)
    jobs = [os.urandom(30000)]
    queued = len(queue_blocks(first, jobs))
    first.wait_for(printing.is_write, what="a part under way")
    return site, p, settings, first, jobs, queued


class CrashAndRestart(unittest.TestCase):
    def check_resumed(self, first_lines, second, sizes, stream, buffer, printer, later, reads=True):
        """The second run queued what the first had not printed, resumed its first job at the
        part after the last one known printed, and the printer got the stream (then `later`)
        with at most the part in flight at the kill sent twice, where it was cut off. Behind a
        printer that reads, a part is printed once the next one's "Write" line has come; behind
        one that does not, a part handed over may still wait in the service when it is killed,
        so nothing is known printed from the lines. Where the printer's progress counts bytes,
        the job may resume inside a part; and behind one that did not read, whose last write
        ended long before the kill, nothing comes twice."""
        total = len(stream)
        folder, jobs, left = recovered(self, second)
        self.assertEqual(folder, SPOOL)
        done = total - left  # where the stream resumes
        if reads:
            self.assertGreaterEqual(done, known_printed(first_lines, sizes, buffer), "a part known printed comes again")
        starts = [sum(sizes[:k]) for k in range(len(sizes) + 1)]
        finished = max(k for k in range(len(sizes) + 1) if starts[k] <= done)
        self.assertEqual(jobs, len(sizes) - finished, "jobs queued again, with %d of %d bytes printed" % (done, total))
        byte_exact = getattr(printer, "byte_exact", False)
        in_flight = 0
        if finished < len(sizes):
            size = sizes[finished]
            part = buffer if buffer > 0 else size
            into = done - starts[finished]
            at = second.wait_for(printing.is_write, what="a Write line")
            first = printing.write_lines(second, [second.lines()[at]])[0][:3]
            if into % part == 0:
                self.assertEqual(first, (min(part, size - into), into // part + 1, -(-size // part)),
                                 "where the job resumed")
            else:  # the rest of the job, cut into parts from there
                self.assertTrue(byte_exact, "the job resumes inside a part")
                self.assertEqual(first, (min(part, size - into), 1, -(-(size - into) // part)), "where the job resumed")
            in_flight = 0 if byte_exact and not reads else min(part, size - into)
        printing.send(second, later)
        jobs += len(printing.sizes_of_new_jobs(second, 0, len(later)))
        patience = harness.DEADLINE * (1 + total / (4 << 20))
        second.wait_count(lambda line: line == REMOVED, jobs, timeout=patience, what=repr(REMOVED))
        printer.wait_until(lambda: len(printer.data) >= total + len(later) and printer.data.endswith(later),
                           timeout=patience, what="the stream and the later job")
        received = bytes(printer.data)
        again = len(received) - total - len(later)
        self.assertGreaterEqual(again, 0, "bytes never printed")
        self.assertLessEqual(again, in_flight, "bytes that came twice, more than the part in flight")
        self.assertTrue(received[:done + again] == stream[:done + again], "what the first run printed differs")
        self.assertTrue(received[done + again:] == stream[done:] + later, "what the second run printed differs")
        self.assertFalse([l for l in second.lines() if NOT_KEPT.fullmatch(l)], "a later job was not kept")
        spool = os.path.join(second.dir, SPOOL)
        harness.until(lambda: not job_files(spool), "the printed jobs' files removed")

    def test_killed_and_started_again(self):
        # (what is killed, printer, whether it reads in the first run, part size, delay,
        # sizes of the blocks, the "Write" line after which the first run is killed)
        many = [100000 + 37 * n for n in range(50)]  # more than 4 MiB: the last ones wait in their files only
        cases = 2 * [("50 jobs behind a pty nobody reads", pty_printer, False, 4096, 0, many, 1),
                     ("50 jobs behind a FIFO nobody reads", fifo_printer, False, 1000, 0, many, 1)]
        for kill_after in (3, 9, 16):
            cases += [("a job of 20 parts on a pty", pty_printer, True, 1000, 100, [20000], kill_after),
                      ("a job of 20 parts on a FIFO", fifo_printer, True, 1000, 100, [20000], kill_after)]
        cases = [(storage,) + case for storage in storage_ways() for case in cases]
        for number, (storage, what, make_printer, reads, buffer, delay, block_sizes, kill_after) in enumerate(cases):
            with self.subTest(what, case=number, kill_after=kill_after, storage=storage):
                site = Site(self, storage)
                printer, output = make_printer(self, site, reads)
                settings = dict(output(buffer, delay), spool_folder=SPOOL)
                first = site.run(**settings)
                blocks = [os.urandom(n) for n in block_sizes]
                sizes = queue_blocks(first, blocks)
                kept_as_asked(self, site)
                first.wait_count(printing.is_write, kill_after, what="Write lines")
                first.stop()
                first_lines = first.lines()
                if not reads:
                    printer.start_reading()
                second = site.run(**settings)
                if not reads:
                    # Less than a job can have reached the printer: the first job resumes, and
                    # all of them are queued again.
                    left = recovered(self, second)[2]
                    self.assertLessEqual(len(b"".join(blocks)) - left, printer.holds,
                                         "counted as printed: more than the unread printer holds")
                self.check_resumed(first_lines, second, sizes, b"".join(blocks), buffer, printer, os.urandom(3000),
                                   reads)

    def test_killed_with_jobs_in_segments_used_again(self):
        # Segments whose jobs were printed are used again; what they held beyond their new jobs
        # is never taken for a job, nor for damage, after a kill: the jobs queued in them
        # print once (but the part in flight), and no line speaks of damage.
        site = Site(self)
        printer, output = fifo_printer(self, site, read=False)
        settings = dict(output(65536, 0), spool_folder=SPOOL)
        first = site.run(**settings)
        harness.until(lambda: segments(site.path(SPOOL)), "the journal's segment made")
        printed = [os.urandom(400000) for _ in range(60)]
        done = len(queue_blocks(first, printed))
        printer.read_until(sum(map(len, printed)))
        first.wait_count(lambda line: line == REMOVED, done, what=repr(REMOVED))
        self.assertTrue(printer.data == b"".join(printed), "what the first jobs printed differs")
        del printer.data[:]
        folder = site.path(SPOOL)

        def used_again():
            """The segments whose last waiting job is followed (beyond its zeros) by what the
            segment held before."""
            ends = {}  # per segment, where its last waiting job ends
            for _, where, at, record in spool_jobs(folder):
                if where.endswith(".jnl"):
                    ends[where] = max(ends.get(where, 0), at + len(record))
            stale = []
            for name, end in ends.items():
                with open(os.path.join(folder, name), "rb") as f:
                    f.seek(end + HEADER)
                    if any(f.read()):
                        stale.append(name)
            return stale

        # Blocks until one ends inside a segment used again, short of where its earlier jobs
        # went (a segment the new jobs fill leaves nothing of them beyond).
        blocks, sizes = [], []
        for n in range(200):
            blocks.append(os.urandom(300000 - 1000 * (n % 48)))
            printing.send(first, blocks[-1])
            sizes += printing.sizes_of_new_jobs(first, done + len(sizes), len(blocks[-1]))
            if n >= 47 and used_again():
                break
        self.assertTrue(used_again(), "no job in a segment used again")
        first.stop()
        first_lines = first.lines()
        printer.start_reading()
        second = site.run(**settings)
        listening = second.wait_listening()
        self.assertEqual([l for l in second.lines()[:listening] if l.startswith((DAMAGED, DAMAGED_ASIDE))], [])
        self.check_resumed(first_lines, second, sizes, b"".join(blocks), 65536, printer, os.urandom(3000), False)

    @unittest.skipIf(harness.under_wine(), "the resident memory of Wine's process is not the service's")
    @unittest.skipIf(os.environ.get("RAWSPOOL_SANITIZED"), "the sanitizers' shadow memory and quarantine")
    def test_64_mib_queued_stay_mostly_on_disk(self):
        limit_kib = 64 << 10
        site = Site(self)
        fifo, output = fifo_printer(self, site, read=False)
        settings = dict(output(65536, 0), spool_folder=SPOOL)
        first = site.run(**settings)
        stream = os.urandom(64 << 20)
        peak = [0]
        stop = threading.Event()

        def sample(svc):
            while not stop.is_set():
                peak[0] = max(peak[0], harness.resident_kib(svc.proc.pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, args=(first,), daemon=True)
        sampler.start()
        try:
            printing.send(first, stream)
            sizes = printing.sizes_of_new_jobs(first, 0, len(stream))
            peak[0] = max(peak[0], harness.resident_kib(first.proc.pid))
        finally:
            stop.set()
            sampler.join()
        self.assertLess(peak[0], limit_kib, "resident %d KiB with 64 MiB queued" % peak[0])
        first.stop()
        first_lines = first.lines()
        fifo.start_reading()
        second = site.run(**settings)
        self.assertLess(harness.resident_kib(second.proc.pid), limit_kib, "resident after queueing 64 MiB again")
        self.check_resumed(first_lines, second, sizes, stream, 65536, fifo, os.urandom(1000))


class FilesLeftBehind(unittest.TestCase):
    def setUp(self):
        # Three jobs queued for a printer that is not there, so none is printed, and the
        # service killed: the files an earlier run leaves behind.
        site = Site(self)
        svc = site.run(connection="serial", serial_port=harness.missing_port()[0], spool_folder=SPOOL)
        self.jobs = [os.urandom(n) for n in (3000, 5000, 4000)]
        folder = site.path(SPOOL)
        for number, job in enumerate(self.jobs, 1):
            printing.send(svc, job)
            svc.wait_count(printing.is_add, number, what="Add line")
            # Written whole and made durable before its "Add" line.
            held = spool_jobs(folder)
            self.assertEqual(len(held), number, held)
            sequence, where, _, data = held[-1]
            # A job of the journal: its header checked from its segment's number.
            version, seed = (3, int(where[:16], 16)) if where.endswith(".jnl") else (2, 0)
            self.assertEqual(parse_header(data), (b"RAWSPOOL", version, HEADER, sequence, len(job), 0))
            self.assertEqual(struct.unpack_from("<Q", data, 48)[0], checksum(data[:48], seed))
            self.assertTrue(data[HEADER:] == job, "the file's bytes differ from the job")
        self.assertEqual(printing.add_lines(svc), [len(j) for j in self.jobs])
        svc.stop()
        # Each as a file of its own, the way a folder of an earlier version holds it.
        self.files = [(job_name(sequence), as_own_file(data)) for sequence, _, _, data in spool_jobs(folder)]
        self.assertEqual(len(self.files), 3)

    def test_files_from_an_earlier_run(self):
        # The middle job's file as the earlier run left it: (what happened to it, its new
        # bytes, the part of the job still to print, or None for a file never written whole)
        name, data = self.files[1]
        job = self.jobs[1]
        middle = HEADER + len(job) // 2
        flipped = lambda d, at: d[:at] + bytes([d[at] ^ 0x01]) + d[at + 1:]
        cases = (("written whole, nothing printed", data, job),
                 ("two parts printed", with_delivered(data, 2000), job[2000:]),
                 ("printed up to a byte of another part size", with_delivered(data, 1234), job[1234:]),
                 ("printed whole, removal lost", with_delivered(data, len(job)), b""),
                 ("written by the format's first version", as_version_1(data), job),
                 ("first version, two parts printed", with_delivered(as_version_1(data), 2000), job[2000:]),
                 ("a version still to come", data[:8] + b"\4" + data[9:], None),
                 ("its run changed", flipped(data, 40), None),
                 ("cut short by a byte", data[:-1], None),
                 ("cut inside the header", data[:40], None),
                 ("header only", data[:HEADER], None),
                 ("empty", b"", None),
                 ("a byte too long", data + b"\0", None),
                 ("a byte of the job changed", flipped(data, middle), None),
                 ("its length changed", flipped(data, 24), None),
                 ("its checksum changed", flipped(data, 32), None),
                 ("not a spool file", b"PK\3\4" + data[4:], None))
        for what, bytes_left, still in cases:
            with self.subTest(what):
                site = Site(self)
                os.mkdir(site.path(SPOOL))
                for n, d in ((self.files[0][0], self.files[0][1]), (name, bytes_left), self.files[2]):
                    with open(site.path(SPOOL, n), "wb") as f:
                        f.write(d)
                p, output = pty_printer(self, site, read=True)
                svc = site.run(spool_folder=SPOOL, **output(1000, 0))
                lines = svc.lines()
                damaged = [l for l in lines if l.startswith(DAMAGED)]
                kept = [self.jobs[0]] + ([still] if still else []) + [self.jobs[2]]
                self.assertEqual(recovered(self, svc), (SPOOL, len(kept), sum(map(len, kept))))
                printing.wait_removed(svc, len(kept))
                expected = b"".join(kept)
                self.assertEqual(p.wait_bytes(len(expected)), expected)
                aside = site.path(SPOOL, "damaged", name)
                if still is None:
                    self.assertEqual(damaged, [DAMAGED + SPOOL + separator() + "damaged: " + name])
                    self.assertLess(lines.index(damaged[0]), svc.wait_listening())
                    with open(aside, "rb") as f:
                        self.assertTrue(f.read() == bytes_left, "the damaged file was changed")
                else:
                    self.assertEqual(damaged, [])
                    self.assertFalse(os.path.exists(aside))
                harness.until(lambda: not job_files(site.path(SPOOL)), "the printed jobs' files removed")
                later = os.urandom(700)
                printing.send(svc, later)
                printing.wait_removed(svc, len(kept) + 1)
                self.assertEqual(p.wait_bytes(len(expected) + len(later)), expected + later)


class CancelledAndKilled(unittest.TestCase):
    def test_a_cancelled_job_never_prints_after_a_kill(self):
        # Three jobs queued behind a printer that is not there, the second cancelled, the
        # service killed once the folder has let go of that job (marked done in the journal, or
        # its file removed), and started again with the printer there: the first and third
        # print, the cancelled one never.
        for storage in storage_ways():
            with self.subTest(storage=storage):
                site = Site(self, storage)
                http_port = harness.free_port()
                first = site.run(connection="serial", serial_port=harness.missing_port()[0], spool_folder=SPOOL,
                                 http_port=http_port)
                first.wait_for(lambda l: l.startswith(texts.HTTP_LISTENING), what="the HTTP intake's line")
                first.http_port = http_port
                jobs = [os.urandom(n) for n in (1200, 2200, 3200)]
                ids = []
                for job in jobs:
                    ids.append(http_client.post_job(first, job).json()["id"])
                    # (each job durable before the next: its number follows the one before)
                    first.wait_count(printing.is_add, len(ids), what="the job's Add line")
                kept_as_asked(self, site)
                folder = site.path(SPOOL)
                names = job_files(folder)
                self.assertEqual(len(names), 3, names)
                answer = http_client.request(http_port, "DELETE", "/jobs/%d" % ids[1])
                self.assertEqual(answer.status, 200, answer)
                first.wait_for(texts.CANCELLED + "%d%s%d%s" % (ids[1], texts.CANCELLED_BYTES, len(jobs[1]),
                                                              texts.CANCELLED_END))
                harness.until(lambda: names[1] not in job_files(folder), "the cancelled job let go by the folder")
                self.assertEqual(job_files(folder), [names[0], names[2]])
                first.stop()
                p, output = pty_printer(self, site, read=True)
                second = site.run(spool_folder=SPOOL, **output(1000, 0))
                self.assertEqual(recovered(self, second), (SPOOL, 2, len(jobs[0]) + len(jobs[2])))
                later = os.urandom(500)
                printing.send(second, later)
                printing.wait_removed(second, 3)
                expected = jobs[0] + jobs[2] + later
                self.assertTrue(p.wait_bytes(len(expected)) == expected, "what was printed differs")


class FolderTrouble(unittest.TestCase):
    def test_folder_at_start(self):
        # (the folder as found, spool_folder, whether it can be used)
        def regular_file(site):
            with open(site.path("taken"), "wb") as f:
                f.write(b"not a folder")

        cases = (("missing, two levels deep", lambda site: None, "made/here", True),
                 ("an existing regular file", regular_file, "taken", False),
                 ("below a regular file", regular_file, "taken/spool", False))
        for what, prepare, folder, usable in cases:
            with self.subTest(what):
                site = Site(self)
                prepare(site)
                before = sorted(os.listdir(site.dir))
                p, output = pty_printer(self, site, read=True)
                svc = site.run(spool_folder=folder, **output(1000, 0))
                lines = svc.lines()
                if usable:
                    self.assertEqual(recovered(self, svc), (folder, 0, 0))
                    self.assertTrue(os.path.isdir(site.path(*folder.split("/"))))
                    if not harness.under_wine():  # for the service's user alone, whatever the umask
                        parts = folder.split("/")
                        for depth in range(1, len(parts) + 1):  # and so are the folders made above it
                            self.assertEqual(os.stat(site.path(*parts[:depth])).st_mode & 0o777, 0o700, parts[:depth])
                else:
                    unusable = [l for l in lines if l.startswith(texts.SPOOL_FOLDER + folder + UNUSABLE)]
                    self.assertEqual(len(unusable), 1, lines)
                    self.assertGreater(len(unusable[0]), len(texts.SPOOL_FOLDER + folder + UNUSABLE), "no reason given")
                    self.assertLess(lines.index(unusable[0]), svc.wait_listening())
                    self.assertGreater(lines.index(unusable[0]), lines.index("Available ports serial:"))
                    self.assertFalse([l for l in lines if RECOVERED.fullmatch(l)])
                jobs = [os.urandom(n) for n in (2500, 1200)]
                queue_blocks(svc, jobs)
                printing.wait_removed(svc, 2)
                self.assertEqual(p.wait_bytes(3700), b"".join(jobs))
                self.assertFalse([l for l in svc.lines() if NOT_KEPT.fullmatch(l)])
                if not usable:
                    self.assertEqual(sorted(os.listdir(site.dir)), sorted(before + ["config.yaml"]))
                    with open(site.path("taken"), "rb") as f:
                        self.assertEqual(f.read(), b"not a folder")

    @staticmethod
    def dropped_names(svc):
        return [l[len(texts.SPOOL_DROPPED):].split(":")[0] for l in svc.lines() if l.startswith(texts.SPOOL_DROPPED)]

    def test_folder_lost_while_running(self):
        # (what becomes of the folder, sizes of the jobs queued before, behind an unread pty;
        # past 16 of the journal's segments, larger jobs wait in files of their own)
        def replace_by_file(folder):
            remove_folder(folder)
            with open(folder, "wb") as f:
                f.write(b"x")

        def renamed(folder):
            os.rename(folder, folder + ".moved")

        def renamed_and_made_again(folder):
            renamed(folder)
            os.mkdir(folder)

        # (Should the folder be renamed, its files go with it: the jobs queued before print.)
        cases = [(storage, what, trouble, [30000]) for storage in storage_ways()
                 for what, trouble in (("removed", remove_folder), ("replaced by a file", replace_by_file),
                                       ("renamed", renamed), ("renamed, and another made in its place",
                                                              renamed_and_made_again))]
        # Larger jobs beyond the journal's number of segments wait in files of their own only.
        cases.append((storage_ways()[-1], "removed, with jobs waiting in their files only", remove_folder,
                      [1 << 20] * 72))
        for storage, what, trouble, before_sizes in cases:
            for round_ in range(ROUNDS if len(before_sizes) == 1 else 1):
                with self.subTest(what, round=round_, storage=storage):
                    site = Site(self, storage)
                    p, output = pty_printer(self, site, read=False)
                    svc = site.run(spool_folder=SPOOL, **output(4096, 0))
                    before = [os.urandom(n) for n in before_sizes]
                    sizes = queue_blocks(svc, before)
                    queued = len(sizes)
                    svc.wait_for(printing.is_write, what="a part under way")
                    trouble(site.path(SPOOL))
                    after = [os.urandom(n) for n in (5000, 7000)]
                    for job in after:
                        start = len(svc.lines())
                        printing.send(svc, job)
                        at = svc.wait_for(lambda l: NOT_KEPT.fullmatch(l) is not None, start, what="not kept line")
                        self.assertEqual(NOT_KEPT.fullmatch(svc.lines()[at]).group(1), str(len(job)))
                        self.assertEqual(svc.wait_for(printing.is_add, at + 1), at + 1, "the Add line comes next")
                        self.assertEqual(printing.add_lines(svc)[-1], len(job))
                        queued += 1
                    if trouble is renamed_and_made_again:  # nothing written into the folder nobody locked
                        self.assertEqual(os.listdir(site.path(SPOOL)), [])
                    p.start_reading()
                    # A job whose bytes waited in its file only went with the folder (no
                    # descriptor is held for a queued job): one line for it, and the rest print.
                    harness.until(lambda: svc.lines().count(REMOVED) + len(self.dropped_names(svc)) >= queued,
                                  "every job printed or dropped")
                    dropped = [n for n in range(len(sizes)) if ("%016x.job" % (n + 1)) in self.dropped_names(svc)]
                    stream, at, kept = b"".join(before), 0, []
                    for n, size in enumerate(sizes):
                        if n not in dropped:
                            kept.append(stream[at:at + size])
                        at += size
                    if len(before_sizes) == 1:
                        self.assertEqual(dropped, [], "a job held in memory was dropped")
                    else:
                        self.assertTrue(dropped, "no job waited in its file only")
                    self.assertEqual(len(dropped), len(self.dropped_names(svc)), svc.lines())
                    expected = b"".join(kept + after)
                    received = p.wait_bytes(len(expected), timeout=harness.DEADLINE * 2)
                    self.assertTrue(received == expected, "%d bytes received of %d" % (len(received), len(expected)))
                    self.assertEqual(printing.add_lines(svc)[len(sizes):], [len(j) for j in after])

    def test_second_service_on_the_same_folder(self):
        for storage, round_ in ((storage, round_) for storage in storage_ways() for round_ in range(ROUNDS)):
            with self.subTest(round=round_, storage=storage):
                site, p, settings, first, jobs, queued = printing_behind_an_unread_pty(self, storage)
                files = job_files(site.path(SPOOL))

                other = Site(self)
                folder = "../%s/%s" % (os.path.basename(site.dir), SPOOL)
                second = other.launch(**dict(settings, spool_folder=folder))
                self.assertEqual(second.wait_exit(), 1)
                self.assertIn(texts.SPOOL_FOLDER + folder + IN_USE, second.lines())
                self.assertFalse([l for l in second.lines() if l.startswith(texts.LISTENING)])
                self.assertEqual(job_files(site.path(SPOOL)), files)
                self.assertFalse(os.path.exists(site.path(SPOOL, "damaged")))

                jobs.append(os.urandom(2000))
                queued += len(queue_blocks(first, jobs[1:]))
                p.start_reading()
                printing.wait_removed(first, queued)
                expected = b"".join(jobs)
                self.assertEqual(p.wait_bytes(len(expected)), expected)


def traced_calls(path):
    """(call, arguments, result) of each system call in a trace of `strace -f`, in the order
    the calls ended (a call another thread interrupted is taken where it resumed)."""
    calls, pending = [], {}
    call_re = re.compile(r"(\d+)\s+(\w+)\((.*)\)\s+= (-?\w+)")
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            unfinished = re.match(r"(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>$", line)
            if unfinished:
                pending[unfinished.group(1)] = (unfinished.group(2), unfinished.group(3))
                continue
            resumed = re.match(r"(\d+)\s+<\.\.\. (\w+) resumed>(.*)\)\s+= (-?\w+)", line)
            if resumed:
                name, head = pending.pop(resumed.group(1), (resumed.group(2), ""))
                calls.append((name, head + resumed.group(3), resumed.group(4)))
                continue
            whole = call_re.match(line)
            if whole:
                calls.append((whole.group(2), whole.group(3), whole.group(4)))
    return calls


def segment_fills(calls):
    """Where in `calls` (traced_calls) the writes are that fill a segment being made: those to
    it from its making (as .jnl.new) to its first flush, which comes before any job goes in."""
    making, fills = set(), set()  # descriptors of segments being made
    for at, (call, args, result) in enumerate(calls):
        fd = args.split(",")[0]
        if call == "openat" and ".jnl.new" in args and result != "-1":
            making.add(result)
        elif call == "pwrite64" and fd in making:
            fills.add(at)
        elif call == "fdatasync" and fd in making:
            making.discard(fd)
    return fills


def job_files_in_lines(lines):
    """The names of the files that lines say were never written whole."""
    return [l.rsplit(": ", 1)[1] for l in lines if l.startswith(DAMAGED)]


class FolderTroubleInTheStatus(unittest.TestCase):
    def test_a_job_not_kept_is_the_printers_last_error(self):
        # Its line says why: the status's last error says the same, so that the page and
        # `rawspool status` show that jobs are no longer kept.
        p = printing.printer(self, read=False)
        svc = http_client.start(self, connection="serial", serial_port=p.port_name, serial_delay=0,
                                spool_folder="spool")
        shutil.rmtree(svc.path("spool"))
        printing.send(svc, b"not kept\n")
        at = svc.wait_for(lambda l: NOT_KEPT.fullmatch(l) is not None, what="not kept line")
        status = http_client.request(svc.http_port, "GET", "/status").json()
        self.assertEqual(status["printers"][0]["last_error"]["text"], svc.lines()[at])
        p.start_reading()
        printing.wait_removed(svc)  # it prints from memory all the same


class KillLoop(unittest.TestCase):
    PART = 500

    @classmethod
    def part(cls, job, number):
        """Part `number` (1 or 2) of job `job`: its name, then bytes that follow from it."""
        head = b"<%06d.%d>" % (job, number)
        return head + random.Random(job * 2 + number).randbytes(cls.PART - len(head))

    def test_killed_again_and_again_while_clients_send(self):
        # Round after round, receipts sent one after another while the service prints them
        # slowly, and the service killed at a random moment, the last receipt maybe still on
        # its way; then a run that prints what is left. Every job whose "Add" line came
        # prints, in order; no file is torn; no byte is printed that is no job's; each kill
        # sends at most the part then in flight twice.
        for storage in storage_ways():
            with self.subTest(storage=storage):
                rounds, rng = 12, random.Random(os.getpid())
                site = Site(self, storage)
                p, output = pty_printer(self, site, read=True)
                settings = dict(output(self.PART, 2), spool_folder=SPOOL)
                promised, number, runs = [], 0, []
                for round_ in range(rounds + 1):
                    svc = site.run(**settings)
                    runs.append(svc)
                    if round_ == rounds:
                        break
                    for _ in range(rng.randint(3, 8)):
                        number += 1
                        adds = len(printing.add_lines(svc))
                        printing.send(svc, self.part(number, 1) + self.part(number, 2))
                        svc.wait_count(printing.is_add, adds + 1, what="the receipt's Add line")
                        self.assertEqual(printing.add_lines(svc)[-1], 2 * self.PART, "a receipt came in pieces")
                        promised.append(number)
                    number += 1
                    with socket.create_connection((svc.host, svc.port)) as c:  # on its way at the kill
                        c.sendall(self.part(number, 1) + self.part(number, 2))
                    time.sleep(rng.random() * 0.02)
                    svc.stop()
                last = runs[-1]
                _, left, _ = recovered(self, last)
                printing.wait_removed(last, left)
                harness.until(lambda: not job_files(site.path(SPOOL)), "the printed jobs' files removed")
                name = re.compile(rb"<(\d{6})\.([12])>")
                for svc in runs:
                    self.assertFalse([l for l in svc.lines() if l.startswith((DAMAGED_ASIDE, texts.SPOOL_LEFT))])
                # Only a receipt on its way at a kill may have left a file never written whole.
                torn = sorted(n for svc in runs for n in job_files_in_lines(svc.lines()))
                self.assertEqual(torn, sorted(os.listdir(site.path(SPOOL, "damaged"))) if torn else [])
                for file_name in torn:
                    with open(site.path(SPOOL, "damaged", file_name), "rb") as f:
                        found = name.match(f.read()[HEADER:HEADER + 10])
                    self.assertFalse(found and int(found.group(1)) in promised, "a job torn after its Add line")
                stream, seen, at = bytes(p.data), [], 0
                while at < len(stream):
                    found = name.match(stream, at)
                    self.assertIsNotNone(found, "bytes that are no job's part at %d" % at)
                    job, part = int(found.group(1)), int(found.group(2))
                    self.assertTrue(stream[at:at + self.PART] == self.part(job, part), "a part printed torn at %d" % at)
                    seen.append((job, part))
                    at += self.PART
                firsts = sorted(set(seen), key=seen.index)
                for job in promised:
                    self.assertIn((job, 1), firsts, "job %d lost after its Add line" % job)
                    self.assertIn((job, 2), firsts, "job %d printed in part" % job)
                self.assertEqual([j for j, _ in firsts if j in promised], [j for j in promised for _ in (1, 2)],
                                 "out of order")
                again = len(seen) - len(firsts)
                self.assertLessEqual(again, rounds, "more parts printed twice than kills")


class Flush(unittest.TestCase):
    @unittest.skipIf(harness.under_wine(), "the system calls of this system")
    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_each_job_is_flushed_before_its_add_line(self):
        # Traced: each job is written and then flushed before its "Add" line. A job of the
        # journal (once its segment is ready): fdatasync of the segment alone, no file made, no
        # entry of the folder changed. A job in a file of its own (a larger one once the
        # journal's segments that hold jobs reach their number): fdatasync of that file, then
        # fsync of the folder. Never a flush of the whole file system.
        site = Site(self)
        trace = site.path("trace")
        prefix = ("strace", "-f", "-qq", "-s", "4096", "-e", "trace=openat,pwrite64,fdatasync,fsync,syncfs,sync,write",
                  "-o", trace)
        svc = site.run(prefix, connection="serial", serial_port=harness.missing_port()[0], spool_folder=SPOOL)
        sizes = []

        def queue(block):
            printing.send(svc, block)
            sizes.extend(printing.sizes_of_new_jobs(svc, len(sizes), len(block)))

        jobs = [os.urandom(n) for n in (3000, 5000, 4000, 100, 70000, 200)]
        queue(jobs[0])
        harness.until(lambda: segments(site.path(SPOOL)), "the journal's segment made")
        for job in jobs[1:]:
            queue(job)
        # Blocks of 1 MiB, three to a segment, until the segments that hold jobs reach their
        # number; then a larger job gets a file of its own.
        for _ in range(200):
            if len(segments(site.path(SPOOL))) > 17:
                break
            queue(os.urandom(1 << 20))
        queue(os.urandom(70000))
        self.assertEqual(printing.add_lines(svc), sizes)
        stop_traced(self, svc)
        calls = traced_calls(trace)
        self.assertFalse([c for c in calls if c[0] in ("syncfs", "sync")], "a flush of the whole file system")
        folder = [c[2] for c in calls if c[0] == "openat" and c[1].startswith('AT_FDCWD, "%s"' % SPOOL) and
                  "O_DIRECTORY" in c[1]]
        self.assertEqual(len(folder), 1, "the folder opened once")
        kinds, written = {}, []  # what each descriptor is; each job's write: (at, descriptor, kind)
        fills = segment_fills(calls)
        for at, (call, args, result) in enumerate(calls):
            fd = args.split(",")[0]
            if call == "openat" and "O_CREAT" in args and result != "-1":
                kinds[result] = "file" if re.search(r'"[0-9a-f]{16}\.job"', args) else \
                    "segment" if ".jnl.new" in args else None
            elif call == "pwrite64" and at not in fills and result not in ("-1", "8") and \
                    (kinds.get(fd) == "segment" or (kinds.get(fd) == "file" and args.endswith(", 0"))):
                written.append((at, fd, kinds[fd]))
        # Lines of one turn of the loop reach standard output in one write: an "Add" line may
        # come after another line of its turn.
        adds = [at for at, (call, args, _) in enumerate(calls) if call == "write" and args.startswith('1, "')
                for _ in re.finditer(r'(?:^1, "|\\n)' + re.escape(texts.ADDED), args)]
        self.assertEqual(len(adds), len(sizes))
        self.assertEqual(len(written), len(sizes), "jobs written")
        # (the segment is seen in the folder just before the service may use it)
        self.assertGreaterEqual([w[2] for w in written[1:6]].count("segment"), 3, "jobs of the journal")
        self.assertEqual(written[-1][2], "file", "a larger job once the journal is at its number of segments")
        for number, ((wrote, fd, kind), add) in enumerate(zip(written, adds), 1):
            with self.subTest(number=number, kind=kind):
                later = [(at, call, args, result) for at, (call, args, result) in enumerate(calls) if at > wrote]
                synced = next((at for at, call, args, result in later
                               if call == "fdatasync" and args == fd and result == "0"), None)
                self.assertIsNotNone(synced, "never flushed")
                self.assertLess(synced, add, "the Add line before the flush")
                folder_synced = next((at for at, call, args, result in later
                                      if at > synced and call == "fsync" and args == folder[0] and result == "0"), None)
                if kind == "file":
                    self.assertIsNotNone(folder_synced, "the folder never flushed")
                    self.assertLess(folder_synced, add, "the Add line before the folder's flush")
                elif number <= len(jobs):  # (the blocks of 1 MiB may come in several jobs, written meanwhile)
                    # (the journal's next segment may be made meanwhile, beside the job)
                    made = [at for at, call, args, result in later if at < add and call == "openat" and
                            "O_CREAT" in args and re.search(r'"[0-9a-f]{16}\.job"', args)]
                    self.assertEqual(made, [], "a file made for a job of the journal")


class RecordsFlushed(unittest.TestCase):
    @unittest.skipIf(harness.under_wine(), "the system calls of this system")
    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_progress_costs_few_flushes_of_its_own(self):
        # Receipts one after another, each printed as the next comes: the progress records
        # (and the journal's jobs marked done) go to the disk with the flushes the next
        # receipts need anyway, or with a flush a quarter of a second later; so the flushes
        # beyond the receipts' own (and their segments') are a few per quarter of a second of
        # the run, not one per part or per job.
        for storage in storage_ways():
            with self.subTest(storage=storage):
                site = Site(self, storage)
                trace = site.path("trace")
                prefix = ("strace", "-f", "-qq", "-e", "trace=openat,fdatasync,fsync", "-o", trace)
                p, output = pty_printer(self, site, read=True)
                svc = site.run(prefix, spool_folder=SPOOL, **output(100, 0))
                receipts = 200
                began = time.monotonic()
                for number in range(receipts):
                    printing.send(svc, os.urandom(600))  # six parts each
                    svc.wait_count(printing.is_add, number + 1, what="the receipt's Add line")
                printing.wait_removed(svc, receipts)
                self.assertEqual(len(p.wait_bytes(600 * receipts)), 600 * receipts)
                stop_traced(self, svc)
                elapsed = time.monotonic() - began
                calls = traced_calls(trace)
                flushes = [c for c in calls if c[0] in ("fdatasync", "fsync") and c[2] == "0"]
                made = len([c for c in calls if c[0] == "openat" and ".jnl.new" in c[1] and c[2] != "-1"])
                # Each receipt's flush (a file of its own: its data, then the folder's), each
                # segment made (its data, then the folder's), and the flushes at the stop.
                own = receipts * (2 if storage == "files" else 1) + 2 * made + 2
                self.assertGreaterEqual(len(flushes), receipts, "a receipt not flushed")
                # (a quarter of a second's: the file being printed, and the folder for removals)
                self.assertLessEqual(len(flushes) - own, 2 * elapsed / 0.25 + 2,
                                     "%d flushes for %d receipts in %.1f s" % (len(flushes), receipts, elapsed))


def stop_traced(test, svc):
    """Stops the service under strace the way a stop comes (SIGTERM to the service itself) and
    waits for the tracer to end with it: killed, the tracer would lose the end of its trace."""
    os.kill(traced_child(svc.proc.pid), signal.SIGTERM)
    code = svc.wait_exit()
    # LeakSanitizer cannot look for leaks in a traced process and ends it with status 1.
    if not os.environ.get("RAWSPOOL_SANITIZED"):
        test.assertEqual(code, 0)
    svc.stop()


def traced_child(pid):
    """The process a tracer started (the service under strace), once it has started it."""
    def child():
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                found = f.read().split()
        except OSError:
            return None
        return int(found[0]) if found else None
    harness.until(lambda: child() is not None, "the traced service started")
    return child()


class SlowFlush(unittest.TestCase):
    WAITING = 16 << 20  # job bytes that may wait for their flush before reading pauses
    CLIENTS, EACH = 4, 64 << 20

    def stream(self, client, seed):
        """What a client sends: bytes of its own range of 64 values, so that the printer's
        stream can be taken apart by client."""
        spread = bytes(64 * client + (b & 63) for b in range(256))
        return random.Random(seed * 8 + client).randbytes(self.EACH).translate(spread)

    @staticmethod
    def start_clients(svc, streams):
        """A client for each stream that sends it at once and closes: the threads, and the list
        that gets, as each ends, None or the error that ended it."""
        ends = []

        def client(data):
            try:
                printing.send(svc, data)
                ends.append(None)
            except OSError as e:
                ends.append(e)

        clients = [threading.Thread(target=client, args=(data,), daemon=True) for data in streams]
        for c in clients:
            c.start()
        return clients, ends

    @staticmethod
    def unflushed_at_each_job(calls):
        """For each job's data written, in order, the job bytes written before it whose flush
        had not ended yet: a job file's data waits until the folder's fsync that follows its own
        fdatasync, a job of the journal until the fdatasync of its segment (made, or used again:
        opened by its old name, its first header cleared)."""
        folder = [c[2] for c in calls if c[0] == "openat" and c[1].startswith('AT_FDCWD, "%s"' % SPOOL) and
                  "O_DIRECTORY" in c[1]]
        names, sizes, synced, waiting, seen = {}, {}, [], 0, []
        journal = {}  # a segment's descriptor: the job bytes written to it since its last flush
        fills = segment_fills(calls)
        for at, (call, args, result) in enumerate(calls):
            fd = args.split(",")[0]
            if call == "openat" and (".jnl.new" in args or '.jnl"' in args) and result != "-1":
                journal[result] = 0
                names.pop(result, None)
            elif call == "openat" and "O_CREAT" in args and ".job" in args and result != "-1":
                names[result] = re.search(r'"([0-9a-f]{16}\.job)"', args).group(1)
                journal.pop(result, None)
            elif call == "pwrite64" and fd in journal and at not in fills and result not in ("-1", "8", str(HEADER)):
                seen.append(waiting)  # (a job's header, its bytes, and zeros up to a header's length)
                waiting += int(result) - 2 * HEADER
                journal[fd] += int(result) - 2 * HEADER
            elif call == "fdatasync" and fd in journal and result == "0":
                waiting -= journal[fd]
                journal[fd] = 0
            elif call == "pwrite64" and fd in names and args.endswith(", %d" % HEADER) and result != "-1":
                seen.append(waiting)
                waiting += int(result)
                sizes[names[fd]] = int(result)
            elif call == "fdatasync" and fd in names and result == "0":
                synced.append(names.pop(fd))
            elif call == "fsync" and folder and fd == folder[0] and result == "0":
                waiting -= sum(sizes.pop(name) for name in synced)
                synced = []
        return seen

    @unittest.skipIf(harness.under_wine(), "the system calls of this system")
    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_reading_waits_while_much_waits_for_its_flush(self):
        # Every flush of the folder made slow (strace holds each fsync back a quarter of a
        # second), and four clients that send 64 MiB each as fast as they can: a block is read
        # only while no more than 16 MiB wait for their flush, so no job's data is written while
        # more waits; what arrives meanwhile waits unread, and the service's memory stays far
        # below what is queued. No client is dropped; every client's bytes print once, in order.
        total = self.CLIENTS * self.EACH
        for round_ in range(ROUNDS):
            with self.subTest(round=round_):
                site = Site(self)
                trace = site.path("trace")
                prefix = ("strace", "-f", "-qq", "-s", "0", "-e", "trace=openat,pwrite64,fdatasync,fsync",
                          "-e", "inject=fsync:delay_exit=250000", "-o", trace)
                p, output = fifo_printer(self, site, read=True)
                svc = site.run(prefix, **dict(output(65536, 0), spool_folder=SPOOL))
                streams = [self.stream(c, round_) for c in range(self.CLIENTS)]
                clients, ends = self.start_clients(svc, streams)
                for c in clients:
                    c.join()
                self.assertEqual(ends, [None] * self.CLIENTS, "a client failed")
                jobs = printing.wait_queued(svc, total)
                p.wait_bytes(total, timeout=harness.DEADLINE * (1 + total / (16 << 20)))
                printing.wait_removed(svc, jobs)
                peak = harness.resident_kib(traced_child(svc.proc.pid), "VmHWM")
                stop_traced(self, svc)
                lines = svc.lines()
                self.assertFalse([l for l in lines if NOT_KEPT.fullmatch(l)], "a job not kept")
                self.assertEqual(lines.count(texts.CLIENT_LEFT), self.CLIENTS)
                self.assertEqual(len([l for l in lines if l.startswith(texts.CONNECTION_FROM)]), self.CLIENTS)
                self.assertEqual(sum(printing.add_lines(svc)), total, "bytes queued")
                printed = bytes(p.data)
                self.assertEqual(len(printed), total, "bytes printed")
                for c, data in enumerate(streams):
                    others = bytes(b for b in range(256) if b // 64 != c)
                    self.assertTrue(printed.translate(None, others) == data, "client %d's bytes printed" % c)
                unflushed = self.unflushed_at_each_job(traced_calls(trace))
                self.assertEqual(len(unflushed), jobs, "job files written")
                self.assertLessEqual(max(unflushed), self.WAITING, "read while more waited for its flush")
                self.assertGreater(len([u for u in unflushed if u > self.WAITING // 4]), 0,
                                   "the flushes never fell behind: nothing shown")
                if not os.environ.get("RAWSPOOL_SANITIZED"):
                    self.assertLess(peak, 64 << 10, "peak resident KiB while %d MiB arrived" % (total >> 20))

    @unittest.skipIf(harness.under_wine(), "stops the process with this system's signals")
    def test_a_block_takes_at_most_1_mib(self):
        # Whatever a client's socket holds when the service reads it (here: all a client sent
        # while the service was stopped), one block takes at most 1 MiB of it, so what one read
        # brings beyond what may wait for its flush stays small. Every byte prints, in order.
        for round_ in range(ROUNDS):
            with self.subTest(round=round_):
                site = Site(self)
                p, output = fifo_printer(self, site, read=True)
                svc = site.run(**dict(output(65536, 0), spool_folder=SPOOL))
                data = os.urandom(24 << 20)
                os.kill(svc.proc.pid, signal.SIGSTOP)
                try:
                    with socket.create_connection((svc.host, svc.port)) as c:
                        c.settimeout(1)
                        sent = 0
                        try:
                            while sent < len(data):  # until the service's socket is full
                                sent += c.send(data[sent:sent + (1 << 20)])
                        except socket.timeout:
                            pass
                        self.assertGreater(sent, 2 << 20, "the service's socket held little")
                        os.kill(svc.proc.pid, signal.SIGCONT)
                        c.settimeout(harness.DEADLINE)
                        c.sendall(data[sent:])
                finally:
                    os.kill(svc.proc.pid, signal.SIGCONT)
                printing.wait_queued(svc, len(data))
                self.assertLessEqual(max(printing.add_lines(svc)), 1 << 20, "a block beyond 1 MiB")
                self.assertTrue(p.wait_bytes(len(data), timeout=harness.DEADLINE * 2) == data, "what printed differs")

    @unittest.skipIf(harness.under_wine(), "the system calls of this system")
    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_stopped_while_clients_wait(self):
        # Clients held back behind flushes of a second each, and a stop: it closes them and the
        # service ends as ever, every job whose "Add" line came kept; started again, those jobs
        # print, each client's bytes in order, none that came after its last "Add" line.
        site = Site(self)
        prefix = ("strace", "-f", "-qq", "-e", "trace=fsync", "-e", "inject=fsync:delay_exit=1000000", "-o", os.devnull)
        p, output = fifo_printer(self, site, read=False)
        settings = dict(output(65536, 0), spool_folder=SPOOL)
        svc = site.run(prefix, **settings)
        streams = [self.stream(c, 7) for c in range(self.CLIENTS)]
        clients, ends = self.start_clients(svc, streams)
        svc.wait_count(printing.is_add, 2, what="jobs queued behind the slow flushes")
        stop_traced(self, svc)
        for c in clients:
            c.join(harness.DEADLINE)
        self.assertLess(ends.count(None), self.CLIENTS, "every client sent everything, none held back")
        lines = svc.lines()
        queued = sum(printing.add_lines(svc))
        stopped = [l for l in lines if l.startswith(texts.STOPPED)]
        self.assertEqual(len(stopped), 1, lines[-5:])
        self.assertTrue(stopped[0].endswith(texts.STOPPED_KEPT), stopped)
        self.assertGreater(queued, 0)
        self.assertLess(queued, self.CLIENTS * self.EACH)
        p.start_reading()
        again = site.run(**settings)
        _, jobs, left = recovered(self, again)
        self.assertLessEqual(left, queued, "bytes queued again")
        self.assertLessEqual(queued - left, p.holds, "counted as printed: more than the unread printer holds")
        printing.wait_removed(again, jobs)
        printed = p.wait_bytes(queued)
        # What the unread printer took in the first run comes again: its part was in flight.
        twice = len(printed) - queued
        self.assertLessEqual(twice, p.holds, "bytes printed twice")
        self.assertTrue(printed[:twice] == printed[twice:2 * twice], "what came twice")
        for c, data in enumerate(streams):
            mine = printed[twice:].translate(None, bytes(b for b in range(256) if b // 64 != c))
            self.assertTrue(data.startswith(mine), "client %d's bytes printed" % c)


class ProgressNotRecorded(unittest.TestCase):
    @unittest.skipIf(harness.under_wine(), "mounts of this system")
    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and
                         all(shutil.which(c) for c in ("unshare", "nsenter", "mkfs.ext4", "e2fsck")),
                         "a file system of its own needs root")
    def test_file_system_turned_read_only(self):
        # The spool folder on an ext4 image of its own, mounted in a mount namespace of the
        # service's, turned read-only as ext4 does after an error while jobs print: one line
        # says that progress cannot be recorded, once, not per job; every job prints, a new
        # one from memory. After the repair and a restart, no job queued before is lost: those
        # whose progress or removal was refused print again.
        for storage, round_ in ((storage, round_) for storage in storage_ways() for round_ in range(ROUNDS)):
            with self.subTest(round=round_, storage=storage):
                site = Site(self, storage)
                image, folder = site.path("disk.img"), site.path(SPOOL)
                os.mkdir(folder)
                with open(image, "wb") as f:
                    f.truncate(64 << 20)
                subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True)
                prefix = ("unshare", "-m", "--propagation", "private", "sh", "-c",
                          'mount -o loop "$0" "$1" && shift && exec "$@"', image, folder)
                p, output = pty_printer(self, site, read=False)
                settings = dict(output(1000, 0), spool_folder=SPOOL)
                svc = site.run(prefix, **settings)
                jobs = [os.urandom(pty_capacity() + 3000 + n) for n in range(5)]  # more than an unread pty takes
                queued = len(queue_blocks(svc, jobs))
                svc.wait_for(printing.is_write, what="a part under way")
                subprocess.run(["nsenter", "-t", str(svc.proc.pid), "-m", "mount", "-o", "remount,abort", folder],
                               check=True, capture_output=True)
                p.start_reading()
                later = os.urandom(1500)
                start = len(svc.lines())
                printing.send(svc, later)
                at = svc.wait_for(lambda l: NOT_KEPT.fullmatch(l) is not None, start, what="not kept line")
                self.assertEqual(NOT_KEPT.fullmatch(svc.lines()[at]).group(1), str(len(later)))
                queued += 1
                printing.wait_removed(svc, queued)
                expected = b"".join(jobs) + later
                self.assertTrue(p.wait_bytes(len(expected)) == expected, "what was printed differs")
                lost = [l for l in svc.lines() if texts.SPOOL_PROGRESS_LOST in l]
                self.assertEqual(len(lost), 1, svc.lines())
                self.assertTrue(lost[0].startswith(texts.SPOOL_FOLDER + SPOOL + texts.SPOOL_PROGRESS_LOST), lost)
                svc.stop()
                repair = subprocess.run(["e2fsck", "-p", "-f", image], capture_output=True)
                self.assertIn(repair.returncode, (0, 1), repair.stderr)
                again = site.run(prefix, **settings)
                _, count, size = recovered(self, again)
                self.assertEqual(count, len(jobs), "jobs lost after their Add line")
                printing.wait_removed(again, count)
                stream = b"".join(jobs)
                self.assertTrue(p.wait_bytes(len(expected) + size) == expected + stream[len(stream) - size:])
                self.assertFalse([l for l in again.lines() if texts.SPOOL_PROGRESS_LOST in l])
                again.stop()


NOBODY = 65534
AS_NOBODY = ("setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--")


class HostileFolders(unittest.TestCase):
    """The folder and damaged/ are the service's own and for it alone, or they are made so: a
    folder of another user is not used, a mode that gives others rights is narrowed, and a
    damaged/ that is not a folder of the service's own is renamed out of the way, never
    followed, emptied or removed."""

    def test_folders_found_at_start(self):
        torn = job_file(1, os.urandom(3000))[:40]  # a job file the service was writing when it ended
        aside_folder = SPOOL + separator() + "damaged"

        def spool(site, mode=0o700, owner=None):
            os.mkdir(site.path(SPOOL))
            os.chmod(site.path(SPOOL), mode)
            if owner is not None:
                os.chown(site.path(SPOOL), owner, owner)
            with open(site.path(SPOOL, job_name(1)), "wb") as f:
                f.write(torn)
            if owner is not None:
                os.chown(site.path(SPOOL, job_name(1)), owner, owner)

        def damaged_link(site):
            spool(site)
            os.mkdir(site.path("elsewhere"))
            os.symlink(site.path("elsewhere"), site.path(SPOOL, "damaged"))

        def damaged_file(site):
            spool(site)
            with open(site.path(SPOOL, "damaged"), "wb") as f:
                f.write(b"not the service's")

        def damaged_of(mode, owner=None):
            def make(site):
                spool(site)
                os.mkdir(site.path(SPOOL, "damaged"))
                os.chmod(site.path(SPOOL, "damaged"), mode)
                if owner is not None:
                    os.chown(site.path(SPOOL, "damaged"), owner, owner)
                with open(site.path(SPOOL, "damaged", "theirs"), "wb") as f:
                    f.write(b"kept")
            return make

        def lock_link(site):
            spool(site)
            os.symlink(site.path("elsewhere"), site.path(SPOOL, "lock"))

        def site_of_nobody(prepare):
            def make(site):
                os.chown(site.dir, NOBODY, NOBODY)
                prepare(site)
            return make

        remade = texts.SPOOL_FOLDER + aside_folder + texts.SPOOL_REMADE + aside_folder + ".1"
        moved = DAMAGED + aside_folder + ": " + job_name(1)
        narrowed = lambda folder, mode: (texts.SPOOL_FOLDER + folder + texts.SPOOL_NARROWED + "%04o" % mode +
                                         texts.SPOOL_NARROWED_TO + "0700")
        refused = lambda reason: texts.SPOOL_FOLDER + SPOOL + UNUSABLE + reason
        # (what is found, how it is made, the command the service runs under, the lines it
        # gets, whether the folder is used, whether Windows has it too)
        cases = (("damaged/ a link to a folder elsewhere", damaged_link, (), [remade, moved], True, False),
                 ("damaged/ a file", damaged_file, (), [remade, moved], True, True),
                 ("damaged/ a folder of another user", damaged_of(0o700, NOBODY), (), [remade, moved], True, False),
                 ("damaged/ of mode 0755", damaged_of(0o755), (), [narrowed(aside_folder, 0o755), moved], True, False),
                 ("a folder of mode 0777", lambda site: spool(site, 0o777), (),
                  [narrowed(SPOOL, 0o777), moved], True, False),
                 ("a folder of another user", lambda site: spool(site, 0o755, NOBODY), (),
                  [refused("it belongs to another user")], False, False),
                 ("its lock a link to nothing", lock_link, (), [refused("its lock is a link, not a file")], False,
                  False),
                 ("a folder of root's, the service run as another user", site_of_nobody(lambda site: spool(site, 0o755)),
                  AS_NOBODY, [refused("it belongs to another user")], False, False),
                 ("a folder of mode 0777 of the service's user", site_of_nobody(lambda site: spool(site, 0o777, NOBODY)),
                  AS_NOBODY, [narrowed(SPOOL, 0o777), moved], True, False))
        for what, prepare, prefix, expected, usable, on_windows in cases:
            with self.subTest(what):
                if harness.under_wine() and not on_windows:
                    self.skipTest("links, modes and owners of this system")
                if (prefix or "another user" in what) and os.geteuid() != 0:
                    self.skipTest("another user's folders need root")
                site = Site(self)
                prepare(site)
                outside = sorted(os.listdir(site.dir))
                settings = dict(connection="serial", serial_port=harness.missing_port()[0], spool_folder=SPOOL)
                svc = site.run(prefix, **settings)
                listening = svc.wait_listening()
                lines = [l for l in svc.lines()[:listening] if l.startswith(("Spool ", texts.SPOOL_FOLDER)) and
                         not RECOVERED.fullmatch(l)]
                self.assertEqual(lines, expected)
                self.assertEqual(sorted(os.listdir(site.dir)), sorted(outside + ["config.yaml"]),
                                 "an entry made beside the folder")
                if not usable:
                    self.assertFalse([l for l in svc.lines() if RECOVERED.fullmatch(l)])
                    with open(site.path(SPOOL, job_name(1)), "rb") as f:
                        self.assertEqual(f.read(), torn, "the folder refused was changed")
                    self.assertFalse(os.path.lexists(site.path(SPOOL, "damaged")))
                    continue
                self.assertEqual(recovered(self, svc), (SPOOL, 0, 0))
                aside = site.path(SPOOL, "damaged")
                self.assertFalse(os.path.islink(aside), "damaged/ is a link")
                with open(os.path.join(aside, job_name(1)), "rb") as f:
                    self.assertEqual(f.read(), torn, "the file never written whole was not moved aside whole")
                if not harness.under_wine():
                    for folder in (site.path(SPOOL), aside):
                        status = os.stat(folder)
                        self.assertEqual(status.st_mode & 0o777, 0o700, folder)
                        self.assertEqual(status.st_uid, NOBODY if prefix else os.geteuid(), folder)
                if remade in expected:  # what was there, as it was, under its new name
                    former = site.path(SPOOL, "damaged.1")
                    if os.path.islink(former):
                        self.assertEqual(os.listdir(site.path("elsewhere")), [], "a file moved through the link")
                    elif os.path.isdir(former):
                        self.assertEqual(os.listdir(former), ["theirs"])
                    else:
                        with open(former, "rb") as f:
                            self.assertEqual(f.read(), b"not the service's")
                elif os.path.exists(os.path.join(aside, "theirs")):
                    self.assertEqual(sorted(os.listdir(aside)), sorted([job_name(1), "theirs"]))
                jobs = [os.urandom(n) for n in (1000, 2000)]
                self.assertEqual(queue_blocks(svc, jobs), [1000, 2000])
                self.assertFalse([l for l in svc.lines() if NOT_KEPT.fullmatch(l)], "a job not kept")


class PowerCut(unittest.TestCase):
    @unittest.skipIf(harness.under_wine(), "mounts of this system")
    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and
                         all(shutil.which(c) for c in ("unshare", "mkfs.ext4")), "a file system of its own needs root")
    def test_jobs_printed_a_second_before_a_cut_never_print_again(self):
        # The spool folder on an ext4 image of the test's own, loop-mounted in a mount
        # namespace of the service's with journal commits a minute apart, so that nothing the
        # service did not flush reaches the image in the test's time: what the service wrote and
        # did not flush stays in the page cache, above the loop device. The cut is the image
        # copied while the service runs (as the disk holds it at that moment: the unmount that
        # follows the kill would write the rest), after the jobs printed and the service was idle
        # for over a second; the service is started again from the copy. No job prints again,
        # in the journal or in files of their own; the later job prints once.
        for storage in storage_ways():
            for round_ in range(ROUNDS):
                with self.subTest(storage=storage, round=round_):
                    site = Site(self, storage)
                    image, copy, folder = site.path("disk.img"), site.path("cut.img"), site.path(SPOOL)
                    os.mkdir(folder)
                    with open(image, "wb") as f:
                        f.truncate(64 << 20)
                    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True)
                    mounted = lambda disk: ("unshare", "-m", "--propagation", "private", "sh", "-c",
                                            'mount -o loop,commit=60 "$0" "$1" && shift && exec "$@"', disk, folder)
                    p, output = pty_printer(self, site, read=True)
                    settings = dict(output(1000, 0), spool_folder=SPOOL)
                    first = site.run(mounted(image), **settings)
                    jobs = [os.urandom(n) for n in (1500, 2500, 3500, 4500)]
                    queue_blocks(first, jobs)
                    printing.wait_removed(first, len(jobs))
                    stream = b"".join(jobs)
                    self.assertTrue(p.wait_bytes(len(stream)) == stream, "what was printed differs")
                    time.sleep(1.5)  # idle for over a second: the bound the README gives
                    shutil.copyfile(image, copy)
                    first.stop()
                    second = site.run(mounted(copy), **settings)
                    self.assertEqual(recovered(self, second), (SPOOL, 0, 0), "jobs printed before the cut")
                    later = os.urandom(800)
                    printing.send(second, later)
                    printing.wait_removed(second, 1)
                    self.assertTrue(p.wait_bytes(len(stream) + len(later)) == stream + later,
                                    "what was printed after the cut differs")


class HostileFiles(unittest.TestCase):
    """Every entry of the folder is distrusted: only regular files are read, never through a
    link; what cannot be printed is moved aside with one line, and the other jobs print."""

    def start_on(self, site, **values):
        p, output = pty_printer(self, site, read=True)
        return p, site.run(spool_folder=SPOOL, **dict(output(1000, 0), **values))

    def test_entries_named_like_jobs(self):
        # (what the second job's entry is, how it is made, the reason given); the first and
        # third are jobs as the service writes them
        foreign = os.urandom(2000)

        def link_to_job(site, path):
            with open(site.path("outside"), "wb") as f:
                f.write(job_file(2, foreign))
            os.symlink(site.path("outside"), path)

        def data_file(data):
            def make(site, path):
                with open(path, "wb") as f:
                    f.write(data)
            return make

        data = os.urandom(3000)
        cases = (("a link to a job file outside the folder", link_to_job, "a link, not a file"),
                 ("a link to nothing", lambda site, path: os.symlink(site.path("nowhere"), path), "a link, not a file"),
                 ("a FIFO", lambda site, path: os.mkfifo(path), "not a regular file"),
                 ("a folder", lambda site, path: os.mkdir(path), "a folder, not a file"),
                 ("progress beyond its length", data_file(job_file(2, data, delivered=len(data) + 1)),
                  "its progress is beyond its length"),
                 ("progress far beyond its length", data_file(job_file(2, data, delivered=1 << 63)),
                  "its progress is beyond its length"))
        for what, make, reason in cases:
            with self.subTest(what):
                if harness.under_wine() and make in cases[0][1:2] + cases[1][1:2] + cases[2][1:2]:
                    self.skipTest("links and FIFOs of this system are not Windows' reparse points")
                site = Site(self)
                os.mkdir(site.path(SPOOL))
                jobs = [os.urandom(1500), os.urandom(2500)]
                for sequence, job in ((1, jobs[0]), (3, jobs[1])):
                    with open(site.path(SPOOL, job_name(sequence)), "wb") as f:
                        f.write(job_file(sequence, job))
                make(site, site.path(SPOOL, job_name(2)))
                outside = None
                if os.path.exists(site.path("outside")):
                    with open(site.path("outside"), "rb") as f:
                        outside = f.read()
                p, svc = self.start_on(site)
                self.assertEqual(recovered(self, svc), (SPOOL, 2, 4000))
                line = DAMAGED_ASIDE + SPOOL + separator() + "damaged: " + job_name(2) + ": " + reason
                self.assertEqual([l for l in svc.lines() if l.startswith((DAMAGED, DAMAGED_ASIDE))], [line])
                printing.wait_removed(svc, 2)
                later = os.urandom(700)
                printing.send(svc, later)
                printing.wait_removed(svc, 3)
                self.assertEqual(p.wait_bytes(4700), b"".join(jobs) + later)
                aside = site.path(SPOOL, "damaged", job_name(2))
                self.assertTrue(os.path.lexists(aside), "not moved aside")
                if not harness.under_wine():
                    self.assertEqual(os.stat(site.path(SPOOL, "damaged")).st_mode & 0o777, 0o700)
                if outside is not None:
                    self.assertTrue(os.path.islink(aside))
                    with open(site.path("outside"), "rb") as f:
                        self.assertTrue(f.read() == outside, "the link's target was written to")
                harness.until(lambda: not job_files(site.path(SPOOL)), "the printed jobs' files removed")

    def test_names_beyond_the_numbering(self):
        # A job file or a journal segment named with a number the service never gives (0, or
        # 2^48 and above: what it gives in a folder's life stays far below), and a job of the
        # journal numbered so, is moved aside, never read nor printed; the jobs after it keep
        # names that recovery takes, and the numbers ahead are never used up: none lost after
        # its "Add" line. (The entry, what it holds, the name its line gives.)
        segment_of = lambda sequence: journal_segment(job_file(sequence, os.urandom(500)))
        cases = [(job_name(n), job_file(n, os.urandom(500)), job_name(n))
                 for n in ((1 << 64) - 2, (1 << 56) - 1, 1 << 56, 1 << 48, 0)]
        cases += [("%016x.jnl" % n, segment_of(1), "%016x.jnl" % n) for n in ((1 << 56) - 1, 1 << 56, 0)]
        cases.append(("0000000000000001.jnl", segment_of((1 << 56) - 1), job_name((1 << 56) - 1)))
        for name, data, aside_name in cases:
            with self.subTest(name, holds=aside_name):
                site = Site(self)
                os.mkdir(site.path(SPOOL))
                with open(site.path(SPOOL, name), "wb") as f:
                    f.write(data)
                settings = dict(connection="serial", serial_port=harness.missing_port()[0], spool_folder=SPOOL)
                first = site.run(**settings)
                self.assertEqual(recovered(self, first), (SPOOL, 0, 0))
                aside = [l for l in first.lines() if l.startswith(DAMAGED_ASIDE)]
                self.assertEqual(aside, [DAMAGED_ASIDE + SPOOL + separator() + "damaged: " + aside_name +
                                         ": its number is not one the service gives"])
                jobs = [os.urandom(n) for n in (1000, 2000, 3000)]
                self.assertEqual(queue_blocks(first, jobs), [len(j) for j in jobs])
                self.assertFalse([l for l in first.lines() if NOT_KEPT.fullmatch(l)], "a job not kept")
                first.stop()
                p, second = self.start_on(site)
                self.assertEqual(recovered(self, second), (SPOOL, 3, 6000))
                printing.wait_removed(second, 3)
                self.assertEqual(p.wait_bytes(6000), b"".join(jobs))

    @unittest.skipIf(harness.under_wine(), "the descriptor limit of this system")
    def test_more_jobs_than_descriptors(self):
        # 1,500 jobs queued, started again under a limit of 1,024 descriptors: every job
        # prints once, in order, none is taken for damaged, and the service still listens.
        site = Site(self)
        os.mkdir(site.path(SPOOL))
        jobs = [os.urandom(100 + n % 200) for n in range(1500)]
        for sequence, job in enumerate(jobs, 1):
            with open(site.path(SPOOL, job_name(sequence)), "wb") as f:
                f.write(job_file(sequence, job))
        p, svc = self.start_on(site, prefix=("prlimit", "--nofile=1024:1024", "--"), interval_time=1)
        self.assertEqual(recovered(self, svc), (SPOOL, 1500, sum(map(len, jobs))))
        self.assertFalse([l for l in svc.lines() if l.startswith((DAMAGED, DAMAGED_ASIDE, texts.SPOOL_LEFT))])
        later = os.urandom(900)
        printing.send(svc, later)
        svc.wait_for(printing.is_add, what="the later job's Add line")
        expected = b"".join(jobs) + later
        svc.wait_count(lambda l: l == REMOVED, 1501, timeout=harness.DEADLINE * 4, what=repr(REMOVED))
        self.assertTrue(p.wait_bytes(len(expected)) == expected, "what was printed differs")
        harness.until(lambda: not job_files(site.path(SPOOL)), "the printed jobs' files removed")

    def test_file_damaged_while_queued(self):
        # The last jobs cut short or changed while they wait, in their files or in the journal
        # (cut short there: the segment ends inside its last job): each job whose bytes waited
        # on disk only is moved aside with one line when its turn comes (the others print from
        # memory), and the jobs after it print. (How the jobs were changed, whether only the
        # last job of a segment can be)
        def cut(path, at, length):
            os.truncate(path, at + (HEADER + length) // 2)

        def flip(path, at, length):
            with open(path, "r+b") as f:
                f.seek(at + HEADER + 10)
                byte = f.read(1)
                f.seek(at + HEADER + 10)
                f.write(bytes([byte[0] ^ 1]))

        cases = (("cut short", cut, "its length is not the one its header says", True),
                 ("a byte changed", flip, "its bytes do not match their checksum", False))
        for what, change, reason, last_only in cases:
            for round_ in range(ROUNDS):
                with self.subTest(what, round=round_):
                    site = Site(self)
                    p, output = pty_printer(self, site, read=False)
                    svc = site.run(spool_folder=SPOOL, **output(4096, 0))
                    harness.until(lambda: segments(site.path(SPOOL)), "the journal's segment made")
                    # Beyond 4 MiB: some wait on disk only; small ones last, in the journal.
                    blocks = [os.urandom(100000) for _ in range(50)] + [os.urandom(60000) for _ in range(8)]
                    sizes = queue_blocks(svc, blocks)
                    stream = b"".join(blocks)
                    starts = [sum(sizes[:k]) for k in range(len(sizes) + 1)]
                    held = {sequence: (where, at, len(record) - HEADER)
                            for sequence, where, at, record in spool_jobs(site.path(SPOOL))}
                    last = {where: sequence for sequence, (where, _, _) in sorted(held.items())}
                    changed = [k for k in range(len(sizes)) if starts[k] > 4600000 and
                               (held[k + 1][0].endswith(".job") or not last_only or last[held[k + 1][0]] == k + 1)]
                    self.assertTrue([k for k in changed if held[k + 1][0].endswith(".jnl")],
                                    "no job of the journal changed")
                    for k in changed:
                        where, at, length = held[k + 1]
                        change(site.path(SPOOL, where), at, length)
                    p.start_reading()
                    aside = lambda: [l for l in svc.lines() if l.startswith((DAMAGED_ASIDE, texts.EXCEPTION))]
                    harness.until(lambda: svc.lines().count(REMOVED) + len(aside()) >= len(sizes),
                                  "every job printed or moved aside")
                    lines = {DAMAGED_ASIDE + SPOOL + separator() + "damaged: " + job_name(k + 1) + ": " + reason: k
                             for k in changed}
                    self.assertTrue(set(aside()) <= set(lines), aside())
                    self.assertTrue(aside(), "no job waited in its file only")
                    dropped = {lines[l] for l in aside()}
                    if not last_only:  # (the last job of a segment may be one kept in memory)
                        self.assertTrue([k for k in dropped if held[k + 1][0].endswith(".jnl")],
                                        "no job of the journal moved aside")
                    expected = b"".join(stream[starts[k]:starts[k + 1]] for k in range(len(sizes)) if k not in dropped)
                    self.assertTrue(p.wait_bytes(len(expected)) == expected, "what was printed differs")
                    for k in dropped:
                        self.assertTrue(os.path.exists(site.path(SPOOL, "damaged", job_name(k + 1))))
                    later = os.urandom(800)
                    printing.send(svc, later)
                    printing.wait_removed(svc, len(sizes) - len(dropped) + 1)
                    self.assertTrue(p.wait_bytes(len(expected) + 800) == expected + later)

    @unittest.skipIf(harness.under_wine(), "Windows keeps a folder the service holds from being removed; Wine cannot "
                     "keep it from this system's side")
    def test_folder_made_again_while_running(self):
        # The folder removed and made again while the service runs, and a second service
        # started on the new one: the first keeps the folder it locked (new jobs are not kept,
        # never written unlocked into the new folder), so no job prints twice.
        for storage, round_ in ((storage, round_) for storage in storage_ways() for round_ in range(ROUNDS)):
            with self.subTest(round=round_, storage=storage):
                site, p, settings, first, jobs, queued = printing_behind_an_unread_pty(self, storage)
                remove_folder(site.path(SPOOL))
                os.mkdir(site.path(SPOOL))
                jobs.append(os.urandom(5000))
                start = len(first.lines())
                printing.send(first, jobs[1])
                first.wait_for(lambda l: NOT_KEPT.fullmatch(l) is not None, start, what="not kept line")
                queued += len(printing.sizes_of_new_jobs(first, queued, len(jobs[1])))
                self.assertEqual(os.listdir(site.path(SPOOL)), [])

                other = Site(self)
                q, other_output = pty_printer(self, other, read=True)
                folder = "../%s/%s" % (os.path.basename(site.dir), SPOOL)
                second = other.run(**dict(other_output(4096, 0), spool_folder=folder))
                self.assertEqual(recovered(self, second), (folder, 0, 0))
                p.start_reading()
                printing.wait_removed(first, queued)
                expected = b"".join(jobs)
                self.assertTrue(p.wait_bytes(len(expected)) == expected)
                mine = os.urandom(600)
                printing.send(second, mine)
                printing.wait_removed(second, 1)
                self.assertEqual(q.wait_bytes(600), mine)
                self.assertEqual(len(p.data), len(expected), "the first printer got more")


def journal_segment(*records):
    """A segment of the journal as the service makes it: 4 MiB, the jobs one after another from
    its start, zeros after them."""
    data = b"".join(records)
    return data + bytes((4 << 20) - len(data))


class JournalLeftBehind(unittest.TestCase):
    def test_segments_from_an_earlier_run(self):
        # Three jobs as an earlier run left them, the first and third in a segment of the
        # journal: (what the second is, the segment's bytes, the files beside it, the part of
        # the second still to print, the line it gets, the name of its copy in damaged/).
        jobs = [os.urandom(n) for n in (1500, 3000, 2500)]
        first, middle, third = job_file(1, jobs[0]), job_file(2, jobs[1]), job_file(3, jobs[2])
        flipped = lambda d, at: d[:at] + bytes([d[at] ^ 0x01]) + d[at + 1:]
        aside = SPOOL + separator() + "damaged: "
        cut_at = "0000000000000001.jnl.%016x" % len(first)
        beyond = with_delivered(middle, len(jobs[1]) + 1)
        cases = (("in the journal, nothing printed", middle, {}, jobs[1], None, None),
                 ("in the journal, two parts printed", with_delivered(middle, 2000), {}, jobs[1][2000:], None, None),
                 ("in the journal, printed whole", with_delivered(middle, len(jobs[1])), {}, b"", None, None),
                 ("in a file of its own", b"", {job_name(2): middle}, jobs[1], None, None),
                 ("its progress beyond its length", beyond, {}, b"",
                  DAMAGED_ASIDE + aside + job_name(2) + ": its progress is beyond its length", (job_name(2), beyond)),
                 ("a byte of its bytes changed", flipped(middle, HEADER + 100), {}, b"",
                  DAMAGED + aside + job_name(2), (job_name(2), flipped(middle, HEADER + 100))),
                 ("a byte of its header changed", flipped(middle, 30), {}, b"",
                  DAMAGED + aside + cut_at, (cut_at, flipped(middle, 30))),
                 ("its header cut, the rest zeros", middle[:40] + bytes(len(middle) - 40), {}, b"",
                  DAMAGED + aside + cut_at, (cut_at, middle[:40] + bytes(len(middle) - 40))))
        for what, second, files, still, line, copy in cases:
            with self.subTest(what):
                site = Site(self)
                os.mkdir(site.path(SPOOL))
                with open(site.path(SPOOL, "0000000000000001.jnl"), "wb") as f:
                    f.write(journal_segment(first, second, third))
                for name, data in files.items():
                    with open(site.path(SPOOL, name), "wb") as f:
                        f.write(data)
                p, output = pty_printer(self, site, read=True)
                svc = site.run(spool_folder=SPOOL, **output(1000, 0))
                kept = [jobs[0]] + ([still] if still else []) + [jobs[2]]
                self.assertEqual(recovered(self, svc), (SPOOL, len(kept), sum(map(len, kept))))
                printing.wait_removed(svc, len(kept))
                expected = b"".join(kept)
                self.assertEqual(p.wait_bytes(len(expected)), expected)
                listening = svc.wait_listening()
                found = [l for l in svc.lines()[:listening] if l.startswith((DAMAGED, DAMAGED_ASIDE))]
                self.assertEqual(found, [line] if line else [])
                if copy:
                    with open(site.path(SPOOL, "damaged", copy[0]), "rb") as f:
                        self.assertTrue(f.read() == copy[1], "the copy differs from what the segment held")
                # Done with, the old segment goes; the next job prints once.
                harness.until(lambda: "0000000000000001.jnl" not in segments(site.path(SPOOL)), "the segment removed")
                # (a file of its own is removed on another thread than the journal's jobs are marked done)
                harness.until(lambda: not job_files(site.path(SPOOL)), "the printed job's file removed")
                later = os.urandom(700)
                printing.send(svc, later)
                printing.wait_removed(svc, len(kept) + 1)
                self.assertEqual(p.wait_bytes(len(expected) + len(later)), expected + later)
                svc.stop()

    def test_a_job_ending_at_its_segments_end(self):
        # A segment that its last job fills to the byte (no zeros after it, as a kill leaves a
        # segment whose jobs took it whole): that job is whole, not torn, and prints with the
        # others; one byte short of it, it is torn. (The segment's last bytes, what prints.)
        jobs = [os.urandom(n) for n in (1500, 3000, 2500)]
        records = [job_file(n, job) for n, job in enumerate(jobs, 1)]
        whole = b"".join(records)
        aside = SPOOL + separator() + "damaged: "
        for what, segment, printed, line in (("filled to its end", whole, jobs, None),
                                             ("its last byte missing", whole[:-1], jobs[:2],
                                              DAMAGED + aside + job_name(3))):
            with self.subTest(what):
                site = Site(self)
                os.mkdir(site.path(SPOOL))
                with open(site.path(SPOOL, "0000000000000001.jnl"), "wb") as f:
                    f.write(segment)
                p, output = pty_printer(self, site, read=True)
                svc = site.run(spool_folder=SPOOL, **output(1000, 0))
                self.assertEqual(recovered(self, svc), (SPOOL, len(printed), sum(map(len, printed))))
                listening = svc.wait_listening()
                self.assertEqual([l for l in svc.lines()[:listening] if l.startswith((DAMAGED, DAMAGED_ASIDE))],
                                 [line] if line else [])
                printing.wait_removed(svc, len(printed))
                expected = b"".join(printed)
                self.assertTrue(p.wait_bytes(len(expected)) == expected, "what was printed differs")

    def test_entries_named_like_segments(self):
        # A link named like a segment is set aside, its target untouched; a segment the earlier
        # run was still making is removed; the jobs of a real segment beside them print.
        if harness.under_wine():
            self.skipTest("links of this system are not Windows' reparse points")
        site = Site(self)
        os.mkdir(site.path(SPOOL))
        foreign, job = os.urandom(2000), os.urandom(1200)
        outside = journal_segment(job_file(1, foreign))
        with open(site.path("outside"), "wb") as f:
            f.write(outside)
        os.symlink(site.path("outside"), site.path(SPOOL, "0000000000000001.jnl"))
        with open(site.path(SPOOL, "0000000000000009.jnl.new"), "wb") as f:
            f.write(journal_segment(job_file(5, os.urandom(100))))
        with open(site.path(SPOOL, "0000000000000002.jnl"), "wb") as f:
            f.write(journal_segment(job_file(2, job)))
        p, output = pty_printer(self, site, read=True)
        svc = site.run(spool_folder=SPOOL, **output(1000, 0))
        self.assertEqual(recovered(self, svc), (SPOOL, 1, len(job)))
        self.assertIn(DAMAGED_ASIDE + SPOOL + separator() + "damaged: 0000000000000001.jnl: a link, not a file",
                      svc.lines())
        printing.wait_removed(svc)
        self.assertEqual(p.wait_bytes(len(job)), job)
        with open(site.path("outside"), "rb") as f:
            self.assertTrue(f.read() == outside, "the link's target was changed")
        self.assertFalse(os.path.exists(site.path(SPOOL, "0000000000000009.jnl.new")))
        # The next segment made takes a number after those found.
        harness.until(lambda: [n for n in segments(site.path(SPOOL)) if n > "0000000000000002.jnl"],
                      "a new segment made")
        svc.stop()


class WithoutSpoolFolder(unittest.TestCase):
    def test_nothing_is_written(self):
        # (how the setting is left out): the printer is a FIFO nobody reads at first, so the
        # jobs are queued while the folder is looked at
        for what, line in (("absent", None), ("null", "~"), ("empty", "''")):
            with self.subTest(what):
                site = Site(self)
                fifo, output = fifo_printer(self, site, read=False)
                settings = output(4096, 0)
                if line is not None:
                    settings["spool_folder"] = line
                svc = site.run(**settings)
                expected = ["config.yaml"]
                if not harness.under_wine():  # there the printer is in Wine's prefix
                    expected = sorted(expected + [os.path.basename(fifo.path)])
                jobs = [os.urandom(n) for n in (80000, 50000, 3000)]
                queued = len(queue_blocks(svc, jobs))
                self.assertEqual(sorted(os.listdir(site.dir)), expected)
                fifo.start_reading()
                printing.wait_removed(svc, queued)
                sent = b"".join(jobs)
                self.assertEqual(fifo.wait_bytes(len(sent)), sent)
                self.assertEqual(sorted(os.listdir(site.dir)), expected)
                self.assertFalse([l for l in svc.lines() if l.startswith((texts.SPOOL_FOLDER, texts.SPOOL_NOT_KEPT))])


if __name__ == "__main__":
    unittest.main()
