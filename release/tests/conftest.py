"""The release that the checks read, made once per session, and what they need around it.

A session makes, from clones of this repository's HEAD (a tree with changes that are not committed is
refused, as tools/release refuses it):
- the release as it is, in one clone (`unsigned`);
- the same release from a second clone that varies what reprotest varies but for the kernel, the user and
  the number of CPUs (`varied`): the folder, the time (a year and a week on, through faketime), the time
  zone, the locale, the umask, HOME, PATH, an environment variable of its own, the host and domain names
  (in a UTS namespace of its own) and the order in which folders list their files (disorderfs);
- the signed release (`signed`), made from the first clone's builds with a throwaway certificate,
  OpenPGP key and RFC 3161 timestamp authority, and served on the loopback address.

    --release=SETTINGS  reads an existing release instead of making one: a JSON file naming its folders
                        and keys (see Existing below); the checks that make more of it are skipped
    --keep=FOLDER       makes the release in FOLDER and keeps it there, with the SETTINGS file
                        FOLDER/settings.json that --release reads on a later run

Everything runs in one scratch folder, which is also TMPDIR, HOME and GnuPG's home for what the checks
run, and is removed at the end; what those tools print goes into out/check-release.log, not onto the
terminal. Nothing it runs changes the machine outside that folder.

`make_release` makes a release from a clone at a given commit with given settings, for any check that
needs one of its own.
"""

import contextlib
import functools
import hashlib
import http.server
import json
import os
import random
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from release import targets, tools  # noqa: E402

WINE64 = "/usr/lib/wine/wine64"

# The known stamp that every program is run on, and the line it must print.
STAMP = "2015-03-07 14:05:33 UTC"
STAMP_LINE = "Last write time is: 03/07/2015  14:05"


def pytest_addoption(parser):
    group = parser.getgroup("lastwrite release")
    group.addoption("--release", metavar="SETTINGS", help="check an existing release, as SETTINGS describes it")
    group.addoption("--keep", metavar="FOLDER", help="make the release in FOLDER and keep it, with settings.json")


def uncommitted(folder):
    status = subprocess.run(["git", "-C", str(folder), "status", "--porcelain"], capture_output=True, text=True)
    return status.returncode != 0 or status.stdout.strip() != ""


def refuse_uncommitted():
    """A release is made from clones of HEAD: a tree with changes that are not committed stops the
    session before the first clone (the offline checks of the release's modules run on any tree)."""
    if uncommitted(ROOT):
        pytest.exit("check-release: the tree has changes that are not committed: the check reads HEAD, "
                    "so commit them or stash them first", returncode=1)


def pytest_configure(config):
    # Stopped with SIGTERM, the session cleans up as after Ctrl-C: no release or scratch folder stays.
    signal.signal(signal.SIGTERM, lambda number, frame: (_ for _ in ()).throw(KeyboardInterrupt()))


def pytest_sessionstart(session):
    """Every command the check runs is looked for before the first build."""
    # The release's commands and the check's own, as release/tools.py lists them.
    missing = tools.missing(targets.load(), check=True)
    if missing:
        pytest.exit("\n".join(f"check-release: {line}" for line in missing), returncode=1)


# The scratch folder, and the environment of everything the checks run.

class Log:
    """Where what the checks run prints goes, one section a command."""

    def __init__(self, path):
        self.path = path
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock, self.path.open("a", errors="replace") as log:
            log.write(text)


@dataclass
class Session:
    scratch: Path
    log: Log
    env: dict

    def run(self, command, *, cwd=None, env=None, check=True, input=None, binary=False, log=True, timeout=None):
        """Runs a command in the checks' environment; its output is returned and logged. A command that
        fails (with check) fails the test with the end of its output."""
        environment = dict(self.env)
        environment.update(env or {})
        done = subprocess.run([str(part) for part in command], cwd=cwd, env=environment, input=input,
                              capture_output=True, text=not binary, timeout=timeout)
        shown = shlex.join(str(part) for part in command)
        if log:
            out = done.stdout if not binary else done.stdout[:0].decode()
            err = done.stderr if not binary else done.stderr.decode(errors="replace")
            self.log.write(f"$ {shown}{f'  (in {cwd})' if cwd else ''}\n{out}{err}[exit {done.returncode}]\n")
        if check and done.returncode != 0:
            err = done.stderr if not binary else done.stderr.decode(errors="replace")
            out = done.stdout if not binary else ""
            tail = "\n".join((out + err).splitlines()[-30:])
            pytest.fail(f"{shown} failed with {done.returncode}:\n{tail}", pytrace=False)
        return done

    def output(self, command, **options):
        return self.run(command, **options).stdout

    def mkdtemp(self, name):
        return Path(tempfile.mkdtemp(prefix=f"{name}-", dir=self.scratch))


