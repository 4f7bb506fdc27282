"""A release with a wrong input stops before it builds anything, in a line of its own that names the
input; one that fails part-way, or stops at once, leaves dist/ as it was. The inputs are refused in a
clone in which no release was made (a dist/ of an earlier one in it), so that these need none; the
failure part-way needs the builds of the signed release's clone."""

import os
import subprocess

import pytest

from .conftest import ROOT, uncommitted


def files(folder):
    return {path.relative_to(folder).as_posix(): path.read_bytes() for path in sorted(folder.rglob("*"))
            if path.is_file()}


def refuse(session_env, folder, cause, env):
    """The release in FOLDER fails, saying CAUSE, before it builds (unless CAUSE is a failure
    part-way), and its dist/ stays as it was."""
    kept = files(folder / "dist")
    environment = dict(session_env.env)
    environment.update(env)
    done = subprocess.run(["tools/release"], cwd=folder, env=environment, capture_output=True, text=True)
    said = done.stdout + done.stderr
    # The password given is a throwaway one, but no log holds one.
    shown = {name: "(a password)" if name == "LASTWRITE_SIGN_PASSWORD" else value for name, value in env.items()}
    session_env.log.write(f"$ tools/release with {shown} (in {folder})\n{said}[exit {done.returncode}]\n")
    assert done.returncode != 0, f"a release with {shown} succeeded"
    assert cause in said, f"a release with {shown} does not say {cause!r}:\n{said[-2000:]}"
    if not cause.endswith(" failed"):
        assert not any(line.startswith("release: built") for line in said.splitlines()), \
            f"a release with {shown} built before it stopped"
    assert files(folder / "dist") == kept, f"a release with {shown} changed dist/"


@pytest.fixture(scope="module")
def refused(session_env):
    """refused(CAUSE, ENV, folder=a clone of HEAD with an earlier release's dist/): as refuse."""
    if uncommitted(ROOT):
        pytest.skip("the tree has changes that are not committed: the release is refused in a clone of HEAD")
    clone = session_env.mkdtemp("refused") / "lastwrite"
    session_env.run(["git", "clone", "--quiet", ROOT, clone])

    def refused(cause, env, folder=None):
        folder = folder or clone
        # Put back before each, whatever an earlier one did.
        (folder / "dist").mkdir(exist_ok=True)
        (folder / "dist" / "SHA256SUMS").write_text("an earlier release's\n")
        refuse(session_env, folder, cause, env)

    refused.clone = clone
    return refused


def test_a_password_without_a_certificate_is_refused(refused):
    refused("release: set both LASTWRITE_SIGN_PKCS12 and LASTWRITE_SIGN_PASSWORD, or neither",
            {"LASTWRITE_SIGN_PASSWORD": "x"})


def test_a_certificate_that_cannot_be_read_is_refused(refused, keys):
    missing = keys.folder / "none.p12"
    refused(f"release: LASTWRITE_SIGN_PKCS12 names no file that can be read: {missing}",
            {"LASTWRITE_SIGN_PKCS12": str(missing), "LASTWRITE_SIGN_PASSWORD": "x"})


def test_a_certificate_with_another_password_is_refused(refused, keys):
    refused(f"release: LASTWRITE_SIGN_PKCS12 ({keys.pkcs12}) does not open with LASTWRITE_SIGN_PASSWORD",
            {"LASTWRITE_SIGN_PKCS12": str(keys.pkcs12), "LASTWRITE_SIGN_PASSWORD": f"not-{keys.password}"})


def test_an_unknown_openpgp_key_is_refused(refused, keys):
    refused("LASTWRITE_GPG_KEY: no secret key no-such-key",
            {"LASTWRITE_GPG_KEY": "no-such-key", "GNUPGHOME": str(keys.gnupghome)})


def test_a_missing_tool_is_named_with_its_package(refused, session_env):
    """Every command on PATH but faketime."""
    without = session_env.mkdtemp("without-faketime")
    for folder in session_env.env["PATH"].split(":"):
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            command = os.path.join(folder, name)
            if name != "faketime" and not (without / name).exists() and os.access(command, os.X_OK):
                (without / name).symlink_to(command)
    refused("release: faketime (Debian's package faketime) is missing", {"PATH": str(without)})


def test_a_tree_with_an_untracked_file_is_refused(refused):
    untracked = refused.clone / "untracked"
    untracked.touch()
    try:
        refused("release: the tree has changes that are not committed", {"LASTWRITE_GPG_KEY": ""})
    finally:
        untracked.unlink()


def test_a_tree_without_git_takes_the_changelogs_date_and_says_so(refused, session_env, keys):
    """From an unpacked source archive; here stopped by the key."""
    archive = subprocess.run(["git", "-C", str(refused.clone), "archive", "--prefix=archive/", "HEAD"],
                             capture_output=True, check=True).stdout
    scratch = session_env.mkdtemp("archive")
    subprocess.run(["tar", "-x", "-C", str(scratch)], input=archive, check=True)
    refused("release: no git here: every time stamp is CHANGELOG.md's newest date",
            {"LASTWRITE_GPG_KEY": "no-such-key", "GNUPGHOME": str(keys.gnupghome)}, scratch / "archive")


def test_a_tool_that_fails_once_the_builds_are_made_leaves_dist_as_it_was(signed, writable, session_env):
    """The 32-bit installer's faketime, in the signed release's clone (the other installer, made
    alongside, is stopped where it has not ended)."""
    failing = session_env.mkdtemp("failing")
    (failing / "faketime").write_text('#!/bin/sh\ncase "$*" in *"--arch x86 "*) exit 1 ;; esac\n'
                                      'exec /usr/bin/faketime "$@"\n')
    (failing / "faketime").chmod(0o755)
    refuse(session_env, signed.clone, "release: the installer of windows failed",
           {"PATH": f"{failing}:{session_env.env['PATH']}", "LASTWRITE_GPG_KEY": ""})
