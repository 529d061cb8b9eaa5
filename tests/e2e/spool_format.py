"""The spool folder's files as the tests read them: jobs in files of their own and jobs in
the journal's segments."""
import os
import re
import stat
import struct

HEADER = 64


def checksum(data, seed=0):
    """The header's checksum: 64-bit words, little-endian, each mixed in by xor, a rotation
    by 29 and a multiplication, from `seed` (for a job of the journal written in the format's
    third version, the number of its segment)."""
    state, mask = seed, (1 << 64) - 1
    for at in range(0, len(data), 8):
        word = int.from_bytes(data[at:at + 8], "little")
        if len(data) - at < 8:
            word |= (len(data) - at) << 56
        state ^= word
        state = ((state << 29 | state >> 35) & mask) * 0x9E3779B97F4A7C15 & mask
    return state


def job_name(sequence):
    return "%016x.job" % sequence


def spool_jobs(folder):
    """The jobs waiting in the folder, oldest first: (sequence, where, at, record), with
    `where` the job's own file or the journal's segment that holds it, `at` where its header
    starts there, and `record` its header and bytes. In a segment, jobs follow one another up
    to the first header that does not check; those printed whole (progress at their length)
    are done with. A segment used again holds what it held before beyond its jobs: a header
    there never checks under its new name."""
    jobs = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not re.fullmatch(r"[0-9a-f]{16}\.(job|jnl)", name):
            continue
        try:  # (the service may remove a file between the listing and the read)
            if not stat.S_ISREG(os.lstat(path).st_mode):
                continue
            with open(path, "rb") as f:
                data = f.read()
        except (FileNotFoundError, PermissionError):
            continue
        if name.endswith(".job"):
            jobs.append((int(name[:16], 16), name, 0, data))
        else:
            at, previous = 0, 0
            while at + HEADER <= len(data):
                head = data[at:at + HEADER]
                magic, version, _, sequence, length = struct.unpack_from("<8sIIQQ", head)
                seed = int(name[:16], 16) if version == 3 else 0
                if magic != b"RAWSPOOL" or version not in (2, 3) or sequence <= previous or \
                        struct.unpack_from("<Q", head, 48)[0] != checksum(head[:48], seed):
                    break
                if struct.unpack_from("<Q", head, 56)[0] < length:
                    jobs.append((sequence, name, at, data[at:at + HEADER + length]))
                previous, at = sequence, at + HEADER + length
    return sorted(jobs)


def job_files(folder):
    """The names of the jobs waiting in the folder (a job of the journal goes by the name a
    file of its own would have, the name it is moved aside under)."""
    return [job_name(job[0]) for job in spool_jobs(folder)]


def segments(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".jnl"))
