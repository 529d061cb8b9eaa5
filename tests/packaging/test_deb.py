"""The Debian package: what it holds, lintian and systemd-analyze on it, and (as root, on a
machine where no rawspool package is installed) its life on this machine: installed, the
program run as the unit runs it, installed again over an edited settings file, removed and
purged.

Without a running systemd (as on CI) the unit cannot be started, so the installed program is
run with the unit's own user, groups and working directory through setpriv.
"""
import fcntl
import grp
import os
import pwd
import random
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

import harness
import packages
import texts

UNIT = "/lib/systemd/system/rawspool.service"
SETTINGS = "/etc/rawspool/config.yaml"
SPOOL = "/var/spool/rawspool"
PROGRAM = "/usr/bin/rawspool"
# The tags lintian may still give, each explained in the README (Install).
EXPLAINED_TAGS = {"package-supports-alternative-init-but-no-init.d-script"}
# systemd-analyze security's exposure for the unit, in tenths (1.5 when this was written);
# above this, some of the unit's hardening has gone.
EXPOSURE_LIMIT = 20


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)


def check_run(testcase, argv, **kwargs):
    result = run(argv, **kwargs)
    testcase.assertEqual(result.returncode, 0, "%s failed:\n%s%s" % (" ".join(argv), result.stdout, result.stderr))
    return result


def verify_root(deb, folder):
    """A root folder for systemd-analyze: the package's files and the system's own targets."""
    subprocess.run(["dpkg-deb", "-x", deb, folder], check=True)
    units = os.path.join(folder, "lib", "systemd", "system")
    for name in os.listdir("/lib/systemd/system"):
        if name.endswith(".target") and not os.path.exists(os.path.join(units, name)):
            shutil.copy("/lib/systemd/system/" + name, units)


