"""One folder put in another's place whole: the release's dist/, the lasting site.

The old folder is moved aside and the new one put in its place with SIGINT and
SIGTERM blocked, so that no stop comes between the two renames; if the second
rename fails, the old folder is renamed back. Either the old folder or the new
one is in place, never neither. A stop that comes during the renames (and the
old folder's removal, where it is not kept) comes too late: the new folder is
in place, and the program ends as it would have.
"""

import os
import shutil
import signal

STOPS = {signal.SIGINT, signal.SIGTERM}


def swap(new, place, aside, keep=True):
    """Puts the folder `new` at `place`, what was there (if anything) moved to `aside`, which must not
    exist, and removed from there unless keep. A SIGINT or SIGTERM that comes meanwhile is dropped once both renames are done; after a failed
    one, it takes effect once the old folder is back."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        moved = os.path.lexists(place)
        if moved:
            os.rename(place, aside)
        try:
            os.rename(new, place)
        except BaseException:
            if moved:
                os.rename(aside, place)
            raise
        if not keep:
            shutil.rmtree(aside, ignore_errors=True)
        # Done: what the stop would have stopped is finished.
        while signal.sigtimedwait(STOPS, 0) is not None:
            pass
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
