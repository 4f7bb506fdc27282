"""The release's four stages: check, build, sign, pack (doc/releasing.md, "How a release runs").

check writes nothing and refuses a wrong input in a line that names it; build makes every program once
in out/release/; sign signs the Windows programs with Authenticode; pack makes the archives, packages,
installers, their SBOMs, what publishing adds, and the checksums in out/release/dist.new, which takes
dist/'s place only once it is whole.
"""
import concurrent.futures
import datetime
import functools
import hashlib
import http.client
import io
import itertools
import os
import re
import runpy
import shlex
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass, field, replace
from pathlib import Path

from release import LICENCE, NAME, formats, notices, openpgp, publish, swap, targets, tools
from release.errors import ReleaseError, outcome, run, say, stop_running, stops_ended

ROOT = targets.ROOT
WORK = targets.WORK
# The settings that name a file or a folder, which may be given relative to the caller's folder.
PATHS = ("LASTWRITE_SIGN_PKCS12", "GNUPGHOME")
# The presets that a build is configured from (a user's own, where there is one): an edit of one
# configures it again.
PRESETS = ("CMakePresets.json", "cmake/presets.json", "CMakeUserPresets.json")
# How long the timestamp authority has to answer the check's request, in seconds.
TIMESTAMP_TIMEOUT = 10


@dataclass
class Release:
    options: list
    env: dict
    rows: list = field(default_factory=list)
    destination: Path = Path("dist")
    staging: Path = WORK / "dist.new"
    log: Path = WORK / "release.log"
    epoch: str = ""
    version: str = ""
    # The folder that holds the signing password, only the caller's, while the release runs.
    secrets: Path = None

    @property
    def linux(self):
        return targets.linux(self.rows)

    @property
    def windows(self):
        return targets.windows(self.rows)

    def step(self, what, *words):
        """Runs a command with its output in the log; when it fails, shows the log's end."""
        run(*words, env=self.env, log=self.log, what=what)

    def built(self, row):
        """What a build decided, from the lastwrite-build.env that CMake wrote into it."""
        return targets.build_env(WORK / row.target)


# --- check: every input, before anything is written ------------------------------------------------

def check(release):
    env = release.env
    release.rows = targets.load()
    missing = tools.missing(release.rows)
    if missing:
        for line in missing:
            print(f"release: {line}", file=sys.stderr)
        raise ReleaseError("install what is missing: doc/releasing.md gives the apt-get line for every package")
    if not release.linux or not release.windows:
        raise ReleaseError(f"{targets.TABLE} has no Linux or no Windows target: a release ships both")
    check_signing(release)
    check_tree(release)
    check_identifier(release.options)
    check_jobs(env)
    problems = check_settings(env)
    for problem in problems[:-1]:
        print(f"release: {problem}", file=sys.stderr)
    if problems:
        raise ReleaseError(problems[-1])
    check_gpg_key(env)
    check_key_strength(env)
    # Last, as it asks the timestamp authority and waits for its answer.
    check_timestamp(release)
    say(f"inputs checked; SOURCE_DATE_EPOCH={release.epoch}")


def check_settings(env):
    """What is wrong with publishing's settings, one line each, naming its setting. The key is resolved
    here, once: every signature from here on is made by the fingerprint that env then holds."""
    key, address = env.get("LASTWRITE_GPG_KEY", ""), env.get("LASTWRITE_RELEASE_URL", "")
    problems = []
    if key:
        try:
            env["LASTWRITE_GPG_KEY"] = openpgp.fingerprint(key, env)
        except ReleaseError as error:
            problems.append(str(error))
    if address and not publish.ADDRESS.fullmatch(address):
        problems.append(f"LASTWRITE_RELEASE_URL is no http or https address: {address!r}")
    return problems


