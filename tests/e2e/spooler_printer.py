"""A CUPS queue whose printer runs out of paper on demand: a private cupsd with a backend of the
suite's own (scheme `paperout:`, the control folder as its path). While the folder holds a file
`out`, the backend, at a job, tells cupsd `STATE: +media-empty-error` as a printer's backend
does when its printer has no paper, and waits (with a file waiting-<n>); once `out` is gone it clears the reason and
keeps the job's bytes in the folder (job-<n>), as a printer that printed it."""
import glob
import os
import shutil
import tempfile

import cups

BACKEND = """#!/bin/sh
# With no arguments cupsd asks which devices it may find: none.
[ $# -eq 0 ] && exit 0
folder=${DEVICE_URI#paperout:}
if [ -e "$folder/out" ]; then
    echo "STATE: +media-empty-error" >&2
    : > "$folder/waiting-$1"
    while [ -e "$folder/out" ]; do sleep 0.05; done
    rm -f "$folder/waiting-$1"
    echo "STATE: -media-empty-error" >&2
fi
if [ -n "$6" ]; then cat "$6"; else cat; fi > "$folder/printing-$1"
mv "$folder/printing-$1" "$folder/job-$1"
exit 0
"""


class PaperOutQueue:
    """For a whole module (the session under Wine is made again for it): setUpModule makes it,
    tearDownModule calls cleanup()."""

    def __init__(self, name="CAJA"):
        self.folder = tempfile.mkdtemp(prefix="rawspool-paperout-")
        self.server = cups.PrivateCups(log_level="warn", backends={"paperout": BACKEND})
        self.name = self.server.add_queue(name, "paperout:" + self.folder)
        self.undo_session = cups.wine_session_with(self.server)

    def cleanup(self):
        self.paper_in()
        self.undo_session()
        self.server.cleanup()
        shutil.rmtree(self.folder, ignore_errors=True)

    def paper_out(self):
        open(os.path.join(self.folder, "out"), "w").close()

    def paper_in(self):
        try:
            os.unlink(os.path.join(self.folder, "out"))
        except FileNotFoundError:
            pass

    def waiting(self):
        """Whether a job waits for paper at the printer."""
        return bool(glob.glob(os.path.join(self.folder, "waiting-*")))

    def printed(self):
        """The jobs' bytes, in the order of their numbers."""
        found = []
        for path in sorted(glob.glob(os.path.join(self.folder, "job-*")), key=lambda p: int(p.rsplit("-", 1)[1])):
            with open(path, "rb") as f:
                found.append(f.read())
        return found
