"""The channels' files, made from small stand-ins for a release: no build, offline, in a scratch folder.

The whole release's checks (the real clients against a served release) are
in the other test files; these try the rules that a channel's file must keep
on inputs that a release of today's version never gives (versions of one or
two fields, addresses with a port), and the settings' refusals.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest
import yaml
from debian.deb822 import Deb822

from release import apt, formats, notices, openpgp, publish, scoop, stages, targets, tools, winget
from release.errors import ReleaseError

from .conftest import throwaway_openpgp_key

ROWS = targets.load()
# The Windows files of a release of VERSION, by Scoop's architecture, from the table's columns with the
# files' forms written out rather than made with the names' own code: the zip and its folder, winget's
# architecture and the installer.
WINDOWS = {t.scoop_arch: (f"lastwrite-VERSION-{t.zip_name}.zip", f"lastwrite-VERSION-{t.zip_name}", t.msi_platform,
                          f"lastwrite-VERSION-{t.msi_platform}.msi") for t in targets.windows(ROWS)}


def windows_file(arch, which, version):
    return WINDOWS[arch][which].replace("VERSION", version)


def made(tmp_path, version, address, run=None):
    """A StagedRelease of `version` at `address`, its staging folder holding a stand-in for each zip and MSI."""
    staging = tmp_path / "staging"
    staging.mkdir()
    for t in targets.windows(ROWS):
        (staging / t.zip(version)).write_bytes(f"zip {t.target}".encode())
        (staging / t.msi(version)).write_bytes(f"msi {t.target}".encode())
    release = publish.StagedRelease(staging=staging, work=tmp_path, version=version, env={}, epoch=0, key="",
                                    address=address, rows=ROWS, summary="Print a file's last-write time",
                                    description="First line.\n\nSecond paragraph.", licence="MIT",
                                    identifier="lastwrite.lastwrite")
    if run:
        release.run = run
    return release


@pytest.mark.parametrize("version, address", [
    ("1", "http://127.0.0.1:18473/"),        # the version's digit is in the address, many times
    ("1.1", "https://example.org/v1.1.0/"),  # and its fields, as a part of another name
    ("1.0.0", "https://example.org/lastwrite/1.0.0/"),
    ("2.0.0.7", "https://example.org/"),
])
def test_scoop_autoupdate_puts_the_version_only_in_the_folder_and_the_name(tmp_path, version, address):
    release = made(tmp_path, version, address)
    scoop.manifest(release)
    manifest = json.loads((release.staging / "scoop" / "lastwrite.json").read_text())
    assert manifest["version"] == version
    assert sorted(manifest["architecture"]) == sorted(WINDOWS)
    for arch in WINDOWS:
        entry = manifest["architecture"][arch]
        assert entry["url"] == f"{address}{version}/{windows_file(arch, 0, version)}"
        assert entry["extract_dir"] == windows_file(arch, 1, version)
        update = manifest["autoupdate"]["architecture"][arch]
        # The address as it is, then the version's folder and the zip's name.
        assert update["url"] == f"{address}$version/{windows_file(arch, 0, '$version')}"
        assert update["extract_dir"] == windows_file(arch, 1, "$version")
        for newer in ("2", "10.3", version):
            assert update["url"].replace("$version", newer) == f"{address}{newer}/{windows_file(arch, 0, newer)}"
    assert manifest["checkver"] == {"url": f"{address}scoop/lastwrite.json", "jsonpath": "$.version"}
    assert manifest["homepage"] == address


def msi_table(product_version):
    """msiinfo's stand-in: the Property table of an installer of `product_version`."""
    def run(*args, **_):
        assert args[:2] == ("msiinfo", "export"), args
        name = Path(args[2]).name
        rows = {"ProductCode": "{%s}" % ("1" * 8 + "-0000-0000-0000-" + "0" * 12), "UpgradeCode": "{UPGRADE}",
                "Manufacturer": "The lastwrite developers", "ProductVersion": product_version, "ALLUSERS": "1",
                "ProductName": name}
        return "Property\tValue\r\ns72\tl0\r\nProperty\tProperty\r\n" + "".join(
            f"{key}\t{value}\r\n" for key, value in rows.items())
    return run