def check_signing(release):
    env = release.env
    pkcs12, password = env.get("LASTWRITE_SIGN_PKCS12", ""), env.get("LASTWRITE_SIGN_PASSWORD")
    url = env.get("LASTWRITE_SIGN_TIMESTAMP_URL", "")
    if url and not pkcs12:
        raise ReleaseError("LASTWRITE_SIGN_TIMESTAMP_URL is set, but there is nothing to timestamp without "
                           "LASTWRITE_SIGN_PKCS12")
    if not pkcs12 and not password:
        env.pop("LASTWRITE_SIGN_PASSWORD", None)
        return
    if not pkcs12 or password is None:
        raise ReleaseError("set both LASTWRITE_SIGN_PKCS12 and LASTWRITE_SIGN_PASSWORD, or neither")
    if not (os.path.isfile(pkcs12) and os.access(pkcs12, os.R_OK)):
        raise ReleaseError(f"LASTWRITE_SIGN_PKCS12 names no file that can be read: {pkcs12}")
    # The password reaches openssl and osslsigncode through a file of the caller's alone, never a
    # command line or a log.
    release.secrets = Path(tempfile.mkdtemp(prefix="lastwrite-release."))
    secret = release.secrets / "password"
    secret.touch(mode=0o600)
    secret.write_text(password)
    # From here on the password is in that file alone: no step of the release is given it.
    del env["LASTWRITE_SIGN_PASSWORD"]
    # A file exported with openssl's -legacy (RC2 or 3DES, as older tools write them) opens with the
    # legacy provider of OpenSSL 3; osslsigncode loads it itself.
    if not any(_works("openssl", "pkcs12", *legacy, "-in", pkcs12, "-passin", f"file:{secret}", "-noout")
               for legacy in ([], ["-legacy"])):
        raise ReleaseError(f"LASTWRITE_SIGN_PKCS12 ({pkcs12}) does not open with LASTWRITE_SIGN_PASSWORD")


def check_timestamp(release):
    url = release.env.get("LASTWRITE_SIGN_TIMESTAMP_URL", "")
    if url and release.secrets is not None:
        problem = timestamp_problem(url, release.secrets)
        if problem:
            raise ReleaseError(f"LASTWRITE_SIGN_TIMESTAMP_URL ({url}) {problem}")


def timestamp_problem(url, scratch):
    """Why URL is no RFC 3161 timestamp authority that answers, or None when it answers one."""
    address = urllib.parse.urlsplit(url)
    if address.scheme not in ("http", "https") or not address.hostname:
        return "is no http or https address"
    probe, query, reply = scratch / "probe", scratch / "probe.tsq", scratch / "probe.tsr"
    probe.write_bytes(b"lastwrite\n")
    if not _works("openssl", "ts", "-query", "-data", probe, "-sha256", "-cert", "-out", query):
        return "was not asked: openssl ts -query failed"
    request = urllib.request.Request(url, data=query.read_bytes(), method="POST",
                                     headers={"Content-Type": "application/timestamp-query"})
    try:
        with urllib.request.urlopen(request, timeout=TIMESTAMP_TIMEOUT) as answer:
            reply.write_bytes(answer.read(1 << 20))
    except urllib.error.HTTPError as error:
        return f"answers a timestamp request with HTTP {error.code} {error.reason}"
    except TimeoutError:
        return f"does not answer a timestamp request within {TIMESTAMP_TIMEOUT} s"
    except (urllib.error.URLError, OSError, http.client.HTTPException, ValueError) as error:
        reason = getattr(error, "reason", None) or error
        if isinstance(reason, TimeoutError):
            return f"does not answer a timestamp request within {TIMESTAMP_TIMEOUT} s"
        return f"does not answer a timestamp request: {getattr(reason, 'strerror', None) or reason}"
    try:
        granted = "Status: Granted" in run("openssl", "ts", "-reply", "-in", reply, "-text")
    except ReleaseError:
        granted = False
    if not granted:
        return "answers a timestamp request with no timestamp"
    return None


