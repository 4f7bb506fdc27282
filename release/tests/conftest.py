"""The release that the checks read, made once per session, and what they need around it.

A session makes, from clones of this repository's HEAD (a tree with changes that are not committed is
refused, as tools/release refuses it):
- the release as it is, in one clone (`unsigned`);
- the same release from a second clone that varies what reprotest varies but for the kernel, the user and
  the number of CPUs (`varied`): the folder, the time (a year and a week on, through faketime), the time
  zone, the locale, the umask, HOME, PATH, an environment variable of its own, the host and domain names
  (in a UTS namespace of its own) and the order in which folders list their files (disorderfs);
- the signed release (`signed`), made from the first clone's builds with a throwaway certificate,
  OpenPGP key and RFC 3161 timestamp authority, and served on the loopback address;
- the lasting site's two releases (`site_releases`), made in the second clone from its builds, as it is
  and with a newer version.

Each is made when the first test that needs it runs, and only then (but for the site's releases, which
the session starts in the background as soon as the second clone's release is made, and the Wine
prefixes of the Windows tests, set up while the first two are made): a selection of tests that needs
none makes none (those that do are marked `release`, so `-m "not release"` runs the others, in
seconds). What is made is written into the settings (see Settings below), and every fixture reads
the release from them, whether it was made now or before:

    --release=SETTINGS  reads the settings of releases made before: what they name is not made again;
                        the checks that make more of it are skipped unless they say "writable"
    --keep=FOLDER       makes the releases in FOLDER and keeps them there, with FOLDER/settings.json,
                        which --release reads on a later run

Everything runs in one scratch folder, which is also TMPDIR, HOME and GnuPG's home for what the checks
run, and is removed at the end; what those tools print goes into out/check-release.log, not onto the
terminal. Nothing it runs changes the machine outside that folder.

`make_release` makes a release from a clone at a given commit with given settings, for any check that
needs one of its own.
"""

import calendar
import concurrent.futures
import contextlib
import functools
import hashlib
import http.server
import json
import os
import random
import re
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

from .wine import SetUp  # noqa: E402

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


# The fixtures that make a release: a test that needs one of them, through any other, is a release test.
# (test_site.py's `synthetic` makes a hundred small releases of its own: minutes too.)
RELEASE_FIXTURES = {"unsigned_and_varied", "make_release", "site_releases", "synthetic"}


def pytest_configure(config):
    config.addinivalue_line("markers", "release: needs a release made (minutes), or given with --release")
    # pytest's own temporary folders (tmp_path) in a scratch folder of the session's, removed at its end,
    # not in a pytest-of-USER folder that stays in TMPDIR.
    if not config.option.basetemp:
        config.option.basetemp = config.lastwrite_basetemp = tempfile.mkdtemp(prefix="check-release-pytest-")
    # Stopped with SIGTERM, the session cleans up as after Ctrl-C: no release or scratch folder stays.
    signal.signal(signal.SIGTERM, lambda number, frame: (_ for _ in ()).throw(KeyboardInterrupt()))


def pytest_unconfigure(config):
    if getattr(config, "lastwrite_basetemp", None):
        shutil.rmtree(config.lastwrite_basetemp, ignore_errors=True)


def pytest_collection_modifyitems(config, items):
    for item in items:
        if RELEASE_FIXTURES & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.release)


