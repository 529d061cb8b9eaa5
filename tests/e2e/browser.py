"""A headless chromium for the black-box suite, driven through tests/browser/driver.js
(playwright-core, installed there by `npm ci`), and the pages of other origins that the tests
serve. The browser runs on this Linux machine also when the service under test is
rawspool.exe under Wine: it reaches the service over loopback like any client."""
import http.server
import json
import os
import queue
import shutil
import subprocess
import threading

import harness

BROWSER_DIR = os.environ.get("RAWSPOOL_BROWSER_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "browser")


def node():
    found = os.environ.get("RAWSPOOL_NODE") or shutil.which("node")
    if not found:
        raise AssertionError("node is not installed; the browser tests need it (and npm ci in tests/browser)")
    return found


class Browser:
    """One chromium with a fresh profile; each call waits for its answer with the deadline."""

    def __init__(self, args=()):
        """`args`: more of chromium's own arguments."""
        if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
            raise AssertionError("playwright-core is not installed: run `npm ci` in tests/browser")
        env = dict(os.environ, RAWSPOOL_CHROMIUM_ARGS=json.dumps(list(args)))
        self.proc = subprocess.Popen(
            [node(), os.path.join(BROWSER_DIR, "driver.js")], cwd=BROWSER_DIR, env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self._answers = queue.Queue()
        self._stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self._stderr.append(self.proc.stderr.read()), daemon=True).start()
        first = self._answer(harness.DEADLINE * 2, "the browser's start")
        if "error" in first:
            raise AssertionError(first["error"])

    def _read(self):
        for line in self.proc.stdout:
            self._answers.put(json.loads(line))
        self._answers.put(None)

    def _answer(self, timeout, what):
        try:
            answer = self._answers.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the browser did not answer %s in time" % what)
        if answer is None:
            self.proc.wait(timeout=harness.DEADLINE)
            err = self._stderr[0].decode("utf-8", "replace") if self._stderr else ""
            raise AssertionError("the browser's driver ended (status %s):\n%s" % (self.proc.returncode, err))
        return answer

    def call(self, op, timeout=None, **args):
        self.proc.stdin.write((json.dumps(dict(op=op, **args)) + "\n").encode())
        self.proc.stdin.flush()
        # The driver's own waits end first, so that their error is the one reported.
        answer = self._answer((timeout or harness.DEADLINE * 1000) / 1000 + harness.DEADLINE, op)
        if "error" in answer:
            raise AssertionError("browser %s: %s" % (op, answer["error"]))
        return answer

    def open(self, url, width=1200, height=900):
        return Page(self, self.call("open", url=url, width=width, height=height)["page"])

    def grant(self, permissions, origin=None):
        self.call("grant", permissions=list(permissions), origin=origin)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.call("quit")
            except (AssertionError, BrokenPipeError):
                pass
        try:
            self.proc.wait(timeout=harness.DEADLINE)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(timeout=harness.DEADLINE)
        self.proc.stdin.close()
        self.proc.stdout.close()


class Page:
    def __init__(self, browser, page_id):
        self.browser, self.id = browser, page_id

    def eval(self, expr):
        """The value of a JavaScript expression in the page (a promise is awaited)."""
        return self.browser.call("eval", page=self.id, expr=expr)["value"]

    def wait(self, expr, what=None):
        """Waits, with the deadline, until a JavaScript expression is truthy; its value."""
        timeout = int(harness.DEADLINE * 1000)
        try:
            return self.browser.call("wait", timeout=timeout, page=self.id, expr=expr)["value"]
        except AssertionError as e:
            raise AssertionError("%s never held in the page (%s); the page's log:\n%s" % (
                what or expr, e, "\n".join(self.log())))

    def click(self, selector):
        self.browser.call("click", page=self.id, selector=selector)

    def press(self, key):
        self.browser.call("press", page=self.id, key=key)

    def screenshot(self, path):
        self.browser.call("screenshot", page=self.id, path=path)

    def log(self):
        return self.browser.call("log", page=self.id)["messages"]

    def frames(self, expr):
        """[(url, the expression's value)] of each frame in the page."""
        return [(f["url"], f["value"]) for f in self.browser.call("frames", page=self.id, expr=expr)["frames"]]

    def close(self):
        self.browser.call("close", page=self.id)


class PageServer:
    """Serves one HTML page on a loopback port of its own: a web application of another origin
    than the service. Its address is `origin`; set_body() gives the page (once the service's
    address is known)."""

    def __init__(self, html="", host="127.0.0.1"):
        self.set_body(html)
        self.files = {}  # path -> (content type, bytes): what the page loads from its own origin
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path in owner.files:
                    kind, body = owner.files[self.path]
                elif self.path in ("/", "/index.html"):
                    kind, body = "text/html; charset=utf-8", owner.body
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, harness.free_port(host)), Handler)
        self.server.daemon_threads = True
        self.origin = "http://%s:%d" % (host, self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def set_body(self, html):
        self.body = html.encode("utf-8")

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def artefact(name):
    """Where a test keeps a file for whoever looks at the run: the build folder's artefacts."""
    folder = os.environ.get("RAWSPOOL_ARTEFACTS") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "artefacts")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)