def check_tree(release):
    env = release.env
    probe = subprocess.run(["git", "rev-parse", "--is-inside-work-tree"], capture_output=True, text=True,
                           errors="replace")
    inside = probe.returncode == 0
    if not inside and os.path.lexists(".git"):
        # A clone that git will not read (one owned by someone else, say) is no source archive.
        said = probe.stderr.strip().splitlines()
        raise ReleaseError(f"git cannot read this clone: {said[0] if said else 'git rev-parse failed'}"
                           + "".join(f"\n    {line}" for line in said[1:]))
    if inside:
        status = run("git", "status", "--porcelain")
        if status:
            if env.get("LASTWRITE_RELEASE_ALLOW_DIRTY") != "1":
                for line in run("git", "status", "--short").splitlines()[:10]:
                    print(f"  {line}", file=sys.stderr)
                raise ReleaseError("the tree has changes that are not committed: commit them, or set "
                                   "LASTWRITE_RELEASE_ALLOW_DIRTY=1 for a trial")
            # A trial never takes the place of a release.
            release.destination = WORK / "trial"
            say(f"uncommitted changes: a trial release, written to {release.destination}, not dist/")
    # CHANGELOG.md's one reader, the build's script.
    changelog = runpy.run_path(str(ROOT / "packaging" / "changelog.py"))
    try:
        unreleased, sections = changelog["read"]("CHANGELOG.md")
    except (changelog["ChangelogError"], OSError) as error:
        raise ReleaseError(str(error)) from None
    if inside:
        release.epoch = env.get("SOURCE_DATE_EPOCH") or run("git", "log", "-1", "--format=%ct").strip()
    elif not env.get("SOURCE_DATE_EPOCH"):
        # As Debian does for a package: the newest changelog entry's date.
        newest = sections[0].day
        release.epoch = str(int(_midnight(newest)))
        say(f"no git here: every time stamp is CHANGELOG.md's newest date, {newest.isoformat()}")
    else:
        release.epoch = env["SOURCE_DATE_EPOCH"]
    if not re.fullmatch(r"[0-9]+", release.epoch):
        raise ReleaseError(f"SOURCE_DATE_EPOCH is not a count of seconds: {release.epoch}")
    env["SOURCE_DATE_EPOCH"] = release.epoch
    if unreleased:
        raise ReleaseError(f"CHANGELOG.md begins with \"{changelog['UNRELEASED']}\": give that section its version "
                           f"and date, \"## [VERSION] - YYYY-MM-DD\", to release it")


def check_identifier(options):
    """The winget identifier that a -DLASTWRITE_PACKAGE_IDENTIFIER option gives, in winget's form."""
    given, words = None, iter(options)
    for word in words:
        if word == "-D":
            word = "-D" + next(words, "")
        match = re.fullmatch(r"-DLASTWRITE_PACKAGE_IDENTIFIER(:[A-Za-z]+)?=(.*)", word, re.DOTALL)
        if match:
            given = match.group(2)
    if given is not None and not formats.winget_identifier(given):
        raise ReleaseError(f"LASTWRITE_PACKAGE_IDENTIFIER is no winget identifier (Publisher.Name, each part "
                           f"without blanks or dots): {given}")


def check_gpg_key(env):
    """The OpenPGP key signs unattended: rpmsign and gpg here can ask no one for a passphrase."""
    key = env.get("LASTWRITE_GPG_KEY", "")
    if not key:
        return
    try:
        run("gpg", "--batch", "--pinentry-mode", "error", "--local-user", key, "--detach-sign", "--output", "-",
                input=f"{NAME}\n", env=env)
    except ReleaseError as error:
        said = str(error).partition(" failed: ")[2]
        raise ReleaseError(f"LASTWRITE_GPG_KEY ({key}) cannot sign without a passphrase typed in ({said}): "
                           "unlock it in gpg-agent first (echo | gpg --local-user KEY --clearsign), or give "
                           "the release a key without one (doc/releasing.md, Signing)") from None


# OpenPGP's public-key algorithms (RFC 4880, 9580) that sign: RSA (1-3), DSA, ECDSA, EdDSA (legacy and new).
_RSA, _STRONG = ("1", "2", "3"), {"19": "ECDSA", "22": "EdDSA", "27": "Ed25519", "28": "Ed448"}