@pytest.mark.parametrize("version, product_version, shown", [
    ("1.0.0", "1.0.0", None),     # the same: winget needs no DisplayVersion
    ("1", "1.0.0", "1.0.0"),      # the installer's three fields
    ("1.1.0.7", "1.1.0", "1.1.0"),
    ("1.1", "1.1.0", "1.1.0"),    # and a version that YAML would read as a number
])
def test_winget_manifests(tmp_path, version, product_version, shown):
    release = made(tmp_path, version, "https://example.org/lastwrite/", msi_table(product_version))
    winget.manifests(release)
    folder = release.staging / "winget" / "manifests" / "l" / "lastwrite" / "lastwrite" / version
    files = {path.name: path.read_text() for path in folder.iterdir()}
    assert sorted(files) == ["lastwrite.lastwrite.installer.yaml", "lastwrite.lastwrite.locale.en-US.yaml",
                             "lastwrite.lastwrite.yaml"]
    for name, text in files.items():
        kind = re.search(r"winget-manifest\.(\w+)\.", text).group(1)
        document = yaml.safe_load(text)
        assert document["PackageVersion"] == version and isinstance(document["PackageVersion"], str)
        assert (document["ManifestType"], document["ManifestVersion"]) == (kind, formats.WINGET_MANIFEST_VERSION)
    installer = yaml.safe_load(files["lastwrite.lastwrite.installer.yaml"])
    assert [i["Architecture"] for i in installer["Installers"]] == [WINDOWS[arch][2] for arch in WINDOWS]
    for entry, arch in zip(installer["Installers"], WINDOWS):
        msi = windows_file(arch, 3, version)
        assert entry["InstallerUrl"] == f"https://example.org/lastwrite/{version}/{msi}"
        digest = hashlib.sha256((release.staging / msi).read_bytes()).hexdigest()
        assert entry["InstallerSha256"] == digest.upper()
        apps = entry["AppsAndFeaturesEntries"][0]
        assert apps.get("DisplayVersion") == shown
        assert apps["ProductCode"] == entry["ProductCode"].upper() == "{11111111-0000-0000-0000-000000000000}"
    locale = yaml.safe_load(files["lastwrite.lastwrite.locale.en-US.yaml"])
    assert locale["Description"] == release.description
    assert "PackageUrl" not in locale


def test_winget_refuses_an_installer_without_its_codes(tmp_path):
    def run(*args, **_):
        return "Property\tValue\r\nManufacturer\tThe lastwrite developers\r\n"
    release = made(tmp_path, "1.0.0", "https://example.org/", run)
    with pytest.raises(ReleaseError, match=r"lastwrite-1\.0\.0-\w+\.msi has no ProductCode property"):
        winget.manifests(release)


def test_apt_source_holds_the_key_as_deb822_reads_it(tmp_path):
    release = made(tmp_path, "1.0.0", "https://example.org/lastwrite/")
    key = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQENBGd\n=abcd\n-----END PGP PUBLIC KEY BLOCK-----\n"
    (release.staging / "lastwrite.asc").write_text(key)
    apt.sources(release)
    text = (release.staging / "lastwrite.sources").read_text()
    source = Deb822(text)
    assert (source["Types"], source["URIs"], source["Suites"], source["Components"]) == (
        "deb", "https://example.org/lastwrite/", "stable", "main")
    # Every line of the key, an empty one as ".", indented under the field.
    unfolded = [line[1:] for line in text.split("Signed-By:\n", 1)[1].splitlines()]
    assert [("" if line == "." else line) for line in unfolded] == key.splitlines()
    # A blank line would end the stanza, and the key with it.
    for line in text.splitlines():
        assert re.fullmatch(r"(Types|URIs|Suites|Components): \S+|Signed-By:| \S.*", line), line


