"""Several printers in one service: each entry of `printers:` has its own port, queue, output
and spool folder; with two or more, every line about one printer starts with its name in
brackets, followed by the usual text. A printer whose device is missing never holds up the
others, and a mistake in one entry stops the start with a line that names the entry."""
import os
import re
import signal
import termios
import threading
import unittest

import harness
import http_client
import printing
import texts
from test_serial_line import expected, line_of

ROUNDS = 2 if harness.under_wine() else 4


def prefixed(name, line):
    return "[%s] %s" % (name, line)


def unprefixed(svc, name):
    """The lines about printer `name`, without their prefix."""
    mark = prefixed(name, "")
    return [line[len(mark):] for line in svc.lines() if line.startswith(mark)]


def entries_text(entries):
    """`printers:` with one flow mapping per entry, keys in the order given."""
    return "printers:\n" + "".join(
        "  - {%s}\n" % ", ".join("%s: %s" % item for item in entry.items()) for entry in entries)


def config_text(entries, **top):
    return printing.settings_text(**top) + entries_text(entries)


class SeveralPrinters(unittest.TestCase):
    def start(self, entries, before_start=None, workdir=None, **top):
        """Starts the service with these entries and waits for every listening line."""
        svc = harness.Service(config=config_text(entries, **top), workdir=workdir)
        self.addCleanup(svc.cleanup)
        if before_start:
            before_start(svc)
        svc.start()
        svc.wait_count(lambda l: texts.LISTENING in l, len(entries), what="listening lines")
        return svc

    def shared_entry(self, name, buffer, delay):
        pc = printing.unique_name("PC")
        return dict(name=name, connection="shared", shared_name_pc=pc, shared_name_printer="LABELS",
                    shared_buffer=buffer, shared_delay=delay, server_port=harness.free_port())

    def attach_fifo(self, svc, entry):
        fifo = printing.FifoPrinter(harness.shared_printer_file(svc, entry["shared_name_pc"], entry["shared_name_printer"]))
        self.addCleanup(fifo.close)
        return fifo

    def test_two_printers_take_clients_at_once_and_each_prints_its_own_bytes_in_order(self):
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                pty = printing.printer(self)
                kitchen = dict(name="kitchen", connection="serial", serial_port=pty.port_name, serial_buffer=1000,
                               serial_delay=0, server_port=harness.free_port())
                labels = self.shared_entry("labels", 1500, 0)
                fifos = []
                svc = self.start([kitchen, labels], before_start=lambda s: fifos.append(self.attach_fifo(s, labels)))
                fifo = fifos[0]
                # Several clients on each port, one after another on a port and both ports at
                # the same time; every client's data is its own, so a mix-up shows.
                sent = {"kitchen": [], "labels": []}
                for name in sent:
                    for number in range(6):
                        sent[name].append(b"%s %d %d|" % (name.encode(), round_number, number) + os.urandom(2500))

                def clients(name, port):
                    for data in sent[name]:
                        with harness.connect(port) as s:
                            s.sendall(data)

                threads = [threading.Thread(target=clients, args=("kitchen", kitchen["server_port"])),
                           threading.Thread(target=clients, args=("labels", labels["server_port"]))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(pty.wait_bytes(sum(map(len, sent["kitchen"]))), b"".join(sent["kitchen"]))
                self.assertEqual(fifo.wait_bytes(sum(map(len, sent["labels"]))), b"".join(sent["labels"]))
                for name in sent:
                    svc.wait_count(lambda l, n=name: l == prefixed(n, texts.REMOVED),
                                   len([s for s in unprefixed(svc, name) if printing.is_add(s)]), what="removals")

                lines = svc.lines()
                # The start: the port list (one of them is serial), then each printer's output
                # and listening line.
                first = lines.index(prefixed("kitchen", texts.PRINTER_OUTPUT + "serial " + pty.port_name))
                self.assertEqual(lines[first:first + 4], [
                    prefixed("kitchen", texts.PRINTER_OUTPUT + "serial " + pty.port_name),
                    prefixed("kitchen", texts.listening_line("127.0.0.1", kitchen["server_port"])),
                    prefixed("labels", texts.PRINTER_OUTPUT + "shared \\\\%s\\LABELS" % labels["shared_name_pc"]),
                    prefixed("labels", texts.listening_line("127.0.0.1", labels["server_port"]))])
                self.assertIn(texts.PORTS_HEADING, lines[:first])
                # Every line after it is about one printer, and starts with its name (the empty
                # line after an opening line is the rest of that line).
                for line in lines[first:]:
                    if line:
                        self.assertRegex(line, r"^\[(kitchen|labels)\] ")
                for name, part in (("kitchen", 1000), ("labels", 1500)):
                    own = unprefixed(svc, name)
                    adds = [s for s in own if printing.is_add(s)]
                    self.assertEqual(sum(int(printing.ADD_LINE.fullmatch(a).group(1)) for a in adds),
                                     sum(map(len, sent[name])))
                    self.assertEqual(len([s for s in own if s.startswith(texts.CONNECTION_FROM)]), 6)
                    self.assertEqual(own.count(texts.CLIENT_LEFT), 6)
                    writes = printing.write_lines(svc, own)
                    self.assertTrue(writes and all(length <= part for length, _, _, _ in writes), writes)
                self.assertEqual(unprefixed(svc, "kitchen").count(texts.OPENING_PORT + pty.port_name), 1)
                self.doCleanups()

    def test_a_missing_printer_never_holds_up_the_other(self):
        port, failure = harness.missing_port()
        broken = dict(name="broken", connection="serial", serial_port=port, serial_delay=0,
                      server_port=harness.free_port())
        buffer, delay, size = 400, 150, 2000
        healthy = self.shared_entry("healthy", buffer, delay)
        fifos = []
        svc = self.start([broken, healthy], before_start=lambda s: fifos.append(self.attach_fifo(s, healthy)))
        fifo = fifos[0]
        # The broken printer's job fails and is tried again, once a second, all along.
        with harness.connect(broken["server_port"]) as s:
            s.sendall(b"never printed\r\n")
        svc.wait_for(prefixed("broken", failure))
        printed = b""
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                before = len(svc.lines())
                failures_before = svc.lines().count(prefixed("broken", failure))
                job = os.urandom(size)
                with harness.connect(healthy["server_port"]) as s:
                    s.sendall(job)
                printed += job
                self.assertEqual(fifo.wait_bytes(len(printed)), printed)
                svc.wait_for(prefixed("healthy", texts.REMOVED), start=before)
                own = [l[len("[healthy] "):] for l in svc.lines()[before:] if l.startswith("[healthy] ")]
                writes = [(int(m.group(2)), int(m.group(3)), printing.clock_ms(l.rsplit(", ", 1)[1]))
                          for l, m in ((l, printing.WRITE_LINE.fullmatch(l)) for l in own) if m]
                self.assertEqual([w[:2] for w in writes], [(k, 5) for k in range(1, 6)])
                # Each part of the healthy printer waits out its own pause, no more is asked.
                for (part, _, earlier), (_, _, later) in zip(writes, writes[1:]):
                    self.assertGreaterEqual(printing.ms_between(earlier, later), delay - 1,
                                            "part %d came before the pause after part %d" % (part + 1, part))
                # And the broken one went on failing meanwhile: its retries did not wait for
                # the healthy one's job, nor it for them.
                svc.wait_count(lambda l: l == prefixed("broken", failure), failures_before + 1, what="retries")
        self.assertNotIn(prefixed("broken", texts.REMOVED), svc.lines())
        self.assertNotIn(prefixed("healthy", failure), svc.lines())

    def test_the_http_intake_takes_jobs_for_each_printer_and_lists_them_all(self):
        kitchen_pty, bar_pty = printing.printer(self, 0), printing.printer(self, 1)
        kitchen = dict(name="kitchen", connection="serial", serial_port=kitchen_pty.port_name, serial_delay=0,
                       server_port=harness.free_port())
        bar = dict(name="bar", connection="serial", serial_port=bar_pty.port_name, serial_delay=0,
                   server_port=harness.free_port())
        http_port = harness.free_port()
        svc = self.start([kitchen, bar], http_port=http_port)
        svc.wait_for(lambda l: l.startswith(texts.HTTP_LISTENING), what="the HTTP intake's line")
        svc.http_port = http_port
        names = [p["name"] for p in http_client.request(http_port, "GET", "/status").json()["printers"]]
        self.assertEqual(names, ["kitchen", "bar"])
        sent = {"kitchen": b"", "bar": b""}
        for round_number in range(ROUNDS):
            for name, path in (("bar", "/printers/bar/jobs"), ("kitchen", "/printers/kitchen/jobs"),
                               ("kitchen", "/jobs")):  # the plain path is the first printer's
                data = b"%s %d via %s|" % (name.encode(), round_number, path.encode()) + os.urandom(300)
                answer = http_client.request(http_port, "POST", path, body=data)
                self.assertEqual(answer.status, 201, answer)
                job = http_client.follow(svc, answer.json()["id"], "printed", seconds=1)
                self.assertEqual(job["printer"], name)
                sent[name] += data
        self.assertEqual(kitchen_pty.wait_bytes(len(sent["kitchen"])), sent["kitchen"])
        self.assertEqual(bar_pty.wait_bytes(len(sent["bar"])), sent["bar"])
        unknown = http_client.request(http_port, "POST", "/printers/cellar/jobs", body=b"nowhere")
        self.assertEqual(unknown.status, 404, unknown)
        # Each printer's Add lines carry its name; the HTTP intake's own lines are the service's.
        adds = [l for l in svc.lines() if texts.ADDED in l]
        self.assertEqual(len(adds), 3 * ROUNDS)
        self.assertTrue(all(l.startswith(("[kitchen] ", "[bar] ")) for l in adds), adds)

    def test_a_single_entry_prints_as_a_file_without_printers(self):
        # One printer, named or not: its lines are those of a file without printers:.
        runs = []
        for listed in (False, True):
            entry = self.shared_entry("only", 100, 0)
            fifos = []
            if listed:
                svc = self.start([entry], before_start=lambda s: fifos.append(self.attach_fifo(s, entry)))
            else:
                values = dict(entry)
                del values["name"]
                svc = harness.Service(config=printing.settings_text(**values))
                self.addCleanup(svc.cleanup)
                fifos.append(self.attach_fifo(svc, entry))
                svc.start()
                svc.wait_listening()
            with harness.connect(entry["server_port"]) as s:
                port_of_client = printing.client_port(s)
                s.sendall(b"x" * 250)
            self.assertEqual(fifos[0].wait_bytes(250), b"x" * 250)
            printing.wait_removed(svc)
            lines = svc.lines()
            echo_at = 4
            stamp = re.compile(printing.TIMESTAMP + "$")
            client = "%s127.0.0.1:%d" % (texts.CONNECTION_FROM, port_of_client)
            runs.append([stamp.sub("T", l).replace(str(entry["server_port"]), "P").replace(client, "C")
                         for l in lines[:echo_at] + lines[echo_at + 1:]])
        self.assertEqual(runs[0], runs[1])
        self.assertFalse(any(l.startswith("[") for l in runs[1]), runs[1])

    def test_each_printer_sets_its_own_serial_line(self):
        # The top level's rate is the default of both; one entry sets its own rate and flow
        # control, which the other never gets.
        ptys = [printing.printer(self, index) for index in (0, 1)]
        till = dict(name="till", connection="serial", serial_port=ptys[0].port_name, server_port=harness.free_port())
        labels = dict(name="labels", connection="serial", serial_port=ptys[1].port_name, serial_baud=19200,
                      serial_flow="rtscts", serial_stop_bits=2, server_port=harness.free_port())
        svc = self.start([till, labels], serial_baud=9600, serial_delay=0)
        for entry, p in zip((till, labels), ptys):
            job = b"%s\r\n" % entry["name"].encode()
            with harness.connect(entry["server_port"]) as s:
                s.sendall(job)
            self.assertEqual(p.wait_bytes(len(job)), job)
            svc.wait_for(prefixed(entry["name"], texts.REMOVED))
        self.assertEqual(line_of(ptys[0]), expected(termios.B9600))
        self.assertEqual(line_of(ptys[1]), expected(termios.B19200, two_stop=True, rtscts=True))

    def test_each_printers_spool_subfolder_is_named_as_the_system_writes_paths(self):
        # A printer's subfolder of the top level's spool folder shows in its lines with the
        # system's own separator (spool\\till on Windows), and a folder written with a
        # separator at its end gets none more.
        sep = "\\" if harness.under_wine() else "/"
        for folder, shown in (("spool", "spool" + sep), ("spool/", "spool/")):
            with self.subTest(spool_folder=folder):
                svc = self.start([self.shared_entry("till", 1000, 0), self.shared_entry("kitchen", 1000, 0)],
                                 spool_folder="'%s'" % folder)
                for name in ("till", "kitchen"):
                    svc.wait_for(prefixed(name, texts.SPOOL_FOLDER + shown + name + texts.SPOOL_RECOVERED + "0" +
                                          texts.SPOOL_BYTES + "0"))
                    self.assertTrue(os.path.isdir(svc.path(os.path.join("spool", name))), name)

    @unittest.skipIf(harness.under_wine(), "Wine gives a Windows program no POSIX signals; the service's stop "
                     "is tried in test_service")
    def test_each_printer_says_what_it_keeps_at_the_stop_and_queues_it_again(self):
        port, failure = harness.missing_port()
        kept = dict(name="kitchen", connection="serial", serial_port=port, serial_delay=0,
                    server_port=harness.free_port())
        done = self.shared_entry("labels", 1000, 0)
        fifos = []
        svc = self.start([kept, done], before_start=lambda s: fifos.append(self.attach_fifo(s, done)),
                         spool_folder="spool")
        job = os.urandom(3000)
        with harness.connect(kept["server_port"]) as s:
            s.sendall(job)
        with harness.connect(done["server_port"]) as s:
            s.sendall(b"label\r\n")
        self.assertEqual(fifos[0].wait_bytes(7), b"label\r\n")
        svc.wait_for(prefixed("labels", texts.REMOVED))
        svc.wait_for(prefixed("kitchen", failure))
        svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.wait_exit(), 0)
        self.assertEqual(svc.lines()[-2:], [
            prefixed("kitchen", texts.STOPPED + "1" + texts.STOPPED_BYTES + "3000" + texts.STOPPED_KEPT),
            prefixed("labels", texts.STOPPED + "0" + texts.STOPPED_BYTES + "0")])
        # Each printer's jobs are in its own subfolder of the spool folder.
        for name in ("kitchen", "labels"):
            self.assertTrue(os.path.isdir(svc.path(os.path.join("spool", name))), name)
        again = self.start([kept, done], workdir=svc.dir, spool_folder="spool")
        again.wait_for(prefixed("kitchen", texts.SPOOL_FOLDER + "spool/kitchen" + texts.SPOOL_RECOVERED + "1"
                                + texts.SPOOL_BYTES + "3000"))
        again.wait_for(prefixed("labels", texts.SPOOL_FOLDER + "spool/labels" + texts.SPOOL_RECOVERED + "0"
                                + texts.SPOOL_BYTES + "0"))