def check_key_strength(env):
    """The OpenPGP key, and each of its subkeys that signs, is ed25519 (or another elliptic curve) or RSA of
    3072 bits or more: Debian 13's apt (sqv) rejects RSA under 3072 bits from 2030-02-01, DSA already."""
    key = env.get("LASTWRITE_GPG_KEY", "")
    if not key:
        return
    listed = run("gpg", "--batch", "--with-colons", "--list-keys", "--", key, env=env)
    for line in listed.splitlines():
        fields = line.split(":")
        # A key or subkey that signs ("s" among its own capabilities), neither revoked nor expired.
        if fields[0] not in ("pub", "sub") or "s" not in fields[11] or fields[1] in ("r", "e"):
            continue
        bits, algorithm = fields[2], fields[3]
        if algorithm in _STRONG or (algorithm in _RSA and bits.isdigit() and int(bits) >= 3072):
            continue
        kind = f"RSA of {bits} bits" if algorithm in _RSA else \
            ("DSA" if algorithm == "17" else f"algorithm {algorithm}")
        raise ReleaseError(f"LASTWRITE_GPG_KEY ({key}) signs with {kind}, which apt (Debian 13's sqv) refuses from "
                      f"2030-02-01: give the release an ed25519 key (or RSA of 3072 bits or more)")


# --- build: every program, once ---------------------------------------------------------------------

def build(release):
    """Every build, as many at a time as there are jobs (most of a build is its configure, which is one
    process)."""
    builds = []
    for row in release.linux:
        builds += [(row.target, row.target, (), False),
                   (row.target, row.static_build, ("-DLASTWRITE_STATIC=ON",), True)]
    builds += [(row.target, row.target, (), True) for row in release.windows]

    def make(preset, folder, options, with_notices):
        def work(own):
            # A Windows program is linked anew, so that a signature from an earlier run never stays.
            (WORK / folder / "lastwrite.exe").unlink(missing_ok=True)
            configure_and_build(own, preset, folder, *options)
            if with_notices:
                own.step(f"the notices of {folder}", "cmake", "--build", WORK / folder, "--target", "notices")
        return folder, f"building {folder}", work

    side_by_side(release, [make(*each) for each in builds])
    release.version = release.built(release.linux[0])["LASTWRITE_VERSION"]
    say(f"built {len(release.linux)} Linux targets, each dynamic and static, and {len(release.windows)} "
        f"Windows ones")


def side_by_side(release, works):
    """Runs WORKS, (NAME, LINE, FUNCTION), as many at a time as there are jobs, saying LINE and how many
    have started as each starts. Each FUNCTION is given the release with a log of its own,
    out/release/NAME.log, which is added to the release's log once it ends, and kept where it failed:
    the failure names it. A failure, or a stop (Ctrl-C, SIGTERM), ends the commands still running, with
    what they started, and no other command or work starts."""
    lock = threading.Lock()
    stopped = threading.Event()
    started = itertools.count(1)

    def work(name, line, function):
        if stopped.is_set():
            return
        with lock:
            say(f"{line} ({next(started)} of {len(works)})")
        own = replace(release, log=WORK / f"{name}.log")
        own.log.write_text("")
        try:
            function(own)
        except BaseException:
            # At once, before the main thread has seen it: this worker takes no other work either.
            stopped.set()
            raise
        finally:
            with lock, release.log.open("a") as whole:
                whole.write(own.log.read_text(errors="replace"))
        own.log.unlink()

    try:
        with concurrent.futures.ThreadPoolExecutor(int(jobs(release.env))) as pool:
            try:
                for each in concurrent.futures.as_completed([pool.submit(work, *each) for each in works]):
                    each.result()
            except BaseException:
                stopped.set()
                stop_running()
                raise
    finally:
        # Every worker has ended: what comes after the stop (cleaning up) may run commands.
        stops_ended()


