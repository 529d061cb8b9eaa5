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
        harness.until(lambda: printer_now()["state"] == "waiting for the printer", "waiting for the printer")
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


@unittest.skipIf(harness.under_wine(), "Wine gives a Windows program no POSIX signals")
class HttpStop(unittest.TestCase):
    def test_a_stop_ends_streams_and_waits_and_says_what_is_left(self):
        missing, _ = harness.missing_port()
        svc = http_client.start(self, connection="serial", serial_port=missing)
        http_client.post_job(svc, b"left behind")
        # Queued behind a job tried again and again: the poll below watches a job that does not
        # change.
        job = http_client.post_job(svc, b"also left").json()["id"]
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
                 ("right", {"Authorization": "Bearer s3cret-token"}, 201)]
        for what, fields, status in cases:
            with self.subTest(what):
                answer = request(self.http_port, "POST", "/jobs", body=b"TOKEN " + what.encode() + b"\n",
                                 headers=fields)
                self.assertEqual(answer.status, status, answer)
                read = request(self.http_port, "GET", "/status", headers=fields)
                self.assertEqual(read.status, 200 if status == 201 else 401)
        self.assertEqual(self.printer.wait_bytes(12), b"TOKEN right\n")
        self.assertEqual(printing.add_lines(svc), [12])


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
