"""The release's own modules, offline and in scratch folders: the changelogs against dpkg's parser,
and each input that the check stage refuses before a build, and a stop by Ctrl-C."""

import http.server
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from release import formats, openpgp, stages
from release.errors import ReleaseError, run

TWO_VERSIONS = """# Changelog

## [1.1.0] - 2027-03-01

- Second, with 100% of it,
  on two lines.

## [1.0.0] - 2026-12-22

- First.

[1.0.0]: https://example.org/1.0.0
"""


def write(folder, text):
    path = folder / "CHANGELOG.md"
    path.write_text(text)
    return path


def changelog(*arguments):
    """packaging/changelog.py, run as the build runs it."""
    script = Path(__file__).resolve().parents[2] / "packaging" / "changelog.py"
    return subprocess.run([sys.executable, script, *map(str, arguments)], capture_output=True, text=True)


def test_the_debian_changelog_is_what_dpkg_parses(tmp_path):
    debian = tmp_path / "changelog"
    made = changelog("debian", write(tmp_path, TWO_VERSIONS), "lastwrite", "Jane Packager <jane@example.org>")
    debian.write_text(made.stdout)
    parsed = subprocess.run(["dpkg-parsechangelog", "-l", debian, "--all", "--format", "rfc822"],
                            capture_output=True, text=True, check=True).stdout
    assert [line for line in parsed.splitlines() if line.startswith(("Source: ", "Version: "))] == \
        ["Source: lastwrite", "Version: 1.1.0", "Source: lastwrite", "Version: 1.0.0"]
    fields = subprocess.run(["dpkg-parsechangelog", "-l", debian], capture_output=True, text=True, check=True).stdout
    assert "Date: Mon, 01 Mar 2027 12:00:00 +0000" in fields
    assert "  * Second, with 100% of it,\n    on two lines." in debian.read_text()


def test_the_rpm_changelog_doubles_the_macro_sign(tmp_path):
    text = changelog("rpm", write(tmp_path, TWO_VERSIONS), "Jane Packager <jane@example.org>", 1).stdout
    assert text.splitlines()[:3] == ["* Mon Mar 01 2027 Jane Packager <jane@example.org> - 1.1.0-1",
                                     "- Second, with 100%% of it,", "  on two lines."]
    assert "* Tue Dec 22 2026 Jane Packager <jane@example.org> - 1.0.0-1" in text


@pytest.mark.parametrize("text", [
    TWO_VERSIONS, TWO_VERSIONS.replace("## [1.1.0]", "## [Unreleased]\n\n- To come.\n\n## [1.1.0]", 1)])
def test_the_check_gives_the_newest_dated_section_and_an_unreleased_one_is_no_entry(tmp_path, text):
    path = write(tmp_path, text)
    assert changelog("check", path).stdout == "1.1.0 2027-03-01\n"
    assert "To come" not in changelog("rpm", path, "J", 1).stdout


@pytest.mark.parametrize("edit, said", [
    (("2027-03-01", "Mon, 01 Mar 2027"), 'CHANGELOG.md, "## [1.1.0] - Mon, 01 Mar 2027", has no date of the form '
     'YYYY-MM-DD: write its heading as "## [1.1.0] - YYYY-MM-DD", such as "## [1.1.0] - 2026-12-22".'),
    (("2027-03-01", "2027-02-30"), 'CHANGELOG.md, "## [1.1.0] - 2027-02-30", has no date of the form YYYY-MM-DD'),
    (("2026-12-22", "2026-02-30"), 'CHANGELOG.md:8: "2026-02-30" is not a day of the form YYYY-MM-DD'),
    (("## [1.1.0] - 2027-03-01", "## 1.1.0"), 'CHANGELOG.md:3: "## 1.1.0" is not a section heading'),
    (("  on two lines.", " on one blank."),
     'CHANGELOG.md:6: " on one blank." is neither a "- " item nor its continuation'),
    (("- First.", "- " + "x" * 77), "CHANGELOG.md:10: too long for a Debian changelog by 1 characters"),
    (("- First.", ""), "CHANGELOG.md:12: the section for 1.0.0 lists no changes"),
    (("## [1.0.0]", "## [Unreleased]\n## [1.0.0]"), 'CHANGELOG.md:8: "## [Unreleased]" is not a section heading'),
    ((TWO_VERSIONS, "# Changelog\n"), 'CHANGELOG.md:1: no section of the form "## [VERSION] - YYYY-MM-DD"'),
])
def test_a_changelog_out_of_form_is_refused_at_its_line(tmp_path, edit, said):
    done = changelog("check", write(tmp_path, TWO_VERSIONS.replace(*edit, 1)))
    assert (done.returncode, done.stdout, len(done.stderr.splitlines())) == (1, "", 1)
    assert said in done.stderr


