"""A cloud print server of the suite's own, written from the protocol's developer guide: the
printer polls with a POST (JSON: printerMAC, statusCode, ...), the answer says whether a job is
ready (jobReady, mediaTypes, jobToken), the printer fetches it with a GET (?mac=&type=&token=)
and confirms it with a DELETE (?mac=&code=&token=). It serves HTTPS on loopback with a
certificate from a CA the test makes with openssl, and records every request with the time it
came and what the printer stand-in had received by then."""
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

import harness


# RSA keys: Wine's TLS (for WinHTTP) and OpenSSL both take them.
KEY = ("-newkey", "rsa:2048")


class Authority:
    """A CA of the test's own, and server certificates it signs (or another CA signs)."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="rawspool-ca-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.ca_key, self.ca_cert = self._ca("ca")

    def _run(self, *args):
        subprocess.run(["openssl"] + list(args), check=True, cwd=self.dir,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _ca(self, name):
        key, cert = os.path.join(self.dir, name + ".key"), os.path.join(self.dir, name + ".pem")
        self._run("req", "-x509", *KEY, "-nodes",
                  "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=rawspool test CA " + name,
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        return key, cert

    def server(self, names=("localhost",), addresses=("127.0.0.1", "::1"), other_ca=False):
        """A key and a certificate chain for a server of these names and addresses."""
        tag = "server%d" % len(os.listdir(self.dir))
        ca_key, ca_cert = self._ca(tag + "-ca") if other_ca else (self.ca_key, self.ca_cert)
        key, csr = os.path.join(self.dir, tag + ".key"), os.path.join(self.dir, tag + ".csr")
        cert, ext = os.path.join(self.dir, tag + ".pem"), os.path.join(self.dir, tag + ".ext")
        alt = ",".join(["DNS:" + n for n in names] + ["IP:" + a for a in addresses])
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n" % alt)
        self._run("req", *KEY, "-nodes", "-keyout", key,
                  "-out", csr, "-subj", "/CN=" + (names[0] if names else addresses[0]))
        self._run("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                  "-days", "2", "-extfile", ext)
        return key, cert


class Job:
    def __init__(self, data, media="application/octet-stream", token=None, offers=None):
        self.token = token
        self.media = media
        self.data = data
        # What the server offers for it: media type -> bytes.
        self.offers = offers or {media: data}


class CloudServer:
    """One server on a loopback port: `jobs` is its queue (the first is offered), `polls`,
    `gets` and `deletes` what the printer asked. `printer`, a stand-in with `data`, is sampled at
    each DELETE. stop() and start() take it away and bring it back on the same port."""

    def __init__(self, test, authority=None, cert=None, host="127.0.0.1", printer=None):
        self.test = test
        self.host = host
        self.port = harness.free_port(host)
        self.authority = authority
        self.cert = cert  # (key, chain); None: plain http
        self.printer = printer
        self.jobs = []
        self.polls, self.gets, self.deletes = [], [], []
        self.requests = []  # (method, path, headers) of every request, in order
        self.lock = threading.Condition()
        self.reoffer_confirmed = False  # a confirmed job stays offered (the server lost the DELETE)
        self.delete_status = 200
        self.answer_extra = {}  # more fields for every poll answer
        self.on_poll = None  # called with the poll's JSON, under the lock
        self.hold = set()  # methods whose requests wait for `released`
        self.released = threading.Event()
        self.httpd = None
        self.connections = set()  # open connections, ended at stop() as a server that goes ends them
        self.start()
        test.addCleanup(self.stop)

    @property
    def url(self):
        scheme = "https" if self.cert else "http"
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s://%s:%d/cloudprnt.php" % (scheme, host, self.port)

    def add(self, job):
        with self.lock:
            self.jobs.append(job)
            job.added_at = time.monotonic()
            self.lock.notify_all()
        return job

    def start(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                with server.lock:
                    server.connections.add(self.connection)

            def finish(self):
                with server.lock:
                    server.connections.discard(self.connection)
                super().finish()

            def _reply(self, status, body=b"", content_type="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _query(self):
                return {k: v[0] for k, v in urllib.parse.parse_qs(
                    urllib.parse.urlparse(self.path).query, keep_blank_values=True).items()}

            def _note(self):
                with server.lock:
                    server.requests.append((self.command, self.path, dict(self.headers)))
                    server.lock.notify_all()
                # A server that takes its time: the request waits until the test releases it.
                if self.command in server.hold:
                    server.released.wait(harness.DEADLINE)

            def do_POST(self):
                self._note()
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length) or b"{}")
                with server.lock:
                    body["_at"] = time.monotonic()
                    server.polls.append(body)
                    if server.on_poll:
                        server.on_poll(body)
                    job = server.jobs[0] if server.jobs else None
                    answer = {"jobReady": job is not None}
                    if job is not None:
                        answer["mediaTypes"] = list(job.offers)
                        if job.token is not None:
                            answer["jobToken"] = job.token
                    answer.update(server.answer_extra)
                    server.lock.notify_all()
                self._reply(200, json.dumps(answer).encode())

            def do_GET(self):
                self._note()
                query = self._query()
                with server.lock:
                    query["_at"] = time.monotonic()
                    server.gets.append(query)
                    job = server.jobs[0] if server.jobs else None
                    server.lock.notify_all()
                if job is None or query.get("type") not in job.offers:
                    self._reply(404, b"no job")
                    return
                self._reply(200, job.offers[query["type"]], query["type"])

            def do_DELETE(self):
                self._note()
                query = self._query()
                with server.lock:
                    query["_at"] = time.monotonic()
                    if server.printer is not None:
                        query["_printed"] = bytes(server.printer.data)
                    server.deletes.append(query)
                    if server.delete_status == 200 and server.jobs and not server.reoffer_confirmed:
                        if server.jobs[0].token is None or server.jobs[0].token == query.get("token"):
                            server.jobs.pop(0)
                    server.lock.notify_all()
                self._reply(server.delete_status, b"{}")

        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET

        class Server(http.server.ThreadingHTTPServer):
            address_family = family
            daemon_threads = True
            allow_reuse_address = True

        self.httpd = Server((self.host, self.port), Handler)
        if self.cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.cert[1], self.cert[0])
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.released.set()
        if self.httpd is None:
            return
        self.httpd.shutdown()
        self.httpd.server_close()
        with self.lock:
            for connection in list(self.connections):
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.thread.join(harness.DEADLINE)
        self.httpd = None

    def wait(self, predicate, what, timeout=harness.DEADLINE):
        end = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                remaining = end - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("the cloud server never saw %s (polls %d, gets %d, deletes %d)" % (
                        what, len(self.polls), len(self.gets), len(self.deletes)))
                self.lock.wait(remaining)

    def wait_polls(self, count, what=None):
        self.wait(lambda: len(self.polls) >= count, what or "%d polls" % count)


def cloud_settings(server, authority=None, interval=1, **values):
    values = dict(values)
    values["cloud_url"] = server.url
    values["cloud_interval"] = interval
    if authority is not None:
        values["cloud_ca"] = "'%s'" % authority.ca_cert
    return values


def png(width, height, pixel):
    """A grey-and-alpha PNG (colour type 4, 8 bits) of pixel(x, y) -> (grey, alpha)."""
    import struct
    import zlib
    rows = b"".join(b"\0" + bytes(v for x in range(width) for v in pixel(x, y)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 4, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def _tdiv(a, b):
    """Division toward zero, as C++ divides."""
    q = abs(a) // b
    return q if a >= 0 else -q


def reference_raster(width, height, pixel, printer_width, language="escpos", band=1024):
    """The test's own rendering of the image: transparency over white, narrowed to the printer's
    width by the mean of each dot's area, Floyd-Steinberg to one bit, as GS v 0 bands or ^GFA."""
    levels = [[(g * a + 255 * (255 - a) + 127) // 255 for g, a in (pixel(x, y) for x in range(width))]
              for y in range(height)]
    if width > printer_width:
        new_h = max(1, (height * printer_width + width // 2) // width)
        fitted = []
        for y in range(new_h):
            top = y * height // new_h
            bottom = max(top + 1, (y + 1) * height // new_h)
            row = []
            for x in range(printer_width):
                left = x * width // printer_width
                right = max(left + 1, (x + 1) * width // printer_width)
                total = sum(levels[sy][sx] for sy in range(top, bottom) for sx in range(left, right))
                count = (bottom - top) * (right - left)
                row.append((total + count // 2) // count)
            fitted.append(row)
        levels, width, height = fitted, printer_width, new_h
    row_bytes = (width + 7) // 8
    bits = bytearray(row_bytes * height)
    current = [0] * (width + 2)
    for y in range(height):
        nxt = [0] * (width + 2)
        for x in range(width):
            level = levels[y][x] * 16 + current[x + 1]
            black = level < 128 * 16
            error = level - (0 if black else 255 * 16)
            if black:
                bits[y * row_bytes + x // 8] |= 0x80 >> (x % 8)
            current[x + 2] += _tdiv(error * 7, 16)
            nxt[x] += _tdiv(error * 3, 16)
            nxt[x + 1] += _tdiv(error * 5, 16)
            nxt[x + 2] += _tdiv(error * 1, 16)
        current = nxt
    if language == "zpl":
        per_band = max(1, 99999 // row_bytes)
        out = "^XA"
        for top in range(0, height, per_band):
            rows = min(per_band, height - top)
            count = rows * row_bytes
            out += "^FO0,%d^GFA,%d,%d,%d,%s^FS" % (top, count, count, row_bytes,
                                                   bits[top * row_bytes:(top + rows) * row_bytes].hex().upper())
        return (out + "^XZ").encode()
    out = bytearray()
    for top in range(0, height, band):
        rows = min(band, height - top)
        out += bytes([0x1D, 0x76, 0x30, 0, row_bytes & 0xFF, row_bytes >> 8, rows & 0xFF, rows >> 8])
        out += bits[top * row_bytes:(top + rows) * row_bytes]
    return bytes(out)
