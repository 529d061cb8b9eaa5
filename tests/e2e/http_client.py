"""A small HTTP client for the HTTP intake's tests, on the standard library: requests with
their answer's status, fields and JSON, and raw requests written byte by byte."""
import http.client
import json
import socket
import time

import harness
import printing
import texts


class Answer:
    def __init__(self, response, body):
        self.status = response.status
        self.fields = {k.lower(): v for k, v in response.getheaders()}
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "<%d %r %r>" % (self.status, self.fields, self.body[:300])


def request(port, method, path, body=None, headers=None, host="127.0.0.1", encode_chunked=False):
    """One request on a connection of its own; the answer."""
    conn = http.client.HTTPConnection(host, port, timeout=harness.DEADLINE)
    try:
        conn.request(method, path, body=body, headers=headers or {}, encode_chunked=encode_chunked)
        response = conn.getresponse()
        return Answer(response, response.read())
    finally:
        conn.close()


def raw_exchange(port, data, host="127.0.0.1", half_close=False):
    """Writes `data` as it is and reads until the service closes; what came back. With
    `half_close` the sending side ends after the data, as a client that has no more to send."""
    with harness.connect(port, host) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # what the service answered before it closed is still read
        if half_close:
            s.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return received


def status_of(raw):
    """The status code of a raw answer."""
    line = raw.split(b"\r\n", 1)[0]
    return int(line.split()[1]) if line.startswith((b"HTTP/1.1 ", b"HTTP/1.0 ")) else None


def start(test, **values):
    """The service with the HTTP intake on a free port of loopback (svc.http_port)."""
    http_port = harness.free_port()
    values.setdefault("http_port", http_port)
    svc = printing.start(test, **values)
    svc.wait_for(lambda l: l.startswith(texts.HTTP_LISTENING), what="the HTTP intake's line")
    svc.http_port = http_port
    return svc


def start_printers(test, entries):
    """The service with these entries of `printers:` (a dict each) and the HTTP intake on a free
    port of loopback (svc.http_port)."""
    http_port = harness.free_port()
    entries_text = "printers:\n" + "".join(
        "  - {%s}\n" % ", ".join("%s: %s" % item for item in entry.items()) for entry in entries)
    svc = harness.Service(config=printing.settings_text(http_port=http_port) + entries_text)
    test.addCleanup(svc.cleanup)
    svc.start()
    svc.wait_for(lambda l: texts.HTTP_LISTENING in l, what="the HTTP intake's line")
    svc.http_port = http_port
    return svc


def post_job(svc, data, headers=None):
    answer = request(svc.http_port, "POST", "/jobs", body=data, headers=headers)
    if answer.status != 201:
        raise AssertionError("POST /jobs: %r" % answer)
    return answer


def follow(svc, job_id, state, seconds=5):
    """Long-polls the job until it is in `state`; its last answer. (With progress=1, so that
    every state it passes is seen, also "printing".)"""
    end = time.monotonic() + harness.DEADLINE
    path = "/jobs/%d" % job_id
    while True:
        answer = request(svc.http_port, "GET", path)
        path = "/jobs/%d?wait=%s&progress=1" % (job_id, seconds)
        if answer.status != 200:
            raise AssertionError("GET /jobs/%d: %r" % (job_id, answer))
        if answer.json()["state"] == state:
            return answer.json()
        if time.monotonic() > end:
            raise AssertionError("job %d never %s: %r" % (job_id, state, answer))


def refused_lines(svc):
    return [l for l in svc.lines() if l.startswith(texts.HTTP_REFUSED)]