@pytest.mark.parametrize("options, refused", [
    (["-DLASTWRITE_PACKAGE_IDENTIFIER=Jane Packager.lastwrite"], "Jane Packager.lastwrite"),
    (["-D", "LASTWRITE_PACKAGE_IDENTIFIER:STRING=lastwrite"], "lastwrite"),
    (["-DLASTWRITE_PACKAGE_IDENTIFIER=a.b.c.d.e.f.g.h.i"], "a.b.c.d.e.f.g.h.i"),
    # Control characters, which winget's schema refuses and a blank-only rule lets through.
    (["-DLASTWRITE_PACKAGE_IDENTIFIER=Jane\x02.lastwrite"], "Jane\x02.lastwrite"),
    (["-DLASTWRITE_PACKAGE_IDENTIFIER=Jane.last\x1bwrite"], "Jane.last\x1bwrite"),
    (["-DLASTWRITE_PACKAGE_IDENTIFIER=JanePackager.lastwrite"], None),
    (["-DLASTWRITE_PACKAGE_IDENTIFIER=x y.z", "-DLASTWRITE_PACKAGE_IDENTIFIER=Jane.last-write"], None),
    (["-DLASTWRITE_MAINTAINER=Jane Packager <jane@example.org>"], None),
])
def test_the_winget_identifier_is_checked_before_a_build(options, refused):
    if refused is None:
        stages.check_identifier(options)
    else:
        with pytest.raises(ReleaseError, match=f"LASTWRITE_PACKAGE_IDENTIFIER .*: {refused}$"):
            stages.check_identifier(options)


class Answer(http.server.BaseHTTPRequestHandler):
    """A timestamp authority (openssl ts -reply with TSA_CONFIG), a web server that knows no such page
    (None), or one that answers with a page of its own ("page")."""
    tsa_config = None

    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        if self.tsa_config is None:
            self.send_error(404)
            return
        if self.tsa_config == "page":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"<html>It works</html>")
            return
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", self.tsa_config, "-queryfile", "/dev/stdin"],
                               input=query, capture_output=True, check=True).stdout
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *_):
        pass


@pytest.fixture
def server():
    servers = []

    def start(tsa_config=None):
        handler = type("Handler", (Answer,), {"tsa_config": tsa_config})
        served = http.server.HTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=served.serve_forever, daemon=True).start()
        servers.append(served)
        return f"http://127.0.0.1:{served.server_port}/"
    yield start
    for served in servers:
        served.shutdown()


@pytest.fixture(scope="module")
def tsa(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tsa")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=tsa",
                    "-addext", "extendedKeyUsage=critical,timeStamping", "-keyout", folder / "key.pem",
                    "-out", folder / "tsa.pem"], capture_output=True, check=True)
    config = folder / "tsa.cnf"
    config.write_text(f"[tsa]\ndefault_tsa = t\n[t]\nserial = {folder}/serial\nsigner_cert = {folder}/tsa.pem\n"
                      f"signer_key = {folder}/key.pem\nsigner_digest = sha256\ndefault_policy = 1.2.3.4\n"
                      "digests = sha256\ness_cert_id_alg = sha256\n")
    return config


def test_a_timestamp_authority_that_answers_is_taken(server, tsa, tmp_path):
    assert stages.timestamp_problem(server(str(tsa)), tmp_path) is None


def test_a_timestamp_address_where_nothing_answers_is_refused(server, tmp_path, monkeypatch):
    monkeypatch.setattr(stages, "TIMESTAMP_TIMEOUT", 1)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen()
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    try:
        cases = {
            "not-an-address": "is no http or https address",
            "ftp://127.0.0.1/": "is no http or https address",
            f"http://127.0.0.1:{closed.getsockname()[1]}/": "does not answer a timestamp request: Connection refused",
            f"http://127.0.0.1:{silent.getsockname()[1]}/": "does not answer a timestamp request within 1 s",
            server(): "answers a timestamp request with HTTP 404",
            server("page"): "answers a timestamp request with no timestamp",
        }
        for url, said in cases.items():
            assert (stages.timestamp_problem(url, tmp_path) or "").startswith(said), url
    finally:
        silent.close()
        closed.close()


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("certificate")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=signer",
                    "-keyout", folder / "key.pem", "-out", folder / "certificate.pem"], capture_output=True, check=True)
    return folder


