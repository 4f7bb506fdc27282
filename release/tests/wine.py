"""Wine prefixes for the Windows tests: each a copy of one that Wine set up for the session and nothing
ran in (setting one up takes Wine some 15 s, a copy a second)."""

import concurrent.futures
import os
import re
import shutil
import subprocess
from pathlib import Path

WINE64 = "/usr/lib/wine/wine64"
# The prefixes' kinds: 64-bit Windows, and 32-bit.
ARCHES = ("win64", "win32")
# Windows' own programs and libraries, as Wine set them up: most of a prefix's 600 MB. Wine only reads
# them, so a copy shares them with the set-up prefix (hard links) and copies the rest.
SHARED = {".dll", ".exe", ".nls", ".sys", ".drv", ".vxd", ".ocx", ".cpl", ".acm", ".tlb", ".ds"}


class Prefix:
    """A new Wine prefix in the scratch folder, as a newly set-up Windows: 64-bit, or 32-bit. Its Wine is
    left to finish setting it up, and stop, before anything runs in it (an install started while
    wineboot's services still run can find its folders not yet known)."""

    def __init__(self, session, name, arch="win64", like=None):
        self.session = session
        self.path = session.mkdtemp(f"prefix-{name}")
        self.env = {"WINEPREFIX": str(self.path), "WINEARCH": arch}
        self.wine = WINE64 if arch == "win64" else "wine"
        # The files shared with the set-up prefix, and what each was.
        self.shared = {}
        if like is None:
            self.run(["wineboot", "--init"])
            self.wait()
        else:
            # LIKE, newly set up and stopped: its copy is as new, with a server of its own, kept
            # running until the prefix stops: each start of a Wine program then takes some 0.2 s
            # instead of 2 s, as the server and Windows' services stay up between them.
            self.shared = share(like.path, self.path)
            session.run(["wineserver", "--persistent"], env=self.env, lingering=True)

    def run(self, command, check=False):
        return self.session.run([self.wine, *command], env=self.env, check=check, lingering=True)

    def wait(self):
        self.session.run(["wineserver", "-w"], env=self.env, check=False)

    def stop(self):
        self.session.run(["wineserver", "-k"], env=self.env, check=False)
        self.wait()
        # The folder that Wine keeps for its server outside the prefix.
        stat = self.path.stat()
        for folder in (Path(f"/run/user/0/wine/server-{stat.st_dev:x}-{stat.st_ino:x}"),
                       Path(f"/tmp/.wine-0/server-{stat.st_dev:x}-{stat.st_ino:x}")):
            subprocess.run(["rm", "-rf", str(folder)])
        named = self.path / "wineserver"
        if named.exists() and re.fullmatch(r"wine-[A-Za-z0-9]+", named.read_text().strip()):
            subprocess.run(["rm", "-rf", f"/tmp/{named.read_text().strip()}"])

    def written(self):
        """The files shared with the set-up prefix that were written to, not replaced: each would change
        every later copy."""
        return [str(path) for path, was in self.shared.items()
                if path.exists() and _identity(path)[0] == was[0] and _identity(path) != was]

    def registry(self, key, name, view=None):
        """A registry value as reg prints it, the text after its type."""
        return self.values(key, view).get(name, "")

    def values(self, key, view=None):
        """Every value of a registry key, as registry gives each, by name (none where there is no such
        key), from one start of reg: each start of a Wine program costs some 2 s."""
        shown = self.run(["reg", "query", key] + ([f"/reg:{view}"] if view else [])).stdout
        return {found.group(1): found.group(2)
                for found in re.finditer(r"^ +(\S.*?) +REG_[A-Z_]+ *(.*?)\r?$", shown, re.M)}


def share(source, destination):
    """Copies the prefix SOURCE into DESTINATION as cp -a does, but for Windows' own files (SHARED),
    hard-linked; returns those, each with its identity then."""
    shared = {}

    def copy(path, target):
        if Path(path).suffix.lower() in SHARED:
            os.link(path, target)
            shared[Path(target)] = _identity(Path(target))
        else:
            shutil.copy2(path, target)

    shutil.copytree(source, destination, symlinks=True, copy_function=copy, dirs_exist_ok=True)
    return shared


def _identity(path):
    stat = path.stat()
    return stat.st_ino, stat.st_size, stat.st_mtime_ns


class SetUp:
    """SetUp(ARCH): the prefix that Wine set up for ARCH, once a session, and stopped. The 64-bit and
    the 32-bit one are set up side by side, in the background from start() (the session starts them
    with the releases, as Wine's set-up mostly waits) or at the first call."""

    def __init__(self, session):
        self.session = session
        self.pool = None
        self.made = {}

    def start(self):
        if self.pool is None:
            self.pool = concurrent.futures.ThreadPoolExecutor(len(ARCHES))
            self.made = {arch: self.pool.submit(self._new, arch) for arch in ARCHES}

    def _new(self, arch):
        prefix = Prefix(self.session, f"new-{arch}", arch)
        prefix.stop()
        return prefix

    def __call__(self, arch):
        self.start()
        return self.made[arch].result()

    def close(self):
        """Ends a set-up still running (the session ends early: a stop, a refusal) and waits for it to
        end: its folder goes with the scratch folder."""
        if self.pool is None:
            return
        if not all(made.done() for made in self.made.values()):
            for folder in self.session.scratch.glob("prefix-new-*"):
                self.session.run(["wineserver", "-k"], env={"WINEPREFIX": str(folder)}, check=False)
        self.pool.shutdown()
