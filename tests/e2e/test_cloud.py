"""End to end: cloud printing. Each printer with cloud_url polls a cloud print server of the
suite's own (cloudprnt.py: HTTPS on loopback, its certificate from a CA the test makes and
hands over as cloud_ca), fetches the job it has ready, prints it and only then confirms it;
a job is kept with its token before it is queued, so that a kill, a server gone for a while or
the same job offered again neither loses it nor prints it twice."""
import base64
import json
import os
import re
import tempfile
import shutil
import signal
import time
import unittest

import cloudprnt
import harness
import http_client
import printer_simulator as sim
import printing
import texts


def fresh_folder(test):
    folder = tempfile.mkdtemp(prefix="rawspool-cloud-")
    test.addCleanup(shutil.rmtree, folder, True)
    return folder


def run(test, folder, **values):
    """The service in `folder` (kept across runs) with these settings, once it listens."""
    values.setdefault("serial_delay", 0)
    return printing.start(test, workdir=folder, **values)


def line_of(svc, predicate, what=None):
    """The first line that satisfies predicate, once there is one."""
    index = svc.wait_for(predicate, what=what)
    return svc.lines()[index]


def announced_id(svc):
    line = line_of(svc, lambda l: l.startswith(texts.CLOUD_POLLING), what="the polling line")
    return line.rsplit(texts.CLOUD_POLLING_AS, 1)[1]


def failure_lines(svc):
    return [l for l in svc.lines() if l.startswith(texts.CLOUD_FAILED)]


# Wine's WinHTTP makes no TLS connection to the suite's server (error 12157, a secure channel
# error, whatever the key or the TLS version): under Wine the table runs over plain http on
# loopback, which WinHTTP serves, and the certificate cases are native only.
WINE_NO_TLS = "Wine's WinHTTP does no TLS with the suite's server (error 12157)"


class Site:
    """A CA, a server with a certificate of it, and a pty printer the server can look at."""

    def __init__(self, test, plain=None, host="127.0.0.1", language=None, **cert):
        if plain is None:
            plain = harness.under_wine()
        self.test = test
        self.authority = None if plain else cloudprnt.Authority(test)
        # A printer the service hears (printer_status) answers as the manual says.
        self.printer = sim.SimulatedSerialPrinter(test, language) if language else printing.printer(test)
        chain = None if plain else self.authority.server(**cert)
        self.server = cloudprnt.CloudServer(test, cert=chain, host=host, printer=self.printer)
        self.folder = fresh_folder(test)

    def settings(self, **values):
        values.setdefault("serial_port", self.printer.port_name)
        return cloudprnt.cloud_settings(self.server, self.authority, **values)

    def run(self, **values):
        return run(self.test, self.folder, **self.settings(**values))