@pytest.fixture(scope="session")
def session_env(request):
    kept = request.config.getoption("--keep")
    scratch = Path(tempfile.mkdtemp(prefix="check-release-"))
    log = Log(ROOT / "out" / "check-release.log")
    home, tmp = scratch / "home", scratch / "tmp"
    home.mkdir()
    tmp.mkdir()
    env = {name: value for name, value in os.environ.items()
           if name not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "GNUPGHOME", "WINEPREFIX",
                           "APT_CONFIG", "SOURCE_DATE_EPOCH")
           and not name.startswith("LASTWRITE_") and not name.lower().endswith("_proxy")}
    # What the tools keep in the home folder and TMPDIR (rpm's database, rpmlint's dictionaries,
    # lintian's mldbm-* files, GnuPG's agent) goes into the scratch folder.
    env.update(PYTHONDONTWRITEBYTECODE="1", LC_ALL="C", TZ="UTC", HOME=str(home), TMPDIR=str(tmp), WINEDEBUG="-all",
               WINEDLLOVERRIDES="winemenubuilder.exe=d")
    session = Session(scratch, log, env)
    session.kept = Path(kept).resolve() if kept else None
    session.gnupghomes = []
    try:
        yield session
    finally:
        for home_folder in {p.parent for p in scratch.rglob("pubring.*")} | {home / ".gnupg", *session.gnupghomes}:
            for action in (["--kill", "gpg-agent"], ["--remove-socketdir"]):
                subprocess.run(["gpgconf", "--homedir", str(home_folder), *action], env=env, capture_output=True)
        for mount in sorted(scratch.rglob("*.mounted"), reverse=True):
            subprocess.run(["fusermount", "-u", str(mount.with_suffix(""))], capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)


@pytest.fixture(scope="session")
def run(session_env):
    return session_env.run


# Serving a folder on the loopback address, with a throwaway timestamp authority.

class _Handler(http.server.SimpleHTTPRequestHandler):
    tsa_config = None
    environment = None
    version = None

    def translate_path(self, path):
        # A release's files are also at its version's folder, as on the lasting site.
        if self.version and path.startswith(f"/{self.version}/"):
            path = path[len(self.version) + 1:]
        return super().translate_path(path)

    def do_POST(self):
        if self.path != "/timestamp" or self.tsa_config is None:
            self.send_error(404)
            return
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory(dir=self.environment.get("TMPDIR")) as scratch:
            (Path(scratch) / "query.tsq").write_bytes(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", self.tsa_config, "-queryfile",
                                   "query.tsq", "-out", "reply.tsr"], cwd=scratch, capture_output=True,
                                  env=self.environment)
            if made.returncode != 0:
                self.send_error(500)
                return
            reply = (Path(scratch) / "reply.tsr").read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, format, *args):
        pass


@contextlib.contextmanager
def serve(folder, environment, tsa_config=None, port=0, version=None):
    """Serves FOLDER (looked up afresh at each request: it need not exist yet) over HTTP on 127.0.0.1,
    at its root and, with VERSION, at VERSION/ too, as the lasting site serves a release; with TSA_CONFIG, an OpenSSL configuration with a [tsa] section, answers timestamp queries
    POSTed to /timestamp; yields the address, "http://127.0.0.1:PORT/". Nothing listens beyond this
    machine."""
    handler = type("Handler", (_Handler,), {"tsa_config": tsa_config and str(tsa_config),
                                            "environment": environment, "version": version})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(handler, directory=folder))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture(scope="session")
def serving(session_env):
    """serving(FOLDER) as a context manager: the folder's loopback address."""
    return lambda folder, tsa_config=None: serve(str(folder), session_env.env, tsa_config)


# A release, made or read.

@dataclass
class Release:
    """A release and what made it: the clone (tools, table, README), its dist folder and its builds."""
    clone: Path
    dist: Path
    builds: Path
    log: Path | None = None
    settings: dict = field(default_factory=dict)

    @functools.cached_property
    def rows(self):
        return targets.load(self.clone / "cmake" / "targets")

    @functools.cached_property
    def version(self):
        return self.build("default")["LASTWRITE_VERSION"]

    def build(self, target):
        return targets.build_env(self.builds / target)

    def files(self):
        """Each file's path under the release, with its SHA-256."""
        return {path.relative_to(self.dist).as_posix(): _sha256(path)
                for path in sorted(self.dist.rglob("*")) if path.is_file()}