def environment(**settings):
    return {"PATH": os.environ["PATH"], "HOME": os.environ.get("HOME", "/root"), **settings}


@pytest.mark.parametrize("settings, problem", [
    ({}, None),
    ({"LASTWRITE_RELEASE_URL": "https://example.org/lastwrite/"}, None),
    ({"LASTWRITE_RELEASE_URL": "ftp://example.org/"}, "LASTWRITE_RELEASE_URL is no http or https address"),
    ({"LASTWRITE_RELEASE_URL": "https://"}, "LASTWRITE_RELEASE_URL is no http or https address"),
    # A line end would add lines of its own to lastwrite.repo: gpgcheck=0, say.
    ({"LASTWRITE_RELEASE_URL": "https://example.org/\ngpgcheck=0"}, "LASTWRITE_RELEASE_URL is no http or https"),
    ({"LASTWRITE_RELEASE_URL": "https://example.org/a b/"}, "LASTWRITE_RELEASE_URL is no http or https address"),
    ({"LASTWRITE_GPG_KEY": "0xDEADBEEF", "GNUPGHOME": "/nonexistent/gnupg"},
     "LASTWRITE_GPG_KEY: no GnuPG home at /nonexistent/gnupg"),
])
def test_check_settings(settings, problem):
    problems = stages.check_settings(environment(**settings))
    assert len(problems) == (problem is not None)
    assert all(line.startswith(problem) for line in problems)


def test_check_settings_names_a_key_that_is_not_there(tmp_path):
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    problems = stages.check_settings(environment(LASTWRITE_GPG_KEY="0xDEADBEEF", GNUPGHOME=str(home)))
    subprocess.run(["gpgconf", "--kill", "all"], env={"GNUPGHOME": str(home)}, check=False)
    assert problems == ["LASTWRITE_GPG_KEY: no secret key 0xDEADBEEF"]


def test_each_missing_tool_is_named_with_its_package(tmp_path):
    # A PATH with every command of a release but createrepo_c.
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    rows = targets.load()
    commands = [tools.compiler(row)[0] for row in rows] + [c for c, _, who in tools.COMMANDS if c]
    for command in commands:
        if command != "createrepo_c" and not command.startswith("/") and shutil.which(command):
            (bin_folder / command).symlink_to(shutil.which(command))
    for check in (False, True):
        assert tools.missing(rows, check, str(bin_folder)) == ["createrepo_c (Debian's package createrepo-c) is missing"]
    assert stages.check_settings(environment(LASTWRITE_GPG_KEY="")) == []


@pytest.mark.parametrize("version, upstream", [
    ("2.36-9+deb12u15", "2.36"), ("1:12.2.0-14", "12.2.0"), ("66", "66"), ("2.36-8cross1", "2.36"),
])
def test_upstream_version(version, upstream):
    assert notices.upstream_version(version) == upstream


CROSS_LIBC = "libc6-dev-arm64-cross"


def installed(package):
    return subprocess.run(["dpkg-query", "--show", package], capture_output=True).returncode == 0


@pytest.mark.skipif(not installed(CROSS_LIBC), reason=f"{CROSS_LIBC} is not installed")
def test_a_cross_built_c_library_is_named_as_glibc_in_the_sbom():
    glibc = notices.COMPONENTS[0]
    package = notices.Package(CROSS_LIBC)
    package.files.add("libc.a")
    document = json.loads(notices.sbom([(glibc, [package])], b"program", "1.0.0", "lastwrite", "MIT",
                                       ["lastwrite-1.0.0-linux-aarch64.tar.gz"], 0))
    assert document["specVersion"] == formats.CYCLONEDX_VERSION
    [component] = document["components"]
    ancestors = {a["name"]: a for a in component["pedigree"]["ancestors"]}
    assert set(ancestors) == {"cross-toolchain-base", "glibc"}
    version = ancestors["glibc"]["version"]
    assert ancestors["glibc"]["purl"] == f"pkg:deb/debian/glibc@{version}?arch=source&distro={notices.distribution()}"
    assert component["cpe"] == f"cpe:2.3:a:gnu:glibc:{notices.upstream_version(version)}:*:*:*:*:*:*:*"
    # The licence, as the notices give it: their Licence line starts with it.
    [licence] = component["licenses"]
    text = notices.notices([(glibc, [package])])
    line = next(line for line in text.splitlines() if line.startswith("Licence: "))
    assert line.startswith(f"Licence: {licence['expression']} (")
    assert "AND" in licence["expression"] and "other free licences" in line