class CloudJobs(unittest.TestCase):
    def test_a_raw_job_prints_byte_for_byte_and_is_confirmed_after_printing(self):
        # Every byte value, with and without a spool folder, with and without a token; the
        # confirmation comes once the printer has every byte, never before.
        data = bytes(range(256)) * 40 + os.urandom(3000)
        for spool in (False, True):
            for token in ("job-1 & more/?", None):
                with self.subTest(spool=spool, token=token):
                    site = Site(self)
                    extra = {"spool_folder": "spool"} if spool else {}
                    svc = site.run(**extra)
                    mac = announced_id(svc)
                    site.server.add(cloudprnt.Job(data, token=token))
                    site.server.wait(lambda: site.server.deletes, "the confirmation")
                    self.assertEqual(site.printer.wait_bytes(len(data)), data)
                    [get] = site.server.gets
                    self.assertEqual((get["mac"], get["type"], get.get("token")),
                                     (mac, "application/octet-stream", token))
                    [delete] = site.server.deletes
                    self.assertEqual((delete["mac"], delete["code"], delete.get("token")), (mac, "200 OK", token))
                    # Confirmed once the job left the queue printed, not before.
                    confirmed = svc.wait_for(lambda l: l == texts.CLOUD_JOB_CONFIRMED + "200 OK")
                    self.assertLess(svc.lines().index(texts.REMOVED), confirmed)
                    poll = site.server.polls[0]
                    self.assertEqual((poll["printerMAC"], poll["statusCode"]), (mac, "200 OK"))
                    # Nothing more is fetched once the server has no job.
                    site.server.wait_polls(len(site.server.polls) + 2)
                    self.assertEqual(len(site.server.gets), 1)
                    self.assertEqual(bytes(site.printer.data), data)

    def test_an_image_prints_as_the_printers_raster_command(self):
        # A grey-and-alpha PNG wider than the printer's width: rendered, narrowed and dithered
        # as the test's own reference does it, in ESC/POS (two widths) and in ZPL.
        def pixel(x, y):
            return ((x * 3 + y * 7) % 256, 255 if (x // 16 + y // 8) % 3 else (x * 5) % 256)

        cases = [("escpos", None, 700, 60, 576), ("escpos", 384, 700, 60, 384), ("escpos", None, 203, 1100, 576),
                 ("zpl", 120, 150, 30, 120), ("zpl", None, 900, 20, 812)]
        for language, width, w, h, dots in cases:
            with self.subTest(language=language, width=width, size=(w, h)):
                site = Site(self, language=language)
                extra = {"printer_status": language}
                if width:
                    extra["cloud_width"] = width
                svc = site.run(**extra)
                image = cloudprnt.png(w, h, pixel)
                expected = cloudprnt.reference_raster(w, h, pixel, dots, language)
                site.server.add(cloudprnt.Job(image, offers={"image/png": image}, token="img"))
                site.server.wait(lambda: site.server.deletes, "the confirmation")
                # The raster whole, with the printer's status requests only before or after it.
                site.printer.wait_until(lambda: expected in bytes(site.printer.data), what="the raster")
                sim.split_stream(site.printer.data, [expected],
                                 sim.ESCPOS_REQUESTS if language == "escpos" else sim.ZPL_REQUESTS)
                self.assertEqual(site.server.gets[0]["type"], "image/png")
                self.assertEqual(site.server.deletes[0]["code"], "200 OK")
                svc.wait_for(lambda l: l.startswith(texts.CLOUD_JOB_FETCHED) and l.endswith("(image/png)"))

    def test_media_the_printer_cannot_take_are_refused_with_their_code(self):
        # An image for a printer whose language is not known, and one that is no PNG: nothing
        # printed, the job cleared at the server with the guide's code.
        cases = [({}, {"image/png": cloudprnt.png(8, 8, lambda x, y: (0, 255))}, "510"),
                 ({"printer_status": "escpos"}, {"image/png": b"\x89PNG\r\n\x1a\nnot really"}, "511"),
                 ({}, {"text/vnd.star.markup": b"[plain]"}, "510")]
        for extra, offers, code in cases:
            with self.subTest(code=code, offers=list(offers)):
                site = Site(self, language=extra.get("printer_status"))
                svc = site.run(**extra)
                site.server.add(cloudprnt.Job(b"", offers=offers, token="t"))
                site.server.wait(lambda: site.server.deletes, "the refusal")
                self.assertTrue(site.server.deletes[0]["code"].startswith(code), site.server.deletes[0])
                svc.wait_for(lambda l: l.startswith(texts.CLOUD_JOB_REFUSED) and l.endswith(code))
                # Nothing but the status requests of a printer that is heard.
                sim.split_stream(site.printer.data, [], sim.ESCPOS_REQUESTS)

    def test_the_status_code_follows_the_printer_and_nothing_is_fetched_while_it_cannot_print(self):
        site = Site(self)
        site.printer.unplug()
        svc = site.run(serial_delay=0)
        announced_id(svc)
        site.server.wait(lambda: any(p["statusCode"] == "200 OK" for p in site.server.polls), "a poll saying 200")
        # A job from a till that cannot reach the printer: it is held, and the server hears it.
        local = os.urandom(500)
        printing.send(svc, local)
        site.server.wait(lambda: any(p["statusCode"].startswith("4") for p in site.server.polls), "a 4xx poll")
        site.server.add(cloudprnt.Job(b"cloud job", token="c1"))
        held_polls = len(site.server.polls)
        site.server.wait_polls(held_polls + 3)
        self.assertEqual(site.server.gets, [], "fetched while the printer could not print")
        site.printer.plug()
        site.server.wait(lambda: site.server.deletes, "the confirmation")
        self.assertEqual(site.printer.wait_bytes(len(local) + 9), local + b"cloud job")
        self.assertTrue(site.server.polls[-1]["statusCode"].startswith("2"))

    def test_a_server_gone_three_intervals_and_back_loses_nothing_and_prints_nothing_twice(self):
        # The first job is fetched while the printer is away; the server goes; the printer comes
        # back and prints it, and its confirmation fails for three intervals (one second each).
        site = Site(self)
        server = site.server
        first, second = os.urandom(2000), os.urandom(3000)
        site.printer.unplug()
        svc = site.run(spool_folder="spool")
        server.add(cloudprnt.Job(first, token="first"))
        svc.wait_for(printing.is_add, what="the first job's Add line")
        server.stop()
        site.printer.plug()
        site.printer.wait_bytes(len(first))
        svc.wait_for(lambda l: l.startswith(texts.CLOUD_FAILED), what="the failure line")
        started = time.monotonic()
        while time.monotonic() - started < 3.5:
            time.sleep(0.1)
        self.assertEqual(len(failure_lines(svc)), 1, failure_lines(svc))
        server.start()
        server.wait(lambda: server.deletes, "the confirmation after the server came back")
        svc.wait_for(lambda l: l == texts.CLOUD_ANSWERS_AGAIN, what="the line that it answers again")
        server.add(cloudprnt.Job(second, token="second"))
        server.wait(lambda: len(server.deletes) >= 2, "the second confirmation")
        self.assertEqual(site.printer.wait_bytes(len(first) + len(second)), first + second)
        self.assertEqual([g["token"] for g in server.gets], ["first", "second"])
        self.assertEqual([d["token"] for d in server.deletes], ["first", "second"])
        self.assertEqual(svc.lines().count(texts.CLOUD_ANSWERS_AGAIN), 1)

    def test_a_kill_after_the_fetch_prints_once_after_the_restart_and_then_confirms(self):
        # The printer is away while the job is fetched: kept in the spool folder with its token;
        # the service is killed; started again with the printer there, it prints it once and
        # confirms it, and fetches it no more although the server offered it all along.
        for token in ("kept-1", None):
            with self.subTest(token=token):
                site = Site(self)
                site.printer.unplug()
                data = os.urandom(5000)
                first = site.run(spool_folder="spool")
                site.server.add(cloudprnt.Job(data, token=token))
                first.wait_for(lambda l: l.startswith(texts.CLOUD_JOB_FETCHED), what="the fetched line")
                first.wait_for(printing.is_add, what="the Add line")
                first.stop()
                self.assertEqual(site.server.deletes, [])
                site.printer.plug()
                second = site.run(spool_folder="spool")
                site.server.wait(lambda: site.server.deletes, "the confirmation after the restart")
                self.assertEqual(site.printer.wait_bytes(len(data)), data)
                self.assertEqual(len(site.server.gets), 1, "fetched again after the restart")
                self.assertEqual(site.server.deletes[0].get("token"), token)
                confirmed = second.wait_for(lambda l: l == texts.CLOUD_JOB_CONFIRMED + "200 OK")
                self.assertLess(second.lines().index(texts.REMOVED), confirmed, "confirmed before it printed")
                site.server.wait_polls(len(site.server.polls) + 2)
                self.assertEqual(bytes(site.printer.data), data)
                second.stop()

    def test_the_same_job_offered_twice_prints_once(self):
        # A server that lost the confirmation and offers the printed job again; one that refuses
        # the first confirmations: the job prints once, its confirmation is sent again.
        for case in ("offered again", "confirmation refused"):
            with self.subTest(case=case):
                site = Site(self)
                data = os.urandom(1500)
                if case == "offered again":
                    site.server.reoffer_confirmed = True
                else:
                    site.server.delete_status = 500
                svc = site.run(spool_folder="spool")
                site.server.add(cloudprnt.Job(data, token="twice"))
                site.server.wait(lambda: len(site.server.deletes) >= 3, "three confirmations")
                with site.server.lock:
                    site.server.reoffer_confirmed = False
                    site.server.delete_status = 200
                done = len(site.server.deletes)
                site.server.wait(lambda: not site.server.jobs, "the job cleared")
                site.server.wait_polls(len(site.server.polls) + 2)
                self.assertEqual(bytes(site.printer.data), data)
                self.assertEqual(len(site.server.gets), 1)
                self.assertTrue(all(d["token"] == "twice" and d["code"] == "200 OK" for d in site.server.deletes))
                self.assertGreater(len(site.server.deletes), done - 1)
                svc.stop()


@unittest.skipIf(harness.under_wine(), "Wine gives a Windows program no POSIX signals")
class CloudStop(unittest.TestCase):
    def test_a_stop_while_the_server_takes_its_time_ends_at_once(self):
        # A poll, and a job's fetch, that the server does not answer: the stop ends them and
        # the service exits; a job whose fetch was cut is fetched again at the next start and
        # prints once.
        for held in ("POST", "GET"):
            with self.subTest(held=held):
                site = Site(self)
                data = os.urandom(700)
                site.server.hold = {held}
                svc = site.run(spool_folder="spool")
                site.server.add(cloudprnt.Job(data, token="held"))
                site.server.wait(lambda: any(r[0] == held for r in site.server.requests), "the held request")
                svc.proc.send_signal(signal.SIGTERM)
                self.assertEqual(svc.wait_exit(), 0)
                self.assertTrue(svc.lines()[-1].startswith(texts.STOPPED), svc.lines()[-3:])
                self.assertEqual(bytes(site.printer.data), b"")
                site.server.hold = set()
                site.server.released.set()
                again = site.run(spool_folder="spool")
                site.server.wait(lambda: site.server.deletes, "the confirmation after the restart")
                self.assertEqual(site.printer.wait_bytes(len(data)), data)
                site.server.wait_polls(len(site.server.polls) + 2)
                self.assertEqual(bytes(site.printer.data), data)
                again.stop()


class CloudTrust(unittest.TestCase):
    def test_a_certificate_that_does_not_check_is_refused_with_its_reason(self):
        # (case, the server's certificate, whether cloud_ca is handed over, the reason's words)
        cases = [("for another name", {"names": ("other.example",), "addresses": ()}, True, "mismatch"),
                 ("from an unknown CA", {"other_ca": True}, True, "issuer"),
                 ("the system's store only", {}, False, "issuer")]
        if harness.under_wine():
            self.skipTest(WINE_NO_TLS)
        for what, cert, with_ca, reason in cases:
            with self.subTest(what):
                site = Site(self, plain=False, **cert)
                settings = site.settings()
                self.assertTrue(settings["cloud_url"].startswith("https://"))
                if not with_ca:
                    del settings["cloud_ca"]
                svc = run(self, site.folder, **settings)
                site.server.add(cloudprnt.Job(b"never", token="x"))
                line = line_of(svc, lambda l: l.startswith(texts.CLOUD_FAILED), what="the refusal")
                self.assertIn("certificate", line)
                self.assertIn(reason, line.lower())
                # Tried again at each interval (one second) for longer than two, said once; the
                # server never got a request.
                time.sleep(2.5)
                self.assertEqual(len(failure_lines(svc)), 1)
                self.assertEqual(site.server.requests, [])
                self.assertEqual(bytes(site.printer.data), b"")

    def test_plain_http_only_to_a_loopback_address(self):
        site = Site(self, plain=True)
        svc = site.run()
        site.server.add(cloudprnt.Job(b"over plain http", token="p"))
        site.server.wait(lambda: site.server.deletes, "the confirmation")
        self.assertEqual(site.printer.wait_bytes(15), b"over plain http")
        for url, words in (("http://192.0.2.7/cloud", "http only for a loopback"),
                           ("ftp://127.0.0.1/", "https://"), ("https:///nohost", "no host")):
            with self.subTest(url=url):
                other = run(self, fresh_folder(self), serial_port=site.printer.port_name, cloud_url=url)
                line = line_of(other, lambda l: l.startswith(texts.CLOUD_NOT_STARTED), what="the refusal")
                self.assertIn(words, line)

    def test_the_token_is_sent_as_basic_authentication(self):
        site = Site(self)
        svc = site.run(cloud_token="'shop-7:S3cret'")
        site.server.add(cloudprnt.Job(b"authorised", token="a"))
        site.server.wait(lambda: site.server.deletes, "the confirmation")
        expected = "Basic " + base64.b64encode(b"shop-7:S3cret").decode()
        self.assertTrue(site.server.requests)
        for method, path, headers in site.server.requests:
            self.assertEqual(headers.get("Authorization"), expected, (method, path))
        self.assertFalse(any("S3cret" in line for line in svc.lines()))


class CloudIdentity(unittest.TestCase):
    def test_the_id_is_stable_per_printer_and_may_be_set(self):
        site = Site(self)
        first = site.run()
        derived = announced_id(first)
        self.assertRegex(derived, r"^[0-9a-f]{2}(:[0-9a-f]{2}){5}$")
        self.assertEqual(int(derived[:2], 16) & 3, 2, "not a locally administered unicast address")
        first.stop()
        again = run(self, fresh_folder(self), **site.settings())
        self.assertEqual(announced_id(again), derived, "not stable across restarts")
        set_one = run(self, fresh_folder(self), **site.settings(cloud_id="'00-11-62-0A-0B-0C'"))
        self.assertEqual(announced_id(set_one), "00:11:62:0a:0b:0c")
        site.server.wait(lambda: any(p["printerMAC"] == "00:11:62:0a:0b:0c" for p in site.server.polls), "its poll")
        wrong = run(self, fresh_folder(self), **site.settings(cloud_id="'not-a-mac'"))
        wrong.wait_for(lambda l: l.startswith(texts.CLOUD_NOT_STARTED) and "cloud_id" in l)

    def test_two_printers_have_ids_of_their_own(self):
        site = Site(self)
        other = printing.printer(self, 1)
        ca = "cloud_ca: '%s'\n" % site.authority.ca_cert if site.authority else ""
        config = ("cloud_url: %s\ncloud_interval: 1\n%sserial_delay: 0\nprinters:\n"
                  "  - {name: front, serial_port: '%s', server_port: %d}\n"
                  "  - {name: back, serial_port: '%s', server_port: %d}\n") % (
            site.server.url, ca, site.printer.port_name, harness.free_port(), other.port_name, harness.free_port())
        svc = harness.Service(config=config, workdir=site.folder)
        self.addCleanup(svc.cleanup)
        svc.start()
        svc.wait_count(lambda l: texts.CLOUD_POLLING in l, 2)
        ids = {l.split("] ", 1)[0]: l.rsplit(texts.CLOUD_POLLING_AS, 1)[1] for l in svc.lines()
               if texts.CLOUD_POLLING in l}
        self.assertEqual(set(ids), {"[front", "[back"})
        self.assertNotEqual(ids["[front"], ids["[back"])
        site.server.wait(lambda: {p["printerMAC"] for p in site.server.polls} >= set(ids.values()), "both polls")


class CloudStatus(unittest.TestCase):
    def test_the_status_shows_each_cloud_link(self):
        site = Site(self)
        http_port = harness.free_port()
        svc = site.run(http_port=http_port)
        svc.wait_for(lambda l: l.startswith(texts.HTTP_LISTENING), what="the HTTP intake's line")
        site.server.add(cloudprnt.Job(b"status job", token="s"))
        site.server.wait(lambda: site.server.deletes, "the confirmation")
        status = json.loads(http_client.request(http_port, "GET", "/status").body)
        [printer] = status["printers"]
        cloud = printer["cloud"]
        self.assertEqual((cloud["url"], cloud["jobs_fetched"]), (site.server.url, 1))
        self.assertIsNotNone(cloud["last_poll"])
        self.assertIsNone(cloud["last_error"])
        site.server.stop()
        svc.wait_for(lambda l: l.startswith(texts.CLOUD_FAILED))
        status = json.loads(http_client.request(http_port, "GET", "/status").body)
        self.assertTrue(status["printers"][0]["cloud"]["last_error"]["text"])
        table = harness.subprocess.run(harness.command() + ["status"], cwd=site.folder, capture_output=True,
                                       text=True, timeout=harness.DEADLINE)
        self.assertIn(site.server.url, table.stdout)
        self.assertIn("fetched 1", table.stdout)

    def test_without_cloud_url_the_status_has_no_cloud(self):
        site = Site(self)
        http_port = harness.free_port()
        svc = run(self, site.folder, serial_port=site.printer.port_name, http_port=http_port)
        svc.wait_for(lambda l: l.startswith(texts.HTTP_LISTENING), what="the HTTP intake's line")
        status = json.loads(http_client.request(http_port, "GET", "/status").body)
        self.assertNotIn("cloud", status["printers"][0])
        self.assertFalse(any("Cloud" in l for l in svc.lines()))


if __name__ == "__main__":
    unittest.main()