def pytest_collection_finish(session):
    """Says up front when the tests selected need releases made, and how to run only the others."""
    needing = sum(1 for item in session.items if item.get_closest_marker("release"))
    if needing and not session.config.getoption("--release"):
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        if reporter:
            reporter.write_line(f"check-release: {needing} of the {len(session.items)} tests selected need a "
                                "release made first (minutes); -m 'not release' runs the others")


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
    # Where the releases are made: --keep's folder, or the scratch folder.
    base: Path = None
    # GnuPG's homes whose agents are stopped at the end.
    gnupghomes: list = field(default_factory=list)
    # The releases running, which the end stops (one made in the background may still run); once it
    # has begun, no other starts.
    releases: set = field(default_factory=set)
    ending: bool = False
    starting: threading.Lock = field(default_factory=threading.Lock)
    # What is made in the background, by name: its future (whose failure, pytest.fail's too, is the
    # failure of the test that waits for it).
    background: dict = field(default_factory=dict)
    pool: concurrent.futures.ThreadPoolExecutor = field(default_factory=concurrent.futures.ThreadPoolExecutor)

    def run(self, command, *, cwd=None, env=None, check=True, input=None, binary=False, log=True, timeout=None,
            lingering=False):
        """Runs a command in the checks' environment; its output is returned and logged. A command that
        fails (with check) fails the test with the end of its output. With lingering, its output is
        read from files, not pipes: for a command that leaves processes running that hold them (Wine's
        services, under a server kept running), whose pipes would never end."""
        environment = dict(self.env)
        environment.update(env or {})
        argv = [str(part) for part in command]
        if lingering:
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                done = subprocess.run(argv, cwd=cwd, env=environment, stdout=out, stderr=err, timeout=timeout,
                                      input=input.encode() if isinstance(input, str) else input)
                out.seek(0)
                err.seek(0)
                done.stdout, done.stderr = out.read(), err.read()
                if not binary:
                    done.stdout, done.stderr = (done.stdout.decode(errors="replace"),
                                                done.stderr.decode(errors="replace"))
        else:
            done = subprocess.run(argv, cwd=cwd, env=environment, input=input, capture_output=True, text=not binary,
                                  timeout=timeout)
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
    session = Session(scratch, log, env, Path(kept).resolve() if kept else scratch)
    try:
        yield session
    finally:
        with session.starting:
            session.ending = True
        for process in session.releases.copy():
            _stop(process)
        session.pool.shutdown()
        for home_folder in {p.parent for p in scratch.rglob("pubring.*")} | {home / ".gnupg", *session.gnupghomes}:
            for action in (["--kill", "gpg-agent"], ["--remove-socketdir"]):
                subprocess.run(["gpgconf", "--homedir", str(home_folder), *action], env=env, capture_output=True)
        for mount in sorted(scratch.rglob("*.mounted"), reverse=True):
            # Lazily where a stopped release still holds it: it goes once that release has gone.
            if subprocess.run(["fusermount", "-u", str(mount.with_suffix(""))], capture_output=True).returncode:
                subprocess.run(["fusermount", "-u", "-z", str(mount.with_suffix(""))], capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)


@pytest.fixture(scope="session")
def run(session_env):
    return session_env.run


# Serving a folder on the loopback address, with a throwaway timestamp authority.

