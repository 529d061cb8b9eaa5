"""End to end, in a real browser (headless chromium): a web application of another loopback
origin prints a receipt with fetch() through the HTTP intake and follows its job to
"printed"; the same page from an origin not in http_origins fails in the browser and prints
nothing, also with a text/plain POST that needs no preflight; the status page shows the
printer's state, its last error and the queued jobs, cancels a queued job with its button,
follows the printer when it comes back, and says so when the service is gone until it
answers again; an installed printer out of paper shows so first, and clears. Screenshots of
the status page are kept in the build's artefacts."""
import base64
import json
import os
import time
import unittest
import urllib.request

import browser
import harness
import printing
import texts

# The web application: a till that prints with fetch() and follows its job.
TILL_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>till</title></head><body>
<p>A till of another origin.</p>
<script>
const SERVICE = %(service)s;
function bytesOf(b64) { return Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)); }
// POST /jobs with the receipt's bytes; what came back, or the error the browser gave.
window.printReceipt = async (b64, type, mode) => {
  const init = { method: "POST", body: bytesOf(b64), headers: type ? { "Content-Type": type } : {} };
  if (mode) init.mode = mode;
  try {
    const r = await fetch(SERVICE + "/jobs", init);
    if (r.type === "opaque") return { opaque: true };
    return { status: r.status, body: await r.json() };
  } catch (e) {
    return { error: String(e) };
  }
};
// GET /jobs/N?wait=S until the job is printed or cancelled; every state seen on the way.
window.followJob = async (id) => {
  const seen = [];
  for (;;) {
    const r = await fetch(SERVICE + "/jobs/" + id + "?wait=5");
    const job = await r.json();
    if (seen[seen.length - 1] !== job.state) seen.push(job.state);
    if (job.state === "printed" || job.state === "cancelled") return { job, seen };
  }
};
</script></body></html>
"""

# A receipt: ESC @, text, every byte value, a cut.
RECEIPT = b"\x1b@Web till, receipt 1\r\n" + bytes(range(256)) + b"\r\nThank you\r\n\x1dV\x00"


def get_json(svc, path):
    """What the service answers to a GET without an Origin, as a program on this computer asks."""
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (svc.http_port, path), timeout=harness.DEADLINE) as r:
        return json.loads(r.read())


def queued_ids(status):
    return [job["id"] for job in status["printers"][0]["queue"]["list"]]


def b64(data):
    return base64.b64encode(data).decode()


class BrowserTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = browser.Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def pages(self):
        """A page server for an origin that the service lists, and one for an origin it does not."""
        allowed = browser.PageServer("")
        other = browser.PageServer("")
        self.addCleanup(allowed.close)
        self.addCleanup(other.close)
        return allowed, other

    def service(self, origins, printer, **values):
        http_port = harness.free_port()
        values.setdefault("serial_delay", 0)
        svc = printing.start(self, connection="serial", serial_port=printer.port_name, http_port=http_port,
                             http_origins=json.dumps(origins), **values)
        svc.wait_for(lambda line: line.startswith(texts.HTTP_LISTENING), what="the HTTP intake's listening line")
        svc.http_port = http_port
        svc.url = "http://127.0.0.1:%d" % http_port
        return svc

    def till(self, server, svc):
        server.set_body(TILL_PAGE % {"service": json.dumps(svc.url)})
        page = self.browser.open(server.origin + "/")
        self.addCleanup(page.close)
        return page

    def test_a_page_of_a_listed_origin_prints_and_follows_its_job(self):
        allowed, _ = self.pages()
        printer = printing.printer(self)
        svc = self.service([allowed.origin], printer)
        page = self.till(allowed, svc)
        # application/octet-stream is no "simple" type: the browser asks first (a preflight).
        answer = page.eval("printReceipt(%s, 'application/octet-stream')" % json.dumps(b64(RECEIPT)))
        self.assertEqual(answer.get("status"), 201, answer)
        job = answer["body"]
        self.assertEqual((job["state"], job["size"]), ("queued", len(RECEIPT)), job)
        self.assertIsInstance(job["id"], int)
        followed = page.eval("followJob(%d)" % job["id"])
        self.assertEqual(followed["job"]["state"], "printed", followed)
        self.assertEqual(followed["job"]["delivered"], len(RECEIPT), followed)
        self.assertEqual(followed["seen"][-1], "printed")
        self.assertEqual(printer.wait_bytes(len(RECEIPT)), RECEIPT)
        self.assertEqual(printing.add_lines(svc), [len(RECEIPT)])

    def test_a_page_of_another_origin_fails_and_prints_nothing(self):
        allowed, other = self.pages()
        printer = printing.printer(self)
        svc = self.service([allowed.origin], printer)
        page = self.till(other, svc)
        before = len(svc.lines())
        # (what, content type, fetch mode): with a preflight; a text/plain POST that the browser
        # sends without asking; the same as no-cors, where the page never sees an answer.
        for what, kind, mode in (("preflighted", "application/octet-stream", None),
                                 ("text/plain, no preflight", "text/plain", None),
                                 ("text/plain, no-cors", "text/plain", "no-cors")):
            with self.subTest(what):
                answer = page.eval("printReceipt(%s, %s, %s)" % (
                    json.dumps(b64(RECEIPT)), json.dumps(kind), json.dumps(mode)))
                if mode == "no-cors":
                    self.assertEqual(answer, {"opaque": True})
                else:
                    self.assertIn("TypeError", answer.get("error", ""), answer)
                # The service refused the request (the preflight, or the POST itself) with a
                # line of its own, before reading a body.
                svc.wait_for(lambda line: line.startswith(texts.HTTP_REFUSED) and " /jobs: 403 " in line, before,
                             what="the refusal's line")
                before = len(svc.lines())
        # Then a job from the listed origin: the printer gets it and nothing else, so none of
        # the refused requests printed, then or later.
        listed = self.till(allowed, svc)
        answer = listed.eval("printReceipt(%s, 'text/plain')" % json.dumps(b64(RECEIPT)))
        self.assertEqual(answer.get("status"), 201, answer)
        self.assertEqual(listed.eval("followJob(%d)" % answer["body"]["id"])["job"]["state"], "printed")
        self.assertEqual(printer.wait_bytes(len(RECEIPT)), RECEIPT)
        self.assertEqual(printing.add_lines(svc), [len(RECEIPT)])
        self.assertEqual(bytes(printer.data), RECEIPT)

    def test_status_page_shows_the_queue_cancels_and_follows_the_printer(self):
        printer = printing.printer(self)
        printer.unplug()  # missing until the test brings it: the jobs wait
        svc = self.service([], printer)
        first, second, third = b"first job\r\n" * 3, b"second job\r\n" * 5, b"third job\r\n" * 2
        for n, job in enumerate((first, second, third), 1):
            printing.send(svc, job)
            svc.wait_count(printing.is_add, n, what="Add line %d" % n)
        svc.wait_for(lambda line: line.startswith(texts.EXCEPTION), what="a failed open")
        harness.until(lambda: len(queued_ids(get_json(svc, "/status"))) >= 2, "two jobs listed in the queue")
        second_id, third_id = queued_ids(get_json(svc, "/status"))[-2:]

        page = self.browser.open(svc.url + "/", width=1200, height=1000)
        self.addCleanup(page.close)
        card = "document.querySelector('article.printer')"
        row = "document.querySelector('tr[data-job=\"%d\"]')" % second_id
        page.wait("%s && %s.dataset.state === 'held'" % (card, card), "the printer's state")
        self.assertEqual(page.eval("%s.querySelector('.state-text').textContent" % card), "Waiting for the printer")
        self.assertIn(texts.EXCEPTION, page.eval("%s.querySelector('.last-error .error-text').textContent" % card))
        self.assertFalse(page.eval("%s.querySelector('.last-error').hidden" % card))
        page.wait(row, "the second job's row")
        self.assertEqual(page.eval("%s.querySelector('td.size').title" % row), "%d bytes" % len(second))
        self.assertEqual(page.eval("document.title"), "Waiting for the printer · rawspool")
        self.assertEqual(page.eval("document.getElementById('connection').dataset.state"), "live")
        suffix = "-wine" if harness.under_wine() else ""
        page.screenshot(browser.artefact("status-page%s.png" % suffix))
        # On a phone's width nothing runs off the side: not the page, not the queue's table.
        phone = self.browser.open(svc.url + "/", width=390, height=844)
        phone.wait(row, "the second job's row on a phone")
        self.assertLessEqual(phone.eval("document.documentElement.scrollWidth"), 390)
        self.assertEqual(phone.eval("(() => { const w = document.querySelector('.table-wrap');"
                                    " return w.scrollWidth - w.clientWidth; })()"), 0)
        phone.screenshot(browser.artefact("status-page-phone%s.png" % suffix))
        phone.close()

        # A cancel asks first: the click alone cancels nothing, and "Keep it" leaves the job.
        page.click('button[data-cancel="%d"]' % second_id)
        question = page.wait("!%s.querySelector('.confirm').hidden && %s.querySelector('.confirm-question').textContent"
                             % (row, row), "the question before a cancel")
        self.assertEqual(question, "Cancel job %d?" % second_id)
        self.assertIn(get_json(svc, "/jobs/%d" % second_id)["state"], ("queued", "held"))
        page.click('tr[data-job="%d"] button[data-keep]' % second_id)
        page.wait("%s.querySelector('.confirm').hidden && !%s.querySelector('button[data-cancel]').hidden" % (row, row),
                  "the question gone")
        self.assertIn(get_json(svc, "/jobs/%d" % second_id)["state"], ("queued", "held"))
        page.click('button[data-cancel="%d"]' % second_id)
        page.click('button[data-confirm="%d"]' % second_id)
        page.wait("!%s" % row, "the cancelled job gone from the queue")
        message = page.wait("!document.getElementById('message').hidden && "
                            "document.getElementById('message').textContent", "the cancel's message")
        self.assertEqual(message, "Job %d is cancelled; it will not print." % second_id)
        self.assertEqual(get_json(svc, "/jobs/%d" % second_id)["state"], "cancelled")

        # The keyboard alone reaches the next job's button and cancels it.
        button = 'button[data-cancel="%d"]' % third_id
        for _ in range(20):
            if page.eval("document.activeElement === document.querySelector(%s)" % json.dumps(button)):
                break
            page.press("Tab")
        else:
            self.fail("Tab never reached the Cancel button of job %d" % third_id)
        page.press("Enter")
        # The question takes the focus; Enter answers it.
        page.wait("document.activeElement && document.activeElement.dataset.confirm === '%d'" % third_id,
                  "the focus on the question's answer")
        page.press("Enter")
        page.wait("!document.querySelector('tr[data-job=\"%d\"]')" % third_id, "the third job gone from the queue")
        self.assertEqual(get_json(svc, "/jobs/%d" % third_id)["state"], "cancelled")

        # The printer comes: the first job prints, the page follows it to idle.
        printer.plug()
        self.assertEqual(printer.wait_bytes(len(first)), first)
        printing.wait_removed(svc)
        page.wait("%s.dataset.state === 'idle'" % card, "the printer idle again")
        page.wait("%s.querySelector('.queue-table').hidden && %s.querySelector('.in-flight').hidden" % (card, card),
                  "an empty queue and nothing in flight")
        self.assertEqual(page.eval("%s.querySelector('.queue-summary').textContent" % card), "Nothing waiting.")
        self.assertEqual(bytes(printer.data), first, "the cancelled job printed")
        self.assertEqual(page.eval("document.getElementById('version').textContent"),
                         get_json(svc, "/status")["version"])
        # Nothing the page loads or runs fails (under its own Content-Security-Policy).
        self.assertEqual([m for m in page.log() if m.startswith(("pageerror", "error", "requestfailed"))], [],
                         "the page's own errors")

    def test_status_page_shows_the_job_in_flight_and_why_it_cannot_be_cancelled(self):
        printer = printing.printer(self, read=False)  # nobody reads yet: the first job stays in flight
        # Small parts, so that some of them fit in the pty before it is full: the job in flight
        # has delivered some of its bytes, not all.
        svc = self.service([], printer, serial_buffer=1000)
        big, small = os.urandom(200000), b"after the big one\r\n"
        for n, job in enumerate((big, small), 1):
            printing.send(svc, job)
            svc.wait_count(printing.is_add, n, what="Add line %d" % n)

        def flight_and_queue():
            printer_status = get_json(svc, "/status")["printers"][0]
            flight = printer_status["in_flight"]
            return flight and flight["delivered"] > 0 and queued_ids(get_json(svc, "/status"))
        harness.until(flight_and_queue, "the big job in flight and the small one queued")
        status = get_json(svc, "/status")["printers"][0]
        self.assertNotIn(status["in_flight"]["id"], [job["id"] for job in status["queue"]["list"] if job["state"] == "queued"])
        # (The big job may come in several blocks, each a job of its own.)
        flight_id, flight_size = status["in_flight"]["id"], status["in_flight"]["size"]
        queued_id = queued_ids(get_json(svc, "/status"))[-1]

        page = self.browser.open(svc.url + "/")
        self.addCleanup(page.close)
        card = "document.querySelector('article.printer')"
        page.wait("%s && %s.dataset.state === 'printing'" % (card, card), "the printer printing")
        page.wait("%s.querySelector('.in-flight').dataset.job === '%d'" % (card, flight_id), "the job in flight")
        bar = "%s.querySelector('.in-flight-progress')" % card
        self.assertEqual(page.eval("%s.max" % bar), flight_size)
        self.assertGreater(page.eval("%s.value" % bar), 0)
        self.assertLess(page.eval("%s.value" % bar), flight_size)
        self.assertIsNone(page.eval("document.querySelector('button[data-cancel=\"%d\"]')" % flight_id),
                          "a Cancel button for the job in flight")

        # The job a button names starts printing between the page's last update and the click
        # (made here by pointing the queued job's button at the job in flight): the service
        # answers 409, and the page says why instead of failing.
        page.eval("document.querySelector('button[data-cancel=\"%d\"]').dataset.cancel = '%d'" % (queued_id, flight_id))
        page.click('button[data-cancel="%d"]' % flight_id)
        page.click('button[data-confirm="%d"]' % flight_id)
        message = page.wait("!document.getElementById('message').hidden && "
                            "document.getElementById('message').textContent", "the cancel's message")
        self.assertEqual(message, "Job %d has already started printing, so it can no longer be cancelled." % flight_id)
        self.assertEqual(page.eval("document.getElementById('message').dataset.kind"), "warn")

        printer.start_reading()
        self.assertEqual(printer.wait_bytes(len(big) + len(small)), big + small)
        page.wait("%s.dataset.state === 'idle' && %s.querySelector('.in-flight').hidden" % (card, card),
                  "the printer idle again")

    def test_status_page_prints_a_test_page_with_its_button(self):
        printer = printing.printer(self)
        svc = self.service([], printer, printer_status="zpl")
        page = self.browser.open(svc.url + "/")
        self.addCleanup(page.close)
        button = "document.querySelector('article.printer button.test-page')"
        page.wait("%s && !%s.hidden" % (button, button), "the test page's button")
        page.click("article.printer button.test-page")
        message = page.wait("!document.getElementById('message').hidden && "
                            "document.getElementById('message').textContent", "the answer's message")
        self.assertRegex(message, r"^A test page is queued as job \d+\.$")
        self.assertEqual(page.eval("document.getElementById('message').dataset.kind"), "ok")
        printer.wait_until(lambda: b"^XZ\n" in printer.data, what="the whole label")
        self.assertTrue(bytes(printer.data).startswith(b"^XA"), printer.data)
        self.assertEqual([m for m in page.log() if m.startswith(("pageerror", "error", "requestfailed"))], [])

    def test_status_page_does_not_render_in_a_frame_of_another_origin(self):
        printer = printing.printer(self)
        svc = self.service([], printer)
        framing = browser.PageServer("")
        self.addCleanup(framing.close)
        framing.set_body('<!DOCTYPE html><title>framing</title><iframe id="f" src="%s/" width="800" height="600">'
                         '</iframe>' % svc.url)
        page = self.browser.open(framing.origin + "/")
        self.addCleanup(page.close)
        # The frame's load ends (as an error page, once the browser refused to show it).
        frames = []
        harness.until(lambda: frames.append(page.frames("document.readyState")) or
                      (frames[-1] and frames[-1][0][1] == "complete"), "the frame loaded")
        rendered = page.frames("!!document.getElementById('printers')")
        self.assertEqual(len(rendered), 1, rendered)
        self.assertIs(rendered[0][1], False, "the status page rendered in another origin's frame: %r" % rendered)
        self.assertTrue(any("frame-ancestors" in m or "Refused to display" in m for m in page.log()) or
                        not rendered[0][0].startswith(svc.url), page.log())
        # And a queue longer than the table's rows shows the first ones and counts the rest.
        printer.unplug()
        for n in range(23):
            printing.send(svc, b"job %d\r\n" % n)
            svc.wait_count(printing.is_add, n + 1, what="Add line %d" % (n + 1))
        status = self.browser.open(svc.url + "/", width=390, height=844)
        self.addCleanup(status.close)
        card = "document.querySelector('article.printer')"
        status.wait("%s && %s.dataset.state === 'held'" % (card, card), "the printer held")
        more = status.wait("document.querySelector('tr.more') && document.querySelector('tr.more').textContent",
                           "the count of the jobs not shown")
        shown = status.eval("document.querySelectorAll('tr[data-job]').length")
        self.assertEqual(shown, 20)
        self.assertEqual(more, "and 3 more jobs waiting")
        # The question before a cancel fits a phone's width too.
        first = status.eval("document.querySelector('tr[data-job]').dataset.job")
        status.click('button[data-cancel="%s"]' % first)
        status.wait("document.querySelector('button[data-confirm=\"%s\"]')" % first, "the question on a phone")
        self.assertLessEqual(status.eval("document.documentElement.scrollWidth"), 390)
        self.assertEqual(status.eval("(() => { const w = document.querySelector('.table-wrap');"
                                     " return w.scrollWidth - w.clientWidth; })()"), 0)
        suffix = "-wine" if harness.under_wine() else ""
        status.screenshot(browser.artefact("status-page-phone-queue%s.png" % suffix))

    def test_status_page_says_when_the_service_is_gone_and_reconnects(self):
        printer = printing.printer(self)
        svc = self.service([], printer)
        page = self.browser.open(svc.url + "/")
        self.addCleanup(page.close)
        gone = "!document.getElementById('gone').hidden"
        page.wait("document.getElementById('connection').dataset.state === 'live'", "the page live")
        self.assertFalse(page.eval(gone))
        svc.stop()
        page.wait(gone, "the banner that the service does not answer")
        self.assertEqual(page.eval("document.getElementById('connection').dataset.state"), "gone")
        self.assertTrue(page.eval("document.title.startsWith('(no answer)')"))
        self.assertTrue(page.eval("[...document.querySelectorAll('button.cancel')].every((b) => b.disabled)"))

        again = harness.Service(workdir=svc.dir)
        self.addCleanup(again.cleanup)
        again.start()
        again.wait_listening()
        page.wait("!(%s) && document.getElementById('connection').dataset.state === 'live'" % gone,
                  "the page live again")


# A till on a page of its own origin, which the browser takes as public (on the internet), with
# rawspool.js: imported from the service, or from a copy beside the page (MODULE).
WEB_TILL_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>web till</title></head><body>
<p>A till on the internet.</p>
<script type="module">
import { connect } from %(module)s;
const rawspool = connect(%(service)s);
function bytesOf(b64) { return Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)); }
// Prints and follows the job: the job printed, or the error's name and text.
window.printAndFollow = async (b64) => {
  try {
    const job = await rawspool.print(bytesOf(b64));
    return { queued: job, printed: await rawspool.follow(job) };
  } catch (e) {
    return { error: e.name, message: e.message, reason: e.reason || null, job: e.job || null };
  }
};
window.followAgain = async (id) => {
  try {
    return { printed: await rawspool.follow(id) };
  } catch (e) {
    return { error: e.name, message: e.message };
  }
};
window.tillReady = true;
</script></body></html>
"""