class PackageContents(unittest.TestCase):
    """The .deb as built, before anything is installed."""

    @classmethod
    def setUpClass(cls):
        cls.deb = packages.deb()
        if not os.path.exists(cls.deb):
            raise AssertionError("%s was not built" % cls.deb)
        cls.tmp = tempfile.mkdtemp(prefix="rawspool-deb-")
        cls.root = os.path.join(cls.tmp, "root")
        cls.control = os.path.join(cls.tmp, "control")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_files_owners_and_modes(self):
        listing = check_run(self, ["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        entries = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.removeprefix(".").rstrip("/") or "/"] = (mode, owner)
        files = {p: e for p, e in entries.items() if not e[0].startswith("d")}
        self.assertEqual(sorted(files), [
            "/etc/rawspool/config.yaml",
            "/lib/systemd/system/rawspool.service",
            PROGRAM,
            "/usr/share/doc/rawspool/changelog.gz",
            "/usr/share/doc/rawspool/copyright",
            "/usr/share/man/man1/rawspool.1.gz",
        ])
        self.assertIn(SPOOL, entries, "the spool folder is part of the package")
        self.assertTrue(entries[SPOOL][0].startswith("d"))
        for path, (mode, owner) in entries.items():
            self.assertEqual(owner, "root/root", path)
        self.assertEqual(files[PROGRAM][0], "-rwxr-xr-x")
        for path in set(files) - {PROGRAM}:
            self.assertEqual(files[path][0], "-rw-r--r--", path)
        # Stripped, as Debian ships programs.
        sections = check_run(self, ["readelf", "-S", "-W", os.path.join(self.root, PROGRAM[1:])]).stdout
        self.assertIn(".dynsym", sections)
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_info", sections)

    def test_control_conffiles_and_maintainer_scripts(self):
        def field(name):
            return check_run(self, ["dpkg-deb", "-f", self.deb, name]).stdout.strip()

        self.assertEqual(field("Package"), "rawspool")
        self.assertEqual(field("Version"), packages.version())
        self.assertEqual(field("Architecture"), "amd64")
        depends = [d.strip().split()[0] for d in field("Depends").split(",")]
        for needed in ("libc6", "libstdc++6", "libyaml-0-2", "adduser"):
            self.assertIn(needed, depends)
        # libcups is loaded only to print to a CUPS queue: recommended, not required.
        self.assertNotIn("libcups2", depends)
        self.assertEqual(field("Recommends"), "libcups2")
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), [SETTINGS])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, script)
            self.assertTrue(os.stat(path).st_mode & stat.S_IXUSR, script + " is not executable")
            check_run(self, ["sh", "-n", path])
        # md5sums lists every file with its right sum.
        with open(os.path.join(self.control, "md5sums")) as f:
            listed = f.read()
        result = subprocess.run(["md5sum", "--check", "--strict", "--quiet", "-"], input=listed, text=True,
                                cwd=self.root, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(len(listed.splitlines()), 6)

    def test_settings_file(self):
        with open(os.path.join(self.root, SETTINGS[1:]), "rb") as f:
            shipped = f.read()
        self.assertEqual(shipped, packages.packaged_config("linux"))
        text = shipped.decode("utf-8")
        self.assertNotIn("\r", text)
        # Every key of the example, in the same order: a key added to the example reaches the
        # package.
        self.assertEqual(packages.config_keys(text), packages.config_keys(packages.example_config()))
        self.assertRegex(text, r"(?m)^spool_folder: /var/spool/rawspool$")
        self.assertRegex(text, r"(?m)^serial_port: ttyUSB0$")
        self.assertRegex(text, r"(?m)^server_host: 127\.0\.0\.1$")

    def test_unit_settings(self):
        with open(os.path.join(self.root, UNIT[1:]), encoding="utf-8") as f:
            unit = packages.unit_settings(f.read())

        def value(key):
            return packages.unit_value(unit, "Service", key)

        self.assertEqual(value("ExecStart"), PROGRAM)
        self.assertEqual(value("User"), "rawspool")
        self.assertEqual(value("WorkingDirectory"), "/etc/rawspool")
        self.assertEqual(set(value("SupplementaryGroups").split()), {"dialout", "lp"})
        self.assertEqual(value("KillSignal"), "SIGTERM")
        self.assertEqual(value("Restart"), "on-failure")
        self.assertEqual(value("StandardOutput"), "journal")
        for key, wanted in (("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"), ("PrivateTmp", "yes"),
                            ("ProtectHome", "yes")):
            self.assertEqual(value(key), wanted, key)
        # The one writable folder is the spool folder of the packaged settings.
        self.assertEqual(value("ReadWritePaths"), SPOOL)
        with open(os.path.join(self.root, SETTINGS[1:]), encoding="utf-8") as f:
            self.assertIn("spool_folder: %s\n" % value("ReadWritePaths"), f.read())
        # Serial and USB printer devices stay reachable.
        for key in ("PrivateDevices", "PrivateUsers"):
            self.assertNotIn(value(key), ("yes", "true", "1"), key)
        self.assertNotIn(value("DevicePolicy"), ("closed", "strict"))
        self.assertIn(("WantedBy", "multi-user.target"), unit["Install"])

        with tempfile.TemporaryDirectory(prefix="rawspool-verify-") as root:
            verify_root(self.deb, root)
            result = run(["systemd-analyze", "verify", "--man=no", "--root=" + root, UNIT])
            self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
            result = run(["systemd-analyze", "security", "--offline=yes", "--threshold=%d" % EXPOSURE_LIMIT,
                          "--root=" + root, UNIT])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            exposure = re.search(r"Overall exposure level for rawspool.service: ([0-9.]+)", result.stdout)
            self.assertIsNotNone(exposure, result.stdout)

    def test_lintian(self):
        result = run(["lintian", "--info", "--fail-on", "error,warning", self.deb])
        tags = set(re.findall(r"^[EWIXP]: rawspool[^:]*: (\S+)", result.stdout, flags=re.M))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertLessEqual(tags, EXPLAINED_TAGS, "tags not explained in the README (Install):\n" +
                             result.stdout)


def package_state():
    """dpkg's state of the package rawspool: 'n' when it is not on this machine."""
    result = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "rawspool"])
    if result.returncode != 0 or len(result.stdout) < 2:
        return "n"
    return result.stdout[1]


class UnitProcess(harness.Service):
    """The installed program started as the unit starts it: its user, group and supplementary
    groups, in a working folder (the unit's, or one given)."""

    def __init__(self, unit, workdir):
        super().__init__(workdir=workdir)
        value = lambda key: packages.unit_value(unit, "Service", key)
        groups = ",".join(value("SupplementaryGroups").split())
        self.argv = ["setpriv", "--reuid=" + value("User"), "--regid=" + value("Group"),
                     "--groups=" + groups, "--inh-caps=-all", "--bounding-set=-all"]

    def command(self, *args):
        return self.argv + [PROGRAM, *args]

    def terminate(self):
        """SIGTERM, as systemd stops the unit; returns the exit status."""
        self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit()


def spool_jobs():
    return sorted(n for n in os.listdir(SPOOL) if n.endswith(".job"))


def spool_segments():
    return sorted(n for n in os.listdir(SPOOL) if n.endswith(".jnl"))


