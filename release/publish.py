"""Adds to a packed release what package managers and their users need.

    python3 -m release.publish STAGING [WORK]      (WORK: out/release)

STAGING holds what the pack stage made (the .debs, RPMs, tarballs, zips and
installers); WORK the build folders they were made in, whose linker maps the
SBOMs are made from. publish() adds to STAGING:
  NAME.cdx.json         a CycloneDX SBOM of every program the release ships
                        (release.notices): the .deb's (and the RPM's of that
                        build), the tarball's, the zip's and the installer's
with LASTWRITE_GPG_KEY, a key in the caller's GnuPG home:
  lastwrite.asc         that key, exported
  *.rpm                 signed, in place
(no apt or dnf repository: the lasting site, release/site.py, makes those of
every version it holds; a release alone is served by publishing it into an
empty site)
with LASTWRITE_RELEASE_URL, the address of the lasting site that the release
goes into (release/site.py: each version's files at ADDRESS/VERSION/):
  winget/manifests/...  the winget manifests of the installers (release.winget)
  scoop/lastwrite.json  the Scoop manifest of the zips (release.scoop)
  lastwrite.sources     (with the key too) apt's source, the key inside it
  lastwrite.repo        (with the key too) dnf's and zypper's
Without a setting, one line says what is left out and why. Every file but the
signatures and the signed RPMs depends only on STAGING, WORK, the settings and
SOURCE_DATE_EPOCH.
"""

import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

from release import notices, openpgp, rpm, targets, tools
from release.errors import PublishError

ROOT = Path(__file__).resolve().parent.parent

# winget's identifier: two to eight parts, each without blanks or dots.
IDENTIFIER = re.compile(r'[^.\s\\/:*?"<>|]{1,32}(\.[^.\s\\/:*?"<>|]{1,32}){1,7}')
# An address, without blanks or control characters: one that held a line end would add lines of its own
# to lastwrite.repo and lastwrite.sources.
ADDRESS = re.compile(r"https?://[^/\s\x00-\x1f\x7f]+(/[^\s\x00-\x1f\x7f]*)?")


def _gnupg_home(env):
    return env.get("GNUPGHOME") or str(Path(env.get("HOME", "~")).expanduser() / ".gnupg")


def fingerprint(key, env):
    """The fingerprint of the one secret primary key that `key` (LASTWRITE_GPG_KEY: a fingerprint, a key
    id, an address or a name) names in env's GnuPG home; PublishError when it names none or several.
    Every signature is made with that fingerprint, so that each step signs with the same key, and rpm,
    which expands macros in a key's name, is given hexadecimal digits alone."""
    home = _gnupg_home(env)
    # gpg would make a home where there is none.
    if not Path(home).is_dir():
        raise PublishError(f"LASTWRITE_GPG_KEY: no GnuPG home at {home}")
    listed = subprocess.run(openpgp.secret_keys(key), env=dict(env), capture_output=True, text=True,
                            errors="replace")
    found = sorted(set(openpgp.fingerprints(listed.stdout)))
    if listed.returncode != 0 or not found:
        raise PublishError(f"LASTWRITE_GPG_KEY: no secret key {key}")
    if len(found) > 1 or not re.fullmatch(r"[0-9A-F]{40}|[0-9A-F]{64}", found[0]):
        raise PublishError(f"LASTWRITE_GPG_KEY ({key}) names {len(found)} secret keys ({', '.join(found)}): "
                           f"give the fingerprint of one")
    return found[0]


def check_settings(env):
    """What is wrong with the settings of `env` (an environment), one line each, naming its setting.
    The commands and modules that publishing needs are a release's, which release/tools.py looks for."""
    key = env.get("LASTWRITE_GPG_KEY", "")
    address = env.get("LASTWRITE_RELEASE_URL", "")
    problems = []
    if key:
        try:
            fingerprint(key, env)
        except PublishError as error:
            problems.append(str(error))
    if address and not ADDRESS.fullmatch(address):
        problems.append(f"LASTWRITE_RELEASE_URL is no http or https address: {address!r}")
    return problems