class EntryErrors(unittest.TestCase):
    """A mistake in one entry stops the start as any settings error does, with a line on
    standard error that names the entry."""

    def test_each_mistake_names_its_entry(self):
        p1, p2 = harness.free_port(), harness.free_port()
        cases = [
            ("two entries of one name",
             [dict(name="bar", server_port=p1), dict(name="bar", server_port=p2)],
             "printers, entry 2 (bar): name: bar (line 3, column 12) is the name of entry 1 too; each printer takes "
             "a name of its own"),
            ("two entries of one port",
             [dict(name="a", server_port=p1), dict(name="b", server_port=p1)],
             "printers, entry 2 (b): server_port: %d (line 3, column 28) is the port of entry 1 (a) too; each printer "
             "takes a server_port of its own" % p1),
            ("an unknown kind of output in one entry",
             [dict(name="a", server_port=p1), dict(name="b", server_port=p2, connection="usb")],
             "printers, entry 2 (b): connection: usb (line 3, column %d) is not one of serial, shared, printer or network"
             % (len("  - {name: b, server_port: %d, connection: " % p2) + 1)),
            ("an entry without a name",
             [dict(name="a", server_port=p1), dict(server_port=p2)],
             "printers, entry 2: no name (the entry starts at line 3, column 5); each printer takes one, as name: "
             "kitchen"),
        ]
        for what, entries, error in cases:
            with self.subTest(what):
                code, lines, stderr = harness.run_to_exit(config_text(entries))
                self.assertEqual(code, 1)
                self.assertEqual(lines[-1], texts.SETTINGS_ERROR)
                self.assertTrue(lines[-4].startswith("{printers: [{name: ") or lines[-4].startswith("{printers: [{server"),
                                lines)
                self.assertEqual(stderr.replace("\r\n", "\n").splitlines(), [error])
                self.assertFalse(any(texts.LISTENING in l for l in lines), lines)


if __name__ == "__main__":
    unittest.main()
