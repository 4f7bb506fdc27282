"""The lasting site (tools/publish-site): two releases, one after the other, published into one site
served on the loopback address, and what each channel's real client makes of it, in scratch roots.

The two releases are the session's `site_releases` (conftest.py): made from two commits, in the
varied release's clone and from its builds, for the site's address and with a throwaway OpenPGP key.
"""

import contextlib
import datetime
import errno
import hashlib
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import urllib.error
import urllib.request
from pathlib import Path

import pytest
import yaml

from release import site as site_module, swap, targets
from release.tests.conftest import serve

# What these checks run beside the release's and the other checks' commands, each with its package.
ROOT = Path(__file__).resolve().parents[2]
PUBLISH_SITE = ROOT / "tools" / "publish-site"
ARCHITECTURES = [t.debian_arch for t in targets.linux()]
# Nothing here goes through a proxy: every address is this machine's own.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def fetch(url):
    with DIRECT.open(url, timeout=60) as response:
        return response.read()


def leftovers(folder):
    """What a publish left beside the site but the lock, the generations and the withdrawn versions."""
    store = folder.with_name(f".{folder.name}.d")
    found = [p.name for p in folder.parent.iterdir() if p.name.startswith(f".{folder.name}.link-")]
    return found + sorted(p.name for p in (store.iterdir() if store.is_dir() else [])
                          if not p.name.startswith("gen-") and p.name != "withdrawn")


def tree(folder):
    """Every file and folder under FOLDER, with each file's bytes and mode: a site byte for byte."""
    return {path.relative_to(folder).as_posix(): (path.stat().st_mode, path.read_bytes() if path.is_file() else None)
            for path in sorted(Path(folder).rglob("*"))}


class Releases:
    def __init__(self, first, second, url, gnupghome, fingerprint):
        self.first, self.second = Path(first), Path(second)
        self.url, self.gnupghome, self.fingerprint = url, Path(gnupghome), fingerprint
        self.versions = [json.loads((dist / "scoop" / "lastwrite.json").read_text())["version"]
                         for dist in (self.first, self.second)]


@pytest.fixture(scope="module")
def releases(site_releases):
    return Releases(**site_releases)


def serve_site(session_env, folder, port=0):
    return serve(str(folder), session_env.env, port=port)


class Site:
    """The site that the two releases are published into, one after the other."""

    def __init__(self, session_env, releases):
        self.session = session_env
        self.releases = releases
        self.folder = session_env.scratch / "site"
        self.env = {"GNUPGHOME": str(releases.gnupghome), "LASTWRITE_GPG_KEY": releases.fingerprint}
        self.after_first = None
        # A site that holds the first release alone, which fresh_site copies.
        self.first_only = None

    def publish(self, dist, *options, check=True, env=None, folder=None):
        return self.session.run([PUBLISH_SITE, "--dist", dist, *options, folder or self.folder],
                                env={**self.env, **(env or {})}, check=check)

    def publish_second(self):
        """Publishes the second release, once, keeping a copy of the site as the first left it."""
        if self.after_first is None:
            self.after_first = self.session.mkdtemp("site-after-first") / "site"
            shutil.copytree(self.folder, self.after_first, symlinks=True)
            self.publish(self.releases.second)


@pytest.fixture(scope="module")
def site(session_env, releases):
    # The releases' own server serves the site while the session lasts.
    site = Site(session_env, releases)
    site.publish(releases.first)
    yield site


class AptRoot:
    """apt with a configuration, sources, state and dpkg database of its own, and no key but the one
    that lastwrite.sources holds; dpkg installs into the root."""

    def __init__(self, session, folder, sources):
        self.session, self.folder = session, folder
        root = folder / "root"
        for sub in ("etc/apt.conf.d", "etc/preferences.d", "etc/sources.list.d", "etc/trusted.gpg.d",
                    "state/lists/partial", "cache/archives/partial", "log", "download",
                    "root/var/lib/dpkg/info", "root/var/lib/dpkg/updates", "root/var/lib/dpkg/triggers"):
            (folder / sub).mkdir(parents=True, exist_ok=True)
        (root / "var/lib/dpkg/status").write_text(self.system_status())
        listed = "".join(f'"{a}"; ' for a in ARCHITECTURES)
        (folder / "apt.conf").write_text("\n".join([
            f'Dir "{folder}/";', f'Dir::Etc "{folder}/etc/";', f'Dir::Etc::Main "{folder}/etc/apt.conf";',
            f'Dir::Etc::Parts "{folder}/etc/apt.conf.d/";', f'Dir::Etc::Trusted "{folder}/etc/trusted.gpg";',
            f'Dir::Etc::TrustedParts "{folder}/etc/trusted.gpg.d/";', f'Dir::State "{folder}/state/";',
            f'Dir::State::status "{root}/var/lib/dpkg/status";', f'Dir::Cache "{folder}/cache/";',
            f'Dir::Log "{folder}/log/";', 'Dir::Bin::dpkg "/usr/bin/dpkg";',
            f'DPkg::Options {{ "--root={root}"; "--log={folder}/log/dpkg.log"; "--force-not-root"; '
            '"--force-script-chrootless"; };',
            'APT::Architecture "amd64";', f"APT::Architectures {{ {listed}}};", 'APT::Sandbox::User "root";',
            'Acquire::AllowInsecureRepositories "false";', 'Acquire::http::Proxy "DIRECT";',
            'Acquire::Languages "none";', 'DPkg::Use-Pty "false";', ""]))
        shutil.copy(sources, folder / "etc" / "sources.list.d" / "lastwrite.sources")

    @staticmethod
    def system_status():
        """The machine's dpkg records of libc6 and tzdata and what they need: what lastwrite depends
        on, as installed, without installing it into the root."""
        from debian import deb822
        wanted, seen, stanzas = ["libc6", "tzdata"], set(), []
        while wanted:
            name = wanted.pop()
            if name in seen:
                continue
            seen.add(name)
            # amd64's, or the one for all architectures (tzdata, debconf).
            for qualified in (f"{name}:amd64", f"{name}:all"):
                shown = subprocess.run(["dpkg-query", "--status", qualified], capture_output=True, text=True)
                if shown.returncode == 0:
                    break
            else:
                continue
            stanza = deb822.Deb822(shown.stdout)
            stanzas.append(shown.stdout.strip() + "\n")
            for field in ("Depends", "Pre-Depends"):
                for alternatives in deb822.PkgRelation.parse_relations(stanza.get(field, "")):
                    wanted += [a["name"] for a in alternatives[:1]]
        return "\n".join(stanzas)

    def apt(self, *command, check=True):
        return self.session.run(command, env={"APT_CONFIG": str(self.folder / "apt.conf")}, check=check,
                                cwd=self.folder / "download")

    def update(self):
        done = self.apt("apt-get", "update", "-q")
        warned = [line for line in (done.stdout + done.stderr).splitlines() if re.match(r"[WE]:", line)]
        assert not warned, "apt-get update warned:\n" + "\n".join(warned)

    def installed(self):
        shown = subprocess.run(["dpkg-query", f"--root={self.folder / 'root'}", "--showformat=${Version}",
                                "--show", "lastwrite"], capture_output=True, text=True)
        return shown.stdout if shown.returncode == 0 else None

    def madison(self, package="lastwrite"):
        return sorted({line.split("|")[1].strip() for line in self.apt("apt-cache", "madison", package)
                      .stdout.splitlines()})


class RpmRoot:
    """A scratch root whose rpm database holds a stand-in for the base system: an empty package that
    provides what the RPMs require of the system."""

    def __init__(self, session, folder, rpms):
        self.session, self.folder, self.root = session, folder, folder / "root"
        for sub in ("repos", "home", "build", "download", "root"):
            (folder / sub).mkdir(parents=True, exist_ok=True)
        # rpm's database at the root's /var/lib/rpm (Debian's rpm keeps it in HOME); zypper's log in
        # the scratch folder, not the machine's /var/log.
        (folder / "home" / ".rpmmacros").write_text("%_dbpath /var/lib/rpm\n")
        self.env = {"HOME": str(folder / "home"), "ZYPP_LOGFILE": str(folder / "zypper.log")}
        # Every rpm command names the root, so that none opens the machine's /var/lib/rpm.
        self.rpm("--initdb")
        required = set()
        for rpm in rpms:
            listed = self.rpm("--query", "--package", "--nosignature", "--requires", rpm).stdout
            # Of a choice, "(tzdata or timezone)", the first.
            required |= {re.sub(r"^\((\S+) or .*\)$", r"\1", line.strip()) for line in listed.splitlines()
                         if not line.startswith("rpmlib(")}
        recipe = folder / "build" / "base.rpmbuild"
        recipe.write_text("\n".join(["Name: lastwrite-check-base", "Version: 1", "Release: 1",
                                   "Summary: what the system provides", "License: MIT", "BuildArch: noarch",
                                   *[f"Provides: {item}" for item in sorted(required)],
                                   "%description", "A stand-in for the base system.", "%files", ""]))
        # rpmbuild opens an rpm database of its own too: the session's, in its home.
        session.run(["rpmbuild", "--quiet", "-bb", "--define", f"_topdir {folder / 'build'}",
                     "--define", f"_tmppath {folder / 'build'}", recipe])
        self.rpm("--install", "--justdb", "--nodeps", next((folder / "build" / "RPMS" / "noarch").glob("*.rpm")))

    def rpm(self, *command, check=True):
        return self.session.run(["rpm", "--root", self.root, *command], env=self.env, check=check)

    def installed(self):
        done = self.rpm("--query", "--queryformat", "%{VERSION}", "lastwrite", check=False)
        return done.stdout if done.returncode == 0 else None

    def keys(self):
        return self.rpm("--query", "--all", "gpg-pubkey", check=False).stdout.split()


class DnfRoot(RpmRoot):
    """dnf into such a root, with lastwrite.repo alone."""

    def __init__(self, session, folder, repo, rpms):
        super().__init__(session, folder, rpms)
        (folder / "dnf.conf").write_text("\n".join([
            "[main]", f"reposdir={folder}/repos", f"cachedir={folder}/cache", f"logdir={folder}/log",
            f"persistdir={folder}/persist", f"pluginconfpath={folder}/plugins", "gpgcheck=1", "repo_gpgcheck=1",
            "proxy=", "install_weak_deps=0", ""]))
        shutil.copy(repo, folder / "repos" / "lastwrite.repo")

    def dnf(self, *command, check=True):
        return self.session.run(
            ["dnf", "--config", self.folder / "dnf.conf", "--installroot", self.root,
             f"--setopt=reposdir={self.folder / 'repos'}", "--releasever", "1", "--disableplugin=*",
             "--assumeyes", *command], env=self.env, check=check)


class ZypperRoot(RpmRoot):
    """zypper into such a root, the repository added from lastwrite.repo's address. libzypp writes its
    download cookies to the machine's /var/lib/YaST2 whatever the root, so zypper runs in a mount
    namespace of its own where /var is an overlay whose changes go into the scratch folder."""

    def zypper(self, *command, check=True):
        for sub in ("var-upper", "var-work"):
            (self.folder / sub).mkdir(exist_ok=True)
        overlay = f"lowerdir=/var,upperdir={self.folder / 'var-upper'},workdir={self.folder / 'var-work'}"
        return self.session.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             f'mount -t overlay overlay -o {overlay} /var && exec "$@"', "zypper-in-a-namespace",
             "zypper", "--non-interactive", "--root", self.root, *command], env=self.env, check=check,
            cwd=self.folder)


