"""The lasting site: every release, served from one address for good.

    tools/publish-site [--dist DIST] [--force-version] SITE

adds the release in DIST (dist/ by default), which tools/release made with
LASTWRITE_GPG_KEY and LASTWRITE_RELEASE_URL, to the folder SITE, the one that
the publisher serves at LASTWRITE_RELEASE_URL, making it the first time:

    SITE/VERSION/          the release's files as DIST holds them, but DIST's own
                           repository indices (dists/, repodata/): packages,
                           archives, installers, SBOMs, SHA256SUMS and its
                           signature, the manifests and sources. Written once,
                           never changed after.
    SITE/dists/stable/     one apt repository of every version of every
                           architecture, whose pool is the version folders;
                           its Release says Acquire-By-Hash, and every index it
                           has listed stays under by-hash/.
    SITE/repodata/         one dnf and zypper repository of every RPM
                           (createrepo_c --update).
    SITE/winget/manifests/ every version's winget manifests, as winget-pkgs
                           lays them out.
    SITE/scoop/lastwrite.json, SITE/lastwrite.asc, lastwrite.sources,
    lastwrite.repo         the newest version's.

A version that SITE holds already, or one older than its newest, is refused
unless --force-version asks for it. The new site is made in a copy beside
SITE that takes its place only when whole, so a failure leaves SITE as it was.
LASTWRITE_GPG_KEY (a key in the caller's GnuPG home) signs the indices, and
must be the key that signed the release and the site. Ctrl-C or SIGTERM stops
it with SITE as it was.
"""

import argparse
import datetime
import email.utils
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

# python3-debian's modules are imported where they are used, once release.tools has found them.
from release import apt, openpgp, publish as channels, rpm, scoop, swap, targets, tools
from release.apt import COMPONENT, SUITE

NAME = "publish-site"
ROOT = Path(__file__).resolve().parent.parent
# What DIST holds that the site makes afresh for all versions together.
RELEASE_INDICES = channels.INDICES
# What the site's root holds of its newest version.
NEWEST_FILES = ("lastwrite.asc", "lastwrite.sources", "lastwrite.repo", scoop.MANIFEST)
# A version folder's name: a version as the project gives it (1, 1.1.0, 1.1.0.7, ...).
VERSION_NAME = re.compile(r"[0-9]+(\.[0-9]+)*")


class SiteError(Exception):
    """Why the release was not added, in one line."""


def run(command, cwd=None):
    """Runs a command; its failure is a SiteError that names it and shows what it said."""
    done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0:
        said = (done.stderr or b"").decode(errors="replace").strip().splitlines()
        raise SiteError(f"{command[0]} failed" + (f": {said[-1]}" if said else f" with status {done.returncode}"))
    return done.stdout


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def key_fingerprints(armoured):
    """The primary fingerprints of the keys in an exported key file."""
    return openpgp.fingerprints(run(["gpg", "--batch", "--with-colons", "--show-keys", str(armoured)]).decode())


def signer(key):
    """The fingerprint of the one secret key that LASTWRITE_GPG_KEY names, which signs the site, as
    the release's check stage resolves it."""
    try:
        return channels.fingerprint(key, os.environ)
    except channels.PublishError as error:
        raise SiteError(str(error)) from None