def linker_map(folder, *loaded, members=()):
    """A linker's map in ld's form, in a build folder of its own: LOAD lines, then the archive members."""
    build = folder / "build"
    build.mkdir()
    lines = ["Archive member included to satisfy reference by file (symbol)", ""]
    lines += [f"{archive}({member})\n                              main.o (printf)" for archive, member in members]
    lines += ["", "Memory Configuration", "", "LOAD main.o", "LOAD CMakeFiles/lastwrite.dir/posix/x.o"]
    lines += [f"LOAD {path}" for path in loaded]
    (build / "lastwrite.map").write_text("\n".join(lines) + "\n")
    return build / "lastwrite.map"


CRT = "/usr/lib/x86_64-linux-gnu/crt1.o"
LIBC = "/usr/lib/x86_64-linux-gnu/libc.a"


@pytest.mark.skipif(not (installed("libc6-dev") and Path(CRT).exists()), reason="no amd64 libc6-dev")
def test_the_notices_trace_each_file_from_outside_the_build_to_its_component(tmp_path):
    resolved = notices.resolve(linker_map(tmp_path, CRT, LIBC, members=[(LIBC, "printf.o")]))
    [(component, [package])] = resolved
    assert (component.name, package.name) == ("GNU C Library (glibc)", "libc6-dev")
    # The archive only for its members, and nothing of the build's own.
    assert package.files == {"crt1.o", "libc.a"}
    assert package.sources(component)[0][0] == "glibc"


@pytest.mark.parametrize("path, said", [
    ("/etc/hostname", "/etc/hostname was installed by no Debian package"),
    ("/usr/bin/dpkg", r"/usr/bin/dpkg \(from dpkg\) belongs to no known component: add one"),
])
def test_the_notices_never_guess_a_component(tmp_path, path, said):
    if not Path(path).exists():
        pytest.skip(f"no {path} here")
    with pytest.raises(ReleaseError, match=said):
        # As an archive's member: ld names the archive, whatever its name.
        notices.resolve(linker_map(tmp_path, members=[(path, "member.o")]))


def test_the_gpg_key_setting_resolves_to_the_fingerprint_of_one_secret_key(tmp_path):
    home = tmp_path / "gnupg"
    env = environment(GNUPGHOME=str(home))
    try:
        for name in ("first", "second"):
            primary = throwaway_openpgp_key(home, f"{name} <{name}@example.invalid>", env, usage="sign,cert")
            # A signing subkey, whose fingerprint is not the key's.
            subprocess.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-add-key", primary, "ed25519",
                            "sign", "never"], env=env, capture_output=True, check=True)
            if name == "first":
                first = primary
        assert openpgp.fingerprint("first@example.invalid", env) == first
        assert openpgp.fingerprint(first[-16:], env) == first
        with pytest.raises(ReleaseError, match=r"^LASTWRITE_GPG_KEY \(example.invalid\) names 2 secret "
                                                       r"keys \([0-9A-F]{40}, [0-9A-F]{40}\): give the fingerprint"):
            openpgp.fingerprint("example.invalid", env)
        with pytest.raises(ReleaseError, match=r"^LASTWRITE_GPG_KEY: no secret key third@example.invalid$"):
            openpgp.fingerprint("third@example.invalid", env)
        # rpm would run what a macro in the key's name says.
        with pytest.raises(ReleaseError, match=r"no secret key %\(touch"):
            openpgp.fingerprint(f"%(touch {tmp_path}/ran)", env)
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=env)