class WebTill(unittest.TestCase):
    """rawspool.js on a public page, as a real web till meets the browser (Local Network Access,
    Chromium 142 and later): it prints once the user lets the page reach this computer, and
    fails with a named error when not."""

    @classmethod
    def setUpClass(cls):
        # Two pages of origins the browser takes as public: one the user lets reach this
        # computer, one never asked.
        cls.allowed = browser.PageServer("")
        cls.refused = browser.PageServer("")
        overrides = ",".join("127.0.0.1:%s=public" % server.origin.rsplit(":", 1)[1]
                             for server in (cls.allowed, cls.refused))
        cls.browser = browser.Browser(args=["--ip-address-space-overrides=" + overrides])
        cls.browser.grant(["local-network-access"], origin=cls.allowed.origin)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.allowed.close()
        cls.refused.close()

    def service(self, printer, **values):
        http_port = harness.free_port()
        svc = printing.start(self, connection="serial", serial_port=printer.port_name, serial_delay=0,
                             http_port=http_port,
                             http_origins=json.dumps([self.allowed.origin, self.refused.origin]), **values)
        svc.wait_for(lambda line: line.startswith(texts.HTTP_LISTENING), what="the HTTP intake's listening line")
        svc.http_port = http_port
        svc.url = "http://127.0.0.1:%d" % http_port
        return svc

    def till(self, server, svc, module=None, service=None):
        """The till's page on `server`, with rawspool.js from the service or, as `module`, a copy."""
        if module is not None:
            server.files["/rawspool.js"] = ("text/javascript; charset=utf-8", module)
        server.set_body(WEB_TILL_PAGE % {"module": json.dumps(server.origin + "/rawspool.js" if module else
                                                               svc.url + "/rawspool.js"),
                                         "service": json.dumps(service or svc.url)})
        page = self.browser.open(server.origin + "/")
        self.addCleanup(page.close)
        page.wait("window.tillReady === true", "the till's module loaded")
        return page

    def module_copy(self, svc):
        with urllib.request.urlopen(svc.url + "/rawspool.js", timeout=harness.DEADLINE) as r:
            self.assertEqual(r.headers["Content-Type"], "text/javascript; charset=utf-8")
            return r.read()

    def test_a_public_page_prints_once_it_may_reach_this_computer(self):
        printer = printing.printer(self)
        svc = self.service(printer)
        page = self.till(self.allowed, svc)
        done = page.eval("printAndFollow(%s)" % json.dumps(b64(RECEIPT)))
        self.assertNotIn("error", done, done)
        self.assertEqual((done["printed"]["state"], done["printed"]["delivered"]), ("printed", len(RECEIPT)))
        self.assertEqual(done["printed"]["id"], done["queued"]["id"])
        self.assertEqual(printer.wait_bytes(len(RECEIPT)), RECEIPT)

    def test_a_public_page_not_let_reach_this_computer_gets_the_named_error(self):
        printer = printing.printer(self)
        svc = self.service(printer)
        before = len(svc.lines())
        page = self.till(self.refused, svc, module=self.module_copy(svc))
        failed = page.eval("printAndFollow(%s)" % json.dumps(b64(RECEIPT)))
        self.assertEqual(failed.get("error"), "LocalNetworkAccessError", failed)
        # The browser sent nothing: no job, no refusal.
        printing.send(svc, b"raw")
        svc.wait_count(printing.is_add, 1)
        self.assertEqual(printing.add_lines(svc), [3])
        self.assertEqual([l for l in svc.lines()[before:] if l.startswith(texts.HTTP_REFUSED)], [])
        self.assertEqual(printer.wait_bytes(3), b"raw")

    def test_errors_are_told_apart_by_name(self):
        printer = printing.printer(self)
        printer.unplug()  # missing: a job is held
        svc = self.service(printer)
        page = self.till(self.allowed, svc)
        held = page.eval("printAndFollow(%s)" % json.dumps(b64(RECEIPT)))
        self.assertEqual(held.get("error"), "HeldError", held)
        self.assertTrue(held["reason"].startswith(texts.EXCEPTION), held)
        job = held["job"]["id"]
        self.assertEqual(urllib.request.urlopen(urllib.request.Request(
            "%s/jobs/%d" % (svc.url, job), method="DELETE"), timeout=harness.DEADLINE).status, 200)
        self.assertEqual(page.eval("followAgain(%d)" % job).get("error"), "CancelledError")
        # A service that does not answer (nothing listens there).
        gone = self.till(self.allowed, svc, module=self.module_copy(svc),
                         service="http://127.0.0.1:%d" % harness.free_port())
        self.assertEqual(gone.eval("printAndFollow(%s)" % json.dumps(b64(RECEIPT))).get("error"), "UnreachableError")
        self.assertEqual(printing.add_lines(svc), [len(RECEIPT)])