def jobs(env):
    """The build's parallel jobs: CMAKE_BUILD_PARALLEL_LEVEL, else the CPUs that this process may run on
    (taskset's, a container's), not every CPU of the machine."""
    return env.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))


def check_jobs(env):
    given = env.get("CMAKE_BUILD_PARALLEL_LEVEL", "")
    if given and not (given.isdigit() and int(given) > 0):
        raise ReleaseError(f"CMAKE_BUILD_PARALLEL_LEVEL is no number of jobs (1 or more): {given!r}")


def configure_and_build(release, preset, folder, *options):
    """The shipped programs only, without the tests; a newer compiler's new warning must not stop a
    release of unchanged source (CI treats warnings as errors)."""
    # What the configure is given: the options, and the presets that it reads them with.
    given = "\n".join([shlex.join([*options, *release.options]),
                       *(hashlib.sha256((ROOT / name).read_bytes()).hexdigest() if (ROOT / name).is_file()
                         else f"no {name}" for name in PRESETS)])
    # Configured afresh when that is not the last run's, so that none of an earlier run stays in the
    # cache; not again when it is: the build configures anew where a file the configure read has
    # changed (CMakeLists.txt, the toolchain, cmake/targets, the changelog...), as CMake tracks them.
    record = WORK / f"{folder}.options"
    same = record.is_file() and record.read_text() == given and (WORK / folder / "CMakeCache.txt").is_file()
    if not same:
        record.unlink(missing_ok=True)
        release.step(f"configuring {folder}", "cmake", "--fresh", "--preset", preset, "-B", WORK / folder,
                     "--no-warn-unused-cli", "-DLASTWRITE_BUILD_TESTS=OFF", "-DCMAKE_COMPILE_WARNING_AS_ERROR=OFF",
                     *options, *release.options)
        record.write_text(given)
    release.step(f"building {folder}", "cmake", "--build", WORK / folder, "--parallel", jobs(release.env))


# --- sign: the Windows programs ---------------------------------------------------------------------

def authenticode(release, path):
    """Signs a PE file or an installer in place, at SOURCE_DATE_EPOCH, and has the timestamp authority
    countersign it where one is given; nothing without a certificate."""
    if release.secrets is None:
        return
    url = release.env.get("LASTWRITE_SIGN_TIMESTAMP_URL", "")
    signed = path.with_name(path.name + ".signed")
    release.step(f"signing {path}", "osslsigncode", "sign", "-pkcs12", release.env["LASTWRITE_SIGN_PKCS12"],
                 "-readpass", release.secrets / "password", "-h", "sha256", "-n", NAME,
                 "-time", release.epoch, *(["-ts", url] if url else []), "-in", path, "-out", signed)
    signed.replace(path)
    say(f"signed {path}")


def sign(release):
    for row in release.windows:
        authenticode(release, WORK / row.target / "lastwrite.exe")
    if release.secrets is None:
        say("no LASTWRITE_SIGN_PKCS12: the exes and installers are not signed")


# --- pack: into the staging folder, then dist/ whole -------------------------------------------------

def pack(release):
    """Each target's files and their SBOMs, as many targets at a time as there are jobs; then what
    publishing adds, and the checksums."""
    staging = release.staging
    shutil.rmtree(staging, ignore_errors=True)
    shutil.rmtree(WORK / "packages", ignore_errors=True)
    staging.mkdir(parents=True)
    # The Windows targets first: their installers take longest.
    packs = [(row, pack_windows) for row in release.windows] + [(row, pack_linux) for row in release.linux]
    side_by_side(release, [(f"packing-{row.target}", f"packing {row.target}", functools.partial(packer, row=row))
                           for row, packer in packs])
    for line in publish.publish(release.staging, release.version, release.env, release.rows, WORK):
        say(line)
    checksums(staging)
    say("made SHA256SUMS")
    key = release.env.get("LASTWRITE_GPG_KEY", "")
    if key:
        # A detached, armoured signature, made now: unlike the files it signs, it says when the
        # publisher signed them.
        release.step("signing SHA256SUMS", *openpgp.signing(key, "--detach-sign", "--output",
                                                            staging / "SHA256SUMS.asc", staging / "SHA256SUMS"))
        say("made SHA256SUMS.asc")