@pytest.fixture(scope="module")
def first_clients(session_env, site, releases):
    """apt, dnf and zypper roots set up from the site as the first release left it, each with the
    first version installed as the README says."""
    assert site.after_first is None, "the site holds the second release already"
    served = session_env.mkdtemp("site-sources")
    for name in ("lastwrite.sources", "lastwrite.repo"):
        (served / name).write_bytes(fetch(releases.url + name))
    apt = AptRoot(session_env, session_env.mkdtemp("site-apt"), served / "lastwrite.sources")
    apt.update()
    apt.apt("apt-get", "install", "-q", "--yes", "--no-install-recommends", "lastwrite")
    rpms = sorted(releases.first.glob("*.rpm")) + sorted(releases.second.glob("*.rpm"))
    dnf = DnfRoot(session_env, session_env.mkdtemp("site-dnf"), served / "lastwrite.repo", rpms)
    dnf.dnf("install", "lastwrite")
    zypper = ZypperRoot(session_env, session_env.mkdtemp("site-zypper"), rpms)
    zypper.zypper("addrepo", releases.url + "lastwrite.repo")
    # The key, from the repository's gpgkey, taken as a user who answers yes to zypper's question.
    zypper.zypper("--gpg-auto-import-keys", "refresh")
    zypper.zypper("install", "lastwrite")
    return apt, dnf, zypper


def test_apt_installs_the_first_upgrades_to_the_second_and_keeps_the_first(site, releases, first_clients):
    apt = first_clients[0]
    first, second = releases.versions
    assert apt.installed() == first
    assert (apt.folder / "root" / "usr" / "bin" / "lastwrite").is_file()
    site.publish_second()
    apt.update()
    assert apt.madison() == sorted([first, second])
    for architecture in ARCHITECTURES:
        assert apt.madison(f"lastwrite:{architecture}") == sorted([first, second]), architecture
    apt.apt("apt-get", "upgrade", "-q", "--yes")
    assert apt.installed() == second
    apt.apt("apt-get", "download", "-q", f"lastwrite={first}")
    deb = f"lastwrite_{first}_amd64.deb"
    assert (apt.folder / "download" / deb).read_bytes() == (releases.first / deb).read_bytes()
    apt.apt("apt-get", "install", "-q", "--yes", "--allow-downgrades", f"lastwrite={first}")
    assert apt.installed() == first


def test_dnf_installs_the_first_upgrades_to_the_second_and_keeps_the_first(site, releases, first_clients):
    dnf = first_clients[1]
    first, second = releases.versions
    assert dnf.installed() == first
    site.publish_second()
    dnf.dnf("--refresh", "upgrade", "lastwrite")
    assert dnf.installed() == second
    listed = dnf.dnf("--showduplicates", "list", "lastwrite").stdout
    assert {f"{first}-1", f"{second}-1"} <= set(re.findall(r"\s([0-9.]+-1)\s", listed)), listed
    dnf.dnf("downgrade", "--downloadonly", f"--destdir={dnf.folder / 'download'}", f"lastwrite-{first}")
    rpm = f"lastwrite-{first}-1.x86_64.rpm"
    assert (dnf.folder / "download" / rpm).read_bytes() == (releases.first / rpm).read_bytes()
    # The README's removal: the package goes, the key that the first install imported stays until
    # rpm -e removes it.
    dnf.dnf("remove", "lastwrite")
    assert dnf.installed() is None
    keys = dnf.keys()
    assert len(keys) == 1, keys
    dnf.rpm("--erase", keys[0])
    assert dnf.keys() == []


def test_zypper_updates_to_the_second_and_keeps_the_first(site, releases, first_clients):
    zypper = first_clients[2]
    first, second = releases.versions
    assert zypper.installed() == first
    site.publish_second()
    zypper.zypper("refresh")
    zypper.zypper("update")
    assert zypper.installed() == second
    listed = zypper.zypper("search", "--details", "lastwrite").stdout
    assert {f"{first}-1", f"{second}-1"} <= set(re.findall(r"\|\s*([0-9.]+-1)\s*\|", listed)), listed
    # The README's removal: the repository goes, the key that zypper imported stays until rpm -e.
    zypper.zypper("remove", "lastwrite")
    zypper.zypper("removerepo", "lastwrite")
    assert zypper.installed() is None
    keys = zypper.keys()
    assert len(keys) == 1, keys
    zypper.rpm("--erase", keys[0])
    assert zypper.keys() == []


def installers(manifest):
    document = yaml.safe_load(manifest.read_text())
    return [(installer["InstallerUrl"], installer["InstallerSha256"].lower()) for installer in document["Installers"]]


def test_every_version_s_winget_installers_and_scoop_zips_are_served_with_their_hash(site, releases):
    site.publish_second()
    first, second = releases.versions
    manifests = sorted(site.folder.glob("winget/manifests/*/*/*/*/*.installer.yaml"))
    assert sorted({m.parent.name for m in manifests}) == sorted([first, second])
    for manifest in manifests:
        for url, hash in installers(manifest):
            assert sha256(fetch(url)) == hash, f"{manifest.name}: {url}"
    scoop = [site.folder / version / "scoop" / "lastwrite.json" for version in (first, second)]
    assert (site.folder / "scoop" / "lastwrite.json").read_bytes() == scoop[1].read_bytes()
    for path in scoop:
        manifest = json.loads(path.read_text())
        for architecture, entry in manifest["architecture"].items():
            assert sha256(fetch(entry["url"])) == entry["hash"], f"{path}: {architecture}"
        # Scoop's checkver finds the newest version at the address that the manifest gives.
        checked = fetch(manifest["checkver"]["url"]).decode()
        if "jsonpath" in manifest["checkver"]:
            assert json.loads(checked)["version"] == second
        else:
            assert second in re.findall(manifest["checkver"]["regex"], checked)
        # autoupdate's addresses, filled in with each version, give that version's zips, whose hashes
        # that version's SHA256SUMS lists.
        for version in (first, second):
            for architecture, entry in manifest["autoupdate"]["architecture"].items():
                url = entry["url"].replace("$version", version)
                base, name = url.rsplit("/", 1)
                sums = fetch(manifest["autoupdate"]["hash"]["url"].replace("$baseurl", base)).decode()
                assert f"{sha256(fetch(url))}  {name}" in sums.splitlines(), url


@pytest.mark.parametrize("signed_by", ["second", "first"])
def test_apt_updates_in_the_middle_of_an_upload(session_env, site, releases, signed_by):
    """An upload in progress: the second release's InRelease with the first's Packages files still in
    place, or the first's InRelease with the second's Packages files already there. apt takes the
    indices by their hash, and the update works; without by-hash it fails, which shows that the mix
    served is one that would break it."""
    site.publish_second()
    mixed = session_env.mkdtemp("site-mixed") / "site"
    shutil.copytree(site.folder, mixed, symlinks=True)
    if signed_by == "second":
        old = [f"dists/stable/main/binary-{architecture}/{name}"
               for architecture in ARCHITECTURES for name in ("Packages", "Packages.gz")]
    else:
        old = [f"dists/stable/{name}" for name in ("InRelease", "Release", "Release.gpg")]
    for path in old:
        shutil.copy(site.after_first / path, mixed / path)
    assert any((mixed / path).read_bytes() != (site.folder / path).read_bytes() for path in old)
    with serve_site(session_env, mixed) as url:
        sources = session_env.mkdtemp("site-mixed-sources") / "lastwrite.sources"
        sources.write_text(re.sub(r"(?m)^URIs: .*$", f"URIs: {url}",
                                  (site.folder / "lastwrite.sources").read_text()))
        apt = AptRoot(session_env, session_env.mkdtemp("site-mixed-apt"), sources)
        apt.update()
        index = releases.versions if signed_by == "second" else releases.versions[:1]
        assert apt.madison() == sorted(index)
        without = AptRoot(session_env, session_env.mkdtemp("site-mixed-apt-plain"), sources)
        (without.folder / "etc" / "apt.conf.d" / "by-hash").write_text('Acquire::By-Hash "no";\n')
        done = without.apt("apt-get", "update", "-q", check=False)
        assert done.returncode != 0 or re.search(r"(?m)^[WE]:", done.stdout + done.stderr), \
            "apt-get update without by-hash took the mixed indices: the test shows nothing"


def test_dnf_refreshes_in_the_middle_of_an_upload(session_env, site, releases):
    """The first release's repomd.xml still served over the second's metadata: its own metadata files
    are still there, named by their hashes, and dnf lists the first version from them."""
    site.publish_second()
    mixed = session_env.mkdtemp("site-dnf-mixed") / "site"
    shutil.copytree(site.folder, mixed, symlinks=True)
    for name in ("repomd.xml", "repomd.xml.asc"):
        shutil.copy(site.after_first / "repodata" / name, mixed / "repodata" / name)
    with serve_site(session_env, mixed) as url:
        repo = session_env.mkdtemp("site-dnf-mixed-repo") / "lastwrite.repo"
        repo.write_text((site.folder / "lastwrite.repo").read_text().replace(releases.url, url))
        dnf = DnfRoot(session_env, session_env.mkdtemp("site-dnf-mixed"), repo, sorted(releases.first.glob("*.rpm")))
        listed = dnf.dnf("--showduplicates", "list", "--available", "lastwrite").stdout
        assert set(re.findall(r"\s([0-9.]+-1)\s", listed)) == {f"{releases.versions[0]}-1"}, listed


@pytest.fixture()
def broken_tools(session_env):
    """A folder of stand-ins, first on PATH, for tools that fail part-way through a publish."""
    folder = session_env.mkdtemp("site-broken-tools")

    def failing(tool, stop=None):
        # gpg still lists keys, and fails only to sign.
        only = 'case "$*" in *--clearsign*|*--detach-sign*) ;; *) exec /usr/bin/gpg "$@" ;; esac\n' \
            if tool == "gpg" else ""
        # Or the tool stops publish-site, its parent, as Ctrl-C or kill would, and waits to be ended.
        does = f"kill -{stop} $PPID\nsleep 30\n" if stop else "echo \"$0: broken on purpose\" >&2\nexit 1\n"
        (folder / tool).write_text(f"#!/bin/sh\n{only}{does}")
        (folder / tool).chmod(0o755)
        return {"PATH": f"{folder}:{session_env.env['PATH']}"}

    return failing


def changed(session_env, releases, dist, mark):
    """A copy of a release's folder, changed in one file (lastwrite.repo, a comment added) and signed
    again: another release of the same version, which --force-version publishes, as it does not hold the
    same files as the one the site holds."""
    copy = session_env.mkdtemp("site-changed") / "dist"
    shutil.copytree(dist, copy, symlinks=True)
    repo = copy / "lastwrite.repo"
    repo.write_text(repo.read_text() + f"# {mark}\n")
    resigned(session_env, copy, releases.gnupghome, releases.fingerprint)
    return copy