@pytest.mark.parametrize("legacy", [[], ["-legacy"]])
def test_a_pkcs12_file_opens_with_its_password_legacy_encryption_too(certificate, legacy, tmp_path):
    pkcs12 = tmp_path / "signer.p12"
    subprocess.run(["openssl", "pkcs12", "-export", *legacy, "-inkey", certificate / "key.pem",
                    "-in", certificate / "certificate.pem", "-passout", "pass:right", "-out", pkcs12], check=True)
    for password, refused in (("right", False), ("wrong", True)):
        release = stages.Release(options=[], env={"LASTWRITE_SIGN_PKCS12": str(pkcs12),
                                                  "LASTWRITE_SIGN_PASSWORD": password})
        try:
            if refused:
                with pytest.raises(ReleaseError, match="does not open with LASTWRITE_SIGN_PASSWORD"):
                    stages.check_signing(release)
            else:
                stages.check_signing(release)
        finally:
            if release.secrets:
                subprocess.run(["rm", "-rf", release.secrets], check=True)


def test_an_openpgp_key_with_a_passphrase_is_refused(tmp_path):
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    env = dict(os.environ, GNUPGHOME=str(home))
    try:
        for name, passphrase in (("with", "secret"), ("without", "")):
            subprocess.run(["gpg", "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase", passphrase,
                            "--quick-generate-key", f"{name} <{name}@example.invalid>", "rsa2048", "sign", "never"],
                           env=env, capture_output=True, check=True)
        stages.check_gpg_key(dict(env, LASTWRITE_GPG_KEY="without@example.invalid"))
        with pytest.raises(ReleaseError, match=r"^LASTWRITE_GPG_KEY \(with@example.invalid\) cannot sign.*"
                                               r"unlock it in gpg-agent first"):
            stages.check_gpg_key(dict(env, LASTWRITE_GPG_KEY="with@example.invalid"))
        # Unlocked in gpg-agent, as doc/releasing.md says, the protected key signs unattended.
        subprocess.run(["gpg", "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase", "secret",
                        "--local-user", "with@example.invalid", "--clearsign", "--output", "-"],
                       input=b"unlock", env=env, capture_output=True, check=True)
        stages.check_gpg_key(dict(env, LASTWRITE_GPG_KEY="with@example.invalid"))
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=env)


def run_release():
    """stages.main as tools/release runs it, with the test's folder and SIGTERM's handler as they were after."""
    cwd = Path.cwd()
    try:
        return stages.main([])
    finally:
        os.chdir(cwd)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