def _sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _release_command(clone, env, args, log, session, prefix=()):
    environment = dict(session.env)
    environment.update(env)
    with open(log, "w") as output:
        return subprocess.Popen([*prefix, "tools/release", *args], cwd=clone, env=environment, stdout=output,
                                stderr=subprocess.STDOUT)


def _finished(process, log, what, session):
    """Waits for a release; its output goes into the session's log too."""
    try:
        failed = process.wait() != 0
    except BaseException:
        # Stopped (Ctrl-C, or SIGTERM, below): the release stops too.
        process.kill()
        process.wait()
        raise
    output = Path(log).read_text(errors="replace")
    session.log.write(f"$ tools/release: {what} ({log})\n{output}[exit {process.returncode}]\n")
    if failed:
        tail = "\n".join(output.splitlines()[-30:])
        pytest.fail(f"{what} failed; the end of its output (all of it in {session.log.path}):\n{tail}",
                    pytrace=False)


@pytest.fixture(scope="session")
def make_release(session_env):
    """make_release(NAME, commit="HEAD", env={}, args=[]): a release made by tools/release in a new clone
    of this repository at COMMIT, in the scratch folder's NAME, with ENV's settings and ARGS (CMake's).
    With in_clone, the release is made in that clone instead, from its builds: its dist/ is that of this
    release afterwards."""

    def make(name, commit="HEAD", env=None, args=(), source=ROOT, in_clone=None):
        if source == ROOT and not in_clone:
            refuse_uncommitted()
        base = (session_env.kept or session_env.scratch) / name
        clone = in_clone or base / "lastwrite"
        if in_clone:
            base.mkdir(parents=True)
        else:
            session_env.run(["git", "clone", "--quiet", source, clone])
        if commit != "HEAD":
            session_env.run(["git", "-C", clone, "checkout", "--quiet", commit])
        log = base / "release.log"
        _finished(_release_command(clone, env or {}, args, log, session_env), log, f"the release in {clone}",
                  session_env)
        return Release(clone, clone / "dist", clone / "out" / "release", log)

    return make


@pytest.fixture(scope="session")
def existing(request):
    """The settings of an existing release given with --release, or None.

    Existing: a JSON object with "clone" (the tree it was made from, its builds in out/release),
    "unsigned" and "signed" (the two releases' folders), "varied" (a second release from another clone,
    or null), "url" (the address the signed release was made for: it is served there), "gnupghome" and
    "fingerprint" (its OpenPGP key), "certificate" (the signer's, PEM), "tsa_certificate" (the
    timestamp authority's, or null), "pkcs12" and "password_file" (the signer's key, and the file of
    the caller's alone that holds its password; "password", the password itself, is read too),
    "source_date_epoch" (where it was made at another time than its last commit's, or absent), and
    "writable" (true where the checks may make more releases in the clone)."""
    path = request.config.getoption("--release")
    if not path:
        return None
    settings = json.loads(Path(path).read_text())
    return settings


@pytest.fixture(scope="session")
def varied_wanted(request):
    return any("varied" in item.fixturenames for item in request.session.items)


@pytest.fixture(scope="session")
def unsigned_and_varied(session_env, existing, varied_wanted):
    """The release from the first clone, and the one from the varied second clone, made side by side."""
    if existing:
        clone = Path(existing["clone"])
        first = Release(clone, Path(existing["unsigned"]), clone / "out" / "release", settings=existing)
        varied = existing.get("varied")
        return first, (Release(clone, Path(varied), clone / "out" / "release") if varied else None)
    base = session_env.kept or session_env.scratch
    refuse_uncommitted()
    first_clone = base / "one" / "lastwrite"
    session_env.run(["git", "clone", "--quiet", ROOT, first_clone])
    first_log = base / "one" / "release.log"
    processes = [(_release_command(first_clone, {}, (), first_log, session_env), first_log, "the release")]
    varied = None
    if varied_wanted:
        varied, process = _start_varied(session_env, base)
        processes.append(process)
    for process, log, what in processes:
        _finished(process, log, what, session_env)
    if varied:
        _unmount(varied.clone)
    # The signed release is made in the first clone: the unsigned one is kept beside it.
    unsigned = base / "unsigned"
    (first_clone / "dist").rename(unsigned)
    return Release(first_clone, unsigned, first_clone / "out" / "release", first_log), varied


