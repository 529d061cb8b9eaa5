"""The HTTP intake: a job posted prints exactly and is followed to "printed"; each endpoint's
answer and each refusal (a page not in http_origins, a Host that is not this service, too
large, a slow header, a method the path does not take, an unknown job, a cancel of a job in
flight), every refusal one console line and polling none; a token off loopback; the status at
each step of a job; HTTP and raw clients at once; a job answered 201 with a spool folder
survives a SIGKILL right after. Without http_port nothing listens."""
import http.client
import json
import os
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

import harness
import http_client
import printing
import spool_format
import texts
from http_client import request

ROUNDS = 3 if harness.under_wine() else 6
ORIGIN = "http://127.0.0.2:8000"


def receipt(name, size=100):
    line = b"%s receipt line\r\n" % name
    return (line * (size // len(line) + 1))[:size]


class HttpIntake(unittest.TestCase):
    def service(self, **values):
        self.printer = printing.printer(self)
        values.setdefault("serial_delay", 0)
        values.setdefault("http_origins", "['%s']" % ORIGIN)
        return http_client.start(self, connection="serial", serial_port=self.printer.port_name, **values)

    def test_a_posted_job_prints_exactly_and_is_followed_to_printed(self):
        svc = self.service()
        data = bytes(range(256)) * 4 + b"\x1b@\x00end"
        answer = http_client.post_job(svc, data, {"Content-Type": "application/octet-stream"})
        body = answer.json()
        self.assertEqual(body["state"], "queued")
        self.assertEqual(body["size"], len(data))
        self.assertIs(body["kept"], False)
        self.assertEqual(answer.fields["location"], "/jobs/%d" % body["id"])
        self.assertEqual(self.printer.wait_bytes(len(data)), data)
        job = http_client.follow(svc, body["id"], "printed")
        self.assertEqual((job["size"], job["delivered"], job["printer"]), (len(data), len(data), ""))
        self.assertTrue(job["client"].startswith("http 127.0.0.1:"), job)
        self.assertIsNone(job["last_error"])
        # Its "Add" line like any other job, and no line of the HTTP intake's own.
        self.assertEqual(printing.add_lines(svc), [len(data)])
        self.assertEqual(http_client.refused_lines(svc), [])

    def test_chunked_jobs_and_a_connection_kept_for_several(self):
        svc = self.service()
        conn = http.client.HTTPConnection("127.0.0.1", svc.http_port, timeout=harness.DEADLINE)
        self.addCleanup(conn.close)
        sent = b""
        for n in range(3):
            data = receipt(b"chunked %d" % n, 300)
            conn.request("POST", "/jobs", body=iter([data[:100], data[100:]]), encode_chunked=True,
                         headers={"Transfer-Encoding": "chunked"})
            response = conn.getresponse()
            body = response.read()
            self.assertEqual(response.status, 201, body)
            self.assertEqual(json.loads(body)["size"], len(data))
            sent += data
        self.assertEqual(self.printer.wait_bytes(len(sent)), sent)

    def test_answers_and_refusals(self):
        svc = self.service(http_max_job=1000)
        port = svc.http_port
        host = "127.0.0.1:%d" % port
        # (what, method, path, body, fields, status, refused: a console line for it)
        cases = [
            ("status", "GET", "/status", None, {}, 200, False),
            ("the page", "GET", "/", None, {}, 200, False),
            ("unknown job", "GET", "/jobs/999999", None, {}, 404, False),
            ("not a job number", "GET", "/jobs/abc", None, {}, 404, False),
            ("cancel an unknown job", "DELETE", "/jobs/999999", None, {}, 404, False),
            ("no such path", "GET", "/nothing", None, {}, 404, False),
            ("a target that is no path", "GET", "?status", None, {}, 400, True),
            ("bad method on /jobs", "PUT", "/jobs", b"x", {}, 405, True),
            ("bad method on /status", "POST", "/status", b"x", {}, 405, True),
            ("bad method on a job", "PATCH", "/jobs/1", b"x", {}, 405, True),
            ("a wait out of range", "GET", "/jobs/1?wait=61", None, {}, 400, True),
            ("an empty job", "POST", "/jobs", b"", {}, 400, True),
            ("too large by its length", "POST", "/jobs", b"x" * 1001, {}, 413, True),
            ("a page not listed", "POST", "/jobs", b"PRINT", {"Origin": "http://127.0.0.3:8000"}, 403, True),
            ("a page not listed, text/plain", "POST", "/jobs", b"PRINT",
             {"Origin": "http://127.0.0.3:8000", "Content-Type": "text/plain"}, 403, True),
            ("a page not listed, reading", "GET", "/status", None, {"Origin": "http://127.0.0.3:8000"}, 403, True),
            ("the null origin", "POST", "/jobs", b"PRINT", {"Origin": "null"}, 403, True),
            ("an origin that starts like the service's own", "POST", "/jobs", b"PRINT",
             {"Origin": "http://%s.evil.example" % host}, 403, True),
            ("a page of another site without an Origin, the stream", "GET", "/events", None,
             {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors"}, 403, True),
            ("a page of another site without an Origin, a wait", "GET", "/jobs/1?wait=30", None,
             {"Sec-Fetch-Site": "cross-site"}, 403, True),
            ("a page of another site without an Origin, the status", "GET", "/status", None,
             {"Sec-Fetch-Site": "same-site"}, 403, True),
            ("a page of another site without an Origin, the page", "GET", "/", None,
             {"Sec-Fetch-Site": "cross-site"}, 200, False),
            ("the address typed in a browser", "GET", "/status", None, {"Sec-Fetch-Site": "none"}, 200, False),
            ("another host (DNS rebinding)", "GET", "/status", None, {"Host": "attacker.example:%d" % port}, 403, True),
            ("another host, posting", "POST", "/jobs", b"PRINT", {"Host": "attacker.example"}, 403, True),
            ("this host on another port", "GET", "/status", None, {"Host": "127.0.0.1:1"}, 403, True),
            ("localhost", "GET", "/status", None, {"Host": "localhost:%d" % port}, 200, False),
            ("the service's own page", "GET", "/status", None, {"Origin": "http://" + host}, 200, False),
        ]
        for what, method, path, body, fields, status, refused in cases:
            with self.subTest(what):
                before = len(http_client.refused_lines(svc))
                answer = request(port, method, path, body=body, headers=fields)
                self.assertEqual(answer.status, status, answer)
                if answer.status != 200 or path != "/":
                    self.assertEqual(answer.fields["content-type"], "application/json")
                    if status >= 400:
                        self.assertIn("error", answer.json())
                if refused:
                    line = svc.wait_count(lambda l: l.startswith(texts.HTTP_REFUSED), before + 1)[-1]
                    self.assertIn(" %s %s: %d " % (method, path.split("?")[0], status), svc.lines()[line])
                else:
                    self.assertEqual(len(http_client.refused_lines(svc)), before)
                self.assertNotIn("access-control-allow-origin", answer.fields)
        # Nothing of the refused jobs printed, nor queued.
        self.assertEqual(printing.add_lines(svc), [])
        self.assertEqual(self.printer.data, b"")
        self.assertEqual(len(http_client.refused_lines(svc)), sum(1 for c in cases if c[6]))
        # The largest job taken is exactly http_max_job, with a length and chunked.
        exact = receipt(b"exactly the largest", 1000)
        self.assertEqual(request(port, "POST", "/jobs", body=exact).status, 201)
        chunked = request(port, "POST", "/jobs", body=iter([exact[:500], exact[500:]]), encode_chunked=True)
        self.assertEqual(chunked.status, 201, chunked)
        self.assertEqual(self.printer.wait_bytes(2000), exact * 2)

    def test_framing_faults_are_answered_and_end_the_connection(self):
        svc = self.service(http_max_job=1000)
        port = svc.http_port
        head = b"POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port
        # A second request hidden in a body whose end the service cannot know: were it read as
        # a request of its own, it would print.
        hidden = (b"POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 9\r\n\r\nSMUGGLED!" % port)
        chunks = b"9\r\nSMUGGLED!\r\n0\r\n\r\n"
        # (what, the request's bytes, the status)
        cases = [
            ("a coding that is not chunked", head + b"Transfer-Encoding: xchunked\r\n\r\n" + hidden, 400),
            ("identity", head + b"Transfer-Encoding: identity\r\n\r\n" + hidden, 400),
            ("chunked, then gzip", head + b"Transfer-Encoding: chunked, gzip\r\n\r\n" + hidden, 400),
            ("chunked twice", head + b"Transfer-Encoding: chunked, chunked\r\n\r\n" + chunks, 400),
            ("gzip, then chunked", head + b"Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks, 501),
            ("gzip and chunked in two fields", head + b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
             + chunks, 501),
            ("chunked in HTTP/1.0", b"POST /jobs HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n\r\n"
             % port + chunks, 400),
            ("a chunk size that is no number", head + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nSMUGGLED!\r\n0\r\n\r\n",
             400),
            ("a chunk longer than it says", head + b"Transfer-Encoding: chunked\r\n\r\n3\r\nSMUGGLED!\r\n0\r\n\r\n", 400),
            ("a chunk line longer than the buffer", head + b"Transfer-Encoding: chunked\r\n\r\n9;" + b"e" * 65536
             + b"\r\nSMUGGLED!\r\n0\r\n\r\n", 400),
            ("chunk extensions longer than their limit", head + b"Transfer-Encoding: chunked\r\n\r\n"
             + b"1;%s\r\nX\r\n" % (b"e" * 3000) * 2 + b"0\r\n\r\n", 400),
            ("two Host fields", head + b"Host: attacker.example\r\nContent-Length: 9\r\n\r\nSMUGGLED!", 400),
            ("two Origin fields", head + b"Origin: %s\r\nOrigin: http://127.0.0.3:8000\r\nContent-Length: 9\r\n\r\n"
             b"SMUGGLED!" % ORIGIN.encode(), 400),
            ("no Host field", b"POST /jobs HTTP/1.1\r\nContent-Length: 9\r\n\r\nSMUGGLED!", 400),
            ("a body that ends early", head + b"Content-Length: 100\r\nConnection: close\r\n\r\nSMUGGLED!", 400),
        ]
        for what, data, status in cases:
            with self.subTest(what):
                before = len(http_client.refused_lines(svc))
                answer = http_client.raw_exchange(port, data, half_close=what == "a body that ends early")
                # One answer, then the service closes: nothing after it is read as a request.
                self.assertEqual(http_client.status_of(answer), status, answer[:300])
                self.assertEqual(answer.count(b"\r\nServer: rawspool\r\n"), 1, answer[:600])
                if answer.startswith(b"HTTP/1.1"):
                    self.assertIn(b"Connection: close", answer)
                self.assertIn(b'"error"', answer)
                line = svc.wait_count(lambda l: l.startswith(texts.HTTP_REFUSED), before + 1)[-1]
                self.assertIn(" POST /jobs: %d " % status, svc.lines()[line])
        # A job sent after them prints alone: none of theirs printed, then or later.
        data = receipt(b"after the faults")
        http_client.follow(svc, http_client.post_job(svc, data).json()["id"], "printed")
        self.assertEqual(self.printer.wait_bytes(len(data)), data)
        self.assertEqual(printing.add_lines(svc), [len(data)])
        self.assertNotIn(b"SMUGGLED", bytes(self.printer.data))

    def test_a_long_chunk_extension_does_not_grow_the_service(self):
        svc = self.service()
        pid = svc.proc.pid
        before = harness.resident_kib(pid, "VmHWM")
        sent, size = 0, 200 << 20
        piece = b"a" * (1 << 20)
        with harness.connect(svc.http_port) as s:
            s.sendall(b"POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n\r\n5;"
                      % svc.http_port)
            try:
                while sent < size:
                    s.sendall(piece)
                    sent += len(piece)
            except (BrokenPipeError, ConnectionResetError):
                pass
        grown = harness.resident_kib(pid, "VmHWM") - before
        # The service read a line's worth, answered and closed: it never held what was sent.
        self.assertLess(grown, 32 << 10, "the service grew by %d KiB while %d MiB of one line came" % (grown, sent >> 20))
        self.assertLess(sent, size, "the service read all of a 200 MiB chunk line")
        line = svc.wait_for(lambda l: l.startswith(texts.HTTP_REFUSED))
        self.assertIn(" POST /jobs: 400 ", svc.lines()[line])
        self.assertEqual(printing.add_lines(svc), [])

    def test_a_slow_body_is_ended_by_its_deadline(self):
        svc = self.service()
        with harness.connect(svc.http_port) as s:
            s.sendall(b"POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 1000\r\n\r\n" % svc.http_port)
            started = time.monotonic()
            # One byte a second: never a pause of 10 s, but far slower than any body may come.
            s.settimeout(1)
            answer = b""
            for _ in range(40):
                try:
                    s.sendall(b"x")
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                except socket.timeout:
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    break
            elapsed = time.monotonic() - started
        self.assertEqual(http_client.status_of(answer), 408, answer)
        # Not before its first 10 s (a body may pause that long), and long before its 1000 bytes
        # came.
        self.assertGreaterEqual(elapsed, 10)
        line = svc.wait_for(lambda l: l.startswith(texts.HTTP_REFUSED))
        self.assertIn(" POST /jobs: 408 ", svc.lines()[line])
        self.assertEqual(printing.add_lines(svc), [])

    def test_head_is_a_get_without_a_body_and_never_waits(self):
        self.printer = printing.printer(self)
        self.printer.unplug()  # the job waits, unchanged, for as long as the test runs
        svc = http_client.start(self, connection="serial", serial_port=self.printer.port_name)
        job = http_client.post_job(svc, receipt(b"head")).json()["id"]
        port = svc.http_port
        page = request(port, "GET", "/")
        for path in ("/", "/status", "/events", "/jobs/%d" % job, "/jobs/%d?wait=60" % job):
            with self.subTest(path):
                answer = http_client.raw_exchange(port, b"HEAD %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                                  b"Connection: close\r\n\r\n" % (path.encode(), port))
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertEqual(http_client.status_of(answer), 200, answer)
                self.assertEqual(body, b"", "a body after the answer to HEAD")
                fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:])
                if path == "/events":  # the stream's header, and the answer ends with it
                    self.assertTrue(fields[b"Content-Type"].startswith(b"text/event-stream"))
                    self.assertNotIn(b"Content-Length", fields)
                else:
                    self.assertIn(b"Content-Length", fields)
                if path == "/":
                    self.assertEqual(int(fields[b"Content-Length"]), len(page.body))
        # One connection kept for a HEAD of the stream and then a GET: both answered in turn.
        with harness.connect(port) as s:
            s.sendall(b"HEAD /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                      b"GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (port, port))
            received = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        self.assertEqual(received.count(b"HTTP/1.1 200 "), 2, received[:600])
        self.assertIn(b'"printers"', received)

    def test_a_page_not_listed_is_refused_before_its_body_is_sent(self):
        svc = self.service()
        for content_type in ("text/plain", "application/octet-stream"):
            with self.subTest(content_type):
                with harness.connect(svc.http_port) as s:
                    s.sendall(b"POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.3:8000\r\n"
                              b"Content-Type: %s\r\nContent-Length: 100000\r\n\r\n"
                              % (svc.http_port, content_type.encode()))
                    # No byte of the body is sent: the answer comes all the same.
                    answer = s.recv(65536)
                    self.assertEqual(http_client.status_of(answer), 403, answer)
        self.assertEqual(printing.add_lines(svc), [])

    def test_too_large_when_chunked_and_headers_too_large(self):
        svc = self.service(http_max_job=1000)
        chunked = (b"POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n\r\n"
                   % svc.http_port) + (b"100\r\n" + b"x" * 256 + b"\r\n") * 5 + b"0\r\n\r\n"
        self.assertEqual(http_client.status_of(http_client.raw_exchange(svc.http_port, chunked)), 413)
        big = b"GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Filler: %s\r\n\r\n" % (svc.http_port, b"y" * 20000)
        self.assertEqual(http_client.status_of(http_client.raw_exchange(svc.http_port, big)), 431)
        self.assertEqual(len(svc.wait_count(lambda l: l.startswith(texts.HTTP_REFUSED), 2)), 2)
        self.assertEqual(printing.add_lines(svc), [])

    def test_a_slow_header_is_answered_408_and_closed(self):
        svc = self.service()
        started = time.monotonic()
        answer = http_client.raw_exchange(svc.http_port, b"GET /status HTTP/1.1\r\nHost: 127.0.0.1")
        self.assertEqual(http_client.status_of(answer), 408, answer)
        self.assertGreaterEqual(time.monotonic() - started, 9)
        line = svc.wait_for(lambda l: l.startswith(texts.HTTP_REFUSED))
        self.assertIn(": 408 ", svc.lines()[line])

    def test_connections_beyond_the_cap_are_turned_away_and_the_others_go_on(self):
        svc = self.service()
        held = []
        self.addCleanup(lambda: [c.close() for c in held])
        for _ in range(64):  # each answered once and kept open for its next request
            conn = http.client.HTTPConnection("127.0.0.1", svc.http_port, timeout=harness.DEADLINE)
            held.append(conn)
            conn.request("GET", "/status")
            response = conn.getresponse()
            response.read()
            self.assertEqual(response.status, 200)
        answer = http_client.raw_exchange(svc.http_port, b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertEqual(http_client.status_of(answer), 503, answer)
        line = svc.wait_for(lambda l: l.startswith(texts.HTTP_REFUSED))
        self.assertIn(": 503 ", svc.lines()[line])
        # The connections held still serve, and one that ends makes room.
        held[0].request("GET", "/status")
        self.assertEqual(held[0].getresponse().status, 200)
        held.pop().close()
        end = time.monotonic() + harness.DEADLINE
        while http_client.status_of(http_client.raw_exchange(
                svc.http_port, b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) != 200:
            self.assertLess(time.monotonic(), end, "no room after a connection ended")

    def test_an_idle_kept_connection_closes_quietly(self):
        svc = self.service()
        with harness.connect(svc.http_port) as s:
            s.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % svc.http_port)
            received = b""
            while b"}" not in received:
                received += s.recv(65536)
            # Then nothing more: the service ends it, without a refusal.
            while s.recv(65536):
                pass
        self.assertEqual(http_client.refused_lines(svc), [])

    def test_allowed_page_gets_cors_for_exactly_its_origin_and_preflights_are_answered(self):
        svc = self.service()
        answer = request(svc.http_port, "OPTIONS", "/jobs", headers={
            "Origin": ORIGIN, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type",
            "Access-Control-Request-Private-Network": "true"})
        self.assertEqual(answer.status, 204, answer)
        self.assertNotIn("content-length", answer.fields)
        self.assertEqual(answer.fields["access-control-allow-origin"], ORIGIN)
        self.assertEqual(answer.fields["access-control-allow-private-network"], "true")
        self.assertIn("POST", answer.fields["access-control-allow-methods"])
        self.assertIn("DELETE", answer.fields["access-control-allow-methods"])
        self.assertIn("Content-Type", answer.fields["access-control-allow-headers"])
        self.assertIn("Origin", answer.fields["vary"])
        data = receipt(b"cors")
        posted = http_client.post_job(svc, data, {"Origin": ORIGIN, "Content-Type": "text/plain"})
        self.assertEqual(posted.fields["access-control-allow-origin"], ORIGIN)
        # The page may read where its job can be followed.
        self.assertIn("Location", posted.fields["access-control-expose-headers"])
        # And which methods a path takes, when it answers 405.
        wrong = request(svc.http_port, "PUT", "/jobs", body=b"x", headers={"Origin": ORIGIN})
        self.assertEqual(wrong.status, 405)
        self.assertEqual(wrong.fields["allow"], "POST")
        self.assertIn("Allow", [f.strip() for f in wrong.fields["access-control-expose-headers"].split(",")])
        self.assertEqual(self.printer.wait_bytes(len(data)), data)
        refused = request(svc.http_port, "OPTIONS", "/jobs", headers={
            "Origin": "http://127.0.0.3:8000", "Access-Control-Request-Method": "POST"})
        self.assertEqual(refused.status, 403)
        self.assertNotIn("access-control-allow-origin", refused.fields)

    def test_cancel_a_queued_job_and_not_one_in_flight(self):
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                # 20 parts of 10 bytes, 200 ms apart: the first job prints for 4 s at least.
                svc = self.service(serial_buffer=10, serial_delay=200)
                first = receipt(b"first", 200)
                second = receipt(b"second", 150)
                third = receipt(b"third", 50)
                ids = [http_client.post_job(svc, data).json()["id"] for data in (first, second, third)]
                http_client.follow(svc, ids[0], "printing")
                in_flight = request(svc.http_port, "DELETE", "/jobs/%d" % ids[0])
                self.assertEqual(in_flight.status, 409, in_flight)
                cancelled = request(svc.http_port, "DELETE", "/jobs/%d" % ids[1])
                self.assertEqual(cancelled.status, 200, cancelled)
                self.assertEqual(cancelled.json()["state"], "cancelled")
                self.assertEqual(cancelled.json()["id"], ids[1])
                svc.wait_for(texts.CANCELLED + "%d%s%d%s" % (ids[1], texts.CANCELLED_BYTES, len(second),
                                                            texts.CANCELLED_END))
                again = request(svc.http_port, "DELETE", "/jobs/%d" % ids[1])
                self.assertEqual(again.status, 409, again)
                http_client.follow(svc, ids[2], "printed", seconds=30)
                self.assertEqual(self.printer.wait_bytes(len(first) + len(third)), first + third)
                self.assertEqual(request(svc.http_port, "GET", "/jobs/%d" % ids[1]).json()["state"], "cancelled")
                self.assertEqual(request(svc.http_port, "DELETE", "/jobs/%d" % ids[2]).status, 409)
                # Two jobs printed, one cancelled: two removals.
                printing.wait_removed(svc, 2)
                self.assertEqual(svc.lines().count(texts.REMOVED), 2)
                self.doCleanups()

    def test_a_job_waiting_for_a_missing_printer_can_be_cancelled(self):
        self.printer = printing.printer(self)
        self.printer.unplug()
        svc = http_client.start(self, connection="serial", serial_port=self.printer.port_name, serial_delay=0)
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                stuck = receipt(b"stuck %d" % round_number, 40)
                job = http_client.post_job(svc, stuck).json()["id"]
                svc.wait_for(lambda l: l.startswith(texts.EXCEPTION), start=len(svc.lines()),
                             what="the printer missing")
                # Between its tries it is listed as queued and cancelled as any queued job; an
                # attempt under way answers 409, so the request is made again.
                end = time.monotonic() + harness.DEADLINE
                while True:
                    answer = request(svc.http_port, "DELETE", "/jobs/%d" % job)
                    if answer.status == 200:
                        break
                    self.assertEqual(answer.status, 409, answer)
                    self.assertLess(time.monotonic(), end, "never cancelled")
                    time.sleep(0.05)
                self.assertEqual(answer.json()["state"], "cancelled")
                svc.wait_for(texts.CANCELLED + "%d%s%d%s" % (job, texts.CANCELLED_BYTES, len(stuck),
                                                            texts.CANCELLED_END))
                harness.until(lambda: request(svc.http_port, "GET", "/status").json()["printers"][0]["queue"]["jobs"] == 0,
                              "an empty queue")
        # The printer comes: only what is sent now prints.
        self.printer.plug()
        after = receipt(b"after", 30)
        http_client.follow(svc, http_client.post_job(svc, after).json()["id"], "printed", seconds=1)
        self.assertEqual(self.printer.wait_bytes(len(after)), after)
        # (the answer may come before the console's line has been read here)
        printing.wait_removed(svc)
        self.assertEqual(svc.lines().count(texts.REMOVED), 1)

    def test_polling_prints_nothing(self):
        svc = self.service()
        job = http_client.post_job(svc, receipt(b"poll")).json()["id"]
        http_client.follow(svc, job, "printed")
        printing.wait_removed(svc)
        before = svc.lines()
        for _ in range(20):
            self.assertEqual(request(svc.http_port, "GET", "/status").status, 200)
            self.assertEqual(request(svc.http_port, "GET", "/jobs/%d" % job).status, 200)
        self.assertEqual(request(svc.http_port, "GET", "/jobs/%d?wait=0.2" % job).status, 200)
        # A line after them shows they printed none.
        printing.send(svc, b"raw")
        svc.wait_count(printing.is_add, 2)
        self.assertTrue(svc.lines()[len(before)].startswith(texts.LOCAL_ADDRESS), svc.lines()[len(before):])

    def test_a_long_poll_answers_when_the_job_changes(self):
        svc = self.service(serial_buffer=10, serial_delay=300)
        first = http_client.post_job(svc, receipt(b"long", 100)).json()["id"]
        second = http_client.post_job(svc, receipt(b"poll", 10)).json()["id"]
        answer = request(svc.http_port, "GET", "/jobs/%d?wait=60" % second)
        self.assertEqual(answer.status, 200)
        # It answered for a change (the job began or finished), not at the end of the minute.
        self.assertIn(answer.json()["state"], ("printing", "printed"))
        self.assertEqual(request(svc.http_port, "GET", "/jobs/%d" % first).json()["state"], "printed")

    def test_a_wait_answers_at_once_for_a_finished_job_and_at_a_change_of_state(self):
        # Five parts of 64 bytes, 50 ms apart: four deliveries before the job has printed.
        svc = self.service(serial_buffer=64, serial_delay=50)
        data = receipt(b"followed", 300)
        job = http_client.post_job(svc, data).json()["id"]
        # One poll after the POST learns "printed": starting to print and each part are
        # progress, which a wait does not answer for.
        answer = request(svc.http_port, "GET", "/jobs/%d?wait=30" % job)
        self.assertEqual((answer.json()["state"], answer.json()["delivered"]), ("printed", len(data)), answer)
        # A printed job changes no more: a wait of a minute answers at once (the client gives up
        # long before the minute).
        again = request(svc.http_port, "GET", "/jobs/%d?wait=60" % job)
        self.assertEqual(again.json()["state"], "printed")
        # With progress=1 each part answers too.
        second = http_client.post_job(svc, receipt(b"progress", 300)).json()["id"]
        seen = []
        while not seen or seen[-1][0] != "printed":
            job_now = request(svc.http_port, "GET", "/jobs/%d?wait=30&progress=1" % second).json()
            seen.append((job_now["state"], job_now["delivered"]))
        self.assertGreater(len(seen), 2, seen)
        self.assertEqual(sorted(d for _, d in seen), [d for _, d in seen], "progress went back")
        self.assertEqual(self.printer.wait_bytes(600), data + receipt(b"progress", 300))

    def test_a_wait_answers_when_a_job_is_held_and_when_it_prints(self):
        self.printer = printing.printer(self)
        self.printer.unplug()
        svc = http_client.start(self, connection="serial", serial_port=self.printer.port_name, serial_delay=0)
        data = receipt(b"held", 80)
        job = http_client.post_job(svc, data).json()["id"]
        held = http_client.follow(svc, job, "held", seconds=30)
        self.assertTrue(held["state_text"].startswith("held: " + texts.EXCEPTION), held)
        self.assertTrue(held["last_error"]["text"].startswith(texts.EXCEPTION), held)
        printers = request(svc.http_port, "GET", "/printers").json()["printers"]
        self.assertEqual([(p["name"], p["state"], p["state_text"]) for p in printers],
                         [("", "held", "waiting for the printer")])
        self.assertEqual(printers[0]["queue"], {"jobs": 1, "bytes": 80})
        # The printer's tries, one a second, are no news: a wait answers once the job prints.
        waiting = []
        poll = threading.Thread(target=lambda: waiting.append(
            request(svc.http_port, "GET", "/jobs/%d?wait=60" % job).json()))
        poll.start()
        svc.wait_count(lambda l: l.startswith(texts.EXCEPTION), len([l for l in svc.lines()
                                                                     if l.startswith(texts.EXCEPTION)]) + 2)
        self.assertEqual(waiting, [], "a wait answered at a try of the printer")
        self.printer.plug()
        poll.join(harness.DEADLINE)
        self.assertEqual([w["state"] for w in waiting], ["printed"])
        self.assertEqual(self.printer.wait_bytes(len(data)), data)
        self.assertEqual(request(svc.http_port, "GET", "/printers").json()["printers"][0]["state"], "idle")

    def test_status_after_each_step_of_a_job(self):
        self.printer = printing.printer(self)
        self.printer.unplug()
        svc = http_client.start(self, connection="serial", serial_port=self.printer.port_name,
                                serial_buffer=10, serial_delay=300)
        status = request(svc.http_port, "GET", "/status").json()
        self.assertEqual(status["version"], "0.3.0")
        self.assertRegex(status["started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        printer = status["printers"][0]
        self.assertEqual((printer["name"], printer["kind"], printer["device"]), ("", "serial", self.printer.port_name))
        self.assertEqual((printer["state"], printer["in_flight"]), ("idle", None))
        self.assertEqual(printer["queue"], {"jobs": 0, "bytes": 0, "list": []})
        data = receipt(b"steps", 60)
        job = http_client.post_job(svc, data).json()["id"]

        def printer_now():
            return request(svc.http_port, "GET", "/status").json()["printers"][0]

        # The printer is missing: the job waits for it, with the printer's failure.
        harness.until(lambda: printer_now()["state"] == "held", "the printer held")
        self.assertEqual(printer_now()["state_text"], "waiting for the printer")
        printer = printer_now()
        self.assertEqual(printer["queue"]["jobs"], 1)
        self.assertEqual(printer["queue"]["bytes"], len(data))
        listed = printer["queue"]["list"][0]
        self.assertEqual((listed["id"], listed["size"], listed["delivered"]), (job, len(data), 0))
        self.assertTrue(printer["last_error"]["text"].startswith(texts.EXCEPTION), printer)
        self.assertRegex(printer["last_error"]["at"], r"Z$")
        waiting = request(svc.http_port, "GET", "/jobs/%d" % job).json()
        self.assertEqual(waiting["last_error"]["text"], printer["last_error"]["text"])
        # Back: it prints, part by part.
        self.printer.plug()
        end = time.monotonic() + harness.DEADLINE
        printing_now = request(svc.http_port, "GET", "/jobs/%d" % job).json()
        while printing_now["delivered"] == 0:
            self.assertLess(time.monotonic(), end, "nothing of the job delivered")
            printing_now = request(svc.http_port, "GET", "/jobs/%d?wait=5" % job).json()
        self.assertEqual(printing_now["state"], "printing")
        self.assertLess(printing_now["delivered"], len(data))
        self.assertIsNone(printing_now["last_error"])
        harness.until(lambda: printer_now()["in_flight"] is not None, "a job in flight")
        self.assertEqual(printer_now()["in_flight"]["id"], job)
        printed = http_client.follow(svc, job, "printed")
        self.assertEqual(printed["delivered"], len(data))
        harness.until(lambda: printer_now()["queue"]["jobs"] == 0, "an empty queue")
        self.assertEqual(printer_now()["in_flight"], None)
        self.assertEqual(self.printer.wait_bytes(len(data)), data)

    def test_status_counts_raw_clients(self):
        svc = self.service(maximum_clients=1)
        holder = harness.connect(svc.port)
        self.addCleanup(holder.close)
        svc.wait_for(texts.CONNECTION_FROM + "127.0.0.1:%d" % printing.client_port(holder))
        waiter = harness.connect(svc.port)
        self.addCleanup(waiter.close)
        svc.wait_for(texts.WAITING_FOR_SLOT + "127.0.0.1:%d" % printing.client_port(waiter))
        clients = request(svc.http_port, "GET", "/status").json()["clients"]
        self.assertEqual(clients, {"connected": 1, "waiting": 1})

    def test_events_stream_the_status_as_it_changes(self):
        # Six parts 300 ms apart: the job is seen queued or printing, then gone from the queue.
        svc = self.service(serial_buffer=10, serial_delay=300)
        with harness.connect(svc.http_port) as s:
            s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % svc.http_port)
            stream = s.makefile("rb")
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += stream.readline()
            self.assertIn(b"text/event-stream", head)

            def next_status():
                event, data = None, None
                while True:
                    line = stream.readline().rstrip(b"\n")
                    if not line and not stream.peek(1):
                        raise AssertionError("the stream ended")
                    if line.startswith(b"event: "):
                        event = line[7:]
                    elif line.startswith(b"data: "):
                        data = json.loads(line[6:])
                    elif not line and event == b"status":
                        return data

            first = next_status()
            self.assertEqual(first["printers"][0]["queue"]["jobs"], 0)
            data = receipt(b"events", 60)
            job = http_client.post_job(svc, data).json()["id"]
            states = []
            end = time.monotonic() + harness.DEADLINE
            while time.monotonic() < end:
                listed = [j for j in next_status()["printers"][0]["queue"]["list"] if j["id"] == job]
                states.append(listed[0]["state"] if listed else "gone")
                if states[-1] == "gone" and len(states) > 1:
                    break
            self.assertEqual(states[-1], "gone", states)
            self.assertTrue({"queued", "printing"} & set(states), states)
            self.assertEqual(self.printer.wait_bytes(len(data)), data)

    def test_http_and_raw_clients_at_once_print_each_document_once_unmixed(self):
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                svc = self.service(serial_buffer=500)
                raw_doc = receipt(b"RAW%d" % round_number, 4000)
                web_docs = [receipt(b"WEB%d-%d" % (round_number, n), 700) for n in range(3)]
                answers = []

                def raw():
                    with harness.connect(svc.port) as s:
                        for at in range(0, len(raw_doc), 1000):
                            s.sendall(raw_doc[at:at + 1000])
                            time.sleep(0.01)

                def web(doc):
                    answers.append(http_client.post_job(svc, doc).json()["id"])

                threads = [threading.Thread(target=raw)] + [threading.Thread(target=web, args=(d,)) for d in web_docs]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                total = len(raw_doc) + sum(map(len, web_docs))
                received = self.printer.wait_bytes(total)
                for job in answers:
                    http_client.follow(svc, job, "printed")
                self.assertEqual(len(received), total)
                self.assertEqual(len(set(answers)), 3)
                # Each document whole, once; the raw client's blocks may be several jobs, but
                # together, as one client's run.
                rest = received
                for doc in web_docs:
                    self.assertEqual(rest.count(doc), 1)
                    rest = rest.replace(doc, b"", 1)
                self.assertEqual(rest, raw_doc)
                self.assertIn(raw_doc, received)
                self.doCleanups()

    def test_a_job_answered_201_with_a_spool_folder_survives_a_kill(self):
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                folder = tempfile.mkdtemp(prefix="rawspool-e2e-")
                self.addCleanup(shutil.rmtree, folder, True)
                port, http_port = harness.free_port(), harness.free_port()
                missing, _ = harness.missing_port()
                config = printing.settings_text(connection="serial", serial_port=missing, server_port=port,
                                                http_port=http_port, spool_folder="spool")
                with open(os.path.join(folder, "config.yaml"), "w") as f:
                    f.write(config)
                svc = harness.Service(workdir=folder)
                self.addCleanup(svc.cleanup)
                svc.start()
                svc.wait_for(lambda l: l.startswith(texts.HTTP_LISTENING))
                data = receipt(b"kept %d" % round_number, 3000)
                answer = request(http_port, "POST", "/jobs", body=data)
                self.assertEqual(answer.status, 201, answer)
                self.assertIs(answer.json()["kept"], True)
                os.killpg(svc.proc.pid, 9)
                svc.stop()
                # Started again with a printer there: the job prints, once.
                printer = printing.printer(self)
                with open(os.path.join(folder, "config.yaml"), "w") as f:
                    f.write(config.replace(missing, printer.port_name))
                again = harness.Service(workdir=folder)
                self.addCleanup(again.cleanup)
                again.start()
                again.wait_for(lambda l: l.startswith(texts.SPOOL_FOLDER) and l.endswith(
                    texts.SPOOL_RECOVERED + "1" + texts.SPOOL_BYTES + str(len(data))))
                self.assertEqual(printer.wait_bytes(len(data)), data)
                printing.wait_removed(again)
                self.assertEqual(bytes(printer.data), data)
                self.doCleanups()

    def test_a_cancelled_job_leaves_the_spool_folder_and_is_not_queued_again(self):
        folder = tempfile.mkdtemp(prefix="rawspool-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        missing, _ = harness.missing_port()
        config = printing.settings_text(connection="serial", serial_port=missing, server_port=harness.free_port(),
                                        http_port=harness.free_port(), spool_folder="spool")
        with open(os.path.join(folder, "config.yaml"), "w") as f:
            f.write(config)
        http_port = int(config.split("http_port: ")[1].split()[0])

        def job_files():
            return spool_format.job_files(os.path.join(folder, "spool"))

        svc = harness.Service(workdir=folder)
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_for(lambda l: l.startswith(texts.HTTP_LISTENING))
        first = request(http_port, "POST", "/jobs", body=b"first, waiting for the printer").json()["id"]
        second = request(http_port, "POST", "/jobs", body=b"second, cancelled").json()["id"]
        self.assertEqual(len(job_files()), 2)
        self.assertEqual(request(http_port, "DELETE", "/jobs/%d" % second).status, 200)
        svc.wait_for(texts.CANCELLED + "%d%s17%s" % (second, texts.CANCELLED_BYTES, texts.CANCELLED_END))
        # Files are removed beside the loop, right after the line.
        harness.until(lambda: len(job_files()) == 1, "the cancelled job's file removed")
        self.assertEqual(request(http_port, "GET", "/jobs/%d" % second).json()["state"], "cancelled")
        self.assertEqual(request(http_port, "GET", "/jobs/%d" % first).json()["size"], 30)
        svc.stop()
        again = harness.Service(workdir=folder)
        self.addCleanup(again.cleanup)
        again.start()
        again.wait_for(lambda l: l.startswith(texts.SPOOL_FOLDER) and l.endswith(
            texts.SPOOL_RECOVERED + "1" + texts.SPOOL_BYTES + "30"))


class HttpRestart(unittest.TestCase):
    """A job posted, the service stopped and started again: its id answers with its true
    state, a printed and a cancelled job too, and the ids given after are larger."""

    def run_service(self, folder, config, http_port):
        svc = harness.Service(workdir=folder)
        with open(os.path.join(folder, "config.yaml"), "w") as f:
            f.write(config)
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_for(lambda l: l.startswith(texts.HTTP_LISTENING))
        svc.http_port = http_port
        return svc

    def test_ids_and_states_last_across_a_restart(self):
        # (what, the stop's signal, whether a spool folder keeps the jobs)
        cases = [("SIGKILL, spool folder", signal.SIGKILL, True), ("SIGTERM, spool folder", signal.SIGTERM, True),
                 ("SIGKILL, in memory", signal.SIGKILL, False)]
        for what, stop, spool in cases:
            if stop == signal.SIGTERM and harness.under_wine():
                continue  # Wine gives a Windows program no POSIX signals
            for round_number in range(1, (2 if harness.under_wine() else 3) + 1):
                with self.subTest(what, round=round_number):
                    self.restart_round(stop, spool, round_number)
                    self.doCleanups()

    def restart_round(self, stop, spool, round_number):
        folder = tempfile.mkdtemp(prefix="rawspool-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        printer = printing.printer(self)
        http_port = harness.free_port()
        values = dict(connection="serial", serial_port=printer.port_name, serial_delay=0,
                      server_port=harness.free_port(), http_port=http_port)
        if spool:
            values["spool_folder"] = "spool"
        config = printing.settings_text(**values)
        svc = self.run_service(folder, config, http_port)
        printed = receipt(b"printed before %d" % round_number, 120)
        printed_id = http_client.post_job(svc, printed).json()["id"]
        http_client.follow(svc, printed_id, "printed")
        self.assertEqual(printer.wait_bytes(len(printed)), printed)
        printing.wait_released(printer)  # (a port held open would take the next job into the void)
        printer.unplug()
        waiting = receipt(b"waiting %d" % round_number, 90)
        waiting_job = request(http_port, "POST", "/jobs", body=waiting).json()
        cancelled_id = request(http_port, "POST", "/jobs", body=b"cancelled before the restart").json()["id"]
        self.assertEqual(request(http_port, "DELETE", "/jobs/%d" % cancelled_id).status, 200)
        before = request(http_port, "GET", "/jobs/%d" % waiting_job["id"]).json()
        if stop == signal.SIGKILL:
            os.killpg(svc.proc.pid, signal.SIGKILL)
        else:
            svc.proc.send_signal(stop)
            self.assertEqual(svc.wait_exit(), 0)
        svc.stop()

        again = self.run_service(folder, config, http_port)
        ids = [printed_id, waiting_job["id"], cancelled_id]
        answers = [request(http_port, "GET", "/jobs/%d" % job) for job in ids]
        if spool:
            self.assertEqual([a.status for a in answers], [200] * 3, answers)
            states = [a.json()["state"] for a in answers]
            # (The waiting job is held once the first try after the start has failed.)
            self.assertIn(states[1], ("queued", "held"), answers)
            self.assertEqual([states[0], states[2]], ["printed", "cancelled"], answers)
            after = answers[1].json()
            # The same job: its id, its size, its client and when it came, from before the restart.
            for field in ("id", "size", "client", "arrived"):
                self.assertEqual(after[field], before[field], field)
            self.assertGreaterEqual(after["age"], before["age"])
        else:
            self.assertEqual([a.status for a in answers], [404] * 3, answers)
        newer = http_client.post_job(again, b"after the restart").json()["id"]
        self.assertGreater(newer, max(ids))
        printer.plug()
        if spool:
            self.assertEqual(http_client.follow(again, waiting_job["id"], "printed")["delivered"], len(waiting))
        http_client.follow(again, newer, "printed")
        expected = printed + (waiting if spool else b"") + b"after the restart"
        self.assertEqual(printer.wait_bytes(len(expected)), expected)
        printing.wait_removed(again, 2 if spool else 1)
        self.assertEqual(bytes(printer.data), expected, "a job printed twice, or the cancelled one")


@unittest.skipIf(harness.under_wine(), "Wine gives a Windows program no POSIX signals")
class HttpStop(unittest.TestCase):
    def test_a_stop_ends_streams_and_waits_and_says_what_is_left(self):
        missing, _ = harness.missing_port()
        svc = http_client.start(self, connection="serial", serial_port=missing)
        http_client.post_job(svc, b"left behind")
        # Queued behind a job tried again and again: the poll below watches a job that does not
        # change.
        job = http_client.post_job(svc, b"also left").json()["id"]
        # Held from the first failed try on, through every try after it.
        http_client.follow(svc, job, "held")
        events = harness.connect(svc.http_port)
        self.addCleanup(events.close)
        events.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        events.recv(65536)
        poll = harness.connect(svc.http_port)
        self.addCleanup(poll.close)
        poll.sendall(b"GET /jobs/%d?wait=60 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % job)
        # A status read on a connection of its own: the service has read the long poll by then.
        self.assertEqual(request(svc.http_port, "GET", "/status").status, 200)
        svc.proc.send_signal(15)
        self.assertEqual(svc.wait_exit(), 0)
        self.assertEqual(svc.lines()[-1], texts.STOPPED + "2" + texts.STOPPED_BYTES + "20" + texts.STOPPED_LOST)
        # Both end with the service, long before the minute of the poll (the socket's timeout
        # is shorter and would fail the read).
        self.assertEqual(poll.recv(65536), b"")
        while events.recv(65536):
            pass


class HttpOffLoopback(unittest.TestCase):
    """server_host 0.0.0.0: every request needs the token; without one the intake does not
    start, and the raw port works as before."""

    def start(self, **values):
        self.printer = printing.printer(self)
        port, self.http_port = harness.free_port("0.0.0.0"), harness.free_port("0.0.0.0")
        values.update(connection="serial", serial_port=self.printer.port_name, serial_delay=0,
                      server_host="0.0.0.0", server_port=port, http_port=self.http_port)
        svc = harness.Service(config=printing.settings_text(**values))
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_listening()
        svc.host, svc.port = "127.0.0.1", port
        return svc

    def test_without_a_token_the_intake_does_not_start(self):
        svc = self.start()
        svc.wait_for(texts.HTTP_NEEDS_TOKEN + "0.0.0.0" + texts.HTTP_NEEDS_TOKEN_END)
        with self.assertRaises(OSError):
            harness.connect(self.http_port).close()
        printing.send(svc, b"raw still prints")
        self.assertEqual(self.printer.wait_bytes(16), b"raw still prints")

    def test_every_request_needs_the_token(self):
        svc = self.start(http_token="'s3cret-token'")
        svc.wait_for(lambda l: l.startswith(texts.HTTP_LISTENING + "0.0.0.0"))
        cases = [("missing", {}, 401), ("wrong", {"Authorization": "Bearer s3cret-tokeN"}, 401),
                 ("another scheme", {"Authorization": "Basic s3cret-token"}, 401),
                 ("a prefix of it", {"Authorization": "Bearer s3cret"}, 401),
                 ("the scheme in small letters", {"Authorization": "bearer s3cret-token"}, 201),
                 ("right", {"Authorization": "Bearer s3cret-token"}, 201)]
        for what, fields, status in cases:
            with self.subTest(what):
                answer = request(self.http_port, "POST", "/jobs", body=b"TOKEN " + what.encode() + b"\n",
                                 headers=fields)
                self.assertEqual(answer.status, status, answer)
                read = request(self.http_port, "GET", "/status", headers=fields)
                self.assertEqual(read.status, 200 if status == 201 else 401)
                metrics = request(self.http_port, "GET", "/metrics", headers=fields)
                self.assertEqual(metrics.status, 200 if status == 201 else 401)
        printed = b"TOKEN the scheme in small letters\nTOKEN right\n"
        self.assertEqual(self.printer.wait_bytes(len(printed)), printed)
        self.assertEqual(printing.add_lines(svc), [34, 12])


class HttpOff(unittest.TestCase):
    def test_without_http_port_no_line_and_nothing_listens_but_the_raw_port(self):
        printer = printing.printer(self)
        svc = printing.start(self, connection="serial", serial_port=printer.port_name, serial_delay=0)
        printing.send(svc, b"plain")
        printer.wait_bytes(5)
        printing.wait_removed(svc)
        self.assertFalse(any("HTTP" in line for line in svc.lines()), svc.lines())


if __name__ == "__main__":
    unittest.main()