class Release:
    """The release in a folder that tools/release wrote, checked whole."""

    def __init__(self, folder):
        self.folder = Path(folder)
        if not (self.folder / "SHA256SUMS").is_file():
            raise SiteError(f"{self.folder} holds no release: no SHA256SUMS")
        self.version = self._version()
        rows = targets.load()
        needed = ["SHA256SUMS", "SHA256SUMS.asc", *NEWEST_FILES, *self.winget_names()]
        for t in targets.linux(rows):
            needed += [t.deb(self.version), t.deb_sbom(self.version), t.tarball_file(self.version)]
            needed += [t.rpm(self.version)] if t.rpm_arch else []
        for t in targets.windows(rows):
            needed += [t.zip(self.version), t.msi(self.version)]
        for name in needed:
            if not (self.folder / name).is_file():
                raise SiteError(f"{self.folder} lacks {name}, which a signed and published release holds")
        self.fingerprints = key_fingerprints(self.folder / "lastwrite.asc")
        self._check_signature()
        self._check_sums()
        self.address = address(self.folder / "lastwrite.sources")

    def _check_signature(self):
        """SHA256SUMS.asc is a good signature of SHA256SUMS by the release's own key."""
        with tempfile.TemporaryDirectory() as scratch:
            keyring = Path(scratch) / "key.gpg"
            keyring.write_bytes(run(["gpg", "--batch", "--dearmor", "--output", "-",
                                     str(self.folder / "lastwrite.asc")]))
            checked = subprocess.run(["gpgv", "--keyring", str(keyring), str(self.folder / "SHA256SUMS.asc"),
                                      str(self.folder / "SHA256SUMS")], capture_output=True,
                                     stdin=subprocess.DEVNULL)
        if checked.returncode != 0:
            raise SiteError(f"{self.folder}/SHA256SUMS.asc is no good signature of SHA256SUMS by its "
                            "lastwrite.asc")

    def _version(self):
        versions = {run(["dpkg-deb", "--field", str(deb), "Version"]).decode().strip()
                    for deb in self.folder.glob("lastwrite_*.deb")}
        if len(versions) != 1:
            raise SiteError(f"{self.folder} holds .debs of {len(versions)} versions, not one release's")
        version = versions.pop()
        if not VERSION_NAME.fullmatch(version):
            raise SiteError(f"{self.folder}: the packages' version {version} is no release version")
        return version

    def winget_names(self):
        """The winget manifests, found by the folder that winget-pkgs gives each version."""
        found = sorted(self.folder.glob(f"winget/manifests/*/**/{self.version}/*.yaml"))
        if not found:
            raise SiteError(f"{self.folder} lacks winget manifests of {self.version}")
        return [str(path.relative_to(self.folder)) for path in found]

    def _check_sums(self):
        """Every file that SHA256SUMS lists has its checksum, and it lists every file that the site takes."""
        files = {"SHA256SUMS", "SHA256SUMS.asc"}
        for number, line in enumerate((self.folder / "SHA256SUMS").read_text().splitlines(), 1):
            match = re.fullmatch(r"([0-9a-f]{64}) [ *](.+)", line)
            if not match or ".." in Path(match[2]).parts or Path(match[2]).is_absolute():
                raise SiteError(f"{self.folder}/SHA256SUMS:{number}: not a checksum and a file name")
            path = self.folder / match[2]
            if not path.is_file():
                raise SiteError(f"{self.folder} lacks {match[2]}, which its SHA256SUMS lists")
            if sha256(path) != match[1]:
                raise SiteError(f"{self.folder}/{match[2]} is not the file that its SHA256SUMS lists")
            files.add(match[2])
        for path in sorted(self.folder.rglob("*")):
            relative = path.relative_to(self.folder)
            if path.is_symlink():
                raise SiteError(f"{self.folder}/{relative} is a symbolic link, which no release holds")
            if relative.parts[0] not in RELEASE_INDICES and not path.is_dir() and relative.as_posix() not in files:
                raise SiteError(f"{self.folder}/{relative} is not one of the files that its SHA256SUMS lists")

    def time(self):
        """When the release was made, its SOURCE_DATE_EPOCH: the time of its first SBOM, a file that
        SHA256SUMS lists (its apt index's Date says the same, but SHA256SUMS does not cover it)."""
        name = targets.linux()[0].deb_sbom(self.version)
        try:
            stamp = json.loads((self.folder / name).read_text())["metadata"]["timestamp"]
            return int(datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S%z").timestamp())
        except (ValueError, KeyError, TypeError):
            raise SiteError(f"{self.folder}/{name} says no time (metadata.timestamp)") from None


def address(sources):
    """The address that an apt source (lastwrite.sources) names."""
    from debian.deb822 import Deb822
    with open(sources) as file:
        uris = Deb822(file).get("URIs", "").split()
    if len(uris) != 1:
        raise SiteError(f"{sources} names {len(uris)} addresses, not one")
    return uris[0]


def release_date(path):
    """An apt Release file's Date, in seconds since the epoch; None where there is none."""
    if not path.is_file():
        return None
    for line in path.read_text().splitlines():
        if line.startswith("Date: "):
            return int(email.utils.parsedate_to_datetime(line[6:]).timestamp())
    raise SiteError(f"{path} has no Date")


def site_versions(site):
    """The versions that a site holds, each in its folder with its SHA256SUMS."""
    from debian.debian_support import Version
    return sorted((Version(path.name) for path in site.iterdir()
                   if path.is_dir() and VERSION_NAME.fullmatch(path.name) and (path / "SHA256SUMS").is_file()))


def copy_file(source, target):
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(source, target)


def add_release(release, staging):
    """Puts the release's files into the staging copy of the site."""
    folder = staging / release.version
    if folder.exists():
        shutil.rmtree(folder)
    for path in sorted(release.folder.rglob("*")):
        relative = path.relative_to(release.folder)
        if relative.parts[0] in RELEASE_INDICES or not path.is_file():
            continue
        copy_file(path, folder / relative)
        if relative.parts[0] == "winget":
            copy_file(path, staging / relative)


def make_newest(release, staging):
    for name in NEWEST_FILES:
        copy_file(release.folder / name, staging / name)


def openpgp_sign(key, *arguments):
    run(openpgp.signing(key, *arguments))


def apt_repository(staging, key, when, description):
    """dists/stable: a Packages per architecture of every version's .debs, and its signed Release."""
    dists = staging / "dists" / SUITE
    for name in ("Release", "InRelease", "Release.gpg"):
        (dists / name).unlink(missing_ok=True)
    found = {}
    for deb in sorted(staging.glob("*/lastwrite_*.deb")):
        if VERSION_NAME.fullmatch(deb.parent.name):
            architecture = run(["dpkg-deb", "--field", str(deb), "Architecture"]).decode().strip()
            found.setdefault(architecture, []).append(deb)
    if not found:
        raise SiteError("the site holds no .deb")
    order = [t.debian_arch for t in targets.linux()]
    architectures = sorted(found, key=lambda a: (order.index(a) if a in order else len(order), a))
    for architecture in architectures:
        index = dists / COMPONENT / f"binary-{architecture}"
        index.mkdir(parents=True, exist_ok=True)
        # The pool is the version folders: Filename: VERSION/lastwrite_VERSION_ARCH.deb.
        with tempfile.NamedTemporaryFile("w", dir=staging, suffix=".list", delete=False) as listed:
            listed.write("".join(f"{deb.relative_to(staging)}\n" for deb in found[architecture]))
        try:
            config = staging / ".apt-ftparchive.conf"
            config.write_text(
                # The folder that it runs in: no path of the caller's inside the configuration.
                'Dir { ArchiveDir "."; };\n'
                f'Default {{ Packages::Compress ". gzip"; }};\n'
                f'BinDirectory "{index.relative_to(staging)}" {{\n'
                f'  Packages "{index.relative_to(staging)}/Packages";\n'
                f'  FileList "{Path(listed.name).name}";\n'
                f'}};\n')
            run(["apt-ftparchive", "generate", str(config)], cwd=staging)
        finally:
            os.unlink(listed.name)
            (staging / ".apt-ftparchive.conf").unlink(missing_ok=True)
        packages = index / "Packages"
        if not packages.is_file() or not packages.read_text().strip():
            raise SiteError(f"apt-ftparchive listed no {architecture} package")
        # Each index also by its hash, those of earlier Release files kept: a client that read an
        # InRelease just before the site changed still finds the indices it names.
        for made in (packages, index / "Packages.gz"):
            copy_file(made, index / "by-hash" / "SHA256" / sha256(made))
    # SHA-256 alone is also the hash that by-hash/ holds the indices under.
    options = apt.release_options(when, architectures, description, **{"Acquire-By-Hash": "yes"})
    options += ["-oAPT::FTPArchive::Release::Default-Patterns=false",
                "-oAPT::FTPArchive::Release::Patterns::=Packages",
                "-oAPT::FTPArchive::Release::Patterns::=Packages.gz"]
    listing = run(["apt-ftparchive", *options, "release", "."], cwd=dists)
    (dists / "Release").write_bytes(listing)
    openpgp_sign(key, "--clearsign", "--output", str(dists / "InRelease"), str(dists / "Release"))
    openpgp_sign(key, "--detach-sign", "--output", str(dists / "Release.gpg"), str(dists / "Release"))


def rpm_repository(staging, key, when):
    """repodata/: every RPM of every version, added to what the site's index had."""
    if not list(staging.glob("*/lastwrite-*.rpm")):
        raise SiteError("the site holds no RPM")
    update = ["--update"] if (staging / "repodata" / "repomd.xml").is_file() else []
    command = rpm.createrepo(when, staging, "--retain-old-md", "1000000", *update)
    (staging / "repodata" / "repomd.xml.asc").unlink(missing_ok=True)
    run(command)
    openpgp_sign(key, "--detach-sign", "--output", str(staging / "repodata" / "repomd.xml.asc"),
                 str(staging / "repodata" / "repomd.xml"))


def description(release):
    deb = sorted(release.folder.glob("lastwrite_*.deb"))[0]
    return run(["dpkg-deb", "--field", str(deb), "Description"]).decode().splitlines()[0]


def publish(dist, site, key, force=False):
    """Adds the release in dist to site; returns the line that says what it did."""
    missing = tools.missing([], only=tools.SITE)
    if missing:
        raise SiteError("; ".join(missing))
    from debian.debian_support import Version
    if not key:
        raise SiteError("no LASTWRITE_GPG_KEY: the site's repositories are signed with it")
    fingerprint = signer(key)
    release = Release(dist)
    if release.fingerprints != [fingerprint]:
        raise SiteError(f"{dist}/lastwrite.asc is not the key LASTWRITE_GPG_KEY ({key}) names")
    site = Path(site)
    whole, made = site.resolve(), Path(dist).resolve()
    if whole.parent == whole or whole == made or made in whole.parents or whole in made.parents:
        raise SiteError(f"{site} cannot be the site of the release in {dist}: the one holds the other")
    new = not site.exists() or not any(site.iterdir())
    if not new:
        if not (site / "lastwrite.asc").is_file() or not (site / "dists" / SUITE / "Release").is_file() \
                or not site_versions(site):
            raise SiteError(f"{site} is not empty and not a site that tools/publish-site made")
        if key_fingerprints(site / "lastwrite.asc") != release.fingerprints:
            raise SiteError(f"{site} is signed with another key than the release in {dist}: its users trust "
                            "only the site's")
        served = address(site / "lastwrite.sources")
        if release.address != served:
            raise SiteError(f"the release in {dist} was made for {release.address}, the site is served at "
                            f"{served} (LASTWRITE_RELEASE_URL)")
    versions = [] if new else site_versions(site)
    version = Version(release.version)
    if not force:
        if version in versions:
            raise SiteError(f"{site} holds {version} already (--force-version replaces it)")
        if versions and version < versions[-1]:
            raise SiteError(f"{version} is older than {site}'s newest, {versions[-1]} (--force-version adds it)")
    when = max(filter(None, [release.time(), release_date(site / "dists" / SUITE / "Release")]), default=None)
    if when is None:
        raise SiteError(f"{dist} has no apt repository to take the release's time from")

    site = whole
    staging = site.with_name(f".{site.name}.new")
    if staging.exists():
        shutil.rmtree(staging)
    try:
        if new:
            staging.mkdir(parents=True)
        else:
            shutil.copytree(site, staging, symlinks=True)
        add_release(release, staging)
        if not versions or version >= versions[-1]:
            make_newest(release, staging)
        apt_repository(staging, fingerprint, when, description(release))
        rpm_repository(staging, fingerprint, when)
        old = site.with_name(f".{site.name}.old")
        if old.exists():
            shutil.rmtree(old)
        swap.swap(staging, site, old, keep=False)
    finally:
        if staging.exists():
            shutil.rmtree(staging)
    every = sorted(set(versions) | {version})
    return f"{NAME}: {site} holds {', '.join(str(v) for v in every)}; its newest is {every[-1]}"


def main(arguments=None):
    parser = argparse.ArgumentParser(
        prog="tools/publish-site", description="Adds the release in DIST to the lasting site SITE, the folder "
        "served at LASTWRITE_RELEASE_URL, keeping every version; LASTWRITE_GPG_KEY signs its repositories.")
    parser.add_argument("site", metavar="SITE", help="the folder served at LASTWRITE_RELEASE_URL")
    parser.add_argument("--dist", default=str(ROOT / "dist"), help="the release to add (default: dist/)")
    parser.add_argument("--force-version", action="store_true",
                        help="add a version that SITE holds already, or one older than its newest")
    options = parser.parse_args(arguments)
    os.environ.update(TZ="UTC", LC_ALL="C")
    os.umask(0o022)
    # A stop by SIGTERM is one by Ctrl-C: the staging copy goes, SITE stays as it was.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        print(publish(Path(options.dist), Path(options.site), os.environ.get("LASTWRITE_GPG_KEY", ""),
                      options.force_version))
    except (SiteError, targets.TableError) as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"{NAME}: {error.filename or ''}: {error.strerror}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{NAME}: interrupted; {options.site} is as it was", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
