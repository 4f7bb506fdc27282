"""One folder put in another's place whole (the release's dist/), and steps that a stop must not cut
half-way (the lasting site's renames).

The old folder is moved aside and the new one put in its place while SIGINT and
SIGTERM are held, so that no stop comes between the two renames; if the second
rename fails, the old folder is renamed back. Either the old folder or the new
one is in place, never neither. A stop that comes during the renames (and the
old folder's removal, where it is not kept) comes too late: the new folder is
in place, and the program ends as it would have.

The stops are held by handlers of their own rather than by blocking them:
Python runs a handler in the main thread whichever thread the kernel gave the
signal to, where a signal mask holds it off in one thread only.
"""

import contextlib
import os
import shutil
import signal

STOPS = (signal.SIGINT, signal.SIGTERM)


def swap(new, place, aside, keep=True):
    """Puts the folder `new` at `place`, what was there (if anything) moved to `aside`, which must not
    exist, and removed from there unless keep. Called from the main thread. A SIGINT or SIGTERM that comes
    meanwhile is dropped once both renames are done; after a failed one, it is raised once the old folder
    is back."""
    with stops_held():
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


@contextlib.contextmanager
def stops_held():
    """SIGINT and SIGTERM held off while it lasts (in the main thread), for steps that must not be stopped
    half-way: one that comes meanwhile is raised at its end where it ends by an exception, and dropped
    where it ends done, which it then comes too late to stop."""
    held = []
    before = {number: signal.signal(number, lambda number, frame: held.append(number)) for number in STOPS}
    done = False
    try:
        yield
        done = True
    finally:
        for number, handler in before.items():
            # None: a handler that was not set from Python, which cannot be set again from here.
            signal.signal(number, signal.SIG_DFL if handler is None else handler)
        if held and not done:
            signal.raise_signal(held[0])
