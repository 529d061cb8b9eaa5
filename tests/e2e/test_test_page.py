"""End to end: POST /printers/NAME/test-page queues a short page in the printer's language
(printer_status escpos or zpl) as a job like any other, which reaches the printer whole; a
printer whose language is not known refuses with 409; the access rules are those of POST
/jobs (a page of another origin is refused)."""
import unittest

import harness
import http_client
import printing
import texts


class TestPage(unittest.TestCase):
    def start_named(self):
        """kitchen (ESC/POS), labels (ZPL) and plain (printer_status absent), each on a pty."""
        self.printers = {name: printing.printer(self, index=i) for i, name in enumerate(("kitchen", "labels", "plain"))}
        languages = {"kitchen": "escpos", "labels": "zpl", "plain": None}
        entries = []
        for name, pty in self.printers.items():
            entry = dict(name=name, connection="serial", serial_port=pty.port_name, serial_delay=0,
                         server_port=harness.free_port())
            if languages[name]:
                entry["printer_status"] = languages[name]
            entries.append(entry)
        return http_client.start_printers(self, entries)

    def post(self, svc, name, headers=None):
        return http_client.request(svc.http_port, "POST", "/printers/%s/test-page" % name, headers=headers)

    def wait_page(self, pty, start, end):
        """The page the pty received: from `start` through the first `end` after it (a printer
        that is heard may also get its status requests, before and after a job)."""
        def page():
            data = bytes(pty.data)
            first = data.find(start)
            last = data.find(end, first) if first >= 0 else -1
            return data[first:last + len(end)] if last >= 0 else None
        pty.wait_until(lambda: page() is not None, what="a whole test page")
        return page()

    def test_a_page_in_each_language_through_the_queue(self):
        svc = self.start_named()
        cases = [("kitchen", b"\x1b@", b"\x1dV\x42\x03"), ("labels", b"^XA", b"^XZ\n")]
        for name, start, end in cases:
            with self.subTest(name):
                answer = self.post(svc, name)
                self.assertEqual(answer.status, 201, answer)
                job = answer.json()["id"]
                self.assertEqual(answer.fields["location"], "/jobs/%d" % job)
                page = self.wait_page(self.printers[name], start, end)
                self.assertIn(b"Test page", page)
                self.assertIn(name.encode(), page)
                harness.until(lambda: http_client.request(svc.http_port, "GET", "/jobs/%d" % job).json()["state"]
                              in ("delivered", "printed"), "the test page's job handed over")
                self.assertEqual(http_client.request(svc.http_port, "GET", "/jobs/%d" % job).json()["size"], len(page))
        status = http_client.request(svc.http_port, "GET", "/status").json()
        self.assertEqual({p["name"]: p["test_page"] for p in status["printers"]},
                         {"kitchen": True, "labels": True, "plain": False})

    def test_refused(self):
        svc = self.start_named()
        cases = [("the language is not known", "plain", "POST", {}, 409),
                 ("no such printer", "nowhere", "POST", {}, 404),
                 ("a GET", "kitchen", "GET", {}, 405),
                 ("a page of another origin", "kitchen", "POST", {"Origin": "http://127.0.0.9:8000"}, 403),
                 ("a page with no Origin but another site", "kitchen", "POST", {"Sec-Fetch-Site": "cross-site"}, 403)]
        for what, name, method, headers, status in cases:
            with self.subTest(what):
                answer = http_client.request(svc.http_port, method, "/printers/%s/test-page" % name, headers=headers)
                self.assertEqual(answer.status, status, answer)
        # None of them printed anything.
        self.assertEqual(printing.add_lines(svc), [])

    def test_the_one_printer_of_a_flat_file(self):
        pty = printing.printer(self)
        svc = http_client.start(self, connection="serial", serial_port=pty.port_name, serial_delay=0,
                                printer_status="zpl")
        answer = http_client.request(svc.http_port, "POST", "/printers//test-page")
        self.assertEqual(answer.status, 201, answer)
        page = self.wait_page(pty, b"^XA", b"^XZ\n")
        self.assertNotIn(b"Printer:", page)


if __name__ == "__main__":
    unittest.main()