# A page on the internet that follows the service's events: every condition the printer told,
# in order, each once.
CONDITION_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>shop monitor</title></head><body>
<script>
window.conditions = [];
const events = new EventSource(%(service)s + "/events");
events.addEventListener("status", (event) => {
  const printer = JSON.parse(event.data).printers[0];
  const last = window.conditions[window.conditions.length - 1];
  if (last !== printer.condition) window.conditions.push(printer.condition);
});
</script></body></html>
"""


@unittest.skipIf(harness.under_wine(), "Wine's spooler says nothing of a CUPS queue's state (test_spooler_status)")
class PrinterCondition(unittest.TestCase):
    """What the printer says of itself, on the status page: an installed printer whose CUPS
    backend runs out of paper (printer_status: spooler) shows "Out of paper" first, large, and
    clears when paper is back; a public page that follows /events sees the same."""

    @classmethod
    def setUpClass(cls):
        import spooler_printer
        cls.queue = spooler_printer.PaperOutQueue()
        cls.public = browser.PageServer("")
        cls.browser = browser.Browser(
            args=["--ip-address-space-overrides=127.0.0.1:%s=public" % cls.public.origin.rsplit(":", 1)[1]])
        cls.browser.grant(["local-network-access"], origin=cls.public.origin)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.public.close()
        cls.queue.cleanup()

    def test_out_of_paper_shown_first_and_cleared(self):
        http_port = harness.free_port()
        svc = printing.start(self, connection="printer", printer_name=self.queue.name, printer_delay=0,
                             printer_status="spooler", status_interval=100, http_port=http_port,
                             http_origins=json.dumps([self.public.origin]))
        svc.wait_for(lambda line: line.startswith(texts.HTTP_LISTENING), what="the HTTP intake's listening line")
        svc.http_port = http_port
        svc.url = "http://127.0.0.1:%d" % http_port
        ready = svc.wait_for(texts.PRINTER_STATUS_IS + "Ready")

        page = self.browser.open(svc.url + "/", width=1200, height=900)
        self.addCleanup(page.close)
        self.public.set_body(CONDITION_PAGE % {"service": json.dumps(svc.url)})
        monitor = self.browser.open(self.public.origin + "/")
        self.addCleanup(monitor.close)
        card = "document.querySelector('article.printer')"
        page.wait("%s && %s.dataset.condition === 'ok'" % (card, card), "the printer ready")
        self.assertEqual(page.eval("%s.querySelector('.state-text').textContent" % card), "Idle")
        self.assertFalse(page.eval("%s.classList.contains('stopped')" % card))
        # No language of its own: no test page.
        self.assertTrue(page.eval("%s.querySelector('button.test-page').hidden" % card))
        monitor.wait("window.conditions.includes('ok')", "the public page's first event")

        self.queue.paper_out()
        receipt = b"\x1b@receipt printed once paper is back\n"
        with urllib.request.urlopen(urllib.request.Request(svc.url + "/jobs", data=receipt, method="POST"),
                                    timeout=harness.DEADLINE) as r:
            job = json.loads(r.read())["id"]
        out = svc.wait_for(texts.PRINTER_STATUS_IS + "Out of paper", start=ready)
        told = time.monotonic()
        page.wait("%s.classList.contains('stopped') && %s.querySelector('.state-text').textContent === 'Out of paper'"
                  % (card, card), "Out of paper on the page")
        shown = time.monotonic()
        # How long the page took after the console told it, for whoever reads the run (the
        # machine is shared: no bound is asserted).
        print("status page: Out of paper shown %.0f ms after the console line" % ((shown - told) * 1000))
        self.assertEqual(page.eval("%s.dataset.condition" % card), "paper_out")
        self.assertIn("Load paper", page.eval("%s.querySelector('.state-hint').textContent" % card))
        self.assertEqual(page.eval("document.title"), "Out of paper · rawspool")
        page.screenshot(browser.artefact("status-page-out-of-paper.png"))
        monitor.wait("window.conditions.includes('paper_out')", "paper out on the public page")

        self.queue.paper_in()
        svc.wait_for(texts.PRINTER_STATUS_IS + "Ready", start=out)
        page.wait("!%s.classList.contains('stopped') && %s.dataset.condition === 'ok'" % (card, card),
                  "the page cleared")
        self.assertNotEqual(page.eval("%s.querySelector('.state-text').textContent" % card), "Out of paper")
        page.screenshot(browser.artefact("status-page-paper-back.png"))
        self.assertEqual(monitor.wait("window.conditions.slice(-2).join(' ') === 'paper_out ok' && window.conditions"),
                         ["ok", "paper_out", "ok"])
        harness.until(lambda: get_json(svc, "/jobs/%d" % job)["state"] == "printed", "the receipt printed")
        self.assertEqual(self.queue.printed()[-1], receipt)
        self.assertEqual([m for m in page.log() if m.startswith(("pageerror", "error", "requestfailed"))], [])
        self.assertEqual([m for m in monitor.log() if m.startswith("pageerror")], [])


if __name__ == "__main__":
    unittest.main()
