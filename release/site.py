"""tools/publish-site: adds a release folder to the lasting site, or withdraws a version from it.

What a site holds, how a publish runs step by step and what each fault does: doc/releasing.md, "The
lasting site". This module reads the release folder (ReleaseFolder), decides what the publish does
(Publish) and writes the new generation (Generation); release/site_store.py keeps the generations
(SITE, its lock, what is served, recovered and pruned), and release/site_owner.py says whose files a
publish may write and how.
"""

import argparse
import contextlib
import datetime
import email.utils
import errno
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
from pathlib import Path

# python3-debian's modules are imported where they are used, once release.tools has found them.
from release import APT_SOURCE, KEY_FILE, NAME, RPM_REPO, openpgp, scoop, swap, tools
from release.errors import ReleaseError, outcome, run
from release.apt import COMPONENT, SUITE
# STEPS and GRACE, which the checks read here: site.STEPS and site.GRACE, as doc/releasing.md names them.
from release.site_owner import Owner
from release.site_store import (CAUSES, GRACE, NOTES, STEPS, VERSION_NAME, Site, fsync_path, sha256,
                                site_versions, stop_point)

PROGRAM = "publish-site"
ROOT = Path(__file__).resolve().parent.parent
# The repositories, which the site alone makes, for all versions together; a release made before it did
# may still hold its own, which the site leaves out.
RELEASE_INDICES = ("dists", "repodata")
# What the site's root holds of its newest version.
NEWEST_FILES = (KEY_FILE, APT_SOURCE, RPM_REPO, scoop.MANIFEST)
# The room that a publish asks for beyond what it adds: what createrepo_c and gpg write beside the
# indices while they work, and what the file system takes for the folders and links.
MARGIN = 2 << 20


def key_fingerprints(armoured):
    """The primary fingerprints of the keys in an exported key file."""
    listed = run("gpg", "--batch", "--with-colons", "--show-keys", armoured, dies_with_caller=True)
    return openpgp.fingerprints(listed)


class ReleaseFolder:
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
                                    text=False, dies_with_caller=True))
            try:
                run("gpgv", "--keyring", keyring, self.folder / "SHA256SUMS.asc", self.folder / "SHA256SUMS",
                    dies_with_caller=True)
            except ReleaseError:
                raise ReleaseError(f"{self.folder}/SHA256SUMS.asc is no good signature of SHA256SUMS by its "
                                   f"{KEY_FILE}") from None

    def debs(self):
        return sorted(name for name in self.files if name.endswith(".deb") and "/" not in name)

    def _version(self):
        debs = self.debs()
        versions = {run("dpkg-deb", "--field", self.folder / deb, "Version", dies_with_caller=True).strip()
                    for deb in debs}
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
        deb = self.folder / self.debs()[0]
        return run("dpkg-deb", "--field", deb, "Description", dies_with_caller=True).splitlines()[0]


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
    """An apt Release file's Date, in seconds since the epoch."""
    return int(email.utils.parsedate_to_datetime(release_field(path, "Date")).timestamp())


def shared(relative):
    """Whether a file of a generation is one written once and so shared, as a hard link, by the next:
    a version's files, the winget manifests, the indices kept by their hash. The rest (the repositories'
    current indices, the newest version's files) is small, copied, and replaced. createrepo_c names
    each metadata file by its hash, and writes a new one where it changes: those are shared too."""
    parts = relative.parts
    return VERSION_NAME.fullmatch(parts[0]) is not None or parts[0] == "winget" or "by-hash" in parts \
        or (parts[0] == "repodata" and re.match(r"[0-9a-f]{64}-", parts[-1]) is not None)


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
    # The fingerprint, as the release's check stage resolves LASTWRITE_GPG_KEY.
    return place, owner, openpgp.fingerprint(key, os.environ)


