"""Connections: admission up to maximum_clients, the clients waiting beyond it, refusal, ends
and failures of a connection, and every received block becoming a job of its own."""
import errno
import os
import signal
import socket
import struct
import unittest

import harness
import http_client
import printing
import texts

GONE = b"sent and gone"


def is_admission(line):
    return line.startswith(texts.CONNECTION_FROM)


class Connections(unittest.TestCase):
    def service(self, **values):
        self.printer = printing.printer(self)
        return printing.start(self, connection="serial", serial_port=self.printer.port_name,
                              serial_delay=0, **values)

    def admit(self, svc):
        """A new client, once the service has printed its admission."""
        start = len(svc.lines())
        s = harness.connect(svc.port)
        self.addCleanup(s.close)
        svc.wait_for(texts.CONNECTION_FROM + "127.0.0.1:%d" % printing.client_port(s), start)
        return s

    def refuse(self, svc):
        """A new client that sends at once and must be turned away unread."""
        before = svc.lines().count(texts.TOO_MANY_CLIENTS)
        s = harness.connect(svc.port)
        self.addCleanup(s.close)
        try:
            s.sendall(b"never read " * 10)
        except (BrokenPipeError, ConnectionResetError):
            pass  # already closed by the service
        refused = svc.wait_count(lambda l: l == texts.TOO_MANY_CLIENTS, before + 1,
                                 what=repr(texts.TOO_MANY_CLIENTS))[-1]
        local = svc.lines()[refused - 1]
        self.assertTrue(local.startswith(texts.LOCAL_ADDRESS) and "127.0.0.1" in local and "IPv4" in local, local)
        self.assertTrue(printing.is_refused_by_peer(s), "the refused client was not closed")
        return s

    def hold_back(self, svc, data):
        """A new client over the limit that sends at once: it must wait, unread."""
        start = len(svc.lines())  # (an earlier client that was reset may have had its port)
        s = harness.connect(svc.port)
        self.addCleanup(s.close)
        s.sendall(data)
        at = svc.wait_for(texts.WAITING_FOR_SLOT + "127.0.0.1:%d" % printing.client_port(s), start)
        local = svc.lines()[at - 1]
        self.assertTrue(local.startswith(texts.LOCAL_ADDRESS) and "127.0.0.1" in local and "IPv4" in local, local)
        self.assertNotIn(texts.CONNECTION_FROM + "127.0.0.1:%d" % printing.client_port(s), svc.lines(start))
        return s

    def test_limit_makes_the_extra_client_wait_until_one_leaves(self):
        for limit in (1, 2):
            with self.subTest(maximum_clients=limit):
                svc = self.service(maximum_clients=limit)
                admitted = [self.admit(svc) for _ in range(limit)]
                waiting = self.hold_back(svc, b"W" * 12)
                # The admitted clients go on undisturbed; the waiting one's bytes are not read yet.
                admitted[0].sendall(b"A" * 10)
                svc.wait_for(printing.is_add, what="Add line")
                self.assertEqual(printing.add_lines(svc), [10])
                admitted[0].close()
                left = svc.wait_for(texts.CLIENT_LEFT)
                # Its slot goes to the waiting client, and to it alone.
                taken = svc.wait_for(texts.CONNECTION_FROM + "127.0.0.1:%d" % printing.client_port(waiting))
                self.assertGreater(taken, left)
                later = self.hold_back(svc, b"L" * 5)
                svc.wait_count(printing.is_add, 2, what="the waiting client's Add line")
                waiting.close()
                svc.wait_for(texts.CONNECTION_FROM + "127.0.0.1:%d" % printing.client_port(later))
                printing.wait_removed(svc, 3)
                self.assertEqual(printing.add_lines(svc), [10, 12, 5])
                self.assertNotIn(texts.TOO_MANY_CLIENTS, svc.lines())
                self.assertEqual(self.printer.wait_bytes(27), b"A" * 10 + b"W" * 12 + b"L" * 5)
                self.doCleanups()

    def test_each_slot_is_taken_once_and_given_back_once(self):
        # (maximum_clients, steps): "admit" and "wait" are new clients, admitted or held back;
        # "reset" and "close" end the oldest admitted one, whose slot must go to the oldest
        # waiting one; "gone unseen" has it send and close while the service is held still
        # and a new client arrives, which the service must admit: it learns then that the old
        # one has gone. Each case ends on a full house and one client waiting, so a slot that
        # is not given back, or is given back twice, shows.
        cases = ((2, ("admit", "reset", "admit", "admit", "wait")),
                 (2, ("admit", "close", "admit", "admit", "wait")),
                 (1, ("admit", "wait", "wait", "close", "reset", "wait")),
                 (1, ("admit", "gone unseen", "wait")),
                 (2, ("admit", "admit", "gone unseen", "wait", "close", "wait", "reset", "wait")))
        for limit, steps in cases:
            with self.subTest(maximum_clients=limit, steps=steps):
                svc = self.service(maximum_clients=limit)
                admitted, waiting, queued, admissions = [], [], 0, 0
                for step in steps:
                    left = svc.lines().count(texts.CLIENT_LEFT)
                    jobs = len(printing.add_lines(svc))
                    start = len(svc.lines())
                    if step == "admit":
                        admitted.append(self.admit(svc))
                        admissions += 1
                    elif step == "wait":
                        waiting.append(self.hold_back(svc, GONE))
                    elif step in ("reset", "close"):
                        s = admitted.pop(0)
                        if step == "reset":
                            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        s.close()
                        svc.wait_count(lambda l: l == texts.CLIENT_LEFT, left + 1, what=repr(texts.CLIENT_LEFT))
                        if waiting:
                            s = waiting.pop(0)
                            svc.wait_for(texts.CONNECTION_FROM + "127.0.0.1:%d" % printing.client_port(s), start)
                            queued += len(GONE)
                            svc.wait_count(printing.is_add, jobs + 1, what="its Add line")
                            admitted.append(s)
                            admissions += 1
                    else:
                        s = admitted.pop(0)
                        os.kill(svc.proc.pid, signal.SIGSTOP)
                        try:
                            s.sendall(GONE)
                            s.close()
                            new = harness.connect(svc.port)  # the system takes it while the service is still
                            self.addCleanup(new.close)
                        finally:
                            os.kill(svc.proc.pid, signal.SIGCONT)
                        svc.wait_for(texts.CONNECTION_FROM + "127.0.0.1:%d" % printing.client_port(new))
                        admitted.append(new)
                        admissions += 1
                        queued += len(GONE)
                        svc.wait_count(lambda l: l == texts.CLIENT_LEFT, left + 1, what=repr(texts.CLIENT_LEFT))
                lines = svc.lines()
                self.assertEqual(sum(printing.add_lines(svc)), queued)
                self.assertEqual(len([l for l in lines if is_admission(l)]), admissions, "\n".join(lines))
                self.assertNotIn(texts.TOO_MANY_CLIENTS, lines)
                self.doCleanups()

    def test_limit_of_zero_or_less_refuses_everyone(self):
        for limit in (0, -1):
            with self.subTest(maximum_clients=limit):
                svc = self.service(maximum_clients=limit)
                self.refuse(svc)
                self.refuse(svc)
                self.assertFalse([l for l in svc.lines() if is_admission(l) or printing.is_add(l)], svc.lines())

    def test_connect_and_close_queues_nothing(self):
        svc = self.service()
        with harness.connect(svc.port) as s:
            port = printing.client_port(s)
            admitted = svc.wait_for(texts.CONNECTION_FROM + "127.0.0.1:%d" % port)
        left = svc.wait_for(texts.CLIENT_LEFT)
        # Data would be read, and logged, before the end of the input.
        self.assertEqual(left, admitted + 1, svc.lines())
        self.assertTrue(svc.lines()[admitted - 1].startswith(texts.LOCAL_ADDRESS))
        self.assertEqual(printing.add_lines(svc), [])

    def test_each_block_is_a_job_in_order(self):
        svc = self.service()
        blocks = [os.urandom(n) for n in (100, 2000, 7, 1)]
        printing.send_blocks(svc, blocks)
        self.assertEqual(printing.add_lines(svc), [len(b) for b in blocks])
        printing.wait_removed(svc, len(blocks))
        self.assertEqual(self.printer.wait_bytes(sum(map(len, blocks))), b"".join(blocks))

    def test_reset_connection_reports_its_failure_and_frees_its_slot(self):
        svc = self.service()
        s = harness.connect(svc.port)
        admitted = svc.wait_for(texts.CONNECTION_FROM + "127.0.0.1:%d" % printing.client_port(s))
        s.sendall(b"before the reset")
        svc.wait_for(printing.is_add, what="Add line")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # a reset, not an orderly end
        left = svc.wait_for(texts.CLIENT_LEFT)
        between = svc.lines()[admitted + 1:left]
        failure = [l for l in between if not printing.is_add(l) and not printing.is_write(l)
                   and not l.startswith((texts.OPENING_PORT, texts.PORT_OPENED, texts.REMOVED)) and l]
        message = "one failure line before %r:\n%s" % (texts.CLIENT_LEFT, "\n".join(between))
        if harness.under_wine():
            # Wine may take the reset in itself before the service reads, which then sees an
            # orderly end; the connection must still end and free its slot.
            self.assertLessEqual(len(failure), 1, message)
        else:
            self.assertEqual(len(failure), 1, message)
        if failure:
            self.assertEqual(svc.lines()[left - 1], failure[0])
        self.admit(svc)
        self.assertEqual(svc.lines().count(texts.TOO_MANY_CLIENTS), 0)
        printing.wait_removed(svc)
        self.assertEqual(self.printer.wait_bytes(16), b"before the reset")

    def test_half_closed_client_is_closed_by_the_service(self):
        svc = self.service()
        s = self.admit(svc)
        s.sendall(b"job then shutdown")
        s.shutdown(socket.SHUT_WR)  # what a client does that then waits for the server's end
        left = svc.wait_for(texts.CLIENT_LEFT)
        self.assertEqual(printing.add_lines(svc), [17])
        self.assertLess(svc.wait_for(printing.is_add), left)
        self.assertEqual(s.recv(1), b"", "the service did not close its end")
        self.admit(svc)
        printing.wait_removed(svc)
        self.assertEqual(self.printer.wait_bytes(17), b"job then shutdown")



