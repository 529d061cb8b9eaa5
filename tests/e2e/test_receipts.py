"""Receipts: a till prints each receipt as a connection of its own that connects, sends and
closes at once, without waiting for the service to close its end, and sends the next right
away. A client that has sent and gone gives its slot back before the next one is judged, so
such receipts print whatever the limit; a client still connected keeps its slot, and one
beyond the limit waits for it, unread, and prints once it is its turn. Each case runs in many
fresh services, from right after the listening line, where a race would show first."""
import os
import socket
import unittest

import harness
import printing
import texts

ROUNDS = 6 if harness.under_wine() else 20


def admission(port):
    return texts.CONNECTION_FROM + "127.0.0.1:%d" % port


def waiting(port):
    return texts.WAITING_FOR_SLOT + "127.0.0.1:%d" % port


def is_outcome(line):
    """The line by which the service admits, holds back or turns away a new client."""
    return line.startswith((texts.CONNECTION_FROM, texts.WAITING_FOR_SLOT)) or line == texts.TOO_MANY_CLIENTS


def receipt(number):
    """A receipt of its own content: its number, then random bytes of a length of its own."""
    return b"RECEIPT %03d\n" % number + os.urandom(300 + 977 * number % 2500)


# How a client hands over its receipt. Each returns its local port, which names the client in
# the service's admission line.

def send_and_close(svc, data):
    """Connects, sends and closes at once, without waiting for anything."""
    with harness.connect(svc.port) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the lines tell what became of it
        return printing.client_port(s)


def close_unsent(svc, data):
    """Connects and closes without sending."""
    with harness.connect(svc.port) as s:
        return printing.client_port(s)


def half_close_and_wait(svc, data):
    """Sends, ends its side, and waits until the service has closed the connection."""
    with harness.connect(svc.port) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass
        except (BrokenPipeError, ConnectionResetError):
            pass  # the lines tell what became of it
        return printing.client_port(s)


SEND, EMPTY, HALF = send_and_close, close_unsent, half_close_and_wait
HELD = b"held open\n"

# (what, maximum_clients, what a client admitted first sends before it holds its connection
#  open (None: there is no such client), the clients that follow one another, whether
#  those wait for the held client's slot). Every round ends with one more receipt, sent once
#  the held client (if any) has left, which must print after all the others.
CASES = (
    ("receipts back to back", 1, None, [SEND] * 5, False),
    ("receipts back to back", 2, None, [SEND] * 5, False),
    ("receipts while a silent client stays", 1, b"", [SEND] * 5, True),
    ("receipts while a client that sent stays", 1, HELD, [SEND] * 5, True),
    ("receipts while a silent client stays", 2, b"", [SEND] * 5, False),
    ("receipts while a client that sent stays", 2, HELD, [SEND] * 5, False),
    ("connections that send nothing between receipts", 1, None, [EMPTY, SEND, EMPTY, SEND, EMPTY, SEND], False),
    ("clients that half-close and wait, between receipts", 1, None, [HALF, SEND, HALF, SEND, HALF], False),
)


def first_difference(received, expected):
    at = next((i for i, (a, b) in enumerate(zip(received, expected)) if a != b), min(len(received), len(expected)))
    return "%d bytes received, %d expected, first difference at byte %d" % (len(received), len(expected), at)


class Receipts(unittest.TestCase):
    def test_clients_that_send_and_go(self):
        for what, limit, held, clients, waits in CASES:
            for round_number in range(1, ROUNDS + 1):
                passed = False
                with self.subTest(what, maximum_clients=limit, round=round_number):
                    self.round(limit, held, clients, waits)
                    passed = True
                self.doCleanups()  # this round's service and printer
                if not passed:
                    break  # the case has failed: the next one

    def round(self, limit, held, clients, waits):
        p = printing.printer(self)
        svc = printing.start(self, connection="serial", serial_port=p.port_name, serial_delay=0,
                             maximum_clients=limit)
        expected = bytearray()
        holder = None
        if held is not None:
            holder = harness.connect(svc.port)
            self.addCleanup(holder.close)
            svc.wait_for(admission(printing.client_port(holder)))
            holder.sendall(held)  # not waited for: the next client comes at once
            expected += held

        ports = []
        for number, client in enumerate(clients, 1):
            data = b"" if client is EMPTY else receipt(number)
            ports.append(client(svc, data))
            expected += data
        if holder:
            # The service takes new clients from its backlog one by one: it must have judged
            # all of them before the held client leaves and frees its slot.
            svc.wait_count(is_outcome, 1 + len(clients), what="admitting or holding back each client")
            lines = svc.lines()
            for number, port in enumerate(ports, 1):
                self.assertEqual(waiting(port) in lines, waits,
                                 "client %d %s:\n%s" % (number, "admitted" if waits else "waits", "\n".join(lines)))
            holder.close()
        last = receipt(len(clients) + 1)
        last_port = send_and_close(svc, last)
        expected += last

        for port in ports + [last_port]:
            svc.wait_for(admission(port))
        lines = svc.lines()
        self.assertNotIn(texts.TOO_MANY_CLIENTS, lines)
        if waits:  # admitted in the order they came, once the held client had gone
            admitted = [lines.index(admission(port)) for port in ports]
            self.assertEqual(admitted, sorted(admitted))
            self.assertGreater(admitted[0], lines.index(texts.CLIENT_LEFT))

        jobs = printing.wait_queued(svc, len(expected))
        printing.wait_removed(svc, jobs)
        sizes = printing.add_lines(svc)
        self.assertEqual(sum(sizes), len(expected), "jobs %r for %d bytes" % (sizes, len(expected)))
        self.assertNotIn(0, sizes, "an empty job")
        received = p.wait_bytes(len(expected))
        self.assertTrue(received == expected, first_difference(received, expected))

if __name__ == "__main__":
    unittest.main()
