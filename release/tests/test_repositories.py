"""What the signed release gives the repositories (its key, its signed RPMs, lastwrite.repo), which the
lasting site makes (test_site.py tries them with the real clients); and publishing again, without and with
its settings."""

import os
import re
import shutil
import subprocess
import urllib.request

import pytest

from release import stages, targets
from release.errors import ReleaseError

from .test_manifests import publish

LINUX = targets.linux(targets.load())


def test_lastwrite_asc_is_the_key_the_release_was_signed_with(signed, keys, session_env, run):
    home = session_env.mkdtemp("gnupg")
    home.chmod(0o700)
    shown = run(["gpg", "--homedir", home, "--batch", "--with-colons", "--show-keys", signed.dist / "lastwrite.asc"])
    published = next(line.split(":")[9] for line in shown.stdout.splitlines() if line.startswith("fpr:"))
    assert published == keys.fingerprint


def test_the_release_is_served_at_its_address(signed):
    assert fetch(f"{signed.url}SHA256SUMS") == (signed.dist / "SHA256SUMS").read_bytes()


def fetch(address):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(address, timeout=30) as answer:
        return answer.read()


def test_lastwrite_repo_asks_for_signed_packages_and_metadata_that_expires_within_hours(signed):
    lines = (signed.dist / "lastwrite.repo").read_text().splitlines()
    assert "gpgcheck=1" in lines and "repo_gpgcheck=1" in lines
    assert "metadata_expire=6h" in lines


def test_a_release_holds_no_repository_the_site_makes_them(signed):
    """The lasting site is the one place where repositories are made (release/site.py, test_site.py)."""
    assert [name for name in ("dists", "repodata") if (signed.dist / name).exists()] == []


def test_every_rpm_is_signed_with_the_releases_key(signed, session_env, run):
    # rpm's own database, for rpm -K and rpmlint: Debian's rpm keeps it in HOME.
    home = session_env.mkdtemp("rpm-home")
    (home / ".rpmmacros").write_text(f"%_dbpath {home}/rpmdb\n")
    env = {"HOME": str(home)}
    run(["rpm", "--initdb"], env=env)
    run(["rpm", "--import", signed.dist / "lastwrite.asc"], env=env)
    for t in LINUX:
        if not t.rpm_arch:
            continue
        path = signed.dist / t.rpm(signed.version)
        assert run(["rpm", "-K", path], env=env).stdout.strip() == f"{path}: digests signatures OK"
        report = run(["rpmlint", "--config", signed.clone / "packaging/rpmlint.toml", path], env=env, check=False)
        assert not re.search(r"no-signature|unknown-key|invalid-signature", report.stdout + report.stderr), \
            f"rpmlint finds {path.name} unsigned"


# What the pack stage makes before publishing, the SBOMs included.
PACKED = (".deb", ".rpm", ".tar.gz", ".zip", ".msi", ".cdx.json")


def packed_copy(release, folder):
    folder.mkdir()
    for path in release.dist.iterdir():
        if path.name.endswith(PACKED):
            shutil.copy2(path, folder / path.name)
    return folder


def test_publishing_without_settings_says_what_it_leaves_out_and_makes_nothing_else(signed, session_env, run):
    bare = packed_copy(signed, session_env.mkdtemp("bare") / "release")
    said = publish(signed, bare, {"LASTWRITE_GPG_KEY": "", "LASTWRITE_RELEASE_URL": ""}, run).stdout
    assert [line.split(",")[0] for line in said.splitlines()] == \
        ["publish: no LASTWRITE_GPG_KEY", "publish: no LASTWRITE_RELEASE_URL", "publish: no LASTWRITE_RELEASE_URL"]
    for path in bare.iterdir():
        assert path.name.endswith(PACKED), f"publishing without settings made {path.name}"


def test_publishing_again_with_the_settings_makes_the_same_files_but_the_signatures(signed, keys, session_env, run):
    again = packed_copy(signed, session_env.mkdtemp("again") / "release")
    publish(signed, again, {"LASTWRITE_GPG_KEY": keys.fingerprint, "LASTWRITE_RELEASE_URL": signed.url,
                            "GNUPGHOME": str(keys.gnupghome)}, run)
    skipped = {"InRelease", "Release.gpg", "repomd.xml.asc", "SHA256SUMS", "SHA256SUMS.asc"}
    ours = {p.relative_to(again).as_posix() for p in again.rglob("*") if p.is_file() and p.name not in skipped}
    theirs = {p.relative_to(signed.dist).as_posix() for p in signed.dist.rglob("*")
              if p.is_file() and p.name not in skipped}
    assert ours == theirs
    assert [name for name in sorted(ours) if (again / name).read_bytes() != (signed.dist / name).read_bytes()] == []


@pytest.mark.parametrize("kind, said", [("ed25519", None), ("rsa3072", None), ("rsa2048", "RSA of 2048 bits"),
                                        ("dsa2048", "DSA"), ("ed25519 rsa2048", "RSA of 2048 bits")])
def test_the_check_stage_refuses_a_signing_key_that_apt_will_refuse(tmp_path, kind, said):
    """Debian 13's apt (sqv) refuses RSA under 3072 bits from 2030-02-01: such a key, or a signing subkey
    of that kind under a strong primary key, is refused in one line before anything is built."""
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    env = dict(os.environ, GNUPGHOME=str(home), LASTWRITE_GPG_KEY="signer@example.invalid")
    primary, _, sub = kind.rpartition(" ")
    gpg = ["gpg", "--batch", "--quiet", "--passphrase", ""]
    try:
        subprocess.run([*gpg, "--quick-generate-key", "signer <signer@example.invalid>", primary or sub,
                        "cert" if primary else "sign", "never"], env=env, capture_output=True, check=True)
        if primary:
            listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-keys", "signer@example.invalid"],
                                    env=env, capture_output=True, text=True, check=True).stdout
            fingerprint = next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))
            subprocess.run([*gpg, "--quick-add-key", fingerprint, sub, "sign", "never"], env=env,
                           capture_output=True, check=True)
        if said is None:
            stages.check_key_strength(env)
        else:
            with pytest.raises(ReleaseError, match=rf"^LASTWRITE_GPG_KEY \(signer@example.invalid\) signs with "
                                                     rf"{said}, which apt \(Debian 13's sqv\) refuses from "
                                                     rf"2030-02-01: give the release an ed25519 key \(or RSA of "
                                                     rf"3072 bits or more\)$"):
                stages.check_key_strength(env)
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=env)