class DescriptorLimitedService(harness.Service):
    """The service with at most `limit` open descriptors, as a unit's LimitNOFILE gives it."""

    def __init__(self, limit, **kwargs):
        super().__init__(**kwargs)
        self.limit = limit

    def command(self):
        return ["prlimit", "--nofile=%d:%d" % (self.limit, self.limit), "--"] + super().command()


@unittest.skipIf(harness.under_wine(), "a Windows program has no limit of descriptors to run out of")
class OutOfDescriptors(unittest.TestCase):
    @unittest.skipIf(os.environ.get("RAWSPOOL_SANITIZED"), "UBSan looks at memory through a pipe of its own, which "
                     "a process out of descriptors cannot make, and then reports every virtual call")
    def test_the_failed_accept_says_where_and_why_and_the_listener_goes_on(self):
        # More clients than descriptors: accepting fails with the system's text as its line,
        # again and again; standard error and the status's last error say of what, with the
        # system's code, and standard error once while it repeats. Once clients go, it takes
        # connections again.
        port, http_port = harness.free_port(), harness.free_port()
        svc = DescriptorLimitedService(40, config=printing.settings_text(
            connection="serial", serial_port="ttyUSB97", server_port=port, http_port=http_port,
            maximum_clients=64))
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_listening()
        svc.host, svc.port = "127.0.0.1", port
        clients = []
        try:
            failed = os.strerror(errno.EMFILE)
            for _ in range(60):
                clients.append(harness.connect(port))
            svc.wait_count(lambda l: l == failed, 2, what="accepting failing again")
        finally:
            for s in clients:
                s.close()
        said = "Accept on 127.0.0.1 PORT: %d failed: %s (error %d)" % (port, failed, errno.EMFILE)
        harness.until(lambda: svc.lines().count(texts.CLIENT_LEFT) >= len(clients), "every client gone")
        status = http_client.request(http_port, "GET", "/status").json()
        self.assertEqual(status["printers"][0]["last_error"]["text"], said)
        printing.send(svc, b"after\n")
        svc.wait_count(printing.is_add, 1, what="the job of a client after them")
        svc.stop()
        self.assertEqual([l for l in svc.stderr().splitlines() if l.startswith("Accept on")], [said])


if __name__ == "__main__":
    unittest.main()