@unittest.skipUnless(os.geteuid() == 0, "installing the package needs root")
class InstalledPackage(unittest.TestCase):
    """The package on this machine, step by step; the steps run in the order of their names."""

    @classmethod
    def setUpClass(cls):
        # One installation at a time on this machine, whichever checkout's tests run.
        cls.lock = open("/run/lock/rawspool-package-test.lock", "w")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        if package_state() != "n" or os.path.exists(SETTINGS):
            cls.lock.close()
            raise unittest.SkipTest("a rawspool package is on this machine; it is left as it is")
        try:
            pwd.getpwnam("rawspool")
            cls.user_existed = True
        except KeyError:
            cls.user_existed = False
        cls.systemd_runs = os.path.isdir("/run/systemd/system")
        cls.deb = packages.deb()
        cls.installed = run(["dpkg", "-i", cls.deb], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        cls.unit = {}
        if cls.installed.returncode == 0:
            with open(UNIT, encoding="utf-8") as f:
                cls.unit = packages.unit_settings(f.read())

    @classmethod
    def tearDownClass(cls):
        try:
            if package_state() != "n":
                run(["dpkg", "-P", "rawspool"])
            if not cls.user_existed:
                run(["deluser", "--system", "rawspool"])
                run(["delgroup", "--system", "rawspool"])
        finally:
            cls.lock.close()

    def setUp(self):
        self.assertEqual(self.installed.returncode, 0, "dpkg -i failed:\n" + self.installed.stdout +
                         self.installed.stderr)

    def test_1_installed(self):
        self.assertTrue(os.access(PROGRAM, os.X_OK))
        user = pwd.getpwnam("rawspool")
        self.assertLess(user.pw_uid, 1000, "rawspool is a system user")
        self.assertIn(user.pw_shell, ("/usr/sbin/nologin", "/bin/false"))
        for group in ("dialout", "lp"):
            self.assertIn("rawspool", grp.getgrnam(group).gr_mem, group)
        spool = os.stat(SPOOL)
        self.assertEqual((spool.st_uid, spool.st_gid), (user.pw_uid, user.pw_gid))
        self.assertEqual(stat.S_IMODE(spool.st_mode), 0o700)
        settings = os.stat(SETTINGS)
        self.assertEqual((settings.st_uid, stat.S_IMODE(settings.st_mode)), (0, 0o644))
        # Enabled, also where systemd does not run.
        wants = "/etc/systemd/system/multi-user.target.wants/rawspool.service"
        self.assertEqual(os.readlink(wants), UNIT)
        # The installed unit, with its program and manual page in place.
        result = run(["systemd-analyze", "verify", "rawspool.service"])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        check_run(self, ["man", "-w", "rawspool"])
        if self.systemd_runs:
            result = run(["systemctl", "is-active", "rawspool.service"])
            self.assertEqual(result.stdout.strip(), "active", result.stderr)

    def test_2_runs_as_its_user(self):
        # From a folder of the service's user: the version, then a job kept in the spool
        # folder over a stop and printed, as that user, to a serial port of the group dialout.
        version = run(UnitProcess(self.unit, "/").command("--version"), cwd="/")
        self.assertEqual((version.returncode, version.stdout), (0, "rawspool %s\n" % packages.version()),
                         version.stderr)

        user = pwd.getpwnam("rawspool")
        folder = tempfile.mkdtemp(prefix="rawspool-deb-run-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chown(folder, user.pw_uid, user.pw_gid)
        with open(SETTINGS, encoding="utf-8") as f:
            installed = f.read()
        port = harness.free_port()

        def settings(serial_port):
            text = installed.replace("\nserver_port: 9100\n", "\nserver_port: %d\n" % port)
            text = text.replace("\nserial_port: ttyUSB0\n", "\nserial_port: %s\n" % serial_port)
            self.assertIn("server_port: %d\n" % port, text)
            self.assertIn("serial_port: %s\n" % serial_port, text)
            path = os.path.join(folder, "config.yaml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            os.chown(path, user.pw_uid, user.pw_gid)

        job = random.Random(7).randbytes(3000)
        missing, failure = harness.missing_port()
        settings(missing)
        svc = UnitProcess(self.unit, folder).start()
        self.addCleanup(svc.cleanup)
        svc.wait_for(texts.listening_line("127.0.0.1", port))
        with harness.connect(port) as client:
            client.sendall(job)
        svc.wait_for(lambda l: l.startswith(texts.ADDED + "3000" + texts.ADDED_END), what="Add line")
        svc.wait_for(failure)
        # In a file of its own, or (once the journal's first segment is made) in the journal.
        files, segments = spool_jobs(), spool_segments()
        self.assertTrue(len(files) == 1 or (not files and segments), "the job kept in %s: %r" % (SPOOL, files))
        for name in files + segments:
            kept_stat = os.stat(os.path.join(SPOOL, name))
            self.assertEqual((kept_stat.st_uid, stat.S_IMODE(kept_stat.st_mode)), (user.pw_uid, 0o600), name)
        self.assertEqual(svc.terminate(), 0, svc.stderr())
        svc.wait_for(texts.STOPPED + "1" + texts.STOPPED_BYTES + "3000" + texts.STOPPED_KEPT)

        printer = harness.PtyPrinter(os.path.join(folder, "printer"))
        self.addCleanup(printer.unplug)
        # The port is the group dialout's, as serial ports are: the service reaches it through
        # that group alone.
        os.chown(printer.slave_name, 0, grp.getgrnam("dialout").gr_gid)
        os.chmod(printer.slave_name, 0o660)
        settings(printer.link)
        svc = UnitProcess(self.unit, folder).start()
        self.addCleanup(svc.cleanup)
        svc.wait_for(texts.SPOOL_FOLDER + SPOOL + texts.SPOOL_RECOVERED + "1" + texts.SPOOL_BYTES + "3000")
        svc.wait_for(texts.listening_line("127.0.0.1", port))
        self.assertEqual(printer.wait_bytes(len(job)), job)
        second = b"\x1b@second job\n"
        with harness.connect(port) as client:
            client.sendall(second)
        self.assertEqual(printer.wait_bytes(len(job) + len(second)), job + second)
        svc.wait_count(lambda l: l == texts.REMOVED, 2, what="Removiendo lines")
        self.assertEqual(spool_jobs(), [])
        self.assertEqual(svc.terminate(), 0, svc.stderr())
        svc.wait_for(texts.STOPPED + "0" + texts.STOPPED_BYTES + "0")

    def test_3_starts_in_its_working_directory(self):
        # In /etc/rawspool with the installed settings, as the unit starts it.
        if self.systemd_runs:
            self.skipTest("systemd runs the installed service on 9100 here")
        if not packages.port_is_free(9100):
            self.skipTest("127.0.0.1:9100, the installed settings' port, is taken on this machine")
        workdir = packages.unit_value(self.unit, "Service", "WorkingDirectory")
        svc = UnitProcess(self.unit, workdir).start()
        self.addCleanup(svc.cleanup)
        self.assertEqual(svc.wait_for(texts.BANNER), 0)
        svc.wait_for(texts.SPOOL_FOLDER + SPOOL + texts.SPOOL_RECOVERED + "0" + texts.SPOOL_BYTES + "0")
        svc.wait_for(texts.listening_line("127.0.0.1", 9100))
        harness.connect(9100).close()
        svc.wait_for(lambda l: l.startswith(texts.CONNECTION_FROM), what="connection line")
        self.assertEqual(svc.terminate(), 0, svc.stderr())
        svc.wait_for(texts.STOPPED + "0" + texts.STOPPED_BYTES + "0")

    def test_4_installed_again_keeps_edited_settings(self):
        edited = packages.packaged_config("linux").decode() + "# edited on this machine\n"
        with open(SETTINGS, "w", encoding="utf-8") as f:
            f.write(edited)
        check_run(self, ["dpkg", "-i", self.deb], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        with open(SETTINGS, encoding="utf-8") as f:
            self.assertEqual(f.read(), edited)
        self.assertFalse(os.path.exists(SETTINGS + ".dpkg-new"))
        self.assertEqual([g for g in ("dialout", "lp") if "rawspool" in grp.getgrnam(g).gr_mem], ["dialout", "lp"])
        self.assertEqual(stat.S_IMODE(os.stat(SPOOL).st_mode), 0o700)

    def test_5_removed_then_purged(self):
        check_run(self, ["dpkg", "-r", "rawspool"])
        self.assertFalse(os.path.exists(PROGRAM))
        self.assertFalse(os.path.exists(UNIT))
        self.assertTrue(os.path.exists(SETTINGS), "remove keeps the settings")
        self.assertEqual(package_state(), "c")
        # Masked until the package comes back or is purged.
        self.assertEqual(os.readlink("/etc/systemd/system/rawspool.service"), "/dev/null")

        check_run(self, ["dpkg", "-P", "rawspool"])
        self.assertEqual(package_state(), "n")
        for path in ("/etc/rawspool", SPOOL, "/etc/systemd/system/rawspool.service",
                     "/etc/systemd/system/multi-user.target.wants/rawspool.service"):
            self.assertFalse(os.path.lexists(path), path + " is left after purge")


if __name__ == "__main__":
    unittest.main()