@dataclass
class Release:
    """One release being published: where it is, its settings, and what its packages say of themselves."""
    staging: Path
    work: Path
    version: str
    env: dict
    epoch: int
    key: str  # the fingerprint of LASTWRITE_GPG_KEY (fingerprint()), or ""
    address: str  # with one "/" at its end, or ""
    rows: list = field(default_factory=list)
    summary: str = ""
    description: str = ""
    licence: str = ""
    homepage: str = ""
    identifier: str = ""
    scratch: Path = None

    def run(self, *args, input=None, cwd=None, text=True):
        """A command's output; a failure names the command, with what it said."""
        environment = dict(self.env, TZ="UTC", LC_ALL="C", SOURCE_DATE_EPOCH=str(self.epoch))
        try:
            done = subprocess.run([str(a) for a in args], input=input, capture_output=True, text=text,
                                  cwd=cwd, env=environment)
        except OSError as error:
            raise PublishError(f"{args[0]} could not run: {error.strerror}") from None
        if done.returncode != 0:
            said = done.stderr if text else done.stderr.decode(errors="replace")
            said = " ".join(said.split())
            raise PublishError(f"{' '.join(str(a) for a in args[:3])}... failed: {said[-400:] or 'it said nothing'}")
        return done.stdout

    def sign(self, *args):
        """Signs with the key, armoured: detached, or with --clearsign, around the text."""
        self.run(*openpgp.signing(self.key, *args))

    def file_address(self, name):
        """Where the lasting site serves one of this release's files: ADDRESS/VERSION/NAME."""
        return f"{self.address}{self.version}/{name}"

    def rpms(self):
        return [self.staging / t.rpm(self.version) for t in targets.linux(self.rows) if t.rpm_arch]


def _facts(release):
    """What the packages already say of themselves: the summary, description, licence and homepage."""
    linux, windows = targets.linux(release.rows), targets.windows(release.rows)
    if not linux or not windows:
        raise PublishError(f"{targets.TABLE} has no Linux or no Windows target")
    deb = release.staging / linux[0].deb(release.version)
    rpms = release.rpms()
    if not deb.is_file() or not rpms or not rpms[0].is_file():
        raise PublishError(f"{release.staging} holds no release {release.version}")
    lines = release.run("dpkg-deb", "--field", deb, "Description").rstrip("\n").split("\n")
    release.summary = lines[0]
    release.description = "\n".join("" if line == " ." else line[1:] for line in lines[1:])
    release.licence = rpm.field(release, rpms[0], "LICENSE")
    homepage = rpm.field(release, rpms[0], "URL")
    release.homepage = "" if homepage == "(none)" else homepage
    try:
        release.identifier = targets.build_env(release.work / windows[0].target)["LASTWRITE_PACKAGE_IDENTIFIER"]
    except (OSError, KeyError):
        raise PublishError(f"{release.work / windows[0].target} holds no release build") from None
    if not IDENTIFIER.fullmatch(release.identifier):
        raise PublishError(f"LASTWRITE_PACKAGE_IDENTIFIER is no winget identifier (Publisher.Name): "
                           f"{release.identifier}")


def _program(release, file, inside):
    """The bytes of the program at `inside` in one of the release's files."""
    path = release.staging / file
    if not path.is_file():
        raise PublishError(f"{release.staging} holds no {file}")
    data = b""
    try:
        if file.endswith(".deb"):
            archive = release.run("dpkg-deb", "--fsys-tarfile", path, text=False)
            with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
                data = tar.extractfile(f"./{inside}").read()
        elif file.endswith(".rpm"):
            archive = release.run("rpm2cpio", path, text=False)
            data = release.run("cpio", "--extract", "--quiet", "--to-stdout", f"./{inside}", input=archive,
                               text=False)
        elif file.endswith(".tar.gz"):
            with tarfile.open(path) as tar:
                data = tar.extractfile(inside).read()
        elif file.endswith(".zip"):
            with zipfile.ZipFile(path) as archive:
                data = archive.read(inside)
        elif file.endswith(".msi"):
            folder = Path(tempfile.mkdtemp(dir=release.scratch))
            release.run("msiextract", "-C", folder, path)
            # Under the folder that Windows Installer resolves at install time.
            data = b"".join(p.read_bytes() for p in sorted(folder.rglob(inside)) if p.is_file())
    except (OSError, KeyError, AttributeError, tarfile.TarError, zipfile.BadZipFile):
        data = b""
    if not data:
        raise PublishError(f"{file} holds no {inside}")
    return data


def _sbom(release, name, build, shipped):
    """The SBOM of one program, from its build's linker map; every (file, path) in `shipped` holds it."""
    program = None
    for file, inside in shipped:
        data = _program(release, file, inside)
        if program is not None and data != program:
            raise PublishError(f"{file}'s {inside} is not the one that {shipped[0][0]} ships")
        program = data
    try:
        resolved = notices.resolve(release.work / build / "lastwrite.map")
    except notices.NoticeError as error:
        raise PublishError(f"the SBOM of {name}: {error}") from None
    document = notices.sbom(resolved, program, release.version, release.summary, release.licence,
                            [file for file, _ in shipped], release.epoch)
    (release.staging / name).write_text(document)