@pytest.mark.parametrize("fault", ["a missing file", "a tampered file", "a file SHA256SUMS does not list",
                                   "apt-ftparchive fails", "createrepo_c fails", "gpg cannot sign",
                                   "createrepo_c stops it with SIGTERM", "apt-ftparchive stops it with SIGTERM"])
def test_a_failed_publish_leaves_the_site_as_it_was(session_env, site, releases, broken_tools, fault):
    site.publish_second()
    before = tree(site.folder)
    # Another release of the second version, which the publish would add if nothing stopped it.
    dist = changed(session_env, releases, releases.second, "again")
    env = {}
    if fault == "a missing file":
        next(dist.glob("*.msi")).unlink()
    elif fault == "a file SHA256SUMS does not list":
        (dist / "winget" / "stray.yaml").write_text("left over\n")
    elif fault == "a tampered file":
        with open(next(dist.glob("*.deb")), "ab") as deb:
            deb.write(b"\0")
    elif "stops" in fault:
        env = broken_tools(fault.split()[0], stop=fault.split()[-1][3:])
    else:
        env = broken_tools(fault.split()[0])
    done = site.publish(dist, "--force-version", env=env, check=False)
    if "stops" in fault:
        assert (done.returncode, done.stderr) == (130, f"publish-site: interrupted; {site.folder} is as it was\n")
    assert done.returncode in (1, 130), done.stdout + done.stderr
    assert re.fullmatch(r"publish-site: .+\n", done.stderr), done.stderr
    assert tree(site.folder) == before
    assert leftovers(site.folder) == []


def test_a_version_the_site_holds_or_an_older_one_is_refused_unless_forced(session_env, site, releases):
    first, second = releases.versions
    newer_only = session_env.mkdtemp("site-newer-only") / "site"
    site.publish(releases.second, folder=newer_only)
    for folder, dist, said in ((newer_only, releases.second, f"holds {second} already"),
                               (newer_only, releases.first, f"{first} is older than")):
        before = tree(folder)
        done = site.publish(dist, check=False, folder=folder)
        assert done.returncode == 1 and said in done.stderr and done.stderr.count("\n") == 1, done.stderr
        assert tree(folder) == before
    # On purpose: the older one is added, and the site's newest stays the second.
    site.publish(releases.first, "--force-version", folder=newer_only)
    assert json.loads((newer_only / "scoop" / "lastwrite.json").read_text())["version"] == second
    assert (newer_only / "lastwrite.sources").read_bytes() == (releases.second / "lastwrite.sources").read_bytes()
    assert sorted(p.name for p in newer_only.iterdir() if (p / "SHA256SUMS").is_file()) == sorted([first, second])
    assert re.findall(r"(?m)^Version: (.+)$", (newer_only / "dists/stable/main/binary-amd64/Packages").read_text()) \
        == [first, second]


def resigned(session_env, dist, gnupghome, fingerprint):
    """DIST's SHA256SUMS made anew from its files, and signed again with the key."""
    sums = dist / "SHA256SUMS"
    names = [line.split(None, 1)[1].lstrip("*") for line in sums.read_text().splitlines()]
    sums.write_text("".join(f"{sha256((dist / name).read_bytes())}  {name}\n" for name in names))
    session_env.run(["gpg", "--batch", "--yes", "--local-user", fingerprint, "--armor", "--detach-sign",
                     "--output", dist / "SHA256SUMS.asc", sums], env={"GNUPGHOME": str(gnupghome)})


@pytest.mark.parametrize("fault", ["made for another address", "signed with another key",
                                   "SHA256SUMS.asc does not match"])
def test_a_release_that_the_site_s_users_would_not_take_is_refused(session_env, site, releases, fault):
    site.publish_second()
    before = tree(site.folder)
    dist = session_env.mkdtemp("site-foreign") / "dist"
    shutil.copytree(releases.second, dist, symlinks=True)
    env = {}
    if fault == "made for another address":
        sources = dist / "lastwrite.sources"
        sources.write_text(sources.read_text().replace(releases.url, "http://127.0.0.1:1/elsewhere/"))
        resigned(session_env, dist, releases.gnupghome, releases.fingerprint)
        said = "was made for http://127.0.0.1:1/elsewhere/"
    elif fault == "signed with another key":
        gnupghome = session_env.mkdtemp("site-other-key")
        gpg = {"GNUPGHOME": str(gnupghome)}
        session_env.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-generate-key",
                         "another <another@lastwrite.invalid>", "ed25519", "sign", "never"], env=gpg)
        fingerprint = next(line.split(":")[9] for line in session_env.run(
            ["gpg", "--batch", "--with-colons", "--list-keys"], env=gpg).stdout.splitlines() if line.startswith("fpr:"))
        (dist / "lastwrite.asc").write_bytes(session_env.run(
            ["gpg", "--batch", "--armor", "--export", fingerprint], env=gpg, binary=True).stdout)
        resigned(session_env, dist, gnupghome, fingerprint)
        env = {"GNUPGHOME": str(gnupghome), "LASTWRITE_GPG_KEY": fingerprint}
        said = "signed with another key"
    else:
        (dist / "SHA256SUMS").write_text((dist / "SHA256SUMS").read_text() + (dist / "SHA256SUMS").read_text())
        said = "no good signature"
    done = site.publish(dist, "--force-version", env=env, check=False)
    assert done.returncode == 1 and said in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert tree(site.folder) == before



def test_the_same_releases_make_the_same_site_but_for_the_signatures(session_env, site, releases):
    site.publish_second()
    again = session_env.mkdtemp("site-again") / "site"
    site.publish(releases.first, folder=again)
    site.publish(releases.second, folder=again)
    signatures = {"InRelease", "Release.gpg", "repomd.xml.asc"}
    made, remade = tree(site.folder), tree(again)
    assert made.keys() == remade.keys()
    assert [name for name in made if made[name] != remade[name] and Path(name).name not in signatures] == []


class Stopped(Exception):
    """What a stop signal raises in the swap checks below, instead of KeyboardInterrupt (which would end
    pytest itself)."""


def _renames(monkeypatch, on_second):
    """os.rename as swap calls it, with `on_second` run just before its second rename."""
    calls, rename = [], os.rename

    def renaming(source, target):
        calls.append((Path(source).name, Path(target).name))
        if len(calls) == 2:
            on_second()
        rename(source, target)
    monkeypatch.setattr(os, "rename", renaming)
    return calls


def _folders(tmp_path):
    (tmp_path / "new").mkdir()
    (tmp_path / "new" / "file").write_text("new\n")
    (tmp_path / "place").mkdir()
    (tmp_path / "place" / "file").write_text("old\n")
    return tmp_path / "new", tmp_path / "place", tmp_path / "aside"


def test_a_swap_that_fails_between_its_renames_puts_the_old_folder_back(tmp_path, monkeypatch):
    new, place, aside = _folders(tmp_path)

    def fail():
        raise OSError(18, "Invalid cross-device link")
    calls = _renames(monkeypatch, fail)
    with pytest.raises(OSError):
        swap.swap(new, place, aside)
    assert calls[:2] == [("place", "aside"), ("new", "place")]
    assert (place / "file").read_text() == "old\n" and (new / "file").read_text() == "new\n"
    assert not aside.exists()


@contextlib.contextmanager
def stops_raise():
    """SIGINT and SIGTERM raise Stopped while it lasts, whatever the check was started with."""
    def stopped(number, frame):
        raise Stopped(number)
    handlers = {number: signal.signal(number, stopped) for number in swap.STOPS}
    try:
        yield
    finally:
        for number, handler in handlers.items():
            signal.signal(number, handler)


@contextlib.contextmanager
def another_thread():
    """A second thread of the process, waiting, as the checks' own web servers are: the kernel may give
    it a signal sent to the process."""
    done = threading.Event()
    thread = threading.Thread(target=done.wait)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()


@pytest.mark.parametrize("threads", [contextlib.nullcontext, another_thread], ids=["one thread", "two threads"])
@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM])
def test_a_stop_between_a_swap_s_renames_waits_for_the_second(tmp_path, monkeypatch, stop, threads):
    new, place, aside = _folders(tmp_path)
    with stops_raise(), threads():
        _renames(monkeypatch, lambda: os.kill(os.getpid(), stop))
        swap.swap(new, place, aside)
        # The stop came too late to stop anything: once the renames are done it is dropped.
        assert signal.sigpending() == set()
    assert (place / "file").read_text() == "new\n" and (aside / "file").read_text() == "old\n"
    assert not new.exists()


def test_a_stop_before_a_failed_rename_comes_once_the_old_folder_is_back(tmp_path, monkeypatch):
    new, place, aside = _folders(tmp_path)

    def stop_then_fail():
        os.kill(os.getpid(), signal.SIGTERM)
        raise OSError(18, "Invalid cross-device link")
    with stops_raise(), pytest.raises(Stopped):
        _renames(monkeypatch, stop_then_fail)
        swap.swap(new, place, aside)
    assert (place / "file").read_text() == "old\n" and (new / "file").read_text() == "new\n"
    assert not aside.exists()


def test_a_swap_into_no_folder_moves_nothing_aside(tmp_path):
    new, place, aside = _folders(tmp_path)
    shutil.rmtree(place)
    swap.swap(new, place, aside)
    assert (place / "file").read_text() == "new\n" and not aside.exists() and not new.exists()


def test_a_swap_that_keeps_nothing_removes_the_old_folder(tmp_path):
    new, place, aside = _folders(tmp_path)
    swap.swap(new, place, aside, keep=False)
    assert (place / "file").read_text() == "new\n" and not aside.exists() and not new.exists()


@pytest.mark.parametrize("hidden, said", [
    ("createrepo_c", "createrepo_c (Debian's package createrepo-c) is missing"),
    ("gpgv", "gpgv (Debian's package gpgv) is missing"),
    ("debian", "Python's module debian.deb822 (Debian's package python3-debian) is missing")])
def test_a_missing_tool_is_named_with_its_package(session_env, hidden, said):
    """publish-site looks for what it runs (release/tools.py's SITE) before anything else, and says
    what is missing in one line; python3-debian's modules are imported only after that."""
    scratch = session_env.mkdtemp("site-no-tool")
    bin_folder = scratch / "bin"
    bin_folder.mkdir()
    for tool in ("dirname", "apt-ftparchive", "createrepo_c", "dpkg-deb", "gpg", "gpgv"):
        if tool != hidden:
            (bin_folder / tool).symlink_to(shutil.which(tool))
    # A python3-debian that cannot be imported, ahead of Debian's.
    (scratch / "python" / "debian").mkdir(parents=True)
    (scratch / "python" / "debian" / "__init__.py").write_text("raise ImportError('hidden on purpose')\n")
    env = {"PATH": str(bin_folder), "LASTWRITE_GPG_KEY": "nobody"}
    if hidden == "debian":
        env["PYTHONPATH"] = str(scratch / "python")
    done = session_env.run([PUBLISH_SITE, "--dist", scratch / "dist", scratch / "site"], env=env, check=False)
    assert (done.returncode, done.stderr) == (1, f"publish-site: {said}\n")
    assert not (scratch / "site").exists()


