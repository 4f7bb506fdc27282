"""The lasting site: every release, served from one address for good.

    tools/publish-site [--dist DIST] [--force-version] SITE
    tools/publish-site --withdraw VERSION SITE

adds the release in DIST (dist/ by default), which tools/release made with
LASTWRITE_GPG_KEY and LASTWRITE_RELEASE_URL, to the site SITE, the path that
the publisher serves at LASTWRITE_RELEASE_URL, making it the first time; or
makes a site that no longer offers VERSION. SITE, named as the shell names it
(`.` from inside it is the site, not the generation it leads to), is a symbolic
link to one whole generation of the site, in the folder .SITE.d beside it; the
web server serves SITE itself and follows that link:

    SITE -> .SITE.d/gen-000007-...   the generation served
    .SITE.lock                       held (flock) by the one publish that runs
    .SITE.d/gen-*                    the generation served, the one before it and
                                     those served less than GRACE ago (and any
                                     that holds the only copy of a version's
                                     files, which is never removed)
    .SITE.d/before-*                 a site that publish-site made as a plain
                                     folder before, as it was when taken over
    .SITE.d/withdrawn/VERSION-N      a withdrawn version's files, not served
    .SITE.d/publishing               which generation and release the publish
                                     under way made, until it has pruned

A generation holds:

    VERSION/               the release's files: packages, archives, installers,
                           SBOMs, SHA256SUMS and its signature, the manifests
                           and sources. Written once, then shared by every later
                           generation as hard links.
    dists/stable/          one apt repository of every version of every
                           architecture, whose pool is the version folders;
                           its Release says Acquire-By-Hash, and the indices
                           that the generations kept list stay under by-hash/.
    repodata/              one dnf and zypper repository of every RPM
                           (createrepo_c --update).
    winget/manifests/      every version's winget manifests, as winget-pkgs
                           lays them out.
    scoop/lastwrite.json, lastwrite.asc, lastwrite.sources,
    lastwrite.repo         the newest version's.

A publish makes a new generation from the one served (its version folders as
hard links, its small indices copied), adds the release, makes the indices,
writes it all to disk (fsync), and then replaces SITE with one rename of a new
link, synced: at every instant SITE is the old site or the new one, kill -9
and power loss included, and the new one once it exits 0. One publish runs at
a time; the next one removes what an interrupted one left, and finishes one
that was stopped with its generation complete (a retry of it exits 0). A
version that SITE holds already, or one older than its newest, or one it
withdrew, is refused unless --force-version asks for it; one with the same
bytes as SITE holds adds nothing. The commands it runs die with it. LASTWRITE_GPG_KEY (a key in the
caller's GnuPG home) signs the indices, and must be the key that signed the
release and the site.
"""

import argparse
import contextlib
import datetime
import email.utils
import errno
import fcntl
import gzip
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import stat
import sys
import tempfile
import time
from pathlib import Path

# python3-debian's modules are imported where they are used, once release.tools has found them.
from release import APT_SOURCE, KEY_FILE, NAME, RPM_REPO, apt, openpgp, rpm, scoop, swap, tools
from release.errors import ReleaseError
from release.apt import COMPONENT, SUITE

PROGRAM = "publish-site"
ROOT = Path(__file__).resolve().parent.parent
# The repositories, which the site alone makes, for all versions together; a release made before it did
# may still hold its own, which the site leaves out.
RELEASE_INDICES = ("dists", "repodata")
# What the site's root holds of its newest version.
NEWEST_FILES = (KEY_FILE, APT_SOURCE, RPM_REPO, scoop.MANIFEST)
# A version folder's name: a version as the project gives it (1, 1.1.0, 1.1.0.7, ...).
VERSION_NAME = re.compile(r"[0-9]+(\.[0-9]+)*")
# A generation's name in .SITE.d: gen-SEQUENCE-TOKEN once whole, new-SEQUENCE-TOKEN while it is made.
GENERATION = re.compile(r"(gen|new)-([0-9]{6})-[0-9a-f]+")
# The steps of a publish, in order, each a point where a check can stop it as kill -9 does
# (LASTWRITE_SITE_STOP=STEP) or hold it stopped (STEP:hold, SIGSTOP): stop_point().
STEPS = ("locked", "linked", "added", "indexed", "synced", "complete", "link-made", "switched", "pruned")
# How long a generation that is no longer served, and the indices that only it names, are kept: a
# client that read its InRelease or repomd.xml (from the site, a proxy's cache or a server's file cache,
# or a mirror that copies the site while a publish runs) still finds the indices it names for that long.
# A day is many times what an update, an upload or a mirror's sync takes; a site published more often
# keeps each publish's small indices that long, never its versions' files twice.
GRACE = 24 * 3600
# The room that a publish asks for beyond what it adds: what createrepo_c and gpg write beside the
# indices while they work, and what the file system takes for the folders and links.
MARGIN = 2 << 20
# What a failed system call meant, said for the site.
CAUSES = {errno.ENOSPC: "no space left on the site's file system", errno.EDQUOT: "the disk quota is used up",
          errno.EROFS: "the site's file system is read-only", errno.EACCES: "permission denied",
          errno.EPERM: "operation not permitted"}


# The lines that a run says besides its last (what it finished or left of an interrupted run).
NOTES = []


