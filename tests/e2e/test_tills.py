"""Several tills on one printer: a client over maximum_clients waits its turn instead of being
turned away, and once a client's data has started printing, the rest of what it sends comes
before anyone else's, so documents sent at the same moment never mix. A client that keeps
its connection open but sends nothing for client_idle_time lets the others print."""
import os
import signal
import threading
import time
import unittest

import harness
import printing
import texts

ROUNDS = 3 if harness.under_wine() else 8


def admission(s):
    return texts.CONNECTION_FROM + "127.0.0.1:%d" % printing.client_port(s)


def waiting(s):
    return texts.WAITING_FOR_SLOT + "127.0.0.1:%d" % printing.client_port(s)


def document(name, size):
    """A document that names itself on every line, so a mixed printout shows where."""
    line = b"%s " % name
    body = (line * (size // len(line) + 1))[:size - 2]
    return body + b"\r\n"


def split_into_documents(received, documents):
    """The order in which whole documents make up `received`, or None if they do not."""
    order, at, left = [], 0, dict(documents)
    while left:
        found = next((name for name, doc in left.items() if received.startswith(doc, at)), None)
        if found is None:
            return None
        order.append(found)
        at += len(left.pop(found))
    return order if at == len(received) else None


class Tills(unittest.TestCase):
    def service(self, **values):
        self.printer = printing.printer(self)
        values.setdefault("serial_delay", 0)
        return printing.start(self, connection="serial", serial_port=self.printer.port_name, **values)

    def connect(self, svc):
        s = harness.connect(svc.port)
        self.addCleanup(s.close)
        return s

    def test_client_over_the_limit_waits_and_prints_after_the_holder(self):
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                svc = self.service(maximum_clients=1)
                holder = self.connect(svc)
                svc.wait_for(admission(holder))
                holder.sendall(b"HOLDER\r\n")
                # B sends its receipt and closes at once, while the holder stays.
                b = self.connect(svc)
                receipt = document(b"B", 3000)
                b.sendall(receipt)
                b_waiting, b_admitted = waiting(b), admission(b)
                b.close()
                at = svc.wait_for(b_waiting)
                self.assertTrue(svc.lines()[at - 1].startswith(texts.LOCAL_ADDRESS), svc.lines()[at - 1])
                self.assertNotIn(b_admitted, svc.lines())
                self.assertNotIn(texts.TOO_MANY_CLIENTS, svc.lines())
                self.printer.wait_bytes(8)
                holder.close()
                admitted = svc.wait_for(b_admitted)
                self.assertGreater(admitted, svc.lines().index(texts.CLIENT_LEFT))
                printing.wait_removed(svc, 2)
                self.assertEqual(self.printer.wait_bytes(8 + len(receipt)), b"HOLDER\r\n" + receipt)
                self.doCleanups()

    def test_waiting_clients_are_admitted_in_arrival_order_up_to_the_cap(self):
        svc = self.service(maximum_clients=1)
        holder = self.connect(svc)
        svc.wait_for(admission(holder))
        waiters = []
        for number in range(64):
            s = self.connect(svc)
            s.sendall(b"WAITER %02d\r\n" % number)
            line = waiting(s)
            if number % 2:
                s.close()  # gone while it waits: what it sent still prints
            svc.wait_for(line)
            waiters.append(s)
        # The list is full: the next client is turned away unread, as over the limit before.
        extra = self.connect(svc)
        try:
            extra.sendall(b"NEVER PRINTED")
        except (BrokenPipeError, ConnectionResetError):
            pass
        refused = svc.wait_for(texts.TOO_MANY_CLIENTS)
        self.assertTrue(svc.lines()[refused - 1].startswith(texts.LOCAL_ADDRESS))
        self.assertTrue(printing.is_refused_by_peer(extra), "the refused client was not closed")
        holder.close()
        for s in waiters:
            if s.fileno() != -1:
                s.close()
        expected = b"".join(b"WAITER %02d\r\n" % n for n in range(64))
        received = self.printer.wait_bytes(len(expected))
        printing.wait_removed(svc, 64)
        self.assertEqual(received, expected)
        admissions = [l for l in svc.lines() if l.startswith(texts.CONNECTION_FROM)]
        self.assertEqual(len(admissions), 65)
        self.assertNotIn(b"NEVER", received)

    def test_documents_sent_at_once_print_whole(self):
        # Three tills send a large document each, in many small writes, at the same moment.
        size = 60000 if harness.under_wine() else 200000
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                svc = self.service(maximum_clients=3, serial_buffer=4096)
                documents = {name: document(name, size + 977 * i) for i, name in enumerate((b"A", b"B", b"C"))}
                clients = {name: self.connect(svc) for name in documents}
                for s in clients.values():
                    svc.wait_for(admission(s))
                go = threading.Barrier(len(clients))
                errors = []

                def send(name):
                    try:
                        go.wait()
                        doc, s = documents[name], clients[name]
                        for at in range(0, len(doc), 1500):
                            s.sendall(doc[at:at + 1500])
                            if at % 15000 == 0:
                                time.sleep(0.001)
                        s.close()
                    except OSError as e:
                        errors.append(e)

                threads = [threading.Thread(target=send, args=(name,)) for name in documents]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(errors, [])
                total = sum(map(len, documents.values()))
                received = self.printer.wait_bytes(total)
                svc.wait_count(lambda l: l == texts.CLIENT_LEFT, 3, what="every client left")
                order = split_into_documents(received[:total], documents)
                self.assertIsNotNone(order, "the documents reached the printer mixed")
                self.assertEqual(len(received), total)
                self.doCleanups()

    def test_client_that_paused_briefly_keeps_the_printer(self):
        # A's document comes in two pieces; B's whole document arrives between them. A has
        # started printing, so its second piece still comes before B's.
        svc = self.service(maximum_clients=2, client_idle_time=60000)
        a, b = self.connect(svc), self.connect(svc)
        svc.wait_for(admission(a))
        svc.wait_for(admission(b))
        first, second, other = document(b"A1", 5000), document(b"A2", 5000), document(b"B", 5000)
        a.sendall(first)
        self.printer.wait_bytes(len(first))
        b.sendall(other)
        b.close()
        svc.wait_for(texts.CLIENT_LEFT)
        a.sendall(second)
        svc.wait_count(printing.is_add, 3, what="three Add lines")
        a.close()
        received = self.printer.wait_bytes(len(first) + len(second) + len(other))
        self.assertEqual(received, first + second + other)
        printing.wait_removed(svc, 3)

    def test_holder_that_leaves_lets_the_next_print_at_once(self):
        # A's receipt has printed and A stays connected, so it holds the printer; B's receipt
        # waits behind it. A leaves: B's prints then, not once A's idle time has run out (an
        # hour here, far beyond the test's deadline). With no period the dispatcher looks at
        # B's receipt in the turn after it came, so it waits for A well before A leaves.
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                svc = self.service(maximum_clients=2, client_idle_time=3600000, interval_time=0)
                a, b = self.connect(svc), self.connect(svc)
                svc.wait_for(admission(a))
                svc.wait_for(admission(b))
                first, other = document(b"A", 2000), document(b"B", 2000)
                a.sendall(first)
                printing.wait_removed(svc)
                self.printer.wait_bytes(len(first))
                b.sendall(other)
                b.close()
                svc.wait_count(printing.is_add, 2, what="B's Add line")
                svc.wait_for(texts.CLIENT_LEFT)
                self.assertEqual(bytes(self.printer.data), first, "B's receipt printed while A held the printer")
                a.close()
                self.assertEqual(self.printer.wait_bytes(len(first) + len(other)), first + other)
                printing.wait_removed(svc, 2)
                self.doCleanups()

    def test_quiet_client_lets_the_others_print(self):
        idle = 400
        svc = self.service(maximum_clients=2, client_idle_time=idle)
        arrivals = printing.record_arrivals(self.printer)
        a, b = self.connect(svc), self.connect(svc)
        svc.wait_for(admission(a))
        svc.wait_for(admission(b))
        first, other, second = document(b"A1", 2000), document(b"B", 2000), document(b"A2", 2000)
        a.sendall(first)
        svc.wait_for(printing.is_add)
        sent_first = printing.own_clock_ms()
        self.printer.wait_bytes(len(first))
        b.sendall(other)  # A still holds its connection, quiet
        self.printer.wait_bytes(len(first) + len(other))
        # B waited until A had been quiet for the idle time.
        self.assertGreaterEqual(printing.ms_between(sent_first, printing.arrival_of(arrivals, len(first))), idle - 20)
        a.sendall(second)  # A's next receipt comes after B's, whole
        received = self.printer.wait_bytes(len(first) + len(other) + len(second))
        self.assertEqual(received, first + other + second)
        a.close()
        b.close()
        printing.wait_removed(svc, 3)

    def test_grouping_survives_a_crash_before_printing(self):
        port, failure = harness.missing_port()
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                svc = printing.start(self, connection="serial", serial_port=port, serial_delay=0,
                                     maximum_clients=2, client_idle_time=60000, spool_folder="spool")
                a, b = self.connect(svc), self.connect(svc)
                svc.wait_for(admission(a))
                svc.wait_for(admission(b))
                pieces = [(a, document(b"A1", 700)), (b, document(b"B1", 800)),
                          (a, document(b"A2", 900)), (b, document(b"B2", 1000))]
                for number, (s, piece) in enumerate(pieces, 1):
                    s.sendall(piece)
                    svc.wait_count(printing.is_add, number, what="Add line %d" % number)
                # Nothing has printed: the printer is missing. A crash, then a start with it.
                os.kill(svc.proc.pid, signal.SIGKILL)
                svc.proc.wait()
                self.printer = printing.printer(self)
                config = printing.settings_text(connection="serial", serial_port=self.printer.port_name,
                                                serial_delay=0, server_port=harness.free_port(),
                                                spool_folder="spool")
                with open(svc.path("config.yaml"), "w") as f:
                    f.write(config)
                again = harness.Service(workdir=svc.dir)
                self.addCleanup(again.cleanup)
                again.start()
                again.wait_listening()
                expected = pieces[0][1] + pieces[2][1] + pieces[1][1] + pieces[3][1]
                received = self.printer.wait_bytes(len(expected))
                printing.wait_removed(again, 4)
                self.assertEqual(received, expected)
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