def test_the_site_s_time_is_the_release_s_whatever_its_unsigned_indices_say(session_env, site, releases):
    """The site's Release is dated by the release's SOURCE_DATE_EPOCH, from a file that SHA256SUMS
    lists: the apt index that a release made before the site made every repository still holds, with a
    later Date and not covered by SHA256SUMS, changes nothing and is left out. And a SITE whose path
    holds quotes and a semicolon is one like any other."""
    dist = session_env.mkdtemp("site-redated") / "dist"
    shutil.copytree(releases.first, dist, symlinks=True)
    index = dist / "dists" / "stable" / "Release"
    index.parent.mkdir(parents=True)
    index.write_text("Origin: lastwrite\nDate: Sat, 01 Jan 2101 00:00:00 UTC\n")
    folder = session_env.mkdtemp("site-redated") / 'a "quoted"; site'
    site.publish(dist, folder=folder)
    made = (folder / "dists" / "stable" / "Release").read_text()
    sbom = sorted(releases.first.glob("*.cdx.json"))[0]
    stamp = datetime.datetime.strptime(json.loads(sbom.read_text())["metadata"]["timestamp"], "%Y-%m-%dT%H:%M:%S%z")
    assert re.search(r"(?m)^Date: .*$", made)[0] == f"Date: {stamp.strftime('%a, %d %b %Y %H:%M:%S UTC')}"
    first = releases.versions[0]
    assert f"Filename: {first}/lastwrite_{first}_amd64.deb" in \
        (folder / "dists/stable/main/binary-amd64/Packages").read_text()
    assert not (folder / first / "dists").exists()


@pytest.mark.parametrize("key, said", [("site@lastwrite.invalid", None),
                                       ("lastwrite.invalid", r"LASTWRITE_GPG_KEY \(lastwrite.invalid\) names 2 "
                                                             r"secret keys \([0-9A-F]{40}, [0-9A-F]{40}\): give the "
                                                             r"fingerprint of one")])
def test_the_site_is_signed_by_the_one_key_that_lastwrite_gpg_key_names(session_env, site, releases, key, said):
    """LASTWRITE_GPG_KEY is a gpg search string: one that names the release's key alone is taken, its
    fingerprint signing the site; one that names another secret key too is refused in one line."""
    gnupghome = session_env.mkdtemp("site-two-keys") / "gnupg"
    shutil.copytree(releases.gnupghome, gnupghome, ignore=shutil.ignore_patterns("S.*", "*.lock"))
    session_env.gnupghomes.append(gnupghome)
    gpg = {"GNUPGHOME": str(gnupghome)}
    session_env.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-generate-key",
                     "another <another@lastwrite.invalid>", "ed25519", "sign", "never"], env=gpg)
    folder = session_env.mkdtemp("site-two-keys") / "site"
    done = site.publish(releases.first, env={**gpg, "LASTWRITE_GPG_KEY": key}, folder=folder, check=False)
    if said:
        assert done.returncode == 1 and re.fullmatch(f"publish-site: {said}\n", done.stderr), done.stderr
        assert not folder.exists()
    else:
        assert done.returncode == 0, done.stderr
        checked = session_env.run(["gpg", "--batch", "--status-fd", "1", "--verify", folder / "dists/stable/InRelease"],
                                  env=gpg)
        assert f"VALIDSIG {releases.fingerprint} " in checked.stdout


# Tampering: what the real clients refuse on the site.

@pytest.mark.parametrize("change", ["InRelease", "a .deb", "repomd.xml"])
def test_apt_and_dnf_refuse_a_tampered_site(session_env, site, releases, change):
    """A copy of the site with one file changed, served: apt refuses an InRelease whose text is no longer
    the one signed, and a .deb that is not the one its Packages entry names; dnf a repomd.xml that is no
    longer the one signed."""
    site.publish_second()
    second = releases.versions[1]
    changed = session_env.mkdtemp("site-tampered") / "site"
    shutil.copytree(site.folder, changed)
    if change == "InRelease":
        path = changed / "dists/stable/InRelease"
        text = path.read_text()
        path.write_text(re.sub(r"(?m)^( [0-9a-f]{64} +)([0-9])(\d* main/)", r"\1x\2\3", text, count=1))
        assert path.read_text() != text, "InRelease was not changed"
    elif change == "a .deb":
        with open(changed / second / f"lastwrite_{second}_amd64.deb", "ab") as deb:
            deb.write(b"\0")
    else:
        repomd = changed / "repodata/repomd.xml"
        repomd.write_text(repomd.read_text().replace("<revision>", "<revision>1", 1))
    with serve_site(session_env, changed) as url:
        if change == "repomd.xml":
            repo = session_env.mkdtemp("site-tampered-repo") / "lastwrite.repo"
            repo.write_text((changed / "lastwrite.repo").read_text().replace(releases.url, url))
            dnf = DnfRoot(session_env, session_env.mkdtemp("site-tampered-dnf"), repo,
                          sorted(releases.second.glob("*.rpm")))
            done = dnf.dnf("makecache", check=False)
            said = "GPG signature verification error"
        else:
            sources = session_env.mkdtemp("site-tampered-sources") / "lastwrite.sources"
            sources.write_text(re.sub(r"(?m)^URIs: .*$", f"URIs: {url}", (changed / "lastwrite.sources").read_text()))
            apt = AptRoot(session_env, session_env.mkdtemp("site-tampered-apt"), sources)
            if change == "InRelease":
                done = apt.apt("apt-get", "update", "-q", check=False)
                said = "BADSIG"
            else:
                apt.update()
                done = apt.apt("apt-get", "download", "-q", f"lastwrite={second}", check=False)
                said = r"Hash Sum mismatch|unexpected size|Size mismatch"
    assert done.returncode != 0 and re.search(said, done.stdout + done.stderr), done.stdout + done.stderr


# Faults: whatever stops or hinders a publish, the site stays whole, and the next publish keeps every
# version.

def assert_whole(folder, versions, releases):
    """FOLDER serves a whole site that holds VERSIONS: each version's files as its SHA256SUMS lists them,
    apt's InRelease signed by the site's key over the Packages files there, each naming .debs that are
    there, and dnf's repomd.xml signed, naming metadata that is there."""
    assert folder.is_dir(), f"{folder} serves nothing"
    held = sorted(p.name for p in folder.iterdir() if (p / "SHA256SUMS").is_file())
    assert held == sorted(versions), held
    for version in held:
        for line in (folder / version / "SHA256SUMS").read_text().splitlines():
            digest, name = line.split(None, 1)
            assert sha256((folder / version / name.lstrip("*")).read_bytes()) == digest, f"{version}/{name}"
    gpg = {"GNUPGHOME": str(releases.gnupghome)}
    run = subprocess.run
    dists = folder / "dists" / "stable"
    assert run(["gpg", "--batch", "--verify", dists / "InRelease"], env={**os.environ, **gpg},
               capture_output=True).returncode == 0, "InRelease does not verify"
    listed = re.findall(r"(?m)^ ([0-9a-f]{64}) +[0-9]+ (\S+)$", (dists / "InRelease").read_text())
    assert listed
    for digest, name in listed:
        assert sha256((dists / name).read_bytes()) == digest, name
        if name.endswith("/Packages"):
            for filename in re.findall(r"(?m)^Filename: (.+)$", (dists / name).read_text()):
                assert (folder / filename).is_file(), filename
    repodata = folder / "repodata"
    assert run(["gpg", "--batch", "--verify", repodata / "repomd.xml.asc", repodata / "repomd.xml"],
               env={**os.environ, **gpg}, capture_output=True).returncode == 0, "repomd.xml does not verify"
    for href in re.findall(r'<location href="([^"]+)"', (repodata / "repomd.xml").read_text()):
        assert (folder / href).is_file(), href


def publisher_for_others(session_env):
    """tools/publish-site as a user other than root can run it: a copy, with the release's package and
    the table that it reads, in a folder that every user may read; the repository itself may be in one
    that its owner alone enters, such as root's home."""
    tree = session_env.mkdtemp("publisher")
    shutil.copytree(ROOT / "release", tree / "release", ignore=shutil.ignore_patterns("tests", "__pycache__"))
    (tree / "cmake").mkdir()
    shutil.copy(targets.TABLE, tree / "cmake")
    (tree / "tools").mkdir()
    shutil.copy(PUBLISH_SITE, tree / "tools")
    for path in [tree, *tree.rglob("*")]:
        os.chmod(path, 0o755 if path.is_dir() or os.access(path, os.X_OK) else 0o644)
    return tree / "tools" / "publish-site"


def fresh_site(session_env, site, releases, plain=False):
    """A site of its own that holds the first release: a copy of one that it was published into, once a
    session; with plain, as a plain folder, as publish-site made sites before they were links to
    generations."""
    if site.first_only is None:
        site.first_only = session_env.mkdtemp("site-first-only") / "site"
        site.publish(releases.first, folder=site.first_only)
    folder = session_env.mkdtemp("site-fault") / "site"
    # The link to the generation is relative: the copy serves its own.
    shutil.copytree(site.first_only.parent, folder.parent, symlinks=True, dirs_exist_ok=True)
    if plain:
        made = folder.resolve()
        folder.unlink()
        shutil.copytree(made, folder)
        shutil.rmtree(folder.with_name(".site.d"))
        folder.with_name(".site.lock").unlink()
    return folder


