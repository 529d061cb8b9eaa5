#!/usr/bin/env python3
"""A stand-in printer for trying rawspool without hardware: a pseudo-terminal whose slave is
reached through the symbolic link LINK, and whose received bytes are appended to OUTPUT.
It keeps reading while rawspool closes and reopens the port between jobs."""
import os
import pty
import sys
import time
import tty


def main():
    link, output = sys.argv[1], sys.argv[2]
    master, slave = pty.openpty()
    tty.setraw(master)
    name = os.ttyname(slave)
    os.close(slave)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(name, link)
    try:
        with open(output, "ab", buffering=0) as out:
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # no program holds the port open just now
                    time.sleep(0.05)
                    continue
                out.write(chunk)
    finally:
        os.unlink(link)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