def _start_varied(session, base):
    second = base / "another" / "folder" / "elsewhere"
    source = second.with_name("elsewhere.source")
    session.run(["git", "clone", "--quiet", ROOT, source])
    (base / "another" / "home").mkdir(parents=True)
    (base / "another" / "bin").mkdir()
    second.mkdir()
    varied = ["the folder", "time", "time zone", "locale", "umask", "HOME", "PATH", "environment"]
    mounted = session.run(["disorderfs", "--shuffle-dirents=yes", "--multi-user=no", source, second],
                          check=False)
    kept = []
    if mounted.returncode == 0:
        second.with_name("elsewhere.mounted").touch()
        varied.append("file system order")
    else:
        kept.append("FUSE does not work here: the second build keeps the file system's order")
        second.rmdir()
        source.rename(second)
    uts = subprocess.run(["unshare", "--uts", "true"], capture_output=True).returncode == 0
    if uts:
        varied.append("host name")
    else:
        kept.append("no UTS namespace here: the second build keeps the host name")
    inner = ("hostname reprotest-other && domainname reprotest.invalid && " if uts else "") + \
        'umask 0077 && exec "$@"'
    prefix = (["unshare", "--uts"] if uts else []) + ["bash", "-c", inner, "varied",
                                                     "env", "TZ=Pacific/Kiritimati", "LC_ALL=C.UTF-8",
                                                     "LANG=C.UTF-8", f"HOME={base / 'another' / 'home'}",
                                                     f"PATH={session.env['PATH']}:{base / 'another' / 'bin'}",
                                                     "LASTWRITE_CHECK_VARIED=yes", "faketime", "-f", "+372d"]
    log = base / "another" / "release.log"
    process = _release_command(second, {}, (), log, session, prefix)
    release = Release(second, second / "dist", second / "out" / "release", log)
    release.varied, release.kept = varied, kept
    return release, (process, log, "the varied release")


def _unmount(folder):
    marker = folder.with_name(folder.name + ".mounted")
    if marker.exists():
        # What the release made stays readable from the folder beneath.
        subprocess.run(["fusermount", "-u", str(folder)], capture_output=True)
        marker.unlink()
        folder.rmdir()
        folder.with_name(folder.name + ".source").rename(folder)


@pytest.fixture(scope="session")
def unsigned(unsigned_and_varied):
    return unsigned_and_varied[0]


@pytest.fixture(scope="session")
def varied(unsigned_and_varied):
    if unsigned_and_varied[1] is None:
        pytest.skip("the existing release given has no second, varied one")
    return unsigned_and_varied[1]


@dataclass
class Keys:
    folder: Path
    certificate: Path
    pkcs12: Path
    password: str
    gnupghome: Path
    fingerprint: str
    tsa_certificate: Path | None
    tsa_config: Path | None


@pytest.fixture(scope="session")
def keys(session_env, unsigned, existing):
    """A throwaway certificate, OpenPGP key and timestamp authority, in a folder of their own outside
    the clone."""
    if existing:
        tsa = existing.get("tsa_certificate")
        return Keys(Path(existing["pkcs12"]).parent, Path(existing["certificate"]), Path(existing["pkcs12"]),
                    existing.get("password") or Path(existing["password_file"]).read_text(),
                    Path(existing["gnupghome"]), existing["fingerprint"],
                    Path(tsa) if tsa else None, None)
    run = session_env.run
    folder = (session_env.kept or session_env.scratch) / "keys"
    folder.mkdir(mode=0o700)
    password = f"throwaway-{random.SystemRandom().getrandbits(64):x}"
    # Valid from before the release's time stamp, which signs.
    committed = int(run(["git", "-C", unsigned.clone, "log", "-1", "--format=%ct"]).stdout)
    since = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(committed - 86400))
    run(["faketime", "-f", f"@{since}", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
         "36500", "-subj", "/CN=lastwrite throwaway signer", "-addext", "extendedKeyUsage=codeSigning",
         "-keyout", folder / "key.pem", "-out", folder / "certificate.pem"])
    run(["openssl", "pkcs12", "-export", "-inkey", folder / "key.pem", "-in", folder / "certificate.pem",
         "-passout", "env:PASSWORD", "-out", folder / "signer.p12"], env={"PASSWORD": password})
    gnupghome = folder / "gnupg"
    gnupghome.mkdir(mode=0o700)
    session_env.gnupghomes.append(gnupghome)
    gpg = {"GNUPGHOME": str(gnupghome)}
    run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-generate-key",
         "lastwrite throwaway <release@lastwrite.invalid>", "ed25519", "sign", "never"], env=gpg)
    listed = run(["gpg", "--batch", "--with-colons", "--list-keys"], env=gpg).stdout
    fingerprint = next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "36500", "-subj",
         "/CN=lastwrite throwaway timestamp authority", "-addext", "extendedKeyUsage=critical,timeStamping",
         "-keyout", folder / "tsa-key.pem", "-out", folder / "tsa.pem"])
    config = folder / "tsa.cnf"
    config.write_text("\n".join([
        "[tsa]", "default_tsa = throwaway", "[throwaway]", f"serial = {folder / 'tsa-serial'}",
        f"signer_cert = {folder / 'tsa.pem'}", f"signer_key = {folder / 'tsa-key.pem'}", "signer_digest = sha256",
        "default_policy = 1.3.6.1.4.1.4146.2.3", "digests = sha256, sha384, sha512", "ess_cert_id_alg = sha256",
        ""]))
    return Keys(folder, folder / "certificate.pem", folder / "signer.p12", password, gnupghome, fingerprint,
                folder / "tsa.pem", config)