def dies_with_publisher():
    """In a command's child process, before it runs the command: killed (SIGKILL) when the publisher
    ends, however it ends, kill -9 included; a publisher that ended before this ends the child at once."""
    import ctypes
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != PUBLISHER:
        os._exit(1)


PUBLISHER = os.getpid()


def run(*command, env=None, cwd=None, input=None, text=True):
    """Runs a command as release.errors.run does (its failure a ReleaseError that names it with its last
    line, a stop a KeyboardInterrupt), the command ending with the publisher: a publisher killed while
    createrepo_c or gpg runs leaves none of them running."""
    import subprocess
    words = [str(word) for word in command]
    name = " ".join(words[:3]) + (" ..." if len(words) > 3 else "")
    try:
        done = subprocess.run(words, input=input.encode() if isinstance(input, str) else input,
                              capture_output=True, env=env, cwd=cwd, preexec_fn=dies_with_publisher,
                              stdin=None if input is not None else subprocess.DEVNULL)
    except OSError as error:
        raise ReleaseError(f"{words[0]} could not run: {error.strerror}") from None
    if done.returncode in (-signal.SIGINT, -signal.SIGTERM, 128 + signal.SIGINT):
        raise KeyboardInterrupt()
    if done.returncode != 0:
        said = done.stderr.decode(errors="replace").strip().splitlines()
        raise ReleaseError(f"{name} failed: {said[-1].strip() if said else f'exit status {done.returncode}'}")
    return done.stdout.decode(errors="replace") if text else done.stdout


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


def key_fingerprints(armoured):
    """The primary fingerprints of the keys in an exported key file."""
    return openpgp.fingerprints(run("gpg", "--batch", "--with-colons", "--show-keys", armoured))


def signer(key):
    """The fingerprint of the one secret key that LASTWRITE_GPG_KEY names, which signs the site, as
    the release's check stage resolves it."""
    return openpgp.fingerprint(key, os.environ)