@pytest.fixture
def ctrl_c():
    """Ctrl-C as a terminal delivers it, also where the check runs as a background job, which starts with
    SIGINT ignored (and passes that on to what it runs)."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


# A step that Ctrl-C stops: SIGINT as it is by default, whatever the check was started with.
STOPPED_BY_CTRL_C = [sys.executable, "-c", "import os, signal; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                     "os.kill(os.getpid(), signal.SIGINT)"]


def test_a_step_killed_by_ctrl_c_is_an_interruption_not_a_failure(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    release = stages.Release(options=[], env=dict(os.environ), log=tmp_path / "release.log")
    with pytest.raises(KeyboardInterrupt):
        release.step("building armhf-static", *STOPPED_BY_CTRL_C)
    with pytest.raises(ReleaseError, match="^building armhf-static failed; the end of its output"):
        release.step("building armhf-static", "sh", "-c", "echo no; exit 2")


def test_a_release_stopped_by_ctrl_c_says_so_and_leaves_no_staging_folder(tmp_path, monkeypatch, capsys, ctrl_c):
    monkeypatch.setattr(stages, "ROOT", tmp_path)
    monkeypatch.setattr(stages, "check", lambda release: None)

    def build(release):
        (release.staging / "lastwrite_1.0.0_amd64.deb").parent.mkdir(parents=True)
        (release.staging / "lastwrite_1.0.0_amd64.deb").touch()
        os.kill(os.getpid(), signal.SIGINT)
    monkeypatch.setattr(stages, "build", build)
    (tmp_path / "dist").mkdir()
    assert run_release() == 130
    assert capsys.readouterr().err == "release: interrupted; dist/ is as it was\n"
    assert sorted(p.name for p in (tmp_path / "out" / "release").iterdir()) == ["release.log"]
    assert (tmp_path / "dist").is_dir()


@pytest.mark.parametrize("text, env, epoch, said", [
    (TWO_VERSIONS, {}, "1803859200",
     "release: no git here: every time stamp is CHANGELOG.md's newest date, 2027-03-01"),
    (TWO_VERSIONS, {"SOURCE_DATE_EPOCH": "1766620800"}, "1766620800", ""),
    (TWO_VERSIONS, {"SOURCE_DATE_EPOCH": "yesterday"}, None, "SOURCE_DATE_EPOCH is not a count of seconds: yesterday"),
    ("## [Unreleased]\n\n- To come.\n\n" + TWO_VERSIONS.split("\n\n", 1)[1], {"SOURCE_DATE_EPOCH": "1"}, None,
     'CHANGELOG.md begins with "## [Unreleased]": give that section its version and date'),
    (TWO_VERSIONS.replace("## [1.1.0] - 2027-03-01", "## 1.1.0"), {}, None,
     'CHANGELOG.md:3: "## 1.1.0" is not a section heading'),
])
def test_a_tree_without_git_takes_its_time_from_the_changelog(tmp_path, monkeypatch, capsys, text, env, epoch, said):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, text)
    release = stages.Release(options=[], env=dict(env))
    if epoch is None:
        with pytest.raises(ReleaseError, match=re.escape(said)):
            stages.check_tree(release)
    else:
        stages.check_tree(release)
        assert (release.epoch, release.env["SOURCE_DATE_EPOCH"]) == (epoch, epoch)
        assert capsys.readouterr().out.strip() == said


def git_refusing(folder):
    """A clone that git will not read: one owned by someone else."""
    subprocess.run(["git", "init", "-q", folder], check=True)
    (folder / "untracked").touch()
    subprocess.run(["chown", "-R", "12345:12345", folder], check=True)


def git_broken(folder):
    """A linked worktree whose repository is gone."""
    (folder / ".git").write_text("gitdir: /nonexistent/lastwrite/.git/worktrees/gone\n")


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a folder to another user takes root")
@pytest.mark.parametrize("make, said", [
    (git_refusing, "git cannot read this clone: fatal: detected dubious ownership in repository at"),
    (git_broken, "git cannot read this clone: fatal: not a git repository: /nonexistent/lastwrite"),
])
def test_a_clone_that_git_cannot_read_is_refused_not_taken_for_a_source_archive(tmp_path, monkeypatch, make, said):
    tree = tmp_path / "tree"
    tree.mkdir()
    write(tree, TWO_VERSIONS)
    make(tree)
    # No safe.directory of the caller's lets git read it after all.
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    monkeypatch.chdir(tree)
    release = stages.Release(options=[], env={})
    with pytest.raises(ReleaseError, match="^" + re.escape(said)):
        stages.check_tree(release)
    assert (release.epoch, release.destination) == ("", Path("dist"))


def test_a_changelog_that_is_not_utf8_is_refused_in_a_line(tmp_path, monkeypatch):
    """By the release's check stage, and by the configure, which runs the script."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "CHANGELOG.md").write_bytes(TWO_VERSIONS.replace("First", "Premi\xe8re").encode("latin-1"))
    said = r"CHANGELOG.md is not UTF-8 text: byte \d+ is 0xe8$"
    with pytest.raises(ReleaseError, match="^" + said):
        stages.check_tree(stages.Release(options=[], env={"SOURCE_DATE_EPOCH": "1"}))
    done = changelog("check", tmp_path / "CHANGELOG.md")
    assert done.returncode == 1 and re.fullmatch(re.escape(str(tmp_path)) + "/" + said, done.stderr.strip())


def test_a_failing_command_is_a_refusal_with_what_it_said():
    with pytest.raises(ReleaseError, match=r"^sh -c echo no such thing >&2; exit 3 failed: no such thing$"):
        run("sh", "-c", "echo no such thing >&2; exit 3")