def publish(dist, site, key, force=False):
    """Adds the release in dist to site; returns the line that says what it holds (NOTES, what else it did)."""
    place, owner, fingerprint = opened(site, key)
    release = ReleaseFolder(dist)
    if release.fingerprints != [fingerprint]:
        raise ReleaseError(f"{dist}/{KEY_FILE} is not the key LASTWRITE_GPG_KEY ({key}) names")
    made = Path(dist).resolve()
    whole = place.path.resolve()
    if place.path.parent == place.path or whole == made or made in whole.parents or whole in made.parents \
            or made in place.path.parents:
        raise ReleaseError(f"{place} cannot be the site of the release in {dist}: the one holds the other")
    place.take_lock(owner)
    return Publish(place, release, fingerprint, owner, force).run(place.current())


def withdraw(version, site, key):
    """Makes a generation of site without version (its files kept in .SITE.d/withdrawn/); returns the
    line that says what the site holds."""
    if not VERSION_NAME.fullmatch(version):
        raise ReleaseError(f"--withdraw {version}: not a version (1.1.0, say)")
    place, owner, fingerprint = opened(site, key)
    place.take_lock(owner)
    return Publish(place, None, fingerprint, owner, False).withdraw(place.current(), version)


def sums_digest(folder):
    """What names a release's files whole: the SHA-256 of its SHA256SUMS and of its signature."""
    return sha256(folder / "SHA256SUMS") + sha256(folder / "SHA256SUMS.asc")


class Publish:
    """What one publish does to the site, under its lock: adds a release (run) or withdraws a version
    (withdraw), or refuses to; the generation it makes is a Generation's."""

    def __init__(self, site, release, fingerprint, owner, force):
        self.site, self.release, self.fingerprint, self.owner, self.force = site, release, fingerprint, owner, force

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
        when = release.time() if new else max(release.time(), release_date(current / "dists" / SUITE / "Release"))
        self.check_space(current if not new else None)
        generation = Generation(site, self.owner, self.fingerprint, release.description(), release=release)
        newest = not versions or version >= versions[-1]
        generation.make(current, new, when, newest and release.folder)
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
        description = release_field(dists, "Description")
        self.check_space(current)
        # As the site names its folder (Debian's order takes 1.01 for 1.1).
        version = str(next(v for v in versions if v == Version(version)))
        newest = current / str(left[-1]) if Version(version) > left[-1] else None
        Generation(site, self.owner, self.fingerprint, description, leaving=version).make(current, False, when, newest)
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


