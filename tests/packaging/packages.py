"""Where the packages under test are, and small helpers the packaging tests share.

RAWSPOOL_PACKAGES names the folder scripts/build-packages.sh built them into and
RAWSPOOL_VERSION the project's version (both set by tests/CMakeLists.txt)."""
import os
import re
import socket
import subprocess

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def version():
    value = os.environ.get("RAWSPOOL_VERSION")
    if not value:
        raise RuntimeError("RAWSPOOL_VERSION is not set")
    return value


def folder():
    value = os.environ.get("RAWSPOOL_PACKAGES")
    if not value:
        raise RuntimeError("RAWSPOOL_PACKAGES is not set")
    return value


def deb():
    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()
    return os.path.join(folder(), "rawspool_%s_%s.deb" % (version(), arch))


def windows_setup():
    return os.path.join(folder(), "rawspool-%s-win64-setup.exe" % version())


def packaged_config(platform):
    """The settings file a package installs, as packaging/packaged-config.sh makes it."""
    return subprocess.run([os.path.join(REPO, "packaging", "packaged-config.sh"), platform],
                          check=True, capture_output=True).stdout


def config_keys(text):
    """The top-level keys a settings file sets, in order."""
    return re.findall(r"^([a-z_]+):", text, flags=re.M)


def example_config():
    with open(os.path.join(REPO, "example", "config.yaml"), encoding="utf-8") as f:
        return f.read()


def unit_settings(text):
    """A systemd unit's assignments as {section: [(key, value), ...]}."""
    sections = {}
    current = None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], [])
            continue
        key, _, value = line.partition("=")
        current.append((key.strip(), value.strip()))
    return sections


def unit_value(sections, section, key):
    """The last value a unit gives a key (an empty assignment resets a list), or None."""
    values = [v for k, v in sections.get(section, []) if k == key]
    return values[-1] if values else None


def port_is_free(port):
    """Whether nothing listens on 127.0.0.1:port (the packaged settings' own port)."""
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False
