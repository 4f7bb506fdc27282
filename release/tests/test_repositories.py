"""The apt and dnf repositories of the served signed release, each with a configuration of its own and no
key but the one the release publishes; and publishing again, without and with its settings."""

import re
import shutil
import urllib.request

import pytest

from release import targets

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


@pytest.fixture(scope="module")
def apt(signed, session_env):
    root = session_env.mkdtemp("apt")
    for folder in ("etc/apt.conf.d", "etc/preferences.d", "etc/sources.list.d", "etc/trusted.gpg.d",
                   "state/lists/partial", "cache/archives/partial", "log", "download"):
        (root / folder).mkdir(parents=True)
    (root / "state/status").touch()
    architectures = "".join(f'"{t.debian_arch}"; ' for t in LINUX)
    (root / "apt.conf").write_text(f'''Dir "{root}/";
Dir::Etc "{root}/etc/";
Dir::Etc::Main "{root}/etc/apt.conf";
Dir::Etc::Parts "{root}/etc/apt.conf.d/";
Dir::Etc::Trusted "{root}/etc/trusted.gpg";
Dir::Etc::TrustedParts "{root}/etc/trusted.gpg.d/";
Dir::State "{root}/state/";
Dir::State::status "{root}/state/status";
Dir::Cache "{root}/cache/";
Dir::Log "{root}/log/";
APT::Architecture "amd64";
APT::Architectures {{ {architectures}}};
APT::Sandbox::User "root";
Acquire::AllowInsecureRepositories "false";
Acquire::http::Proxy "DIRECT";
Acquire::Languages "none";
''')
    shutil.copy(signed.dist / "lastwrite.sources", root / "etc/sources.list.d/")
    return root, {"APT_CONFIG": str(root / "apt.conf")}


def test_apt_verifies_the_repository_and_downloads_every_architectures_deb(apt, signed, run):
    root, env = apt
    updated = run(["apt-get", "update", "-q"], env=env)
    assert not re.search(r"^[WE]:", updated.stdout + updated.stderr, re.M), "apt-get update warned"
    for t in LINUX:
        policy = run(["apt-cache", "policy", f"lastwrite:{t.debian_arch}"], env=env).stdout
        assert re.search(rf"Candidate: {re.escape(signed.version)}$", policy, re.M), \
            f"apt finds no lastwrite {signed.version} for {t.debian_arch}"
        run(["apt-get", "download", "-q", f"lastwrite:{t.debian_arch}"], env=env, cwd=root / "download")
        deb = t.deb(signed.version)
        assert (root / "download" / deb).read_bytes() == (signed.dist / deb).read_bytes(), \
            f"apt downloads another {deb} than the release's"


def test_apt_refuses_a_tampered_inrelease(apt, signed, session_env, serving, run):
    root, env = apt

    def change(folder):
        path = folder / "dists/stable/InRelease"
        text = path.read_text()
        changed = re.sub(r"^( [0-9a-f]{64} +)([0-9])(\d* main/)", r"\1x\2\3", text, count=1, flags=re.M)
        assert changed != text, "InRelease was not tampered with"
        path.write_text(changed)

    folder = session_env.mkdtemp("tampered-apt")
    shutil.copytree(signed.dist / "dists", folder / "dists")
    change(folder)
    with serving(folder) as address:
        sources = (signed.dist / "lastwrite.sources").read_text()
        (root / "etc/sources.list.d/lastwrite.sources").write_text(
            re.sub(r"^URIs: .*$", f"URIs: {address}", sources, flags=re.M))
        shutil.rmtree(root / "state/lists")
        (root / "state/lists/partial").mkdir(parents=True)
        updated = run(["apt-get", "update", "-q"], env=env, check=False)
    assert updated.returncode != 0 and "BADSIG" in updated.stdout + updated.stderr, "apt-get update took a tampered InRelease"


@pytest.fixture(scope="module")
def dnf(signed, session_env, run):
    """dnf into a root of its own, with lastwrite.repo alone and no plugin."""
    root = session_env.mkdtemp("dnf")
    for folder in ("root", "repos", "download"):
        (root / folder).mkdir()
    (root / "dnf.conf").write_text("\n".join([
        "[main]", f"reposdir={root}/repos", f"cachedir={root}/cache", f"logdir={root}/log",
        f"persistdir={root}/persist", f"pluginconfpath={root}/plugins", "gpgcheck=1", "repo_gpgcheck=1", "proxy=",
        ""]))
    shutil.copy(signed.dist / "lastwrite.repo", root / "repos/")

    def dnf_(*arguments, check=True):
        return run(["dnf", "--config", root / "dnf.conf", "--installroot", root / "root",
                    f"--setopt=reposdir={root}/repos", "--releasever", "1", "--noplugins", "--assumeyes",
                    "--quiet", *arguments], check=check)

    yield root, dnf_
    # The agents that dnf's signature checks start, with their sockets' folders.
    for home in {p.parent for p in root.rglob("pubring.*")}:
        run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], check=False)
        run(["gpgconf", "--homedir", home, "--remove-socketdir"], check=False)


def test_lastwrite_repo_asks_for_signed_packages_and_metadata(signed):
    lines = (signed.dist / "lastwrite.repo").read_text().splitlines()
    assert "gpgcheck=1" in lines and "repo_gpgcheck=1" in lines


def test_dnf_verifies_the_repository_and_finds_every_rpm_as_the_release_has_it(dnf, signed, session_env, run):
    root, dnf_ = dnf
    dnf_("makecache")
    for t in LINUX:
        if not t.rpm_arch:
            continue
        package = t.rpm(signed.version)
        # Where the repository says the package is, fetched from there.
        location = dnf_("repoquery", "--location", "--arch", t.rpm_arch,
                        f"lastwrite-{signed.version}-1.{t.rpm_arch}").stdout.split()
        assert len(location) == 1, f"dnf finds {location} for {package}"
        assert fetch(location[0]) == (signed.dist / package).read_bytes(), \
            f"dnf finds another {package} than the release's"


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


def test_dnf_refuses_a_tampered_repomd(dnf, signed, session_env, serving, run):
    root, dnf_ = dnf
    folder = session_env.mkdtemp("tampered-dnf")
    shutil.copytree(signed.dist / "repodata", folder / "repodata")
    repomd = folder / "repodata/repomd.xml"
    repomd.write_text(repomd.read_text().replace("<revision>", "<revision>1", 1))
    with serving(folder) as address:
        repo = root / "repos/lastwrite.repo"
        repo.write_text(re.sub(r"^baseurl=.*$", f"baseurl={address}", repo.read_text(), flags=re.M))
        shutil.rmtree(root / "cache", ignore_errors=True)
        made = dnf_("makecache", check=False)
    shutil.copy(signed.dist / "lastwrite.repo", root / "repos/")
    assert made.returncode != 0 and "GPG signature verification error" in made.stdout + made.stderr, \
        "dnf took a tampered repomd.xml"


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