def sboms(release):
    version = release.version
    for t in targets.linux(release.rows):
        shipped = [(t.deb(version), targets.PACKAGE_PROGRAM)]
        if t.rpm_arch:
            shipped.append((t.rpm(version), targets.PACKAGE_PROGRAM))
        _sbom(release, t.deb_sbom(version), t.target, shipped)
        _sbom(release, t.tarball_sbom(version), t.static_build,
              [(t.tarball_file(version), t.tarball_program(version))])
    for t in targets.windows(release.rows):
        _sbom(release, t.windows_sbom(version), t.target,
              [(t.zip(version), t.zip_program(version)), (t.msi(version), targets.MSI_PROGRAM)])


# The repositories' indices, which a release no longer holds (the lasting site makes them) and a
# release made before may: a run on such a folder removes them, and the site leaves them out.
INDICES = ("dists", "repodata")
# What a run makes besides the SBOMs: a run on a folder published before replaces them.
MADE = (*INDICES, "winget", "scoop", "lastwrite.asc", "lastwrite.sources", "lastwrite.repo")


def publish(staging, work, version, env):
    """Publishes the release in `staging`, built in `work`; returns the lines that say what was left out."""
    # The channels, each a module of its own, loaded only to publish: what they import is looked for first.
    from release import apt, scoop, winget
    env = dict(env)
    problems = check_settings(env)
    if problems:
        raise PublishError(problems[0])
    epoch = env.get("SOURCE_DATE_EPOCH", "")
    if not epoch.isdigit():
        raise PublishError(f"SOURCE_DATE_EPOCH is not a count of seconds: {epoch!r}")
    address, key = env.get("LASTWRITE_RELEASE_URL", ""), env.get("LASTWRITE_GPG_KEY", "")
    release = Release(staging=Path(staging).resolve(), work=Path(work).resolve(), version=version, env=env,
                      epoch=int(epoch), key=fingerprint(key, env) if key else "",
                      address=address.rstrip("/") + "/" if address else "")
    try:
        release.rows = targets.load()
    except targets.TableError as error:
        raise PublishError(str(error)) from None
    said = []
    old_umask = os.umask(0o022)
    with tempfile.TemporaryDirectory() as scratch:
        release.scratch = Path(scratch)
        try:
            _facts(release)
            sboms(release)
            for name in MADE:
                path = release.staging / name
                if path.is_dir():
                    shutil.rmtree(path)
                elif path.exists():
                    path.unlink()
            if not release.key:
                said.append("no LASTWRITE_GPG_KEY, so unsigned RPMs and no lastwrite.asc: the site's "
                            "repositories take only signed releases")
            else:
                (release.staging / "lastwrite.asc").write_text(release.run(
                    "gpg", "--batch", "--armor", "--export-options", "export-minimal", "--export", "--",
                    release.key))
                rpm.sign(release)
            if not release.address:
                said.append("no LASTWRITE_RELEASE_URL, so no winget manifests: they give each installer's address")
                said.append("no LASTWRITE_RELEASE_URL, so no Scoop manifest: it gives each zip's address")
                if release.key:
                    said.append("no LASTWRITE_RELEASE_URL, so no lastwrite.sources or lastwrite.repo: "
                                "they give the repositories' address")
            else:
                winget.manifests(release)
                scoop.manifest(release)
                if release.key:
                    apt.sources(release)
                    rpm.repo_file(release)
        finally:
            os.umask(old_umask)
    return said


def main(arguments):
    usage = "usage: python3 -m release.publish STAGING [WORK]"
    if not 1 <= len(arguments) <= 2 or arguments[0].startswith("-"):
        print(usage, file=sys.stderr)
        return 2
    staging = Path(arguments[0])
    work = Path(arguments[1] if len(arguments) > 1 else ROOT / targets.WORK)
    env = dict(os.environ)
    if "SOURCE_DATE_EPOCH" not in env:
        env["SOURCE_DATE_EPOCH"] = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"],
                                                  capture_output=True, text=True).stdout.strip()
    if (staging / "SHA256SUMS").exists():
        # A made release: publishing it in place would change its files under its checksums, and leave
        # it half published where a step fails.
        print(f"publish: {staging} holds SHA256SUMS, so it is a made release and stays as it is: publish a "
              f"copy of its packed files (the .debs, RPMs, tarballs, zips and installers) instead", file=sys.stderr)
        return 1
    try:
        missing = tools.missing(targets.load())
        if missing:
            raise PublishError("; ".join(missing))
        rows = targets.linux(targets.load())
        if not rows:
            raise PublishError(f"{targets.TABLE} has no Linux target")
        try:
            version = targets.build_env(work / rows[0].target)["LASTWRITE_VERSION"]
        except (OSError, KeyError):
            raise PublishError(f"{work} holds no release builds") from None
        for line in publish(staging, work, version, env):
            print(f"publish: {line}")
    except (PublishError, targets.TableError) as error:
        print(f"publish: {error}", file=sys.stderr)
        return 1
    return 0



if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