class Generation:
    """The generation that a publish makes from the one served and then serves: the release added (or the
    version it leaves out, leaving, withdrawn), its indices made and signed, each file written as a new
    one with the site's owner and modes, and all of it on disk before SITE links to it."""

    def __init__(self, site, owner, fingerprint, description, release=None, leaving=None):
        self.site, self.owner, self.fingerprint, self.description = site, owner, fingerprint, description
        self.release, self.leaving = release, leaving
        self.token = secrets.token_hex(6)

    def make(self, current, new, when, newest_from):
        """The new generation: made from the one served (current, unless new), the release added, the
        newest version's files at its top taken from newest_from (where they change), its indices dated
        when, written to disk, and served."""
        site = self.site
        adding = self.release.version if self.release else None
        site.store.mkdir(exist_ok=True)
        self.owner.apply(site.store, True)
        sequence = max([site.sequence(current)] + [site.sequence(g) for g in site.generations()]) + 1
        staging = site.store / f"new-{sequence:06d}-{self.token}"
        # A plain site taken over: the files linked from it may never have been synced.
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
            with contextlib.suppress(OSError):
                os.unlink(temporary)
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
        """dists/stable, as doc/releasing.md's "In a generation" says, the version adding's entries added
        or the one leaving's left out. An architecture that had packages keeps its Packages, empty where it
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
        added = stanzas(run("apt-ftparchive", "packages", version, cwd=staging, dies_with_caller=True)) \
            if adding else []
        if adding and not added:
            raise ReleaseError(f"apt-ftparchive listed no package of {version}")
        for entry in added:
            entries.setdefault(field(entry, "Architecture"), []).append(entry)
        architectures = sorted(entries)
        for architecture in architectures:
            index = dists / COMPONENT / f"binary-{architecture}"
            self.make_dirs(index, staging)
            ordered = sorted(entries[architecture], key=lambda e: (Version(field(e, "Version")), field(e, "Filename")))
            text = "\n".join(entry.dump() for entry in ordered).encode()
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
        date = datetime.datetime.fromtimestamp(when, datetime.timezone.utc).strftime("%a, %d %b %Y %H:%M:%S UTC")
        fields = {"Origin": NAME, "Label": NAME, "Suite": SUITE, "Codename": SUITE, "Date": date,
                  "Architectures": " ".join(architectures), "Components": COMPONENT, "Description": self.description,
                  "Acquire-By-Hash": "yes"}
        options = [f"-oAPT::FTPArchive::Release::{name}={value}" for name, value in fields.items()]
        # SHA-256 alone, as apt has wanted since it stopped trusting MD5 and SHA-1, and the hash that by-hash/
        # holds the indices under; of the Packages files alone.
        options += ["-oAPT::FTPArchive::MD5=false", "-oAPT::FTPArchive::SHA1=false", "-oAPT::FTPArchive::SHA512=false",
                    "-oAPT::FTPArchive::Release::Default-Patterns=false",
                    "-oAPT::FTPArchive::Release::Patterns::=Packages",
                    "-oAPT::FTPArchive::Release::Patterns::=Packages.gz"]
        release = run("apt-ftparchive", *options, "release", ".", cwd=dists, text=False, dies_with_caller=True)
        self.write(dists / "Release", data=release)
        self.sign("--clearsign", "--output", str(dists / "InRelease"), str(dists / "Release"))
        self.sign("--detach-sign", "--output", str(dists / "Release.gpg"), str(dists / "Release"))

    def rpm_repository(self, staging, when):
        """repodata/: every RPM of every version, added to what the site's index had; no sqlite databases,
        and the time `when` its revision and every file's."""
        update = ["--update"] if (staging / "repodata" / "repomd.xml").is_file() else []
        (staging / "repodata" / "repomd.xml.asc").unlink(missing_ok=True)
        try:
            # An operator's symbolic link to an RPM would list it twice (one to a folder still does).
            run("createrepo_c", "--quiet", "--no-database", "--revision", str(when), "--set-timestamp-to-revision",
                "--retain-old-md", "1000000", "--skip-symlinks", *update, str(staging), dies_with_caller=True)
        except ReleaseError as error:
            raise ReleaseError(f"{self.site}: {error}") from None
        repomd = staging / "repodata" / "repomd.xml"
        self.sign("--detach-sign", "--output", str(repomd) + ".asc", str(repomd))

    def sign(self, *arguments):
        try:
            run(*openpgp.signing(self.fingerprint, *arguments), dies_with_caller=True)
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
        """Everything new in the generation on disk before it can be served (doc/releasing.md's "synced"):
        each file not shared with the generation before (every one, with sync_links), none taken for one
        synced before by its inode number, which a file that gpg or createrepo_c wrote anew may take from
        the one it replaced; then every folder, deepest first. (syncfs would be one call, but it writes
        whatever else is waiting on the file system too, and so takes as long as that.)"""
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
    """The entries of a Packages file, as python3-debian reads them (without python3-apt, which the
    site does not need); each one's dump() is its text as it was."""
    from debian.deb822 import Packages
    return list(Packages.iter_paragraphs(text.splitlines(keepends=True), use_apt_pkg=False))


def field(entry, name):
    value = entry.get(name, "").strip()
    if not value:
        raise ReleaseError(f"a Packages entry has no {name}")
    return value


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
publish replaces the link in one step: serve SITE itself (not the folder that
holds it, which would serve .SITE.d and .SITE.lock too), and let the web server
follow that link. How to serve it, upload it, withdraw a version and what each
fault does: doc/releasing.md, "The lasting site".""")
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

    said = []

    def work():
        key = os.environ.get("LASTWRITE_GPG_KEY", "")
        if options.withdraw:
            said.append(withdraw(options.withdraw, options.site, key))
        else:
            said.append(publish(Path(options.dist or ROOT / "dist"), options.site, key, options.force_version))

    status = outcome(PROGRAM, work, options.site, about=options.site, causes=CAUSES, at_end=say_notes)
    if status == 0:
        print(said[0])
    return status


if __name__ == "__main__":
    sys.exit(main())