class _Handler(http.server.SimpleHTTPRequestHandler):
    tsa_config = None
    environment = None
    version = None
    # openssl ts -reply reads and writes the authority's serial file: one reply at a time.
    replying = threading.Lock()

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
        with self.replying, tempfile.TemporaryDirectory(dir=self.environment.get("TMPDIR")) as scratch:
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
    """A release and what made it: the clone (tools, table, README), its dist folder and its builds;
    the address it is served at (the signed one); what it varied and what it could not (the varied one)."""
    clone: Path
    dist: Path
    builds: Path
    log: Path | None = None
    settings: dict = field(default_factory=dict)
    url: str = ""
    varied: list = field(default_factory=list)
    kept: list = field(default_factory=list)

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
    with session.starting, open(log, "w") as output:
        if session.ending:
            pytest.fail("the session is ending", pytrace=False)
        # In a process group of its own, which a stop ends whole (_stop).
        process = subprocess.Popen([*prefix, "tools/release", *args], cwd=clone, env=environment, stdout=output,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        session.releases.add(process)
    return process


def _finished(process, log, what, session):
    """Waits for a release; its output goes into the session's log too."""
    try:
        failed = process.wait() != 0
    except BaseException:
        # Stopped (Ctrl-C, or SIGTERM, below): the release stops too.
        _stop(process)
        raise
    session.releases.discard(process)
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
        base = session_env.base / name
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


class Settings(dict):
    """The session's releases, as --release reads them and --keep keeps them: what a session makes is
    added as it is made (and written into settings.json in the folder it is made in); what the settings
    given name is not made again, and what they do not name is skipped.

    Settings: a JSON object with "clone" (the tree the releases were made from, its builds in
    out/release), "unsigned" and "signed" (the two releases' folders) and their logs ("unsigned_log",
    "signed_log", or absent), "varied" (a second release, made in another clone, or null) with
    "varied_clone" (that clone, its builds in out/release; where it is absent, the release's parent),
    "varied_what" and "varied_kept" (what it varied, and what the machine let it not vary), "url" (the
    address the signed release was made for: it is served there), "gnupghome" and "fingerprint" (its
    OpenPGP key), "certificate" (the signer's, PEM), "tsa_certificate" (the timestamp authority's, or
    null), "pkcs12" and "password_file" (the signer's key, and the file of the caller's alone that holds
    its password; "password", the password itself, is read too), "source_date_epoch" (where it was
    made at another time than its last commit's, or absent), "writable" (true where the checks may
    make more releases in the clones), and the site's two releases: "site_first" and "site_second"
    (their folders), "site_url" (the address they were made for, where the session serves the site),
    "site_gnupghome" and "site_fingerprint" (their OpenPGP key)."""

    def __init__(self, given, path):
        super().__init__(given)
        self.path = path

    def make(self, what):
        """Whether WHAT is to be made now: not when the settings were given, whose checks are skipped."""
        if what in self:
            return False
        if self.path is None:
            pytest.skip(f"the settings given name no {what}")
        return True

    def record(self, **made):
        self.update(made)
        self.path.write_text(json.dumps(self, indent=2) + "\n")


@pytest.fixture(scope="session")
def settings(request, session_env):
    given = request.config.getoption("--release")
    if given:
        return Settings(json.loads(Path(given).read_text()), None)
    return Settings({"writable": True}, session_env.base / "settings.json")


@pytest.fixture(scope="session")
def varied_wanted(request):
    # The site's releases are made in the varied release's clone.
    return any({"varied", "site_releases"} & set(item.fixturenames) for item in request.session.items)


@pytest.fixture(scope="session")
def wine_prefixes(session_env):
    """wine_prefixes(ARCH): the Wine prefix set up for ARCH, which the Windows tests copy (see wine.py)."""
    made = SetUp(session_env)
    try:
        yield made
    finally:
        made.close()


@pytest.fixture(scope="session")
def unsigned_and_varied(request, session_env, settings, varied_wanted):
    """The release from the first clone, and the one from the varied second clone, made side by side;
    Wine's prefixes are set up meanwhile where the Windows tests are selected, and the site's releases
    are started in the background once these are made, where its tests are (see site_releases). The
    second clone is then the site's: its builds are of a newer version, and only the varied release's
    files (moved out of it), what it varied and what it kept are to be read."""
    made = settings.make("unsigned")
    if made:
        refuse_uncommitted()
    if any("wine_prefixes" in item.fixturenames for item in request.session.items):
        request.getfixturevalue("wine_prefixes").start()
    if made:
        settings.record(**_make_unsigned_and_varied(session_env, varied_wanted))
    clone, varied, log = Path(settings["clone"]), settings.get("varied"), settings.get("unsigned_log")
    first = Release(clone, Path(settings["unsigned"]), clone / "out" / "release", log and Path(log), settings)
    if not varied:
        return first, None
    clone = Path(settings.get("varied_clone") or Path(varied).parent)
    second = Release(clone, Path(varied), clone / "out" / "release", settings=settings,
                     varied=settings.get("varied_what", []), kept=settings.get("varied_kept", []))
    if made and any("site_releases" in item.fixturenames for item in request.session.items):
        # The site's releases are made from the second clone's builds while the tests of these two
        # run: much of those runs takes one CPU or none.
        url = request.getfixturevalue("site_served")
        session_env.background["site_releases"] = session_env.pool.submit(
            _make_site_releases, session_env, request.getfixturevalue("make_release"), second, url)
    return first, second


def _make_unsigned_and_varied(session, varied_wanted):
    base = session.base
    first_clone = base / "one" / "lastwrite"
    session.run(["git", "clone", "--quiet", ROOT, first_clone])
    first_log = base / "one" / "release.log"
    processes = [(_release_command(first_clone, {}, (), first_log, session), first_log, "the release")]
    varied = None
    try:
        if varied_wanted:
            varied, process = _start_varied(session, base)
            processes.append(process)
        for process, log, what in processes:
            _finished(process, log, what, session)
    finally:
        # Stopped, or failed: the other release stops too, before its folder is unmounted.
        for process, _, _ in processes:
            _stop(process)
        if varied:
            _unmount(varied.clone)
    # The signed release is made in the first clone, and the site's in the second, from their builds:
    # each clone's release is kept beside it.
    unsigned = base / "unsigned"
    (first_clone / "dist").rename(unsigned)
    made = {"clone": str(first_clone), "unsigned": str(unsigned), "unsigned_log": str(first_log), "varied": None}
    if varied:
        (varied.clone / "dist").rename(base / "varied")
        made.update(varied=str(base / "varied"), varied_clone=str(varied.clone), varied_what=varied.varied,
                    varied_kept=varied.kept)
    return made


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
    release = Release(second, second / "dist", second / "out" / "release", log, varied=varied, kept=kept)
    return release, (process, log, "the varied release")


def _unmount(folder):
    marker = folder.with_name(folder.name + ".mounted")
    if marker.exists():
        # What the release made stays readable from the folder beneath; lazily where a stopped
        # release's last command has not quite gone.
        if subprocess.run(["fusermount", "-u", str(folder)], capture_output=True).returncode:
            subprocess.run(["fusermount", "-u", "-z", str(folder)], capture_output=True)
        marker.unlink()
        folder.rmdir()
        folder.with_name(folder.name + ".source").rename(folder)


def _stop(process):
    """Stops a release that is still running, with every command it started."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()


@pytest.fixture(scope="session")
def unsigned(unsigned_and_varied):
    return unsigned_and_varied[0]


@pytest.fixture(scope="session")
def varied(unsigned_and_varied):
    if unsigned_and_varied[1] is None:
        pytest.skip("the settings given name no second, varied release")
    return unsigned_and_varied[1]


def throwaway_openpgp_key(gnupghome, who, env=None, usage="sign"):
    """Makes a new OpenPGP key for USAGE, Ed25519 (GnuPG's recommended kind) and without a passphrase,
    for WHO ("Name <address>") in GNUPGHOME (made, only the caller's, where it is not there yet), with
    ENV (os.environ by default), and returns its fingerprint. Whoever made the home stops its agent
    (the session does for session.gnupghomes)."""
    gnupghome.mkdir(mode=0o700, parents=True, exist_ok=True)
    environment = dict(os.environ if env is None else env, GNUPGHOME=str(gnupghome))
    for command in (["--quiet", "--passphrase", "", "--quick-generate-key", who, "ed25519", usage, "never"],
                    ["--with-colons", "--list-secret-keys", f"={who}"]):
        done = subprocess.run(["gpg", "--batch", *command], env=environment, capture_output=True, text=True)
        if done.returncode != 0:
            pytest.fail(f"gpg {shlex.join(command)} failed with {done.returncode}:\n{done.stderr}", pytrace=False)
    return [line.split(":")[9] for line in done.stdout.splitlines() if line.startswith("fpr:")][0]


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
def keys(session_env, settings):
    """A throwaway certificate, OpenPGP key and timestamp authority, in a folder of their own outside
    the clones (made without a release: the checks that refuse them need none)."""
    if settings.make("fingerprint"):
        settings.record(**_make_keys(session_env))
    folder, tsa = Path(settings["pkcs12"]).parent, settings.get("tsa_certificate")
    config = folder / "tsa.cnf"
    return Keys(folder, Path(settings["certificate"]), Path(settings["pkcs12"]),
                settings.get("password") or Path(settings["password_file"]).read_text(),
                Path(settings["gnupghome"]), settings["fingerprint"], Path(tsa) if tsa else None,
                config if tsa and config.is_file() else None)


def _make_keys(session):
    run = session.run
    folder = session.base / "keys"
    folder.mkdir(mode=0o700)
    password = f"throwaway-{random.SystemRandom().getrandbits(64):x}"
    # Valid from before the release's time stamp (HEAD's commit, which the releases are made from),
    # which signs.
    committed = int(run(["git", "-C", ROOT, "log", "-1", "--format=%ct"]).stdout)
    since = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(committed - 86400))
    run(["faketime", "-f", f"@{since}", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
         "36500", "-subj", "/CN=lastwrite throwaway signer", "-addext", "extendedKeyUsage=codeSigning",
         "-keyout", folder / "key.pem", "-out", folder / "certificate.pem"])
    run(["openssl", "pkcs12", "-export", "-inkey", folder / "key.pem", "-in", folder / "certificate.pem",
         "-passout", "env:PASSWORD", "-out", folder / "signer.p12"], env={"PASSWORD": password})
    # The password in a file of its own, in the keys' folder (only the caller's), not in the settings.
    password_file = folder / "password"
    password_file.touch(mode=0o600)
    password_file.write_text(password)
    gnupghome = folder / "gnupg"
    session.gnupghomes.append(gnupghome)
    fingerprint = throwaway_openpgp_key(gnupghome, "lastwrite throwaway <release@lastwrite.invalid>", session.env)
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "36500", "-subj",
         "/CN=lastwrite throwaway timestamp authority", "-addext", "extendedKeyUsage=critical,timeStamping",
         "-keyout", folder / "tsa-key.pem", "-out", folder / "tsa.pem"])
    (folder / "tsa.cnf").write_text("\n".join([
        "[tsa]", "default_tsa = throwaway", "[throwaway]", f"serial = {folder / 'tsa-serial'}",
        f"signer_cert = {folder / 'tsa.pem'}", f"signer_key = {folder / 'tsa-key.pem'}", "signer_digest = sha256",
        "default_policy = 1.3.6.1.4.1.4146.2.3", "digests = sha256, sha384, sha512", "ess_cert_id_alg = sha256",
        ""]))
    return {"gnupghome": str(gnupghome), "fingerprint": fingerprint, "certificate": str(folder / "certificate.pem"),
            "tsa_certificate": str(folder / "tsa.pem"), "pkcs12": str(folder / "signer.p12"),
            "password_file": str(password_file)}


@pytest.fixture(scope="session")
def signed(session_env, settings, unsigned, keys):
    """The signed release, made in the first clone from its builds, and served at its address while
    the session lasts: Release.url."""
    url = settings.get("url")
    port = int(url.rsplit(":", 1)[1].strip("/")) if url else 0
    dist = Path(settings.get("signed") or unsigned.clone / "dist")
    with serve(str(dist), session_env.env, keys.tsa_config, port=port, version=unsigned.version) as served:
        if settings.make("signed"):
            log = unsigned.clone.parent / "signed.log"
            env = {"LASTWRITE_SIGN_PKCS12": str(keys.pkcs12), "LASTWRITE_SIGN_PASSWORD": keys.password,
                   "LASTWRITE_SIGN_TIMESTAMP_URL": f"{served}timestamp", "LASTWRITE_GPG_KEY": keys.fingerprint,
                   "LASTWRITE_RELEASE_URL": served, "GNUPGHOME": str(keys.gnupghome)}
            _finished(_release_command(unsigned.clone, env, (), log, session_env), log, "the signed release",
                      session_env)
            settings.record(signed=str(dist), signed_log=str(log), url=served)
        log = settings.get("signed_log")
        yield Release(unsigned.clone, dist, unsigned.builds, log and Path(log), settings, url=served)


@pytest.fixture(scope="session")
def site_served(session_env, settings):
    """The lasting site's address: the scratch folder's site/, served while the session lasts."""
    url = settings.get("site_url")
    port = int(url.rsplit(":", 1)[1].strip("/")) if url else 0
    with serve(str(session_env.scratch / "site"), session_env.env, port=port) as served:
        yield served


@pytest.fixture(scope="session")
def site_releases(session_env, settings, site_served, request):
    """The lasting site's two releases, made for its address (site_served) with a throwaway OpenPGP
    key of their own: in the varied release's clone and from its builds, as that clone is, then with a
    newer version in a second commit there, so that only what the version changes is built again
    (started in the background once the varied release is made, or now). As a dict: "first" and
    "second" (their dist folders), "url", "gnupghome" and "fingerprint"."""
    if settings.make("site_first"):
        # Asked for only when the releases are made: settings that name them need no clone.
        request.getfixturevalue("writable")
        varied = request.getfixturevalue("varied")
        started = session_env.background.get("site_releases")
        settings.record(**(started.result() if started else
                           _make_site_releases(session_env, request.getfixturevalue("make_release"), varied,
                                               site_served)))
    return {"first": settings["site_first"], "second": settings["site_second"], "url": settings["site_url"],
            "gnupghome": settings["site_gnupghome"], "fingerprint": settings["site_fingerprint"]}


def _make_site_releases(session, make_release, varied, url):
    folder = session.base / "site-releases"
    folder.mkdir()
    gnupghome = folder / "gnupg"
    session.gnupghomes.append(gnupghome)
    fingerprint = throwaway_openpgp_key(gnupghome, "lastwrite site throwaway <site@lastwrite.invalid>",
                                        session.env)
    env = {"LASTWRITE_GPG_KEY": fingerprint, "LASTWRITE_RELEASE_URL": url, "GNUPGHOME": str(gnupghome)}
    clone = varied.clone
    make_release("site-first", env=env, in_clone=clone)
    # The release moves its files on the next run: the first's are kept beside the clone.
    (clone / "dist").rename(folder / "first")
    cmake = (clone / "CMakeLists.txt").read_text()
    version = re.search(r"project\(lastwrite VERSION ([0-9.]+)", cmake)[1]
    bumped = _bumped(version)
    (clone / "CMakeLists.txt").write_text(cmake.replace(f"project(lastwrite VERSION {version}",
                                                        f"project(lastwrite VERSION {bumped}", 1))
    changelog = (clone / "CHANGELOG.md").read_text()
    (clone / "CHANGELOG.md").write_text(changelog.replace(
        "\n## [", f"\n## [{bumped}] - 2027-01-04\n\n- A newer version, published after the first.\n\n## [", 1))
    committer = {"GIT_AUTHOR_NAME": "lastwrite check", "GIT_AUTHOR_EMAIL": "check@lastwrite.invalid",
                 "GIT_COMMITTER_NAME": "lastwrite check", "GIT_COMMITTER_EMAIL": "check@lastwrite.invalid"}
    session.run(["git", "-C", clone, "commit", "--quiet", "--all", "--message", f"Version {bumped}"], env=committer)
    make_release("site-second", env=env, in_clone=clone)
    (clone / "dist").rename(folder / "second")
    return {"site_first": str(folder / "first"), "site_second": str(folder / "second"), "site_url": url,
            "site_gnupghome": str(gnupghome), "site_fingerprint": fingerprint}


def _bumped(version):
    """One minor version on: 1.0.0 gives 1.1.0."""
    parts = [int(part) for part in version.split(".")]
    parts[1:2] = [parts[1] + 1] if len(parts) > 1 else [1]
    return ".".join(str(part) for part in parts[:2] + [0] * (len(parts) - 2))


@pytest.fixture(scope="session")
def writable(settings):
    """Whether the checks may make more releases in the release's clone."""
    if not settings.get("writable"):
        pytest.skip("the clone of the releases given is not to be written to")


# Reading the release's files.

@pytest.fixture(scope="session")
def stamped_file(session_env):
    """A file whose last write is STAMP."""
    path = session_env.scratch / "file"
    path.touch()
    stamp = calendar.timegm(time.strptime(STAMP, "%Y-%m-%d %H:%M:%S UTC"))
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
