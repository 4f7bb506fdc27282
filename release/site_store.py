"""The lasting site's store: the path SITE, the lock beside it (.SITE.lock), and the generations in
.SITE.d that SITE links to (doc/releasing.md, "The lasting site"); what an interrupted publish left, the
one rename that changes what is served, and what is pruned, when.
"""

import contextlib
import errno
import fcntl
import hashlib
import os
import re
import secrets
import shutil
import signal
import stat
import time
from pathlib import Path

from release import swap
from release.apt import SUITE
from release.errors import ReleaseError


# A version folder's name: a version as the project gives it (1, 1.1.0, 1.1.0.7, ...).
VERSION_NAME = re.compile(r"[0-9]+(\.[0-9]+)*")
# A generation's name in .SITE.d: gen-SEQUENCE-TOKEN once whole, new-SEQUENCE-TOKEN while it is made.
GENERATION = re.compile(r"(gen|new)-([0-9]{6})-[0-9a-f]+")
# The steps of a publish, in order, each a point where a check can stop it as kill -9 does
# (LASTWRITE_SITE_STOP=STEP) or hold it stopped (STEP:hold, SIGSTOP): stop_point().
STEPS = ("locked", "linked", "added", "indexed", "synced", "complete", "link-made", "switched", "pruned")
# How long a generation that is no longer served, and the indices that only it names, are kept, and why
# a day: doc/releasing.md, "History, and how long it is kept".
GRACE = 24 * 3600
# What a failed system call meant, said for the site.
CAUSES = {errno.ENOSPC: "no space left on the site's file system", errno.EDQUOT: "the disk quota is used up",
          errno.EROFS: "the site's file system is read-only", errno.EACCES: "permission denied",
          errno.EPERM: "operation not permitted"}


# The lines that a run says besides its last (what it finished or left of an interrupted run).
NOTES = []


def stop_point(step):
    """A named step of a publish, where a check stops it as kill -9 would (LASTWRITE_SITE_STOP=STEP), or
    holds it stopped with SIGSTOP (STEP:hold) until it is continued or killed. Nothing else reads the
    variable."""
    wanted = os.environ.get("LASTWRITE_SITE_STOP", "")
    if wanted.partition(":")[0] == step:
        os.kill(os.getpid(), signal.SIGSTOP if wanted.endswith(":hold") else signal.SIGKILL)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def site_versions(tree):
    """The versions that a site's tree holds, each in its folder with its SHA256SUMS."""
    from debian.debian_support import Version
    return sorted((Version(path.name) for path in tree.iterdir()
                   if path.is_dir() and VERSION_NAME.fullmatch(path.name) and (path / "SHA256SUMS").is_file()))