@pytest.fixture(scope="session")
def signed(session_env, unsigned_and_varied, keys, existing):
    """The signed release, made in the first clone from its builds, and served at its address while
    the session lasts: Release.url."""
    unsigned, varied = unsigned_and_varied
    if existing:
        release = Release(unsigned.clone, Path(existing["signed"]), unsigned.builds, settings=existing)
        port = int(existing["url"].rsplit(":", 1)[1].strip("/"))
        with serve(str(release.dist), session_env.env, port=port, version=unsigned.version) as url:
            release.url = url
            yield release
        return
    dist = unsigned.clone / "dist"
    with serve(str(dist), session_env.env, keys.tsa_config, version=unsigned.version) as url:
        log = unsigned.clone.parent / "signed.log"
        env = {"LASTWRITE_SIGN_PKCS12": str(keys.pkcs12), "LASTWRITE_SIGN_PASSWORD": keys.password,
               "LASTWRITE_SIGN_TIMESTAMP_URL": f"{url}timestamp", "LASTWRITE_GPG_KEY": keys.fingerprint,
               "LASTWRITE_RELEASE_URL": url, "GNUPGHOME": str(keys.gnupghome)}
        _finished(_release_command(unsigned.clone, env, (), log, session_env), log, "the signed release",
                  session_env)
        release = Release(unsigned.clone, dist, unsigned.builds, log)
        release.url = url
        if session_env.kept:
            # The password in a file of its own, in the keys' folder (only the caller's), not in the settings.
            password_file = keys.folder / "password"
            password_file.touch(mode=0o600)
            password_file.write_text(keys.password)
            (session_env.kept / "settings.json").write_text(json.dumps({
                "clone": str(unsigned.clone), "unsigned": str(unsigned.dist), "signed": str(dist),
                "varied": str(varied.dist) if varied else None, "url": url, "gnupghome": str(keys.gnupghome), "fingerprint": keys.fingerprint,
                "certificate": str(keys.certificate), "tsa_certificate": str(keys.tsa_certificate),
                "pkcs12": str(keys.pkcs12), "password_file": str(password_file), "writable": True},
                indent=2) + "\n")
        yield release


@pytest.fixture(scope="session")
def writable(existing):
    """Whether the checks may make more releases in the release's clone."""
    if existing and not existing.get("writable"):
        pytest.skip("the existing release's clone is not to be written to")


# Reading the release's files.

@pytest.fixture(scope="session")
def stamped_file(session_env):
    """A file whose last write is STAMP."""
    path = session_env.scratch / "file"
    path.touch()
    stamp = time.mktime(time.strptime(STAMP, "%Y-%m-%d %H:%M:%S UTC")) - time.timezone
    os.utime(path, (stamp, stamp))
    return path


@pytest.fixture(scope="session")
def unpacked(session_env):
    folder = session_env.scratch / "unpacked"
    folder.mkdir()
    return folder


@pytest.fixture(scope="session")
def runs_on(session_env, stamped_file, unsigned):
    """runs_on(TARGET, PROGRAM): runs a program built for a target on the stamped file, as that build runs
    its programs (under qemu-user for another architecture, with the cross C library as its root), and
    returns the line it printed."""

    def runs(target, program):
        runner = shlex.split(unsigned.build(target.target).get("LASTWRITE_RUNNER", ""))
        return session_env.run([*runner, program, stamped_file], check=False).stdout.rstrip("\n")

    return runs