def pack_linux(release, row):
    """The .deb, and where the target has an RPM architecture the .rpm, of the dynamic build; the
    tarball of the static one, with its notices; the SBOM of each program."""
    version, built = release.version, release.built(row)
    config, packages = WORK / row.target / "CPackConfig.cmake", WORK / "packages" / row.target
    release.step(f"the .deb of {row.target}", "cpack", "--config", config, "-B", packages, "-G", "DEB")
    deb = ship(release, packages / row.deb(version))
    if row.rpm_arch:
        release.step(f"the RPM of {row.target}", "cpack", "--config", config, "-B", packages, "-G", "RPM")
        ship(release, packages / row.rpm(version))
    name, static = row.tarball(version), WORK / row.static_build
    folder = WORK / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    release.step(f"stripping {static.name}", built["LASTWRITE_STRIP"], "-o", folder / "lastwrite",
                 static / "lastwrite")
    for source in (static / "lastwrite.1", static / "THIRD-PARTY-NOTICES", static / "README.md", Path("LICENSE")):
        _copy(source, folder / source.name)
    # One folder, its files in name order, owned by root, with no time but SOURCE_DATE_EPOCH in the
    # archive or its gzip header.
    release.step(f"the tarball of {row.static_build}", "tar", "--create", "--sort=name", "--format=ustar",
                 "--owner=0", "--group=0", "--numeric-owner", f"--mtime=@{release.epoch}",
                 "--use-compress-program=gzip -9n", f"--file={release.staging.resolve() / row.tarball_file(version)}",
                 f"--directory={WORK}", name)
    say(f"made {row.tarball_file(version)}")
    # The program as the .deb holds it (the RPM of the same build holds the same, stripped alike).
    archive = run("dpkg-deb", "--fsys-tarfile", deb, text=False)
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        program = tar.extractfile(f"./{targets.PACKAGE_PROGRAM}").read()
    sbom(release, row.deb_sbom(version), row.target, program, [deb.name, *filter(None, [row.rpm(version)])])
    sbom(release, row.tarball_sbom(version), row.static_build, (folder / "lastwrite").read_bytes(),
         [row.tarball_file(version)])


def pack_windows(release, row):
    """The zip and the installer, which hold the exe signed before; the installer is signed once built."""
    version = release.version
    release.step(f"the zip of {row.target}", "cpack", "--config", WORK / row.target / "CPackConfig.cmake",
                 "-B", WORK / "packages" / row.target)
    ship(release, WORK / "packages" / row.target / row.zip(version))
    release.step(f"the installer of {row.target}", "cmake", "--build", WORK / row.target, "--target", "msi")
    msi = WORK / row.target / row.msi(version)
    authenticode(release, msi)
    ship(release, msi)
    sbom(release, row.windows_sbom(version), row.target, (WORK / row.target / "lastwrite.exe").read_bytes(),
         [row.zip(version), row.msi(version)])


def ship(release, path):
    """Copies a file that CPack or the MSI's build made into the staging folder, and returns its copy.
    They are handed its name, from cmake/targets, as release/targets.py gives it here."""
    try:
        shutil.copy(path, release.staging)
    except OSError as error:
        raise ReleaseError(f"{path} cannot be copied into {release.staging}: {error.strerror}") from None
    say(f"made {path.name}")
    return release.staging / path.name


def sbom(release, name, build, program, shipped):
    """The SBOM NAME of a program that the release ships (release/notices.py), from its build's linker
    map, with the SHA-256 of PROGRAM, the program as it ships in the files SHIPPED."""
    try:
        resolved = notices.resolve(WORK / build / "lastwrite.map")
    except ReleaseError as error:
        raise ReleaseError(f"the SBOM of {name}: {error}") from None
    summary = release.built(release.linux[0])["LASTWRITE_DESCRIPTION"]
    (release.staging / name).write_text(notices.sbom(resolved, program, release.version, summary, LICENCE, shipped,
                                                     release.epoch))
    say(f"made {name}")