def fsync_path(path, directory=False):
    descriptor = os.open(path, (os.O_RDONLY | os.O_DIRECTORY) if directory else os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def renameat2_exchange(first, second):
    """Swaps two names of one file system in one step (renameat2 with RENAME_EXCHANGE)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    if libc.renameat2(at_fdcwd, os.fsencode(first), at_fdcwd, os.fsencode(second), rename_exchange) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), str(first), None, str(second))


class Site:
    """The served path SITE, and beside it its lock (.SITE.lock) and generations (.SITE.d)."""

    def __init__(self, site):
        given = os.fspath(site)
        if not given:
            raise ReleaseError("SITE is empty: give the path of the site")
        # As the shell names it: from the folder it says it is in ($PWD, where that is this process's
        # folder), each ".." taking away the name before it, as `cd` does. So `.` in the site, `../site`
        # from inside it and `site/` are the link SITE, not the generation that it leads to.
        named = os.path.normpath(os.path.join(shell_folder(), given))
        parent, name = os.path.split(named)
        if name in ("", ".", ".."):
            raise ReleaseError(f"{given} is the root folder, which cannot be a site: name a folder in it")
        self.parent = Path(os.path.realpath(parent))
        self.path = self.parent / name
        # The same path read by the system, from the folder this process is in: where it names something
        # else that is there, the path means two things, and neither is taken.
        if os.path.lexists(given) and os.path.realpath(given) != os.path.realpath(self.path):
            raise ReleaseError(f"{given} names two things: {self.path} from {shell_folder()}, the folder the "
                               f"shell is in, and {os.path.realpath(given)} from {os.getcwd()}, the one the "
                               f"system is in: give the site's absolute path")
        self.lock_path = self.parent / f".{name}.lock"
        self.store = self.parent / f".{name}.d"
        # What it did besides, said before the run's last line however it ends: notes, below.
        self.notes = NOTES
        self.lock = None
        # The release (sums_digest) of an interrupted publish that the recovery finished.
        self.finishing = None
        # Where a publish says, from the moment its generation is whole until it has pruned, which
        # generation and release it was: so that a retry knows that it finished it.
        self.journal = self.store / "publishing"
        # The versions withdrawn, each folder a version's files as they were served.
        self.withdrawn_folder = self.store / "withdrawn"

    def __str__(self):
        return str(self.path)

    def inside(self):
        """Refuses a SITE inside another site's generations (.SITE.d, a generation in it) or that is that
        folder: whatever it wrote there would be written into a generation that is, or was, served."""
        for folder in [self.path, self.parent, *self.parent.parents]:
            match = re.fullmatch(r"\.(.+)\.d", folder.name)
            if match and (folder.parent / match[1]).is_symlink():
                raise ReleaseError(f"{self.path} is in {folder}, where the site {folder.parent / match[1]} keeps "
                                   f"its generations, which publish-site never writes into: publish into "
                                   f"{folder.parent / match[1]} itself, or a folder outside {folder}")

    def can_link(self):
        """Refuses, before anything is made, a file system that cannot hold what a site is made of: a
        symbolic link (SITE itself) and hard links (the versions shared between generations); exFAT and
        FAT have neither."""
        probe = self.parent / f".{self.path.name}.probe-{secrets.token_hex(6)}"
        for what, make in (("symbolic links", lambda: os.symlink(".", probe)),
                           ("hard links", lambda: (probe.touch(exist_ok=False), os.link(probe, f"{probe}.link")))):
            try:
                make()
            except OSError as error:
                if error.errno in (errno.EPERM, errno.ENOSYS, errno.EOPNOTSUPP, errno.EMLINK, errno.EINVAL):
                    raise ReleaseError(f"{self.path}: its file system ({self.parent}) cannot hold {what}, which "
                                       f"the site is made of (SITE is a link to a generation, whose versions "
                                       f"are hard links to the same files): make the site on another file "
                                       f"system (ext4, XFS, Btrfs, tmpfs) and upload what SITE/ serves") from None
                raise self.failed("make", probe, error) from None
            finally:
                for leftover in (f"{probe}.link", probe):
                    with contextlib.suppress(FileNotFoundError, IsADirectoryError):
                        os.unlink(leftover)

    # --- what is there ---------------------------------------------------------------------------

    def current(self):
        """The tree served now: a generation, a plain folder (a site made before, or an empty one), or
        None where there is no site yet."""
        path = self.path
        if path.is_symlink():
            target = os.readlink(path)
            parts = Path(target).parts
            if len(parts) != 2 or parts[0] != self.store.name or not GENERATION.fullmatch(parts[1]) \
                    or not parts[1].startswith("gen-") or not (self.store / parts[1]).is_dir():
                raise ReleaseError(f"{path} is a symbolic link to {target}, not to a generation that publish-site "
                                   f"made in {self.store}")
            return self.store / parts[1]
        if path.is_dir():
            return path
        if path.exists():
            raise ReleaseError(f"{path} is neither a folder nor a site")
        if self.generations():
            raise ReleaseError(f"{path} is missing, but {self.store} holds the site's generations: it was moved or "
                               f"removed by hand; link it to the newest (ln -s {self.store.name}/"
                               f"{self.generations()[-1].name} {path}) and publish again")
        return None

    def generations(self, kind="gen"):
        """The whole generations (or, with kind="new", the unfinished ones), oldest first."""
        if not self.store.is_dir():
            return []
        found = [p for p in self.store.iterdir() if GENERATION.fullmatch(p.name) and p.name.startswith(kind + "-")
                 and p.is_dir() and not p.is_symlink()]
        return sorted(found, key=lambda p: int(p.name.split("-")[1]))

    @staticmethod
    def sequence(tree):
        match = GENERATION.fullmatch(tree.name) if tree is not None else None
        return int(match[2]) if match else 0

    # --- one publish at a time -------------------------------------------------------------------

    def take_lock(self, owner):
        """Holds .SITE.lock (flock) until the process ends, however it ends (a second run is refused), then
        removes or finishes what an interrupted publish left."""
        try:
            # Never through a link that someone put in its place.
            descriptor = os.open(self.lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW,
                                 owner.file_mode)
        except OSError as error:
            raise self.failed("make", self.lock_path, error) from None
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(descriptor)
            raise ReleaseError(f"another publish holds {self.path} (its lock, {self.lock_path}): wait for it to end, "
                               f"then publish again") from None
        # Through the descriptor, as it was opened: never the file of a link put in its place meanwhile.
        info = os.fstat(descriptor)
        if (info.st_uid, info.st_gid) != (owner.uid, owner.gid):
            os.fchown(descriptor, owner.uid, owner.gid)
        if stat.S_IMODE(info.st_mode) != owner.file_mode:
            os.fchmod(descriptor, owner.file_mode)
        self.lock = descriptor
        stop_point("locked")
        self.recover(owner)

    # --- errors ----------------------------------------------------------------------------------

    def failed(self, action, path, error):
        """A ReleaseError for a system call that failed: the site, what was done to which file, and why."""
        cause = CAUSES.get(error.errno, error.strerror or str(error))
        return ReleaseError(f"{self.path}: could not {action} {path}: {cause}")

    # --- what an interrupted run left ------------------------------------------------------------

    def recover(self, owner):
        """Removes what an interrupted publish left and cannot be the only copy of anything (its
        unfinished generation, its new link), and finishes one that was interrupted with its generation
        whole but not yet served."""
        for leftover in sorted(self.parent.glob(f".{self.path.name}.link-*")):
            if leftover.is_symlink():
                leftover.unlink()
        if self.store.is_dir():
            for leftover in sorted(self.store.glob("before-*")):
                if leftover.is_symlink():
                    leftover.unlink()
        for unfinished in self.generations("new"):
            self.remove(unfinished, "an unfinished generation of an interrupted publish")
        if self.withdrawn_folder.is_dir():
            for unfinished in sorted(self.withdrawn_folder.glob(".new-*")):
                self.remove(unfinished, "the withdrawn files of an interrupted withdrawal")
        journal = self.journal.read_text().split() if self.journal.is_file() else []
        current = self.current()
        if current is not None:
            # A plain folder, taken over by the first publish, is sequence 0.
            later = [g for g in self.generations() if self.sequence(g) > self.sequence(current)]
            if later:
                # Whole, written to disk, and made from the one served: the interrupted publish's last step.
                self.switch(later[-1], owner)
                self.notes.append(f"finished the publish that was interrupted before {self.path} took its "
                                  f"generation, {later[-1].name}")
            elif len(journal) == 2 and journal[0] == current.name:
                self.notes.append(f"finished the publish that was interrupted after {self.path} took its "
                                  f"generation, {current.name}")
            if len(journal) == 2 and self.current().name == journal[0]:
                self.finishing = journal[1]
            # The withdrawn files of a withdrawal interrupted before its generation was whole: the version
            # is still served, and those are links to its files.
            held = {str(v) for v in site_versions(self.current())}
            for folder in (self.withdrawn_folder.iterdir() if self.withdrawn_folder.is_dir() else []):
                version, _, number = folder.name.rpartition("-")
                if version in held and number.isdigit() and int(number) > self.sequence(self.current()):
                    self.remove(folder, "the withdrawn files of an interrupted withdrawal")
        self.prune()
        self.ended()

    def begun(self, generation, what):
        """Says, once a generation is whole, which it is and what it does: the release it adds
        (sums_digest), or withdraw-VERSION."""
        with open(self.journal, "w") as journal:
            journal.write(f"{generation.name} {what}\n")
            journal.flush()
            os.fsync(journal.fileno())

    def ended(self):
        """The publish is done: its journal goes, for good."""
        with contextlib.suppress(FileNotFoundError):
            self.journal.unlink()
            fsync_path(self.store, directory=True)

    def withdrawn(self, version):
        """The folders that hold a version's files as they were when it was withdrawn, oldest first."""
        if not self.withdrawn_folder.is_dir():
            return []
        return sorted((p for p in self.withdrawn_folder.glob(f"{version}-*")
                       if p.is_dir() and re.fullmatch(re.escape(version) + r"-[0-9]{6}", p.name)),
                      key=lambda p: p.name)

    def kept_for_clients(self, current, before=True):
        """The generations before the served one that a client may still need: every one that was served
        less than GRACE ago (until its successor was made: that one's time), and (with before) the one
        just before, whatever its age, for a reader in the middle of a download."""
        older = [g for g in self.generations() if self.sequence(g) < self.sequence(current)]
        following = older[1:] + [current]
        now = time.time()
        kept = [g for g, later in zip(older, following) if now - os.lstat(later).st_mtime < GRACE]
        return sorted(set(kept + (older[-1:] if before else [])), key=self.sequence)

    def kept_hashes(self, current):
        """The indices that a new generation keeps, those that the generations kept once it is served
        name: the SHA-256 of each apt index their Release lists, and the names of the metadata files
        their repomd.xml lists."""
        digests, names = set(), set()
        # The served one becomes the one before; those before it stay for their GRACE alone.
        for tree in [current, *self.kept_for_clients(current, before=False)]:
            release = tree / "dists" / SUITE / "Release"
            if release.is_file():
                digests |= set(re.findall(r"(?m)^ ([0-9a-f]{64}) +[0-9]+ \S+$", release.read_text()))
            repomd = tree / "repodata" / "repomd.xml"
            if repomd.is_file():
                names |= {Path(href).name for href in re.findall(r'<location href="([^"]+)"', repomd.read_text())}
        return digests, names

    def remove(self, tree, what):
        """Removes a tree that holds no only copy; one that cannot be removed is left, with a note."""
        failures = []
        shutil.rmtree(tree, onerror=lambda function, path, info: failures.append((path, info[1])))
        if failures and os.path.lexists(tree):
            path, error = failures[0]
            cause = CAUSES.get(getattr(error, "errno", None), str(error))
            self.notes.append(f"left {tree} ({what}) as it is: could not remove {path}: {cause}; remove it by hand")

    def prune(self):
        """Removes the generations before the one served but the last of them, where each file of their
        version folders is also the served one's (the same file, hard-linked): a generation that holds a
        version's only copy (one that --force-version replaced) stays."""
        current = self.current()
        if current is None or current.parent != self.store:
            return
        kept = set(self.kept_for_clients(current))
        older = [g for g in self.generations() if self.sequence(g) < self.sequence(current) and g not in kept]
        # The one before the served one stays, for a reader in the middle of a download, and those that
        # were served less than GRACE ago, for a client that read their indices.
        older += sorted(p for p in self.store.glob("before-*") if p.is_dir() and not p.is_symlink())
        served = {(info.st_dev, info.st_ino) for info in self.version_files(current)}
        if self.withdrawn_folder.is_dir():
            served |= {(info.st_dev, info.st_ino) for info in self.version_files(self.withdrawn_folder, every=True)}
        for tree in older:
            if all((info.st_dev, info.st_ino) in served for info in self.version_files(tree)):
                self.remove(tree, "an earlier generation")

    @staticmethod
    def version_files(tree, every=False):
        for folder in tree.iterdir():
            if folder.is_dir() and not folder.is_symlink() and (every or VERSION_NAME.fullmatch(folder.name)):
                for root, _, names in os.walk(folder):
                    for name in names:
                        info = os.lstat(os.path.join(root, name))
                        # A symbolic link is made anew in each generation: no copy of a version's.
                        if not stat.S_ISLNK(info.st_mode):
                            yield info

    # --- the one step that changes what is served -------------------------------------------------

    def switch(self, generation, owner):
        """SITE is made a link to the generation in one rename: an atomic replacement of the link, or,
        where SITE is a plain folder, an atomic exchange of the folder and the link, the folder then kept
        in .SITE.d as before-TOKEN."""
        token = secrets.token_hex(6)
        plain = self.path.is_dir() and not self.path.is_symlink()
        link = (self.store / f"before-{token}") if plain else (self.parent / f".{self.path.name}.link-{token}")
        target = f"{self.store.name}/{generation.name}"
        try:
            os.symlink(target, link)
            owner.apply(link, False)
            fsync_path(link.parent, directory=True)
        except OSError as error:
            raise self.failed("make", link, error) from None
        stop_point("link-made")
        with swap.stops_held():
            try:
                if plain:
                    renameat2_exchange(link, self.path)
                else:
                    os.rename(link, self.path)
            except OSError as error:
                with contextlib.suppress(OSError):
                    os.unlink(link)
                if plain and error.errno in (errno.EINVAL, errno.ENOSYS):
                    raise ReleaseError(f"{self.path}: its file system cannot exchange two names in one step "
                                       f"(renameat2 RENAME_EXCHANGE), which turning the plain folder into a "
                                       f"link needs: move the folder aside and link {self.path} to {target} "
                                       f"by hand") from None
                raise self.failed("replace", self.path, error) from None
            fsync_path(self.parent, directory=True)
            if plain:
                fsync_path(self.store, directory=True)
                if not any(link.iterdir()):
                    # An empty folder, the first publish's SITE: nothing to keep.
                    link.rmdir()
        stop_point("switched")


def shell_folder():
    """The folder that the shell says it is in ($PWD) where that is this process's folder, else the
    process's own (its physical path)."""
    said = os.environ.get("PWD", "")
    try:
        if os.path.isabs(said) and os.path.samestat(os.stat(said), os.stat(".")):
            return said
    except OSError:
        pass
    return os.getcwd()