def wait_stopped(process):
    """Waits until a process has stopped itself (SIGSTOP) at the step it was told to hold at."""
    for _ in range(1200):
        state = Path(f"/proc/{process.pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        if state == "T":
            return
        assert process.poll() is None, process.communicate()
        threading.Event().wait(0.05)
    raise AssertionError("the publish did not reach its step")


def held(session_env, site, dist, folder, step, *options):
    """A publish, started and held stopped at STEP: a Popen, continued with SIGCONT."""
    env = {**session_env.env, **site.env, "LASTWRITE_SITE_STOP": f"{step}:hold"}
    process = subprocess.Popen([PUBLISH_SITE, "--dist", dist, *options, folder], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    wait_stopped(process)
    return process


@pytest.mark.parametrize("plain", [False, True], ids=["generations", "a plain site taken over"])
@pytest.mark.parametrize("step", site_module.STEPS)
def test_a_publish_killed_at_any_step_leaves_a_whole_site_and_the_next_keeps_every_version(
        session_env, site, releases, step, plain):
    first, second = releases.versions
    folder = fresh_site(session_env, site, releases, plain)
    done = site.publish(releases.second, folder=folder, env={"LASTWRITE_SITE_STOP": step}, check=False)
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert_whole(folder, [first, second] if site_module.STEPS.index(step) >= site_module.STEPS.index("switched")
                 else [first], releases)
    again = site.publish(releases.second, folder=folder, check=False)
    # A retry of the same publish ends well, whatever the interrupted run had done.
    assert again.returncode == 0, again.stderr
    if site_module.STEPS.index(step) >= site_module.STEPS.index("complete"):
        # Whole but not yet served, or served but not yet pruned: the next run finishes it and says so.
        assert "publish-site: finished the publish that was interrupted" in again.stderr, again.stderr
    assert_whole(folder, [first, second], releases)
    assert folder.is_symlink() and leftovers(folder) == []
    assert len(list(folder.with_name(".site.d").iterdir())) <= 2


def test_a_publish_writes_only_what_it_adds(session_env, site, releases):
    """The versions before are the generation before's files, hard-linked; what the publish wrote is the
    new version's files and the indices."""
    first, second = releases.versions
    folder = fresh_site(session_env, site, releases)
    before = folder.resolve()
    site.publish(releases.second, folder=folder)
    after = folder.resolve()
    assert after != before
    for path in sorted((before / first).rglob("*")) + sorted((before / "winget").rglob("*")):
        if path.is_file():
            assert os.stat(path).st_ino == os.stat(after / path.relative_to(before)).st_ino, path
    for path in sorted((after / second).rglob("*")):
        if path.is_file():
            assert os.stat(path).st_nlink == 1, path
    # What is shared was not written into: the generation before is whole as it was.
    assert_whole(before, [first], releases)


def test_a_plain_site_taken_over_keeps_every_file_of_its_own(session_env, site, releases):
    """What an operator put into a plain site (a .htaccess, a file in a version's folder, symbolic links)
    is in the first generation too; the folder taken over, every file of its versions shared, then goes."""
    first, second = releases.versions
    folder = fresh_site(session_env, site, releases, plain=True)
    (folder / ".htaccess").write_text("Options -Indexes\n")
    (folder / first / ".notes").write_text("the first\n")
    (folder / "latest").symlink_to(first)
    (folder / first / "lastwrite.deb").symlink_to(f"lastwrite_{first}_amd64.deb")
    site.publish(releases.second, folder=folder)
    assert (folder / ".htaccess").read_text() == "Options -Indexes\n"
    assert (folder / first / ".notes").read_text() == "the first\n"
    assert os.readlink(folder / "latest") == first and (folder / "latest" / "SHA256SUMS").is_file()
    assert os.readlink(folder / first / "lastwrite.deb") == f"lastwrite_{first}_amd64.deb"
    # The link to a version's folder out of the way of the versions that assert_whole counts.
    (folder / "latest").unlink()
    assert_whole(folder, [first, second], releases)
    assert leftovers(folder) == []


def test_a_version_replaced_with_force_version_keeps_its_only_copy_and_the_rest_is_pruned(
        session_env, site, releases):
    """A --force-version publish of the bytes that the site holds adds nothing: no generation, no file.
    One of other bytes (the same version made again) writes its files anew: the generations that hold
    the copies before stay, as each holds the only copy of those files; the first generation, whose one
    version every later one shares, goes once its time to serve clients is over."""
    first, second = releases.versions
    folder = fresh_site(session_env, site, releases)
    store = folder.with_name(".site.d")
    first_generation = folder.resolve().name
    site.publish(releases.second, folder=folder)
    generations = sorted(p.name for p in store.iterdir())
    done = site.publish(releases.second, "--force-version", folder=folder)
    assert done.stderr == f"publish-site: {folder} holds {second} already with the same files: nothing to add\n"
    assert sorted(p.name for p in store.iterdir()) == generations
    published = {os.stat(p).st_ino for p in (folder.resolve() / second).rglob("*") if p.is_file()}
    for mark in ("again", "once more"):
        aged(folder)
        site.publish(changed(session_env, releases, releases.second, mark), "--force-version", folder=folder)
        published |= {os.stat(p).st_ino for p in (folder.resolve() / second).rglob("*") if p.is_file()}
    assert published <= {os.lstat(p).st_ino for p in store.rglob("*") if p.is_file()}
    assert not (store / first_generation).exists()
    assert_whole(folder, [first, second], releases)


@pytest.mark.parametrize("step", ["locked", "indexed"])
def test_a_second_publish_while_one_runs_is_refused_at_once(session_env, site, releases, step):
    first, second = releases.versions
    folder = fresh_site(session_env, site, releases)
    running = held(session_env, site, releases.second, folder, step)
    try:
        done = site.publish(releases.second, folder=folder, check=False)
    finally:
        os.kill(running.pid, signal.SIGCONT)
        out, err = running.communicate(timeout=300)
    assert (done.returncode, done.stderr) == (1, f"publish-site: another publish holds {folder} (its lock, "
                                                 f"{folder.with_name('.site.lock')}): wait for it to end, then "
                                                 f"publish again\n")
    assert running.returncode == 0, err
    assert_whole(folder, [first, second], releases)


def in_namespace(session_env, script, *arguments, env=None):
    """A shell script run in a mount namespace of its own, whose mounts go with it."""
    return session_env.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", script, "faults",
                            *arguments], env=env, check=False)


@pytest.mark.parametrize("kind", ["an unfinished generation", "a new link", "a read-only unfinished generation"])
def test_what_an_interrupted_run_left_is_cleared_and_the_next_publish_keeps_every_version(
        session_env, site, releases, kind):
    first, second = releases.versions
    folder = fresh_site(session_env, site, releases)
    store = folder.with_name(".site.d")
    left = store / "new-000009-0badc0de"
    shutil.copytree(folder.resolve() / first, left / first)
    (left / "half-written").write_bytes(b"\0" * 100)
    if kind == "a new link":
        shutil.rmtree(left)
        left = folder.with_name(".site.link-0badc0de")
        left.symlink_to(f".site.d/{folder.resolve().name}")
    if kind == "a read-only unfinished generation":
        script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
        done = in_namespace(session_env, script, left, PUBLISH_SITE, "--dist", releases.second, folder,
                            env=site.env)
        assert done.returncode == 0, done.stderr
        assert re.fullmatch(rf"publish-site: left {re.escape(str(left))} \(an unfinished generation of an "
                            rf"interrupted publish\) as it is: could not remove .+: .+; remove it by hand\n",
                            done.stderr), done.stderr
        assert_whole(folder, [first, second], releases)
        # Out of the namespace, the folder can be removed: the next publish does.
        site.publish(releases.second, "--force-version", folder=folder)
    else:
        site.publish(releases.second, folder=folder)
    assert not os.path.lexists(left)
    assert_whole(folder, [first, second], releases)
    assert leftovers(folder) == []


FULL = r'''
set -u
site=$1 first=$2 second=$3 publish=$4 step=$5 copies=$6
mount -t tmpfs -o size=16m tmpfs "${site%/*}" || exit 90
"$publish" --dist "$first" "$site" >/dev/null || exit 91
LASTWRITE_SITE_STOP=$step:hold "$publish" --dist "$second" "$site" 2>"$copies/failed.err" &
pid=$!
for _ in $(seq 1200); do [ "$(cut -d' ' -f3 /proc/$pid/stat)" = T ] && break; sleep 0.05; done
free=$(df --output=avail -B1 "${site%/*}" | tail -1)
head -c $((free - 65536)) /dev/zero >"${site%/*}/filler" 2>/dev/null
kill -CONT $pid
wait $pid
echo "status $?"
cp -a "$site/." "$copies/after-fault"
rm "${site%/*}/filler"
"$publish" --dist "$second" "$site" >/dev/null || exit 92
cp -a "$site/." "$copies/after-retry"
ls -A "${site%/*}/.site.d" | grep -v '^gen-'
true
'''


@pytest.mark.parametrize("step, said", [("locked", r"the publish needs about \d+ KiB, \d+ KiB are free"),
                                        ("linked", r"could not write \S+: no space left on the site's file system")])
def test_a_full_file_system_is_named_and_leaves_the_site_whole(session_env, site, releases, step, said):
    """The site on a small tmpfs, filled while the publish is held at a step: before the publish starts
    writing, it finds too little room; once it writes, a write fails. Either way one line names the site
    and the file system; then, with room again, the next publish keeps every version."""
    first, second = releases.versions
    copies = session_env.mkdtemp("site-full")
    folder = session_env.mkdtemp("site-full") / "mounted" / "site"
    folder.parent.mkdir()
    done = in_namespace(session_env, FULL, folder, releases.first, releases.second, PUBLISH_SITE, step, copies,
                        env=site.env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == ["status 1"], done.stdout
    failed = (copies / "failed.err").read_text()
    assert re.fullmatch(rf"publish-site: {re.escape(str(folder))}: (no space left on the site's file system: )?"
                        rf"{said}\n", failed), failed
    assert "no space left on the site's file system" in failed
    assert_whole(copies / "after-fault", [first], releases)
    assert_whole(copies / "after-retry", [first, second], releases)


def test_a_site_that_is_a_mount_point_is_refused_before_anything_is_made(session_env, site, releases):
    script = ('mount -t tmpfs tmpfs "$1" && "$2" --dist "$3" "$1"; echo "status $?"; ls -A "${1%/*}" "$1"; '
              '"$2" --dist "$3" "$1/site" >/dev/null; echo "inside $?"')
    folder = session_env.mkdtemp("site-mount") / "site"
    folder.mkdir()
    done = in_namespace(session_env, script, folder, PUBLISH_SITE, releases.first, env=site.env)
    assert done.stderr == (f"publish-site: {folder} is a mount point, which cannot be replaced in one step: make "
                           f"the site a folder inside it ({folder}/site, say), serve that, and publish into it\n")
    # Nothing beside it or in it; a site inside it works.
    assert done.stdout.splitlines() == ["status 1", f"{folder.parent}:", "site", "", f"{folder}:", "inside 0"]


@pytest.mark.parametrize("publisher", ["its owner", "root", "another user"])
def test_a_site_owned_by_another_user_keeps_its_owner_or_is_refused(session_env, site, releases, publisher):
    """A site owned by www-data, group-writable: its owner's publish keeps its owner, group and modes on
    every file it adds; root's is refused, as www-data could turn root's writes in its folders onto any
    file; another user's, who could not keep them, is refused too; each before anything changes."""
    if os.geteuid() != 0:
        pytest.skip("giving the site another owner needs root")
    import pwd
    try:
        uid = pwd.getpwnam("www-data").pw_uid
    except KeyError:
        uid = 33
    first, second = releases.versions
    folder = fresh_site(session_env, site, releases)
    places = [folder, folder.with_name(".site.lock"), folder.with_name(".site.d")]
    for path in places[1:]:
        for found in [path, *(path.rglob("*") if path.is_dir() else [])]:
            os.lchown(found, uid, uid)
            if not found.is_symlink():
                os.chmod(found, 0o775 if found.is_dir() else 0o664)
    os.lchown(folder, uid, uid)
    name = pwd.getpwuid(uid).pw_name
    before = tree(folder)
    if publisher != "its owner":
        who = {"root": [], "another user": ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]}
        scratch_mode = session_env.scratch.stat().st_mode
        os.chmod(session_env.scratch, 0o711)
        folder.parent.chmod(0o755)
        try:
            done = session_env.run([*who[publisher], publisher_for_others(session_env), "--dist", releases.second,
                                    folder],
                                   env=site.env, check=False)
        finally:
            os.chmod(session_env.scratch, stat.S_IMODE(scratch_mode))
        runs = "root, which writes into no folder that another user may change: run it as " + name \
            if publisher == "root" else \
            f"{pwd.getpwuid(65534).pw_name}, who cannot give the files it adds that owner: run it as the " \
            "site's owner, or as root"
        assert (done.returncode, done.stderr) == (
            1, f"publish-site: {folder} is owned by {name}:{name}, and this publish runs as {runs}\n")
        assert tree(folder) == before
        return
    # The owner publishes, in the folder of its site, which is its own, with a copy of the key's home
    # and a scratch folder of its own.
    os.chown(folder.parent, uid, uid)
    home = session_env.mkdtemp("owner-home")
    # The key's home at a short path: that user has no /run/user/UID, so gpg-agent's sockets are made
    # in the home itself, whose path a socket's address holds (108 bytes at most), however deep TMPDIR is.
    gnupghome, scratch = Path(tempfile.mkdtemp(prefix="lw-gpg-", dir="/tmp")), home / "tmp"
    opened = []
    try:
        shutil.copytree(releases.gnupghome, gnupghome, ignore=shutil.ignore_patterns("S.*", "*.lock"),
                        dirs_exist_ok=True)
        scratch.mkdir()
        for found in [home, *home.rglob("*"), gnupghome, *gnupghome.rglob("*")]:
            os.lchown(found, uid, uid)
        os.chmod(home, 0o700)
        for path in [*folder.parents][::-1]:
            if path.is_dir() and not stat.S_IMODE(path.stat().st_mode) & 0o001:
                opened.append((path, path.stat().st_mode))
                os.chmod(path, path.stat().st_mode | 0o001)
        for path in [releases.second, *releases.second.parents][::-1]:
            if path.is_dir() and not stat.S_IMODE(path.stat().st_mode) & 0o001:
                opened.append((path, path.stat().st_mode))
                os.chmod(path, path.stat().st_mode | 0o001)
        session_env.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                         publisher_for_others(session_env), "--dist", releases.second, folder],
                        env={**site.env, "GNUPGHOME": str(gnupghome), "HOME": str(home), "TMPDIR": str(scratch)})
    finally:
        for path, mode in reversed(opened):
            os.chmod(path, stat.S_IMODE(mode))
        session_env.run(["gpgconf", "--homedir", gnupghome, "--kill", "all"], check=False)
        shutil.rmtree(gnupghome, ignore_errors=True)
    assert_whole(folder, [first, second], releases)
    for path in places:
        for found in [path, *(path.rglob("*") if path.is_dir() and not path.is_symlink() else [])]:
            info = os.lstat(found)
            assert (info.st_uid, info.st_gid) == (uid, uid), found
            if not found.is_symlink():
                assert stat.S_IMODE(info.st_mode) == (0o775 if found.is_dir() else 0o664), found