@pytest.fixture
def caller(tmp_path, monkeypatch, certificate):
    """A release run from a folder of the caller's that holds its signer.p12, in a repository of its own;
    the check stage ends after check_signing, with every step's environment in the log."""
    repository, folder = tmp_path / "repository", tmp_path / "caller"
    repository.mkdir()
    folder.mkdir()
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", certificate / "key.pem", "-in",
                    certificate / "certificate.pem", "-passout", "pass:pw-4e1f9a", "-out", folder / "signer.p12"],
                   check=True)
    monkeypatch.setattr(stages, "ROOT", repository)
    monkeypatch.chdir(folder)
    for name, value in (("LASTWRITE_SIGN_PKCS12", "signer.p12"), ("LASTWRITE_SIGN_PASSWORD", "pw-4e1f9a"),
                        ("GNUPGHOME", "gnupg")):
        monkeypatch.setenv(name, value)
    seen = {}

    def check(release):
        stages.check_signing(release)
        seen["env"] = dict(release.env)
        (stages.WORK).mkdir(parents=True)
        release.log.write_text("")
        release.step("printing the environment", "env")
        seen["output"] = run("env")
        raise ReleaseError("stopped after check_signing")
    monkeypatch.setattr(stages, "check", check)
    cwd = Path.cwd()
    yield repository, folder, seen
    os.chdir(cwd)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def test_the_signing_password_reaches_no_step(caller, capsys):
    repository, _, seen = caller
    assert stages.main([]) == 1
    assert capsys.readouterr().err == "release: stopped after check_signing\n"
    log = (repository / stages.WORK / "release.log").read_text()
    assert "LASTWRITE_SIGN_PKCS12=" in log
    assert "pw-4e1f9a" not in log and "pw-4e1f9a" not in seen["output"]
    assert "LASTWRITE_SIGN_PASSWORD" not in seen["env"]


def test_the_paths_in_settings_are_the_callers_folder_s(caller, capsys):
    _, folder, seen = caller
    assert stages.main([]) == 1
    # check_signing opened the file with its password: it was found in the caller's folder.
    assert capsys.readouterr().err == "release: stopped after check_signing\n"
    assert (seen["env"]["LASTWRITE_SIGN_PKCS12"], seen["env"]["GNUPGHOME"]) == \
        (str(folder / "signer.p12"), str(folder / "gnupg"))


def test_an_os_error_in_a_stage_is_one_line(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(stages, "ROOT", tmp_path)
    monkeypatch.setattr(stages, "check", lambda release: None)

    def build(release):
        raise OSError(18, "Invalid cross-device link", "out/release/dist.new", None, "dist")
    monkeypatch.setattr(stages, "build", build)
    assert run_release() == 1
    assert capsys.readouterr().err == "release: Invalid cross-device link (out/release/dist.new -> dist)\n"


@pytest.fixture
def checked(monkeypatch):
    """The check stage with its tools there and no tree to read."""
    monkeypatch.setattr(stages.tools, "missing", lambda rows: [])
    monkeypatch.setattr(stages, "check_tree", lambda release: None)


def test_the_timestamp_authority_is_asked_after_every_local_check(checked, certificate, tmp_path, monkeypatch):
    pkcs12 = tmp_path / "signer.p12"
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", certificate / "key.pem", "-in",
                    certificate / "certificate.pem", "-passout", "pass:right", "-out", pkcs12], check=True)
    asked = []
    monkeypatch.setattr(stages, "timestamp_problem", lambda url, scratch: asked.append(url))
    env = {"PATH": os.environ["PATH"], "LASTWRITE_SIGN_PKCS12": str(pkcs12), "LASTWRITE_SIGN_PASSWORD": "right",
           "LASTWRITE_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/", "LASTWRITE_RELEASE_URL": "ftp://example.org/"}
    made = []
    try:
        made.append(stages.Release(options=[], env=dict(env)))
        with pytest.raises(ReleaseError, match="^LASTWRITE_RELEASE_URL is no http or https address"):
            stages.check(made[-1])
        assert asked == []
        made.append(stages.Release(options=[], env=dict(env, LASTWRITE_RELEASE_URL="")))
        stages.check(made[-1])
        assert asked == ["http://127.0.0.1:9/"]
    finally:
        for release in made:
            subprocess.run(["rm", "-rf", release.secrets], check=True)


def test_each_problem_of_the_settings_is_a_line(checked, capsys):
    env = {"PATH": os.environ["PATH"], "GNUPGHOME": "/nonexistent/gnupg", "LASTWRITE_GPG_KEY": "0xDEADBEEF",
           "LASTWRITE_RELEASE_URL": "ftp://example.org/"}
    with pytest.raises(ReleaseError, match="^LASTWRITE_RELEASE_URL is no http or https address"):
        stages.check(stages.Release(options=[], env=env))
    assert capsys.readouterr().err == "release: LASTWRITE_GPG_KEY: no GnuPG home at /nonexistent/gnupg\n"