def checksums(staging):
    """SHA256SUMS: every file but itself and its signature, in name order."""
    names = sorted(path.relative_to(staging).as_posix() for path in staging.rglob("*")
                   if path.is_file() and not path.name.startswith("SHA256SUMS"))
    lines = [f"{hashlib.sha256((staging / name).read_bytes()).hexdigest()}  {name}\n" for name in names]
    (staging / "SHA256SUMS").write_text("".join(lines))


def put_in_place(release):
    """The whole release is made: it takes dist/'s place (a trial's, its own), the one before it kept
    in out/release/dist.old (release.swap: no signal comes between the two renames, and a failed
    second one puts the old back)."""
    kept = release.destination == Path("dist")
    aside = WORK / "dist.old" if kept else release.destination.with_name(f".{release.destination.name}.old")
    shutil.rmtree(aside, ignore_errors=True)
    swap.swap(release.staging, release.destination, aside, keep=kept)
    print(f"release {release.version} (SOURCE_DATE_EPOCH={release.epoch}), in {release.destination}/:")
    print((release.destination / "SHA256SUMS").read_text(), end="", flush=True)
    say(f"the release is in {(ROOT / release.destination).resolve()}")
    if not kept:
        say("next: nothing; a trial is not to be published (commit, then run tools/release again)")
    elif not (release.env.get("LASTWRITE_GPG_KEY") and release.env.get("LASTWRITE_RELEASE_URL")):
        say("next: to publish it, release again with LASTWRITE_GPG_KEY and LASTWRITE_RELEASE_URL set "
            "(doc/releasing.md, \"Publishing\")")
    else:
        say("next: tools/publish-site SITE adds it to the lasting site, then upload the site in the order "
            "that doc/releasing.md, \"The lasting site\", gives")


# --- the run ------------------------------------------------------------------------------------------

def main(options):
    """Makes a release with CMAKE-ARGS OPTIONS passed to every configure; returns the exit status."""
    # A file named from the caller's folder is that folder's, not the repository's.
    for name in PATHS:
        if os.environ.get(name):
            os.environ[name] = os.path.abspath(os.environ[name])
    os.chdir(ROOT)
    os.umask(0o022)
    env = dict(os.environ, TZ="UTC", LC_ALL="C")
    os.environ.update(TZ="UTC", LC_ALL="C")
    # The password is release.env's until check_signing puts it in a file: no command sees it.
    os.environ.pop("LASTWRITE_SIGN_PASSWORD", None)
    release = Release(options=list(options), env=env)
    # A stop by SIGTERM is one by Ctrl-C: the same cleaning up.
    signal.signal(signal.SIGTERM, signal.default_int_handler)

    def work():
        check(release)
        WORK.mkdir(parents=True, exist_ok=True)
        release.log.write_text("")
        build(release)
        sign(release)
        pack(release)
        put_in_place(release)

    def clean_up():
        if release.secrets is not None:
            shutil.rmtree(release.secrets, ignore_errors=True)

    status = outcome("release", work, lambda: f"{release.destination}/", at_end=clean_up)
    if status == 130:
        # What a stopped run was making is not a release.
        shutil.rmtree(release.staging, ignore_errors=True)
    return status


def _copy(source, destination):
    """A copy as cp makes it: the source's mode without what the umask takes away."""
    shutil.copyfile(source, destination)
    os.chmod(destination, os.stat(source).st_mode & 0o755)


def _works(*words):
    """Whether a command succeeds; what it prints is dropped."""
    try:
        run(*words)
        return True
    except ReleaseError:
        return False


def _midnight(day):
    return datetime.datetime.combine(day, datetime.time(), datetime.timezone.utc).timestamp()