def test_a_reader_during_publishes_is_answered_by_the_old_site_or_the_new(session_env, site, releases):
    folder = fresh_site(session_env, site, releases)
    answers, stop = [], threading.Event()
    with serve_site(session_env, folder) as url:
        def read():
            while not stop.is_set():
                try:
                    answers.append(len(fetch(f"{url}dists/stable/InRelease")) > 0)
                except OSError as error:
                    answers.append(str(error))
        reader = threading.Thread(target=read)
        reader.start()
        try:
            site.publish(releases.second, folder=folder)
            for mark in ("again", "once more"):
                site.publish(changed(session_env, releases, releases.second, mark), "--force-version",
                             folder=folder)
        finally:
            stop.set()
            reader.join()
    assert len(answers) > 10 and [a for a in answers if a is not True] == []


# Small releases made here, for what needs many versions: each of the site's files that a publish reads
# (a .deb and an RPM of the version, an SBOM that dates it, its winget manifests, the newest's files),
# listed in a SHA256SUMS that the release's key signs, and nothing else.

class Synthetic:
    """Small releases of versions 1.0.0, 1.1.0, ..., made for an address with a key of their own, in a
    scratch folder; dist(N) is the Nth's folder, made once."""

    ARCHITECTURES = ("amd64", "arm64", "i386")

    def __init__(self, session_env, url="http://127.0.0.1:1/synthetic/"):
        self.session, self.url = session_env, url
        self.folder = session_env.mkdtemp("site-synthetic")
        self.gnupghome = self.folder / "gnupg"
        from release.tests.conftest import throwaway_openpgp_key
        self.fingerprint = throwaway_openpgp_key(self.gnupghome, "lastwrite synthetic <synthetic@lastwrite.invalid>",
                                                 session_env.env)
        session_env.gnupghomes.append(self.gnupghome)
        self.env = {"GNUPGHOME": str(self.gnupghome), "LASTWRITE_GPG_KEY": self.fingerprint}
        self.key = session_env.run(["gpg", "--batch", "--armor", "--export", self.fingerprint], env=self.env).stdout
        self.made = {}
        self.lock = threading.Lock()

    @staticmethod
    def version(number):
        return f"1.{number}.0"

    def dist(self, number, payload=0):
        """The release of version number (made once, in a thread-safe way); payload, bytes of a zip that
        stands for the archives and installers."""
        with self.lock:
            if number in self.made:
                return self.made[number]
        folder = self.folder / f"dist-{number}"
        self.make(folder, self.version(number), number, payload)
        with self.lock:
            self.made[number] = folder
        return folder

    def make(self, dist, version, number, payload):
        run = self.session.run
        work = dist.with_name(dist.name + ".work")
        dist.mkdir()
        names = []
        for architecture in self.ARCHITECTURES:
            tree = work / f"deb-{architecture}"
            (tree / "DEBIAN").mkdir(parents=True)
            (tree / "DEBIAN" / "control").write_text(
                f"Package: lastwrite\nVersion: {version}\nArchitecture: {architecture}\n"
                "Maintainer: lastwrite check <check@lastwrite.invalid>\nDescription: Print a file's last-write time\n"
                " A small release made by the site's check.\n")
            name = f"lastwrite_{version}_{architecture}.deb"
            run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree, dist / name])
            names.append(name)
        recipe = work / "lastwrite.rpmbuild"
        recipe.write_text("\n".join([
            "Name: lastwrite", f"Version: {version}", "Release: 1", "Summary: Print a file's last-write time",
            "License: MIT", "BuildArch: noarch", "%description", "A small release made by the site's check.",
            "%files", ""]))
        run(["rpmbuild", "--quiet", "-bb", "--define", f"_topdir {work}", "--define", f"_tmppath {work}",
             "--define", "_buildhost check.invalid", "--define", "use_source_date_epoch_as_buildtime 1",
             recipe], env={"SOURCE_DATE_EPOCH": str(1700000000 + number * 86400)})
        rpm = f"lastwrite-{version}-1.noarch.rpm"
        shutil.copy(next((work / "RPMS" / "noarch").glob("*.rpm")), dist / rpm)
        names.append(rpm)
        stamp = datetime.datetime.fromtimestamp(1700000000 + number * 86400, datetime.timezone.utc)
        files = {
            f"lastwrite_{version}_amd64.cdx.json":
                json.dumps({"metadata": {"timestamp": stamp.strftime("%Y-%m-%dT%H:%M:%SZ")}}),
            "lastwrite.asc": self.key,
            "lastwrite.sources": f"Types: deb\nURIs: {self.url}\nSuites: stable\nComponents: main\n",
            "lastwrite.repo": f"[lastwrite]\nbaseurl={self.url}\n",
            "scoop/lastwrite.json": json.dumps({"version": version}),
            f"winget/manifests/l/lastwrite/lastwrite/{version}/lastwrite.lastwrite.yaml":
                f"PackageIdentifier: lastwrite.lastwrite\nPackageVersion: {version}\n"}
        for name, text in files.items():
            (dist / name).parent.mkdir(parents=True, exist_ok=True)
            (dist / name).write_text(text)
            names.append(name)
        if payload:
            (dist / f"lastwrite-{version}-win64.zip").write_bytes(random.Random(number).randbytes(payload))
            names.append(f"lastwrite-{version}-win64.zip")
        (dist / "SHA256SUMS").write_text("".join(f"{sha256((dist / name).read_bytes())}  {name}\n"
                                                 for name in sorted(names)))
        run(["gpg", "--batch", "--yes", "--local-user", self.fingerprint, "--armor", "--detach-sign",
             "--output", dist / "SHA256SUMS.asc", dist / "SHA256SUMS"], env=self.env)
        shutil.rmtree(work)

    def dists(self, count, payload=0):
        """The first count releases, made side by side."""
        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            return list(pool.map(lambda number: self.dist(number, payload), range(count)))

    def publish(self, dist, folder, *options, check=True):
        return self.session.run([PUBLISH_SITE, "--dist", dist, *options, folder], env=self.env, check=check)


@pytest.fixture(scope="module")
def synthetic(session_env):
    return Synthetic(session_env)


def aged(folder, seconds=2 * site_module.GRACE):
    """The site's generations dated as if the last publish were seconds ago: what pruning reads of a
    generation's time is its folder's."""
    store = folder.with_name(f".{folder.name}.d")
    for generation in store.glob("gen-*"):
        info = os.lstat(generation)
        os.utime(generation, (info.st_atime - seconds, info.st_mtime - seconds), follow_symlinks=False)


def size(folder):
    """The bytes of the files under folder, each counted once however many names it has."""
    seen = {}
    for path in Path(folder).rglob("*"):
        info = os.lstat(path)
        if stat.S_ISREG(info.st_mode):
            seen[(info.st_dev, info.st_ino)] = info.st_size
    return sum(seen.values())


def indices_size(folder):
    served = folder.resolve()
    return size(served / "dists"), size(served / "repodata")


def make_ninety(session_env, synthetic):
    """A site of 90 small versions, each published a day after the one before, and the size of its
    indices at 50."""
    folder = session_env.mkdtemp("site-ninety") / "site"
    at_50 = None
    for number, dist in enumerate(synthetic.dists(90), 1):
        aged(folder)
        synthetic.publish(dist, folder)
        if number == 50:
            at_50 = indices_size(folder)
    return folder, at_50


@pytest.fixture(scope="module", autouse=True)
def ninety_in_the_background(request, session_env):
    """Starts the site of 90 versions as the module's tests start, where a test selected needs it: its
    publishes, one at a time, take a CPU at most, and the tests before it run meanwhile."""
    if any("ninety_a_day_apart" in item.fixturenames for item in request.session.items):
        session_env.background["ninety"] = session_env.pool.submit(
            make_ninety, session_env, request.getfixturevalue("synthetic"))


@pytest.fixture(scope="module")
def ninety_a_day_apart(session_env, synthetic):
    """The site of 90 versions a day apart (make_ninety), made once, in the background, for the tests
    that go on from there, each in a copy of its own."""
    started = session_env.background.get("ninety")
    return started.result() if started else make_ninety(session_env, synthetic)


def copy_of(session_env, folder, name):
    """A copy of the site at folder, its generations' hard links and times kept (its link is relative)."""
    copy = session_env.mkdtemp(name)
    session_env.run(["cp", "-a", f"{folder.parent}/.", str(copy)])
    return copy / folder.name