def test_a_table_without_linux_or_windows_targets_is_refused(checked, monkeypatch):
    rows = stages.targets.load()
    for kept in (stages.targets.linux(rows), stages.targets.windows(rows)):
        monkeypatch.setattr(stages.targets, "load", lambda: kept)
        with pytest.raises(ReleaseError, match="has no Linux or no Windows target"):
            stages.check(stages.Release(options=[], env={}))


def test_the_check_stage_gives_every_step_the_gpg_key_s_fingerprint(checked, tmp_path):
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    env = {"PATH": os.environ["PATH"], "GNUPGHOME": str(home), "LASTWRITE_GPG_KEY": "signer@example.invalid"}
    try:
        subprocess.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-generate-key",
                        "signer <signer@example.invalid>", "ed25519", "sign", "never"], env=env, capture_output=True,
                       check=True)
        release = stages.Release(options=[], env=env)
        stages.check(release)
        assert release.env["LASTWRITE_GPG_KEY"] == openpgp.fingerprint("signer@example.invalid", env)
        assert re.fullmatch("[0-9A-F]{40}", release.env["LASTWRITE_GPG_KEY"])
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=env)


def test_tools_release_takes_a_relative_path_from_the_callers_folder(tmp_path):
    # A package of the caller's own by the same name is not the one that runs.
    (tmp_path / "release").mkdir()
    (tmp_path / "release" / "__init__.py").write_text("raise SystemExit('the caller folder package ran')\n")
    env = dict(os.environ, LASTWRITE_SIGN_PKCS12="missing.p12", LASTWRITE_SIGN_PASSWORD="x")
    done = subprocess.run([stages.ROOT / "tools" / "release"], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert (done.returncode, done.stderr) == \
        (1, f"release: LASTWRITE_SIGN_PKCS12 names no file that can be read: {tmp_path}/missing.p12\n")


def test_a_winget_manifest_version_without_its_rules_here_stops_the_release_and_its_check(monkeypatch):
    assert formats.winget_identifier("Jane.lastwrite")
    monkeypatch.setattr(formats, "WINGET_MANIFEST_VERSION", "1.12.0")
    with pytest.raises(ReleaseError, match=r"^release/formats.py has no winget rules for manifest version 1\.12\.0"):
        stages.check_identifier(["-DLASTWRITE_PACKAGE_IDENTIFIER=Jane.lastwrite"])


def test_a_command_that_cannot_run_is_a_failure_in_a_line(tmp_path):
    with pytest.raises(ReleaseError, match="^no-such-command could not run: No such file or directory$"):
        run("no-such-command", "--flag")
    with pytest.raises(ReleaseError, match=r"^trying failed; the end of its output \(all of it in .*\):\n"
                                           r"    === trying\n    no-such-command: No such file or directory$"):
        run("no-such-command", log=tmp_path / "release.log", what="trying")


def test_each_build_is_a_line_as_it_starts(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(stages, "WORK", tmp_path)
    built = []
    monkeypatch.setattr(stages, "configure_and_build", lambda release, preset, folder, *options: built.append(folder))
    monkeypatch.setattr(stages.Release, "step", lambda release, what, *words: None)
    monkeypatch.setattr(stages.Release, "built", lambda release, row: {"LASTWRITE_VERSION": "1.0.0"})
    release = stages.Release(options=[], env={"CMAKE_BUILD_PARALLEL_LEVEL": "3"}, rows=stages.targets.load(),
                             log=tmp_path / "release.log")
    release.log.write_text("")
    stages.build(release)
    assert len(built) == len(set(built)) == 2 * len(release.linux) + len(release.windows)
    lines = capsys.readouterr().out.splitlines()[:-1]
    started = [re.fullmatch(r"release: building (\S+) \(([0-9]+) of ([0-9]+)\)", line).groups() for line in lines]
    assert [(int(number), int(of)) for _, number, of in started] == \
        [(number, len(built)) for number in range(1, len(built) + 1)]
    assert sorted(folder for folder, _, _ in started) == sorted(built)


def test_a_failed_build_stops_the_others_from_starting_and_names_its_own_log(tmp_path, monkeypatch, capsys):
    """The builds run side by side, each with a log of its own that ends up in the release's. The first
    fails while the second runs, which ends only once the release has seen the failure: no third starts."""
    monkeypatch.setattr(stages, "WORK", tmp_path)
    release = stages.Release(options=[], env={"CMAKE_BUILD_PARALLEL_LEVEL": "2"}, rows=stages.targets.load(),
                             log=tmp_path / "release.log")
    release.log.write_text("")
    second, seen = threading.Event(), threading.Event()
    monkeypatch.setattr(stages, "stop_running", seen.set)

    def configure_and_build(release, preset, folder, *options):
        if folder == "default":
            assert second.wait(timeout=60), "the second build never started"
        else:
            second.set()
        release.step(f"building {folder}", "sh", "-c", f"echo compiling {folder}; exit {int(folder == 'default')}")
        assert folder == "default" or seen.wait(timeout=60), "the release never saw the failure"
    monkeypatch.setattr(stages, "configure_and_build", configure_and_build)
    step = stages.Release.step
    monkeypatch.setattr(stages.Release, "step", lambda release, what, *words:
                        step(release, what, *(["true"] if what.startswith("the notices") else words)))
    with pytest.raises(ReleaseError, match=re.escape(f"all of it in {tmp_path / 'default.log'}")):
        stages.build(release)
    # The two that started side by side, in either order, and no other.
    assert sorted(line.split()[2] for line in capsys.readouterr().out.splitlines()) == ["default", "default-static"]
    assert "compiling default" in (tmp_path / "default.log").read_text()
    assert all(f"compiling {folder}" in release.log.read_text() for folder in ("default", "default-static"))
    assert sorted(p.name for p in tmp_path.glob("*.log")) == ["default.log", "release.log"]


@pytest.mark.parametrize("given", ["0", "abc", "-2", "2.5"])
def test_a_number_of_jobs_that_is_none_is_refused_before_a_build(given):
    with pytest.raises(ReleaseError, match=re.escape(f"CMAKE_BUILD_PARALLEL_LEVEL is no number of jobs (1 or more): '{given}'")):
        stages.check_jobs({"CMAKE_BUILD_PARALLEL_LEVEL": given})
    stages.check_jobs({"CMAKE_BUILD_PARALLEL_LEVEL": "3"})


def test_a_stop_during_the_builds_ends_those_running_at_once(tmp_path, monkeypatch):
    """Ctrl-C, or SIGTERM, while builds run side by side: the one that was stopped ends the release, and
    the others end with it, not when they are done."""
    monkeypatch.setattr(stages, "WORK", tmp_path)
    release = stages.Release(options=[], env={"CMAKE_BUILD_PARALLEL_LEVEL": "2"}, rows=stages.targets.load(),
                             log=tmp_path / "release.log")
    release.log.write_text("")
    started = tmp_path / "started"

    def configure_and_build(release, preset, folder, *options):
        if folder == "default":
            release.step("building default", "sh", "-c", f'touch "{started}"; sleep 20; touch "{tmp_path}/done"')
        else:
            while not started.exists():
                time.sleep(0.01)
            release.step(f"building {folder}", *STOPPED_BY_CTRL_C)
    monkeypatch.setattr(stages, "configure_and_build", configure_and_build)
    with pytest.raises(KeyboardInterrupt):
        stages.build(release)
    assert not (tmp_path / "done").exists(), "the build that was running went on to its end"


def test_a_failure_side_by_side_ends_the_other_commands_with_what_they_started_and_their_steps_to_come(
        tmp_path, monkeypatch):
    """One work fails while another runs a command whose child would outlive it (as make does under
    cmake), and a third is between two steps: neither the child nor the next step goes on."""
    monkeypatch.setattr(stages, "WORK", tmp_path)
    release = stages.Release(options=[], env={"CMAKE_BUILD_PARALLEL_LEVEL": "3"}, log=tmp_path / "release.log")
    release.log.write_text("")
    ended = threading.Event()
    stop = stages.stop_running
    monkeypatch.setattr(stages, "stop_running", lambda: (stop(), ended.set()))
    started = tmp_path / "started"

    def running(own):
        own.step("running", "sh", "-c", f'(sleep 1; touch "{tmp_path}/child") & touch "{started}"; wait')

    def between(own):
        own.step("first", "true")
        assert ended.wait(timeout=60), "the failure was never dealt with"
        own.step("second", "touch", tmp_path / "second")

    def failing(own):
        while not started.exists():
            time.sleep(0.01)
        own.step("failing", "false")

    with pytest.raises(ReleaseError, match="failing failed"):
        stages.side_by_side(release, [("running", "running", running), ("between", "between", between),
                                      ("failing", "failing", failing)])
    time.sleep(1.5)
    assert not (tmp_path / "child").exists(), "what a stopped command started went on"
    assert not (tmp_path / "second").exists(), "a step started after the stop"
    # Commands run again once the stop is over.
    release.step("after", "true")


@pytest.mark.parametrize("env, cpus, jobs", [({}, {0, 5}, "2"), ({"CMAKE_BUILD_PARALLEL_LEVEL": "7"}, {3}, "7")])
def test_the_build_runs_a_job_for_each_cpu_the_release_may_use(monkeypatch, env, cpus, jobs):
    """taskset's CPUs, not the machine's."""
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: cpus)
    monkeypatch.setattr(os, "cpu_count", lambda: 64)
    assert stages.jobs(env) == jobs


@pytest.mark.parametrize("destination, env, then", [
    ("dist", {"LASTWRITE_GPG_KEY": "F" * 40, "LASTWRITE_RELEASE_URL": "https://example.org/"},
     'tools/publish-site SITE adds it to the lasting site, then upload the site in the order that '
     'doc/releasing.md, "The lasting site", gives'),
    ("dist", {"LASTWRITE_GPG_KEY": "F" * 40},
     'to publish it, release again with LASTWRITE_GPG_KEY and LASTWRITE_RELEASE_URL set'),
    ("out/release/trial", {"LASTWRITE_GPG_KEY": "F" * 40, "LASTWRITE_RELEASE_URL": "https://example.org/"},
     "nothing; a trial is not to be published"),
])
def test_a_release_ends_with_where_it_is_and_what_comes_next(tmp_path, monkeypatch, capsys, destination, env, then):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(stages, "ROOT", tmp_path)
    release = stages.Release(options=[], env=env, destination=Path(destination), version="1.0.0", epoch="0")
    release.staging.mkdir(parents=True)
    (release.staging / "SHA256SUMS").write_text("0" * 64 + "  lastwrite_1.0.0_amd64.deb\n")
    stages.put_in_place(release)
    *_, where, last = capsys.readouterr().out.splitlines()
    assert where == f"release: the release is in {tmp_path / destination}"
    assert last.startswith(f"release: next: {then}")


def test_a_build_is_configured_only_when_its_options_or_presets_are_not_the_last_runs(tmp_path, monkeypatch):
    """What the last configure was given is kept beside the build; the build itself configures anew
    where a file the configure read has changed."""
    steps = []
    monkeypatch.setattr(stages, "WORK", tmp_path / "work")
    monkeypatch.setattr(stages, "ROOT", tmp_path)
    monkeypatch.setattr(stages, "PRESETS", ("presets.json", "user.json"))
    (tmp_path / "presets.json").write_text("{}")

    def step(release, what, *words):
        steps.append(what.split()[0])
        if what.startswith("configuring"):
            (tmp_path / "work" / "armhf").mkdir(parents=True, exist_ok=True)
            (tmp_path / "work" / "armhf" / "CMakeCache.txt").touch()
    monkeypatch.setattr(stages.Release, "step", step)

    def configured(options=(), given=()):
        steps.clear()
        stages.configure_and_build(stages.Release(options=list(given), env={}), "armhf", "armhf", *options)
        return steps == ["configuring", "building"]

    assert configured(), "a first build was not configured"
    assert not configured(), "configured again with the same options"
    assert configured(given=["-DLASTWRITE_MAINTAINER=A <a@example.org>"]), "new options were not configured"
    assert not configured(given=["-DLASTWRITE_MAINTAINER=A <a@example.org>"])
    assert configured(), "the options of the last run stayed"
    (tmp_path / "presets.json").write_text('{"version": 6}')
    assert configured(), "an edited preset was not configured"
    (tmp_path / "user.json").write_text("{}")
    assert configured(), "a user's presets, new, were not configured"
    (tmp_path / "user.json").unlink()
    assert configured(), "a user's presets, gone, were not configured"
    (tmp_path / "work" / "armhf" / "CMakeCache.txt").unlink()
    assert configured(), "a build folder without its cache was not configured"