class Release:
    """The release in a folder that tools/release wrote, checked whole. What it holds is read from the
    release itself: the files that its SHA256SUMS lists, and the version of its packages."""

    def __init__(self, folder):
        self.folder = Path(folder)
        if not (self.folder / "SHA256SUMS").is_file():
            raise ReleaseError(f"{self.folder} holds no release: no SHA256SUMS")
        self.files = self._check_sums()
        self.version = self._version()
        needed = ["SHA256SUMS.asc", *NEWEST_FILES, *self.winget_names()]
        for name in needed:
            if not (self.folder / name).is_file():
                raise ReleaseError(f"{self.folder} lacks {name}, which a signed and published release holds")
        for kind, pattern in ((".deb", f"{NAME}_{self.version}_"), (".rpm", f"{NAME}-{self.version}-")):
            found = [name for name in self.files if name.endswith(kind) and "/" not in name]
            if not found or not all(name.startswith(pattern) for name in found):
                raise ReleaseError(f"{self.folder} holds no {kind} of {self.version}, or one of another version")
        self.fingerprints = key_fingerprints(self.folder / KEY_FILE)
        self._check_signature()
        self.address = address(self.folder / APT_SOURCE)

    def _check_signature(self):
        """SHA256SUMS.asc is a good signature of SHA256SUMS by the release's own key."""
        with tempfile.TemporaryDirectory() as scratch:
            keyring = Path(scratch) / "key.gpg"
            keyring.write_bytes(run("gpg", "--batch", "--dearmor", "--output", "-", self.folder / KEY_FILE,
                                    text=False))
            try:
                run("gpgv", "--keyring", keyring, self.folder / "SHA256SUMS.asc", self.folder / "SHA256SUMS")
            except ReleaseError:
                raise ReleaseError(f"{self.folder}/SHA256SUMS.asc is no good signature of SHA256SUMS by its "
                                   f"{KEY_FILE}") from None

    def debs(self):
        return sorted(name for name in self.files if name.endswith(".deb") and "/" not in name)

    def _version(self):
        debs = self.debs()
        versions = {run("dpkg-deb", "--field", self.folder / deb, "Version").strip() for deb in debs}
        if len(versions) != 1:
            raise ReleaseError(f"{self.folder} holds .debs of {len(versions)} versions, not one release's")
        version = versions.pop()
        if not VERSION_NAME.fullmatch(version):
            raise ReleaseError(f"{self.folder}: the packages' version {version} is no release version")
        return version

    def winget_names(self):
        """The winget manifests, found by the folder that winget-pkgs gives each version."""
        found = sorted(name for name in self.files
                       if name.startswith("winget/manifests/") and f"/{self.version}/" in name
                       and name.endswith(".yaml"))
        if not found:
            raise ReleaseError(f"{self.folder} lacks winget manifests of {self.version}")
        return found

    def _check_sums(self):
        """Every file that SHA256SUMS lists has its checksum, and it lists every file that the site takes;
        the names listed, the two SHA256SUMS files among them."""
        files = ["SHA256SUMS", "SHA256SUMS.asc"]
        for number, line in enumerate((self.folder / "SHA256SUMS").read_text().splitlines(), 1):
            match = re.fullmatch(r"([0-9a-f]{64}) [ *](.+)", line)
            if not match or ".." in Path(match[2]).parts or Path(match[2]).is_absolute() \
                    or Path(match[2]).parts[0] in RELEASE_INDICES:
                raise ReleaseError(f"{self.folder}/SHA256SUMS:{number}: not a checksum and a file name")
            path = self.folder / match[2]
            if not path.is_file() or path.is_symlink():
                raise ReleaseError(f"{self.folder} lacks {match[2]}, which its SHA256SUMS lists")
            if sha256(path) != match[1]:
                raise ReleaseError(f"{self.folder}/{match[2]} is not the file that its SHA256SUMS lists")
            files.append(match[2])
        listed = set(files)
        for path in sorted(self.folder.rglob("*")):
            relative = path.relative_to(self.folder)
            if relative.parts[0] in RELEASE_INDICES:
                # A release made before the site made every repository still holds its own: left out.
                continue
            if path.is_symlink():
                raise ReleaseError(f"{self.folder}/{relative} is a symbolic link, which no release holds")
            if not path.is_dir() and relative.as_posix() not in listed:
                raise ReleaseError(f"{self.folder}/{relative} is not one of the files that its SHA256SUMS lists")
        return files

    def time(self):
        """When the release was made, its SOURCE_DATE_EPOCH: the time of its SBOMs, files that SHA256SUMS
        lists."""
        sboms = sorted(name for name in self.files if name.endswith(".cdx.json") and "/" not in name)
        if not sboms:
            raise ReleaseError(f"{self.folder} holds no SBOM (NAME.cdx.json) to take the release's time from")
        try:
            stamp = json.loads((self.folder / sboms[0]).read_text())["metadata"]["timestamp"]
            return int(datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S%z").timestamp())
        except (ValueError, KeyError, TypeError):
            raise ReleaseError(f"{self.folder}/{sboms[0]} says no time (metadata.timestamp)") from None

    def description(self):
        return run("dpkg-deb", "--field", self.folder / self.debs()[0], "Description").splitlines()[0]


def address(sources):
    """The address that an apt source (lastwrite.sources) names."""
    from debian.deb822 import Deb822
    with open(sources) as file:
        uris = Deb822(file).get("URIs", "").split()
    if len(uris) != 1:
        raise ReleaseError(f"{sources} names {len(uris)} addresses, not one")
    return uris[0]


def release_field(path, name):
    """A field of an apt Release file."""
    for line in path.read_text().splitlines():
        if line.startswith(f"{name}: "):
            return line[len(name) + 2:]
    raise ReleaseError(f"{path} has no {name}")


def release_date(path):
    """An apt Release file's Date, in seconds since the epoch; None where there is none."""
    if not path.is_file():
        return None
    for line in path.read_text().splitlines():
        if line.startswith("Date: "):
            return int(email.utils.parsedate_to_datetime(line[6:]).timestamp())
    raise ReleaseError(f"{path} has no Date")


def site_versions(tree):
    """The versions that a site's tree holds, each in its folder with its SHA256SUMS."""
    from debian.debian_support import Version
    return sorted((Version(path.name) for path in tree.iterdir()
                   if path.is_dir() and VERSION_NAME.fullmatch(path.name) and (path / "SHA256SUMS").is_file()))


def shared(relative):
    """Whether a file of a generation is one written once and so shared, as a hard link, by the next:
    a version's files, the winget manifests, the indices kept by their hash. The rest (the repositories'
    current indices, the newest version's files) is small, copied, and replaced. createrepo_c names
    each metadata file by its hash, and writes a new one where it changes: those are shared too."""
    parts = relative.parts
    return VERSION_NAME.fullmatch(parts[0]) is not None or parts[0] == "winget" or "by-hash" in parts \
        or (parts[0] == "repodata" and re.match(r"[0-9a-f]{64}-", parts[-1]) is not None)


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


class Owner:
    """The owner, group and modes that the site's files keep, taken from the site as it is."""

    def __init__(self, tree, parent):
        reference = tree if tree is not None else parent
        info = os.stat(reference)
        self.uid, self.gid = info.st_uid, info.st_gid
        umask = os.umask(0)
        os.umask(umask)
        if tree is None:
            self.uid, self.gid = os.geteuid(), os.getegid()
            self.dir_mode, self.file_mode = 0o777 & ~umask, 0o666 & ~umask
        else:
            self.dir_mode = stat.S_IMODE(info.st_mode)
            sample = tree / KEY_FILE
            self.file_mode = stat.S_IMODE(os.stat(sample).st_mode) if sample.is_file() else self.dir_mode & 0o666

    def problem(self, site, places):
        """Why this run may not give what it adds the site's owner and group; None where it may. Root
        publishes only into what root owns: in a folder that another user may change, that user could
        put a link where root is about to write, change modes or give files away, and turn it onto any
        file of the machine. Another user publishes only a site that is theirs."""
        import grp
        import pwd

        def name(lookup, number):
            try:
                return lookup(number)[0]
            except KeyError:
                return str(number)
        owner = f"{name(pwd.getpwuid, self.uid)}:{name(grp.getgrgid, self.gid)}"
        if os.geteuid() == 0:
            if self.uid != 0:
                return (f"{site} is owned by {owner}, and this publish runs as root, which writes into no folder "
                        f"that another user may change: run it as {name(pwd.getpwuid, self.uid)}")
            for place in places:
                info = os.lstat(place) if os.path.lexists(place) else None
                if info is not None and (info.st_uid != 0 or (stat.S_ISDIR(info.st_mode)
                                                              and info.st_mode & 0o022
                                                              and not info.st_mode & stat.S_ISVTX)):
                    return (f"{place} may be changed by another user than root, so this publish, which runs as "
                            f"root, refuses to write there: make it root's alone, or publish as its owner")
            return None
        if self.uid != os.geteuid() or (self.gid != os.getegid() and self.gid not in os.getgroups()):
            return (f"{site} is owned by {owner}, and this "
                    f"publish runs as {name(pwd.getpwuid, os.geteuid())}, who cannot give the files it adds that "
                    f"owner: run it as the site's owner, or as root")
        return None

    def apply(self, path, directory):
        info = os.lstat(path)
        if (info.st_uid, info.st_gid) != (self.uid, self.gid):
            os.lchown(path, self.uid, self.gid)
        if not stat.S_ISLNK(info.st_mode):
            mode = self.dir_mode if directory else self.file_mode
            if stat.S_IMODE(info.st_mode) != mode:
                os.chmod(path, mode)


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
        """Holds .SITE.lock (flock) until the process ends, however it ends; a second run is refused."""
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
                try:
                    os.unlink(link)
                except OSError:
                    pass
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


def check_scratch():
    """Refuses, before anything is made, a TMPDIR with too little room for what dpkg-deb and gpg write
    there (a package's control files, a keyring): a few megabytes, tried. TMPDIR as those tools take it
    (Python's tempfile would quietly take /tmp where TMPDIR is full)."""
    folder = os.environ.get("TMPDIR") or "/tmp"
    try:
        with tempfile.TemporaryFile(dir=folder) as probe:
            probe.write(b"\0" * (4 << 20))
            probe.flush()
            os.fsync(probe.fileno())
    except OSError as error:
        full = {errno.ENOSPC: "is full", errno.EDQUOT: "is on a file system whose quota is used up"}
        cause = full.get(error.errno, f"cannot be written to: {CAUSES.get(error.errno, error.strerror or error)}"
                         if error.errno != errno.EROFS else "is on a read-only file system")
        what = "free some room there, or set TMPDIR to a folder that has it" if error.errno in full else \
            "set TMPDIR to a folder that this user may write in"
        raise ReleaseError(f"TMPDIR ({folder}) {cause}: the publish writes a few megabytes there; {what}") from None


def opened(site, key):
    """The site, checked as far as it can be before its lock, and locked: (site, owner, fingerprint).
    Every refusal here comes before anything is made."""
    missing = tools.missing([], only=tools.SITE)
    if missing:
        raise ReleaseError("; ".join(missing))
    if not key:
        raise ReleaseError("no LASTWRITE_GPG_KEY: the site's repositories are signed with it")
    place = Site(site)
    # Refusals of the site that change nothing, before the release is read and before the lock.
    place.inside()
    current = place.current()
    if current == place.path and os.path.ismount(place.path):
        raise ReleaseError(f"{place} is a mount point, which cannot be replaced in one step: make the site a folder "
                           f"inside it ({place.path}/site, say), serve that, and publish into it")
    owner = Owner(current, place.parent)
    problem = owner.problem(place, (place.parent, place.store, place.lock_path))
    if problem:
        raise ReleaseError(problem)
    for folder in (place.parent, place.store if place.store.is_dir() else None):
        if folder is not None and not os.access(folder, os.W_OK | os.X_OK):
            raise ReleaseError(f"{place}: could not write in {folder}, where its link and generations are: "
                               f"permission denied")
    place.can_link()
    check_scratch()
    return place, owner, signer(key)


def publish(dist, site, key, force=False):
    """Adds the release in dist to site; returns the line that says what it holds (NOTES, what else it did)."""
    place, owner, fingerprint = opened(site, key)
    release = Release(dist)
    if release.fingerprints != [fingerprint]:
        raise ReleaseError(f"{dist}/{KEY_FILE} is not the key LASTWRITE_GPG_KEY ({key}) names")
    made = Path(dist).resolve()
    whole = place.path.resolve()
    if place.path.parent == place.path or whole == made or made in whole.parents or whole in made.parents \
            or made in place.path.parents:
        raise ReleaseError(f"{place} cannot be the site of the release in {dist}: the one holds the other")
    place.take_lock(owner)
    stop_point("locked")
    place.recover(owner)
    return Publish(place, release, fingerprint, owner, force).run(place.current())


def withdraw(version, site, key):
    """Makes a generation of site without version (its files kept in .SITE.d/withdrawn/); returns the
    line that says what the site holds."""
    if not VERSION_NAME.fullmatch(version):
        raise ReleaseError(f"--withdraw {version}: not a version (1.1.0, say)")
    place, owner, fingerprint = opened(site, key)
    place.take_lock(owner)
    stop_point("locked")
    place.recover(owner)
    return Publish(place, None, fingerprint, owner, False).withdraw(place.current(), version)


def sums_digest(folder):
    """What names a release's files whole: the SHA-256 of its SHA256SUMS and of its signature."""
    return sha256(folder / "SHA256SUMS") + sha256(folder / "SHA256SUMS.asc")


class Publish:
    """One release added to the site (or one version withdrawn from it), under its lock."""

    def __init__(self, site, release, fingerprint, owner, force):
        self.site, self.release, self.fingerprint, self.owner, self.force = site, release, fingerprint, owner, force
        self.token = secrets.token_hex(6)
        # A plain site taken over: the files linked from it may never have been synced.
        self.sync_links = False
        # What the new generation leaves out of the one served: a withdrawn version.
        self.leaving = None

    def check_site(self, current):
        site = self.site
        if not (current / KEY_FILE).is_file() or not (current / "dists" / SUITE / "Release").is_file() \
                or not site_versions(current):
            raise ReleaseError(f"{site} is not empty and not a site that tools/publish-site made")

    def run(self, current):
        from debian.debian_support import Version
        site, release = self.site, self.release
        new = current is None or (current == site.path and not any(current.iterdir()))
        if not new:
            self.check_site(current)
            if key_fingerprints(current / KEY_FILE) != release.fingerprints:
                raise ReleaseError(f"{site} is signed with another key than the release in {release.folder}: its "
                                   "users trust only the site's")
            served = address(current / APT_SOURCE)
            if release.address != served:
                raise ReleaseError(f"the release in {release.folder} was made for {release.address}, the site is "
                                   f"served at {served} (LASTWRITE_RELEASE_URL)")
        versions = [] if new else site_versions(current)
        version = Version(release.version)
        held = version in versions and self.same_files(current / release.version)
        if held and site.finishing == sums_digest(release.folder):
            # The publish that the recovery finished was of this very release: done, as asked.
            return self.holds(versions)
        if not self.force:
            if version in versions:
                raise ReleaseError(f"{site} holds {version} already (--force-version replaces it)")
            withdrawn = site.withdrawn(release.version)
            if withdrawn:
                raise ReleaseError(f"{site} withdrew {version} (its files are in {withdrawn[-1]}): --force-version "
                                   f"publishes it again")
            if versions and version < versions[-1]:
                raise ReleaseError(f"{version} is older than {site}'s newest, {versions[-1]} (--force-version adds it)")
        elif held:
            site.notes.append(f"{site} holds {version} already with the same files: nothing to add")
            return self.holds(versions)
        when = max(filter(None, [release.time(), None if new else release_date(current / "dists" / SUITE / "Release")]))
        self.check_space(current if not new else None)
        self.description = release.description()
        newest = not versions or version >= versions[-1]
        self.make_generation(current, new, when, release.version, newest and release.folder)
        return self.holds(sorted(set(versions) | {version}))

    def withdraw(self, current, version):
        from debian.debian_support import Version
        site = self.site
        if current is None or (current == site.path and not any(current.iterdir())):
            raise ReleaseError(f"{site} holds no version to withdraw")
        self.check_site(current)
        versions = site_versions(current)
        if Version(version) not in versions and site.finishing == f"withdraw-{version}":
            # The withdrawal that the recovery finished was this one: done, as asked.
            return self.holds(versions)
        if Version(version) not in versions:
            withdrawn = site.withdrawn(version)
            raise ReleaseError(f"{site} holds no {version}" + (f": it was withdrawn (its files are in "
                                                              f"{withdrawn[-1]})" if withdrawn else ""))
        left = [v for v in versions if v != Version(version)]
        if not left:
            raise ReleaseError(f"{version} is the only version that {site} holds: publish the one that replaces it "
                               f"first, then withdraw {version}")
        dists = current / "dists" / SUITE / "Release"
        # Dated after the site served: apt takes no index older than the one it has.
        when = release_date(dists) + 1
        self.description = release_field(dists, "Description")
        self.check_space(current)
        self.leaving = version
        newest = current / str(left[-1]) if Version(version) > left[-1] else None
        self.make_generation(current, False, when, None, newest)
        return self.holds(left)

    def holds(self, versions):
        every = sorted(versions)
        return f"{PROGRAM}: {self.site} holds {', '.join(str(v) for v in every)}; its newest is {every[-1]}"

    def same_files(self, folder):
        """Whether a version's folder in the site holds each file of the release, byte for byte."""
        for name in self.release.files:
            held, given = folder / name, self.release.folder / name
            if not held.is_file() or held.is_symlink() or held.stat().st_size != given.stat().st_size \
                    or sha256(held) != sha256(given):
                return False
        return True

    def make_generation(self, current, new, when, adding, newest_from):
        """The new generation: made from the one served, the release added (adding, its version), the
        newest version's files at its top taken from newest_from (where they change), its indices made,
        written to disk, and served."""
        site = self.site
        site.store.mkdir(exist_ok=True)
        self.owner.apply(site.store, True)
        sequence = max([site.sequence(current)] + [site.sequence(g) for g in site.generations()]) + 1
        staging = site.store / f"new-{sequence:06d}-{self.token}"
        self.sync_links = current is not None and current.parent != site.store
        self.kept_hashes = None if current is None or self.sync_links else site.kept_hashes(current)
        try:
            self.make_dir(staging)
            if not new:
                self.link_tree(current, staging)
            stop_point("linked")
            if adding:
                self.add_release(staging)
            if self.leaving:
                self.keep_withdrawn(current, sequence)
            if newest_from:
                for name in NEWEST_FILES:
                    if (Path(newest_from) / name).is_file():
                        self.copy(Path(newest_from) / name, staging / name)
            stop_point("added")
            self.apt_repository(staging, when, adding)
            self.rpm_repository(staging, when)
            self.settle(staging)
            stop_point("indexed")
            self.sync(staging)
            stop_point("synced")
            generation = staging.with_name(f"gen-{sequence:06d}-{self.token}")
            with swap.stops_held():
                os.rename(staging, generation)
                staging = None
                site.begun(generation, sums_digest(self.release.folder) if adding else f"withdraw-{self.leaving}")
                fsync_path(site.store, directory=True)
            stop_point("complete")
        except BaseException:
            if staging is not None and os.path.lexists(staging):
                site.remove(staging, "this run's unfinished generation")
            raise
        site.switch(generation, self.owner)
        # Served now: a stop during the clean-up that follows would say wrongly that the site is as it was.
        with swap.stops_held():
            site.prune()
        stop_point("pruned")
        site.ended()

    # --- room ------------------------------------------------------------------------------------

    def check_space(self, current):
        """What the publish adds fits on the site's file system, with MARGIN: the new version's files;
        twice the indices served now (the new ones, and their copies by hash or createrepo_c's working
        copy; the new version's entries make them only a little longer); and a block for each folder of
        the new generation. The history kept under by-hash/ and repodata/ is shared with the generation
        served, and adds nothing."""
        info = os.statvfs(self.site.parent)
        needed = MARGIN
        if self.release is not None:
            needed += sum((self.release.folder / name).stat().st_size for name in self.release.files)
        if current is not None:
            indices = [p for p in (current / "dists" / SUITE).rglob("*") if "by-hash" not in p.parts]
            repomd = current / "repodata" / "repomd.xml"
            if repomd.is_file():
                indices += [repomd, *(current / href for href in
                                      re.findall(r'<location href="([^"]+)"', repomd.read_text()))]
            needed += 2 * sum(p.stat().st_size for p in indices if p.is_file() and not p.is_symlink())
            folders = sum(len(found) for _, found, _ in os.walk(current))
            needed += (folders + 16) * info.f_bsize
        free = info.f_bavail * info.f_frsize
        if free < needed:
            raise ReleaseError(f"{self.site}: no space left on the site's file system: the publish needs about "
                               f"{needed >> 10} KiB, {free >> 10} KiB are free")

    # --- writing, each file a new one --------------------------------------------------------------

    def make_dir(self, path):
        try:
            path.mkdir()
        except FileExistsError:
            pass
        except OSError as error:
            raise self.site.failed("make", path, error) from None
        self.owner.apply(path, True)

    def make_dirs(self, path, top):
        for folder in reversed([path, *path.parents]):
            if folder == top or top not in folder.parents:
                continue
            if not folder.is_dir():
                self.make_dir(folder)

    def write(self, path, source=None, data=None, times=None):
        """Writes a file as a new one (a temporary name, then renamed over the old): a file shared with an
        earlier generation is never written into. Its bytes, owner, modes and times are on disk before it
        takes its name; the name is, with its folder, when the generation is synced."""
        temporary = path.with_name(f".{path.name}.{self.token}")
        try:
            with open(temporary, "xb") as out:
                if source is not None:
                    with open(source, "rb") as given:
                        shutil.copyfileobj(given, out, 1 << 20)
                else:
                    out.write(data)
                out.flush()
                self.owner.apply(temporary, False)
                if times:
                    os.utime(out.fileno(), ns=times)
                os.fsync(out.fileno())
            os.replace(temporary, path)
        except OSError as error:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise self.site.failed("write", path, error) from None

    def copy(self, source, target, top=None):
        self.make_dirs(target.parent, top or target.parent.parent)
        info = os.stat(source)
        self.write(target, source=source, times=(info.st_atime_ns, info.st_mtime_ns))

    def link_tree(self, current, staging):
        """The served tree in the new generation: what is written once as hard links, the rest copied; a
        symbolic link that an operator put in a site taken over (latest -> 2.0.0, say) as the same link."""
        for root, folders, names in os.walk(current):
            here = Path(root)
            relative = here.relative_to(current)
            for name in folders + names:
                source, target = here / name, staging / relative / name
                if source.is_symlink():
                    try:
                        os.symlink(os.readlink(source), target)
                        info = os.lstat(source)
                        os.lchown(target, info.st_uid, info.st_gid)
                    except OSError as error:
                        raise self.site.failed("make", target, error) from None
            folders[:] = [name for name in folders
                          if not (here / name).is_symlink() and not self.left_out(relative / name, True)]
            names = [name for name in names if not (here / name).is_symlink() and not self.left_out(relative / name)]
            for folder in folders:
                source = here / folder
                target = staging / relative / folder
                try:
                    target.mkdir()
                    info = os.stat(source)
                    os.chmod(target, stat.S_IMODE(info.st_mode))
                    os.lchown(target, info.st_uid, info.st_gid)
                except OSError as error:
                    raise self.site.failed("make", target, error) from None
            for name in names:
                source, target = here / name, staging / relative / name
                if shared(relative / name):
                    try:
                        os.link(source, target)
                    except OSError as error:
                        raise self.site.failed("link", target, error) from None
                else:
                    info = os.stat(source)
                    self.write(target, source=source, times=(info.st_atime_ns, info.st_mtime_ns))
                    os.chmod(target, stat.S_IMODE(info.st_mode))
                    os.lchown(target, info.st_uid, info.st_gid)

    def left_out(self, relative, folder=False):
        """Whether the new generation leaves out a file or folder of the one served: the withdrawn
        version's folder and winget manifests; the indices that neither the served generation nor those
        kept for clients name (Site.kept_for_clients), which have outlived their use."""
        parts = relative.parts
        if self.leaving and (parts[0] == self.leaving or (parts[0] == "winget" and parts[-1] == self.leaving
                                                          and folder)):
            return True
        if folder or self.kept_hashes is None:
            return False
        digests, names = self.kept_hashes
        if "by-hash" in parts[:-1] and parts[0] == "dists":
            return parts[-1] not in digests
        if parts[0] == "repodata" and len(parts) == 2 and re.match(r"[0-9a-f]{64}-", parts[-1]):
            return parts[-1] not in names
        return False

    def keep_withdrawn(self, current, sequence):
        """The withdrawn version's files, as the site served them, into .SITE.d/withdrawn/VERSION-SEQUENCE
        as hard links: out of what is served, kept whole (a release that --dist takes again)."""
        folder = self.site.withdrawn_folder
        self.make_dir(folder)
        made = folder / f".new-{self.token}"
        source = current / self.leaving
        try:
            shutil.copytree(source, made, symlinks=True, copy_function=os.link)
            for root, folders, _ in os.walk(made, topdown=False):
                fsync_path(root, directory=True)
            os.rename(made, folder / f"{self.leaving}-{sequence:06d}")
            fsync_path(folder, directory=True)
        except OSError as error:
            raise self.site.failed("make", folder / f"{self.leaving}-{sequence:06d}", error) from None

    def add_release(self, staging):
        """The release's files into their version's folder, and its winget manifests beside every
        version's."""
        release = self.release
        folder = staging / release.version
        if folder.exists():
            # --force-version: the links to the files of the generation served go; those stay there.
            shutil.rmtree(folder)
        self.make_dir(folder)
        for name in release.files:
            self.copy(release.folder / name, folder / name, top=folder)
            if name.startswith("winget/"):
                self.copy(release.folder / name, staging / name, top=staging)

    # --- the repositories ------------------------------------------------------------------------

    def apt_repository(self, staging, when, adding):
        """dists/stable: a Packages per architecture, the entries of the versions before kept as they were
        and the new version's (adding) from `apt-ftparchive packages` on its own .debs (so a publish reads
        only the .debs it adds), those of a withdrawn version left out, and its signed Release. Each index
        is also kept by its hash. An architecture that had packages keeps its Packages, empty where it
        has none left, so that no index of the one served is listed as it was."""
        from debian.debian_support import Version
        dists = staging / "dists" / SUITE
        self.make_dirs(dists, staging)
        for name in ("Release", "InRelease", "Release.gpg"):
            (dists / name).unlink(missing_ok=True)
        version = adding or self.leaving
        entries = {}
        for index in sorted((dists / COMPONENT).glob("binary-*/Packages")):
            kept = entries.setdefault(index.parent.name[len("binary-"):], [])
            for entry in stanzas(index.read_text()):
                if not field(entry, "Filename").startswith(f"{version}/"):
                    kept.append(entry)
        added = stanzas(run("apt-ftparchive", "packages", version, cwd=staging)) if adding else []
        if adding and not added:
            raise ReleaseError(f"apt-ftparchive listed no package of {version}")
        for entry in added:
            entries.setdefault(field(entry, "Architecture"), []).append(entry)
        architectures = sorted(entries)
        for architecture in architectures:
            index = dists / COMPONENT / f"binary-{architecture}"
            self.make_dirs(index, staging)
            ordered = sorted(entries[architecture], key=lambda e: (Version(field(e, "Version")), field(e, "Filename")))
            text = "\n".join(ordered).encode()
            if not ordered:
                (index / "Packages").unlink(missing_ok=True)
            packed = gzip.compress(text, 9, mtime=0)
            self.write(index / "Packages", data=text)
            self.write(index / "Packages.gz", data=packed)
            # Each index also by its hash, those of earlier Release files kept: a client that read an
            # InRelease just before the site changed still finds the indices it names.
            by_hash = index / "by-hash" / "SHA256"
            self.make_dirs(by_hash, staging)
            for data in (text, packed):
                named = by_hash / hashlib.sha256(data).hexdigest()
                if not named.exists():
                    self.write(named, data=data)
        # SHA-256 alone is also the hash that by-hash/ holds the indices under.
        options = apt.release_options(when, architectures, self.description, **{"Acquire-By-Hash": "yes"})
        options += ["-oAPT::FTPArchive::Release::Default-Patterns=false",
                    "-oAPT::FTPArchive::Release::Patterns::=Packages",
                    "-oAPT::FTPArchive::Release::Patterns::=Packages.gz"]
        self.write(dists / "Release", data=run("apt-ftparchive", *options, "release", ".", cwd=dists, text=False))
        self.sign("--clearsign", "--output", str(dists / "InRelease"), str(dists / "Release"))
        self.sign("--detach-sign", "--output", str(dists / "Release.gpg"), str(dists / "Release"))

    def rpm_repository(self, staging, when):
        """repodata/: every RPM of every version, added to what the site's index had."""
        update = ["--update"] if (staging / "repodata" / "repomd.xml").is_file() else []
        (staging / "repodata" / "repomd.xml.asc").unlink(missing_ok=True)
        try:
            # An operator's symbolic link to an RPM would list it twice (one to a folder still does).
            run(*rpm.createrepo(when, staging, "--retain-old-md", "1000000", "--skip-symlinks", *update))
        except ReleaseError as error:
            raise ReleaseError(f"{self.site}: {error}") from None
        repomd = staging / "repodata" / "repomd.xml"
        self.sign("--detach-sign", "--output", str(repomd) + ".asc", str(repomd))

    def sign(self, *arguments):
        try:
            run(*openpgp.signing(self.fingerprint, *arguments))
        except ReleaseError as error:
            raise ReleaseError(f"{self.site}: {error}") from None

    # --- owner, modes and disk ---------------------------------------------------------------------

    def settle(self, staging):
        """What the tools made (createrepo_c's repodata/, gpg's signatures) takes the site's owner and modes;
        the files this run wrote have them already, and those shared with earlier generations keep theirs."""
        made = [staging / "dists" / SUITE / "InRelease", staging / "dists" / SUITE / "Release.gpg"]
        self.owner.apply(staging / "repodata", True)
        for root, folders, names in os.walk(staging / "repodata"):
            made += [Path(root) / name for name in names if os.lstat(os.path.join(root, name)).st_nlink == 1]
            for folder in folders:
                self.owner.apply(os.path.join(root, folder), True)
        for path in made:
            self.owner.apply(path, False)

    def sync(self, staging):
        """Everything new in the generation on disk before it can be served: each file not shared with
        the generation before (those are on disk already; but for a plain site taken over, whose files
        may never have been synced), those this run wrote too: gpg and createrepo_c put new files in the
        place of the copies that the generation started from (InRelease, Release.gpg, repomd.xml and its
        signature), and a new file may take the inode number of the one it replaced, so no file is taken
        for one synced before; then every folder, deepest first, which holds the new names and links.
        (syncfs would be one call, but it writes whatever else is waiting on the file system too, and so
        takes as long as that.)"""
        try:
            for root, folders, names in os.walk(staging, topdown=False):
                for name in names:
                    path = os.path.join(root, name)
                    info = os.lstat(path)
                    # A symbolic link is on disk with its folder.
                    if not stat.S_ISLNK(info.st_mode) and (info.st_nlink == 1 or self.sync_links):
                        fsync_path(path)
                fsync_path(root, directory=True)
        except OSError as error:
            raise self.site.failed("write", error.filename or staging, error) from None


def stanzas(text):
    """The entries of a Packages file, each as its text without the blank line after it."""
    return [entry.strip("\n") + "\n" for entry in re.split(r"\n\s*\n", text) if entry.strip()]


def field(entry, name):
    match = re.search(rf"(?m)^{name}: (.*)$", entry)
    if not match:
        raise ReleaseError(f"a Packages entry has no {name}")
    return match[1].strip()


def main(arguments=None):
    parser = argparse.ArgumentParser(
        prog="tools/publish-site", formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="tools/publish-site [--dist DIST] [--force-version] SITE\n"
              "       tools/publish-site --withdraw VERSION SITE",
        description="""Adds the release in DIST to the lasting site SITE, the path served at
LASTWRITE_RELEASE_URL, keeping every version; or, with --withdraw, makes a site
whose repositories and manifests no longer offer VERSION. LASTWRITE_GPG_KEY
signs its repositories.""",
        epilog="""SITE becomes a symbolic link to a generation in .SITE.d beside it, and each
publish replaces the link in one step. Serve SITE itself (the web server's root
is SITE, not the folder that holds it, which would serve .SITE.d and .SITE.lock
too), and let the server follow that link: nginx does by default (not with
"disable_symlinks on": 404), apache with "Options FollowSymLinks" (or
SymLinksIfOwnerMatch) on the folder that holds SITE, else it answers 403.
A server's file cache (nginx's open_file_cache) serves what it opened before a
switch until it checks its entry again (open_file_cache_valid, 60 s by
default), whole but old; dnf asks for repomd.xml and repomd.xml.asc in two
requests, so a refresh across a switch can find them of two generations and
fail once: its next refresh heals.
How to serve it, upload it, withdraw a version and what each fault does:
doc/releasing.md, "The lasting site".""")
    parser.add_argument("site", metavar="SITE", help="the path served at LASTWRITE_RELEASE_URL (a symbolic link)")
    parser.add_argument("--dist", help="the release to add (default: dist/)")
    parser.add_argument("--force-version", action="store_true",
                        help="add a version that SITE holds already, or one older than its newest, or one "
                        "it withdrew")
    parser.add_argument("--withdraw", metavar="VERSION",
                        help="make a site that no longer offers VERSION: its files are kept in "
                        ".SITE.d/withdrawn/VERSION-N, out of what is served")
    options = parser.parse_args(arguments)
    if options.withdraw and (options.dist or options.force_version):
        parser.error("--withdraw takes no --dist or --force-version")
    os.environ.update(TZ="UTC", LC_ALL="C")
    os.umask(0o022)
    # A stop by SIGTERM is one by Ctrl-C: the unfinished generation goes, SITE stays as it was.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    def say_notes():
        for line in NOTES:
            print(f"{PROGRAM}: {line}", file=sys.stderr)
    try:
        key = os.environ.get("LASTWRITE_GPG_KEY", "")
        if options.withdraw:
            line = withdraw(options.withdraw, options.site, key)
        else:
            line = publish(Path(options.dist or ROOT / "dist"), options.site, key, options.force_version)
    except ReleaseError as error:
        say_notes()
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        say_notes()
        where = " -> ".join(str(name) for name in (error.filename, error.filename2) if name)
        cause = CAUSES.get(error.errno, error.strerror or str(error))
        print(f"{PROGRAM}: {options.site}: {cause}{f' ({where})' if where else ''}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        say_notes()
        print(f"{PROGRAM}: interrupted; {options.site} is as it was", file=sys.stderr)
        return 130
    say_notes()
    print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