def test_a_site_s_history_grows_with_its_versions_not_their_square(session_env, synthetic, ninety_a_day_apart):
    """100 small versions, each published a day after the one before: what the site keeps of its indices'
    history (by-hash/, repodata/'s older metadata, the generations before) is that of the publishes of
    the last day, so its dists/ and repodata/ grow as the indices do, with the number of versions, and
    the generations kept are the served one and the one before."""
    folder = copy_of(session_env, ninety_a_day_apart[0], "site-growth")
    grown = {50: ninety_a_day_apart[1]}
    for dist in synthetic.dists(100)[90:]:
        aged(folder)
        synthetic.publish(dist, folder)
    grown[100] = indices_size(folder)
    served = folder.resolve()
    store = folder.with_name(".site.d")
    assert len(list(store.glob("gen-*"))) == 2, sorted(p.name for p in store.iterdir())
    for architecture in Synthetic.ARCHITECTURES:
        index = served / "dists" / "stable" / "main" / f"binary-{architecture}"
        kept = sorted(p.name for p in (index / "by-hash" / "SHA256").iterdir())
        # The Packages and Packages.gz of the served generation and of the one before.
        assert len(kept) <= 4, kept
        assert sha256((index / "Packages").read_bytes()) in kept
    # Twice the versions, about twice the bytes (their square would be four times).
    for kind in (0, 1):
        assert grown[100][kind] < 2.5 * grown[50][kind], grown
    assert_whole(folder, [Synthetic.version(n) for n in range(100)], synthetic)


# A power cut: the site on a file system of its own (an XFS or ext4 image on a loop device, in a mount
# namespace of its own), shut down as a power cut would leave it (xfs_io's shutdown, which writes
# nothing more, not even its log), mounted again, and read.

POWER_CUT = r'''
set -u
image=$1 mounted=$2 kind=$3 first_only=$4 second=$5 publish=$6 step=$7 copies=$8
truncate -s 320M "$image"
case $kind in
    xfs) mkfs.xfs -q "$image" ;;
    ext4) mkfs.ext4 -q -F "$image" ;;
esac || exit 90
mount -o loop "$image" "$mounted" || exit 91
cp -a "$first_only/." "$mounted/" && sync -f "$mounted" || exit 92
if [ "$step" = exit ]; then
    "$publish" --dist "$second" "$mounted/site" >/dev/null 2>"$copies/publish.err"; echo "status $?"
else
    LASTWRITE_SITE_STOP=$step:hold "$publish" --dist "$second" "$mounted/site" >/dev/null 2>"$copies/publish.err" &
    pid=$!
    for _ in $(seq 1200); do [ "$(cut -d' ' -f3 /proc/$pid/stat)" = T ] && break; sleep 0.05; done
fi
xfs_io -x -c shutdown "$mounted" || exit 93
[ "$step" = exit ] || { kill -KILL $pid; wait $pid; }
umount "$mounted" && mount -o loop "$image" "$mounted" || exit 94
cp -a "$mounted/." "$copies/after-cut"
"$publish" --dist "$second" "$mounted/site" >/dev/null 2>"$copies/retry.err"; echo "retry $?"
cp -a "$mounted/." "$copies/after-retry"
umount "$mounted"
'''


