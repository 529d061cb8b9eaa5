"""Start-up: the lines before the listener opens, the listener's address, and the ways
start-up ends without listening."""
import re
import socket
import unittest

import harness
import printing
import texts

PORT_LIST = re.compile(r"\[(?:[^,\[\] ]+(?:, [^,\[\] ]+)*)?\]")


class StartupLines(unittest.TestCase):
    def start(self, text):
        svc = harness.Service(config=text)
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_listening()
        return svc

    def test_lines_in_order(self):
        # (connection, whether the serial ports are listed)
        for connection, lists_ports in (("serial", True), ("shared", False)):
            with self.subTest(connection=connection):
                port = harness.free_port()
                svc = self.start("connection: %s\nserver_port: %d\n" % (connection, port))
                listen = svc.wait_listening()
                lines = svc.lines()
                self.assertTrue(lines[0].startswith(texts.BANNER_PREFIX)
                                and len(lines[0]) > len(texts.BANNER_PREFIX), lines)
                expected = [lines[0], lines[0], "", "",
                            "{connection: %s, server_port: %d}" % (connection, port), "", ""]
                if lists_ports:
                    self.assertGreater(len(lines), 8, lines)
                    self.assertRegex(lines[8], PORT_LIST, "port list line")
                    expected += [texts.PORTS_HEADING, lines[8], "", ""]
                expected.append(texts.listening_line("127.0.0.1", port))
                self.assertEqual(lines[:listen + 1], expected)

    def test_missing_settings_file_ends_without_listening(self):
        svc = harness.Service()
        self.addCleanup(svc.cleanup)
        svc.start()
        self.assertEqual(svc.wait_exit(), 1)
        lines = svc.lines()
        self.assertEqual(lines, [lines[0], lines[0], "", "", texts.NO_SETTINGS_FILE])
        self.assertTrue(lines[0].startswith(texts.BANNER_PREFIX))

    def test_unknown_connection_is_a_settings_error(self):
        # Only "printer", "serial" and "shared" name an output; anything else would print
        # nothing at all.
        for connection in ("SHARED", "Serial", "Printer", "usb"):
            with self.subTest(connection=connection):
                code, lines, stderr = harness.run_to_exit("connection: %s\n" % connection)
                self.assertEqual(code, 1)
                self.assertTrue(stderr.startswith("connection: %s (line 1, column 13) is not one of " % connection),
                                stderr)
                self.assertEqual(lines[-4:], ["{connection: %s}" % connection, "", "",
                                              texts.SETTINGS_ERROR])
                self.assertFalse([l for l in lines if l.startswith((texts.LISTENING, texts.PORTS_HEADING))], lines)


class ListenerFailures(unittest.TestCase):
    """The listener cannot be opened: the console's line as ever, status 1, and the line again on
    standard error with the system's reason."""

    def assert_start_fails(self, host, port, reason):
        code, lines, stderr = harness.run_to_exit("connection: shared\nserver_host: %s\nserver_port: %s\n" % (host, port))
        self.assertEqual(code, 1)
        self.assertEqual(lines[-1], texts.cannot_listen_line(host, port))
        self.assertFalse([l for l in lines if l.startswith(texts.LISTENING)], lines)
        messages = stderr.splitlines()
        self.assertEqual(len(messages), 1, stderr)
        self.assertRegex(messages[0], "^" + re.escape(texts.cannot_listen_line(host, port) + ": ") + reason)

    def test_port_outside_range(self):
        for port in (65536, 70000, -1):
            with self.subTest(port=port):
                self.assert_start_fails("127.0.0.1", port, re.escape("port %d is outside 0 to 65535" % port) + "$")

    def test_address_not_on_this_computer(self):
        self.assert_start_fails("192.0.2.1", harness.free_port(),
                                re.escape("192.0.2.1 is not an address of this computer (") + r".+\)$")

    def test_port_in_use(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            self.assert_start_fails("127.0.0.1", port, re.escape("port %d is in use by another program (" % port) + r".+\)$")

    def test_port_of_another_running_service(self):
        first = printing.start(self, connection="shared")
        self.assert_start_fails("127.0.0.1", first.port, re.escape("port %d is in use by another program (" % first.port))
        # The first one still owns the port and admits clients.
        with harness.connect(first.port):
            first.wait_for(lambda l: l.startswith(texts.CONNECTION_FROM + "127.0.0.1:"), what="Connection from")


class ListeningAddresses(unittest.TestCase):
    def test_listens_on_the_configured_address(self):
        # (server_host, address the client uses, family the local-address line names)
        cases = (("::1", "::1", "IPv6"), ("0.0.0.0", "127.0.0.1", "IPv4"),
                 ("127.0.0.1", "127.0.0.1", "IPv4"), ("::", "::1", "IPv6"), ("::", "127.0.0.1", None))
        for host, client_host, family in cases:
            with self.subTest(host=host, client=client_host):
                svc = printing.start(self, host=host, connection="shared")
                self.assertEqual(svc.lines()[svc.wait_listening()], texts.listening_line(host, svc.port))
                with harness.connect(svc.port, client_host) as client:
                    me = client.getsockname()
                    local = svc.wait_for(lambda l: l.startswith(texts.LOCAL_ADDRESS), what="local-address line")
                    admitted = svc.wait_for(lambda l: l.startswith(texts.CONNECTION_FROM), what="Connection from")
                self.assertEqual(admitted, local + 1)
                line = svc.lines()[local]
                # A dual-stack listener sees an IPv4 client as an IPv4-mapped IPv6 address.
                self.assertIn(client_host, line)
                if family:
                    self.assertIn(family, line)
                peer = svc.lines()[admitted][len(texts.CONNECTION_FROM):]
                self.assertTrue(peer.endswith(":%d" % me[1]), peer)
                self.assertIn(me[0], peer)
                svc.cleanup()


if __name__ == "__main__":
    unittest.main()