def power_cut_skip(kind):
    """Why a power cut on kind cannot be tried here, or None."""
    if os.geteuid() != 0:
        return "a loop device and a mount need root"
    if not Path("/dev/loop-control").exists():
        return "no loop devices here (/dev/loop-control)"
    for tool in ("xfs_io", f"mkfs.{kind}", "losetup"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            return f"{tool} is missing (Debian's package {'e2fsprogs' if tool == 'mkfs.ext4' else 'xfsprogs'})"
    known = Path("/proc/filesystems").read_text().split()
    if kind not in known and subprocess.run(["modprobe", kind], capture_output=True).returncode != 0:
        return f"this kernel has no {kind}"
    return None


@pytest.mark.parametrize("kind", ["xfs", "ext4"])
@pytest.mark.parametrize("step", [*site_module.STEPS, "exit"])
def test_a_power_cut_at_any_step_or_after_the_exit_leaves_the_old_site_or_the_new(
        session_env, site, releases, kind, step):
    """The power cut comes while the publish is held at a step, or right after it exited 0: what is on
    disk serves the site before (up to the link's rename) or after (from then on), whole, never an
    empty index; and the publish run again ends well, keeping every version."""
    reason = power_cut_skip(kind)
    if reason:
        pytest.skip(reason)
    first, second = releases.versions
    fresh_site(session_env, site, releases)
    scratch = session_env.mkdtemp("site-power-cut")
    copies, mounted = scratch / "copies", scratch / "mounted"
    copies.mkdir()
    mounted.mkdir()
    path = f"{session_env.env['PATH']}:/usr/sbin:/sbin"
    done = in_namespace(session_env, POWER_CUT, scratch / "image", mounted, kind, site.first_only.parent,
                        releases.second, PUBLISH_SITE, step, copies, env={**site.env, "PATH": path})
    said = done.stdout.splitlines()
    retried = (copies / "retry.err").read_text()
    if step == "exit":
        # Done before the cut: the same publish again is one of a version that the site holds.
        assert said == ["status 0", "retry 1"], (copies / "publish.err").read_text() + retried
        assert f"holds {second} already" in retried, retried
    else:
        assert done.returncode == 0 and said[-1] == "retry 0", done.stdout + done.stderr + retried
    served = step == "exit" or site_module.STEPS.index(step) >= site_module.STEPS.index("switched")
    assert_whole(copies / "after-cut" / "site", [first, second] if served else [first], releases)
    assert_whole(copies / "after-retry" / "site", [first, second], releases)


# SITE, however it is named: the same site, the same lock, or a refusal before anything is made.

@pytest.mark.parametrize("spelling", ["the site's path", "'.' in the site", "'../site' in the site", "'site/'",
                                      "a linked parent folder", "a path with spaces", "a relative path with spaces"])
def test_site_is_one_site_however_it_is_named(session_env, site, releases, spelling):
    """A publish held at its lock, under one name of the site, holds it for every other; and once it goes
    on, it adds the release to that site, writing nothing into the generation it was served from."""
    first, second = releases.versions
    folder = fresh_site(session_env, site, releases)
    if "spaces" in spelling:
        spaced = session_env.mkdtemp("site with spaces") / "a lasting site"
        shutil.copytree(folder.parent, spaced, symlinks=True)
        folder = spaced / "site"
    served = folder.resolve()
    before = tree(served)
    given, cwd = {
        "the site's path": (folder, None),
        "'.' in the site": (".", folder),
        "'../site' in the site": ("../site", folder),
        "'site/'": ("site/", folder.parent),
        "a linked parent folder": (None, None),
        "a path with spaces": (folder, None),
        "a relative path with spaces": (f"{folder.parent.name}/site", folder.parent.parent)}[spelling]
    if spelling == "a linked parent folder":
        elsewhere = session_env.mkdtemp("site-elsewhere")
        (elsewhere / "linked").symlink_to(folder.parent)
        given = elsewhere / "linked" / "site"
    # The shell's folder, as the shell says it ($PWD): the path as named, not the generation it leads to.
    env = {**session_env.env, **site.env, "LASTWRITE_SITE_STOP": "locked:hold"}
    if cwd:
        env["PWD"] = str(cwd)
    running = subprocess.Popen([PUBLISH_SITE, "--dist", releases.second, given], cwd=cwd, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_stopped(running)
        other = site.publish(releases.second, folder=folder, check=False)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(running.pid, signal.SIGCONT)
        out, err = running.communicate(timeout=300)
    assert (other.returncode, "another publish holds" in other.stderr) == (1, True), other.stderr
    assert running.returncode == 0, err
    assert out == f"publish-site: {folder.parent.resolve() / 'site'} holds {first}, {second}; its newest is {second}\n"
    assert_whole(folder, [first, second], releases)
    assert leftovers(folder) == [] and sorted(p.name for p in folder.parent.iterdir()) == \
        [".site.d", ".site.lock", "site"]
    assert tree(served) == before
    if spelling == "a linked parent folder":
        assert sorted(p.name for p in elsewhere.iterdir()) == ["linked"]


@pytest.mark.parametrize("spelling, said", [
    ("'.' in the site, the shell's folder unknown", "is in {store}, where the site {folder} keeps its generations"),
    ("the folder of its generations", "is in {store}, where the site {folder} keeps its generations"),
    ("a site inside its generations", "is in {store}, where the site {folder} keeps its generations"),
    ("a version's folder", "is in {store}, where the site {folder} keeps its generations"),
    ("a path that means two things", "names two things")])
def test_a_site_named_inside_its_generations_is_refused_before_anything_is_made(
        session_env, site, releases, spelling, said):
    folder = fresh_site(session_env, site, releases)
    store = folder.with_name(".site.d")
    served = folder.resolve()
    env, cwd = {}, None
    if spelling.startswith("'.'"):
        given, cwd = ".", served
    elif spelling == "the folder of its generations":
        given = store
    elif spelling == "a site inside its generations":
        given = store / "site"
    elif spelling == "a version's folder":
        given = folder / releases.versions[0]
    else:
        # From inside the site, ../site is the site for the shell and the generations' own site folder
        # for the system, and both are there.
        (store / "site").mkdir()
        given, cwd = "../site", folder
        env["PWD"] = str(folder)
    before = {p.relative_to(folder.parent).as_posix() for p in folder.parent.rglob("*")}
    environment = {**session_env.env, **site.env, **env}
    if "PWD" not in env:
        environment.pop("PWD", None)
    done = subprocess.run([PUBLISH_SITE, "--dist", releases.second, given], cwd=cwd, env=environment,
                          capture_output=True, text=True)
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert said.format(store=store, folder=folder) in done.stderr, done.stderr
    assert {p.relative_to(folder.parent).as_posix() for p in folder.parent.rglob("*")} == before


# Withdrawing a version: a newer, signed site that no longer offers it, as the real clients see it.

def test_a_withdrawn_version_leaves_every_client_s_list_and_the_next_publish_keeps_it_out(
        session_env, site, releases):
    """Both versions served; apt and dnf roots that saw the second (updated) and that installed it; then
    the second is withdrawn. At their next update neither lists it, nor does one set up afterwards that
    never saw it; the one that installed it keeps it installed; its files are no longer served, its
    winget manifests are gone and the Scoop manifest and sources are the first's. A publish after keeps
    it out, the same version published again without --force-version is refused, and with it from the
    folder that the withdrawal kept its files in, it is back."""
    first, second = releases.versions
    folder = fresh_site(session_env, site, releases)
    site.publish(releases.second, folder=folder)
    dated = site_module.release_date(folder / "dists/stable/Release")
    rpms = sorted(releases.first.glob("*.rpm")) + sorted(releases.second.glob("*.rpm"))
    with serve_site(session_env, folder) as url:
        served = session_env.mkdtemp("site-withdrawn-sources")
        (served / "lastwrite.sources").write_text(
            re.sub(r"(?m)^URIs: .*$", f"URIs: {url}", (folder / "lastwrite.sources").read_text()))
        (served / "lastwrite.repo").write_text((folder / "lastwrite.repo").read_text().replace(releases.url, url))

        def apt_root(name):
            return AptRoot(session_env, session_env.mkdtemp(f"site-withdrawn-apt-{name}"), served / "lastwrite.sources")

        def dnf_root(name):
            return DnfRoot(session_env, session_env.mkdtemp(f"site-withdrawn-dnf-{name}"), served / "lastwrite.repo",
                           rpms)

        def dnf_lists(dnf):
            listed = dnf.dnf("--refresh", "--showduplicates", "list", "--available", "lastwrite", check=False)
            return sorted(set(re.findall(r"\s([0-9.]+)-1\s", listed.stdout)))

        apt_saw, apt_installed = apt_root("saw"), apt_root("installed")
        for apt in (apt_saw, apt_installed):
            apt.update()
            assert apt.madison() == [first, second]
        apt_installed.apt("apt-get", "install", "-q", "--yes", "--no-install-recommends", "lastwrite")
        assert apt_installed.installed() == second
        dnf_saw, dnf_installed = dnf_root("saw"), dnf_root("installed")
        assert dnf_lists(dnf_saw) == [first, second]
        dnf_installed.dnf("install", "lastwrite")
        assert dnf_installed.installed() == second

        done = session_env.run([PUBLISH_SITE, "--withdraw", second, folder], env=site.env)
        assert done.stdout == f"publish-site: {folder} holds {first}; its newest is {first}\n"
        for apt in (apt_saw, apt_installed, apt_root("never-saw")):
            apt.update()
            assert apt.madison() == [first]
        assert apt_installed.installed() == second
        assert apt_saw.apt("apt-get", "download", "-q", f"lastwrite={second}", check=False).returncode
        for dnf in (dnf_saw, dnf_installed, dnf_root("never-saw")):
            assert dnf_lists(dnf) == [first]
        assert dnf_installed.installed() == second
        with pytest.raises(urllib.error.HTTPError):
            fetch(f"{url}{second}/SHA256SUMS")
    # Dated after the site before: apt takes no older InRelease than the one it has.
    assert site_module.release_date(folder / "dists/stable/Release") > dated
    assert sorted({m.parent.name for m in folder.glob("winget/manifests/*/*/*/*/*.yaml")}) == [first]
    assert json.loads((folder / "scoop" / "lastwrite.json").read_text())["version"] == first
    for name in ("lastwrite.sources", "lastwrite.repo", "scoop/lastwrite.json"):
        assert (folder / name).read_bytes() == (releases.first / name).read_bytes(), name
    assert_whole(folder, [first], releases)
    kept = sorted(folder.with_name(".site.d").glob(f"withdrawn/{second}-*"))
    assert len(kept) == 1 and tree(kept[0]) == tree(releases.second)

    # The next publish keeps it out; the same version again is refused unless asked for.
    site.publish(changed(session_env, releases, releases.first, "again"), "--force-version", folder=folder)
    assert_whole(folder, [first], releases)
    again = site.publish(releases.second, folder=folder, check=False)
    assert again.returncode == 1 and f"withdrew {second} (its files are in {kept[0]})" in again.stderr, again.stderr
    site.publish(kept[0], "--force-version", folder=folder)
    assert_whole(folder, [first, second], releases)


@pytest.mark.parametrize("fault, said", [
    ("a version it does not hold", "holds no 9.9.9"),
    ("its only version", "is the only version that {folder} holds"),
    ("no version at all", "--withdraw a.b: not a version")])
def test_a_withdrawal_that_would_leave_no_site_or_names_nothing_is_refused(
        session_env, site, releases, fault, said):
    folder = fresh_site(session_env, site, releases)
    version = {"a version it does not hold": "9.9.9", "its only version": releases.versions[0],
               "no version at all": "a.b"}[fault]
    before = tree(folder.parent)
    done = session_env.run([PUBLISH_SITE, "--withdraw", version, folder], env=site.env, check=False)
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert said.format(folder=folder) in done.stderr, done.stderr
    assert tree(folder.parent) == before


# Room: what a publish asks for is what it adds, with its margin.

NEAR = r'''
set -u
source=$1 mounted=$2 dist=$3 publish=$4 free=$5
truncate -s 256M "$mounted.image" && mkfs.ext4 -q -F -m 0 "$mounted.image" || exit 89
mount -o loop "$mounted.image" "$mounted" || exit 90
cp -a "$source/." "$mounted/" || exit 91
avail=$(df --output=avail -B1 "$mounted" | tail -1)
fallocate -l $((avail - free)) "$mounted/filler" || exit 92
df --output=used -B1 "$mounted" | tail -1
"$publish" --dist "$dist" "$mounted/site" >/dev/null; echo "status $?"
df --output=used -B1 "$mounted" | tail -1
umount "$mounted"
rm "$mounted.image"
'''


@pytest.fixture(scope="module")
def burst_site(session_env, synthetic, ninety_a_day_apart):
    """A site of 100 small versions, published a day apart but for the last ten, published in a few
    minutes: those ten generations and their indices are kept, as each was served less than a day ago."""
    folder = copy_of(session_env, ninety_a_day_apart[0], "site-burst")
    for dist in synthetic.dists(100)[90:]:
        synthetic.publish(dist, folder)
    return folder


def test_the_space_check_asks_for_what_a_publish_adds_and_its_margin(session_env, synthetic, burst_site):
    """The site of 100 versions with its history, on an ext4 image, and a release of 4 MB more: with a
    little less room than the publish says it needs, it is refused before anything is made; with that
    room, it goes through. What it asks for is what it then adds (the new generation's folders too) and
    the margin, give or take a third of what it adds, whatever the history under by-hash/ and repodata/
    and in the generations before."""
    reason = power_cut_skip("ext4")
    if reason:
        pytest.skip(reason)
    dist = synthetic.dist(100, payload=4 << 20)

    def publish_with(free):
        mounted = session_env.mkdtemp("site-near")
        done = in_namespace(session_env, NEAR, burst_site.parent, mounted, dist, PUBLISH_SITE, str(free),
                            env={**synthetic.env, "PATH": f"{session_env.env['PATH']}:/usr/sbin:/sbin"})
        assert done.returncode == 0, done.stdout + done.stderr
        before, status, after = done.stdout.split()[0], done.stdout.split()[2], done.stdout.split()[3]
        return int(status), int(after) - int(before), done.stderr

    status, _, said = publish_with(1 << 20)
    assert status == 1, said
    needed = int(re.search(r"the publish needs about (\d+) KiB", said)[1]) << 10
    status, _, said = publish_with(needed - (64 << 10))
    assert status == 1 and "needs about" in said, said
    status, added, said = publish_with(needed + (64 << 10))
    assert status == 0, said
    assert added <= needed < added + site_module.MARGIN + added // 3, (needed, added)


# Refusals that name the cause, before anything is made.

@pytest.mark.parametrize("missing", ["symbolic links", "hard links"])
def test_a_file_system_without_links_is_refused_before_anything_is_made(tmp_path, monkeypatch, missing):
    """exFAT and FAT hold neither symbolic nor hard links, which a site is made of: the system call fails
    as it does there, and the refusal says so and what to do, before the release is read."""
    def unsupported(*arguments, **options):
        raise OSError(errno.EPERM if missing == "hard links" else errno.ENOSYS, "Function not implemented")
    monkeypatch.setattr(os, "symlink" if missing == "symbolic links" else "link", unsupported)
    monkeypatch.setattr(site_module.tools, "missing", lambda *arguments, **options: [])
    (tmp_path / "www").mkdir()
    with pytest.raises(site_module.ReleaseError) as refused:
        site_module.publish(tmp_path / "no-release", tmp_path / "www" / "site", "any key")
    assert str(refused.value) == (
        f"{tmp_path}/www/site: its file system ({tmp_path}/www) cannot hold {missing}, which the site is made "
        "of (SITE is a link to a generation, whose versions are hard links to the same files): make the site "
        "on another file system (ext4, XFS, Btrfs, tmpfs) and upload what SITE/ serves")
    assert list((tmp_path / "www").iterdir()) == []


def test_a_full_tmpdir_is_named_before_anything_is_made(session_env):
    scratch = session_env.mkdtemp("site-full-tmpdir")
    (scratch / "tmp").mkdir()
    script = ('mount -t tmpfs -o size=1m tmpfs "$1" && head -c 2m /dev/zero >"$1/filler" 2>/dev/null; '
              'TMPDIR=$1 exec "$2" --dist "$3" "$4"')
    done = in_namespace(session_env, script, scratch / "tmp", PUBLISH_SITE, scratch / "dist", scratch / "site",
                        env={"LASTWRITE_GPG_KEY": "any key"})
    assert (done.returncode, done.stderr) == (1, f"publish-site: TMPDIR ({scratch / 'tmp'}) is full: the publish "
                                                 "writes a few megabytes there; free some room there, or set "
                                                 "TMPDIR to a folder that has it\n")
    assert sorted(p.name for p in scratch.iterdir()) == ["tmp"]


def test_a_publisher_killed_while_a_command_runs_leaves_none_running(session_env, site, releases):
    """kill -9 of the publisher while createrepo_c runs (a stand-in that says its process and waits) ends
    that command too."""
    folder = fresh_site(session_env, site, releases)
    stand_in = session_env.mkdtemp("site-stand-in")
    (stand_in / "createrepo_c").write_text(f'#!/bin/sh\necho $$ >"{stand_in}/pid"\nexec sleep 300\n')
    (stand_in / "createrepo_c").chmod(0o755)
    env = {**session_env.env, **site.env, "PATH": f"{stand_in}:{session_env.env['PATH']}"}
    running = subprocess.Popen([PUBLISH_SITE, "--dist", releases.second, folder], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(1200):
        if (stand_in / "pid").is_file() and (stand_in / "pid").read_text().strip():
            break
        threading.Event().wait(0.05)
    pid = int((stand_in / "pid").read_text())
    running.kill()
    running.wait()
    for _ in range(100):
        if not Path(f"/proc/{pid}").exists() or \
                Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
            break
        threading.Event().wait(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        pytest.fail("the publisher's createrepo_c outlived it")
    assert_whole(folder, [releases.versions[0]], releases)


@pytest.mark.parametrize("step", ["linked", "added", "complete", "link-made", "switched", "pruned"])
def test_a_withdrawal_killed_at_any_step_is_finished_by_the_next(session_env, site, releases, step):
    """kill -9 at a step of a withdrawal: the site is whole, with the version or without it, and the
    withdrawal run again ends well, the version kept once in .SITE.d/withdrawn/."""
    first, second = releases.versions
    folder = fresh_site(session_env, site, releases)
    site.publish(releases.second, folder=folder)
    withdraw = [PUBLISH_SITE, "--withdraw", second, folder]
    done = session_env.run(withdraw, env={**site.env, "LASTWRITE_SITE_STOP": step}, check=False)
    assert done.returncode == -signal.SIGKILL, done.stderr
    switched = site_module.STEPS.index(step) >= site_module.STEPS.index("switched")
    assert_whole(folder, [first] if switched else [first, second], releases)
    again = session_env.run(withdraw, env=site.env, check=False)
    assert (again.returncode, again.stdout) == (0, f"publish-site: {folder} holds {first}; its newest is {first}\n"), \
        again.stderr
    if site_module.STEPS.index(step) >= site_module.STEPS.index("complete"):
        assert "publish-site: finished the publish that was interrupted" in again.stderr, again.stderr
    assert_whole(folder, [first], releases)
    kept = list(folder.with_name(".site.d").glob("withdrawn/*"))
    assert len(kept) == 1 and tree(kept[0]) == tree(releases.second), kept
    assert leftovers(folder) == []
