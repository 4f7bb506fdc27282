"""The winget and Scoop manifests of the served signed release, as winget and Scoop read them."""

import json

import pytest

from release import RPM_RELEASE

from . import manifests

ANOTHER = "99.1"


@pytest.fixture(scope="module")
def served(signed, run):
    release = manifests.Release(signed.dist, signed.url, signed.version)
    deb = next(signed.dist.glob(f"lastwrite_{signed.version}_*.deb"))
    summary = run(["dpkg-deb", "--field", deb, "Description"]).stdout.splitlines()[0]
    rpm = next(signed.dist.glob(f"lastwrite-{signed.version}-{RPM_RELEASE}.*.rpm"))
    # Without reading the signature, which would open rpm's database.
    licence = run(["rpm", "-qp", "--nosignature", "--queryformat", "%{LICENSE}", rpm]).stdout
    return release, signed.version, summary, licence


def test_the_winget_manifests_follow_wingets_schemas_and_their_installers_are_served(served):
    assert manifests.checked(manifests.winget, *served) == []


def test_the_scoop_manifest_names_each_zip_as_served_and_checkver_finds_this_version(served):
    assert manifests.checked(manifests.scoop, *served) == []


def expected_address(release, version, address, newer):
    """Another version's address, from this one's: the version's own folder (a segment that is the
    version) and the file's name changed, the rest of the address as it is."""
    assert address.startswith(release), f"{address} is not under {release}"
    segments = address[len(release):].split("/")
    return release + "/".join([newer if part == version else part for part in segments[:-1]] +
                              [segments[-1].replace(f"-{version}-", f"-{newer}-")])


def autoupdated(manifest, newer):
    return {arch: {name: value.replace("$version", newer) for name, value in entry.items()}
            for arch, entry in manifest["autoupdate"]["architecture"].items()}


def test_scoop_autoupdate_gives_another_versions_addresses(signed):
    """Filled in with another version than the one it was made from, the template gives that version's
    files, as this version's addresses (which serve this version's files) give this one's."""
    manifest = json.loads((signed.dist / "scoop/lastwrite.json").read_text())
    for arch, entry in autoupdated(manifest, ANOTHER).items():
        this = manifest["architecture"][arch]
        assert entry["url"] == expected_address(signed.url, signed.version, this["url"], ANOTHER)
        assert entry["extract_dir"] == this["extract_dir"].replace(signed.version, ANOTHER)


# Publishing as the pack stage runs it, on a folder of the release's packed files, with settings as
# the check stage leaves them (the key a fingerprint); each line it says, as "publish: LINE".
PUBLISH = ("import os, sys; from pathlib import Path; from release import publish, targets\n"
           "for line in publish.publish(Path(sys.argv[1]), sys.argv[2], dict(os.environ), targets.load(),"
           " Path(sys.argv[3])):\n    print('publish:', line)")


def publish(release, folder, env, run):
    """Publishes a release folder again with the given settings, as the release does."""
    epoch = release.settings.get("source_date_epoch") or run(
        ["git", "log", "-1", "--format=%ct"], cwd=release.clone).stdout.strip()
    env = {**env, "SOURCE_DATE_EPOCH": str(epoch)}
    return run(["/usr/bin/python3", "-c", PUBLISH, folder, release.version, release.builds], cwd=release.clone,
               env=env)


# Addresses in which the version's text is found where it is no version: a template that replaced it
# everywhere would give wrong addresses for any other version.
@pytest.mark.parametrize("address", ["https://example.org/lastwrite/", "https://example.org/v{version}/",
                                     "https://example.org/lastwrite-{version}-line/",
                                     "https://mirror-{version}.example.org/lastwrite/"])
def test_scoop_autoupdate_changes_the_version_only_where_it_is_the_version(address, signed, session_env, run):
    address = address.format(version=signed.version)
    folder = session_env.mkdtemp("scoop")
    for path in signed.dist.iterdir():
        if path.name.endswith((".deb", ".rpm", ".tar.gz", ".zip", ".msi")):
            (folder / path.name).write_bytes(path.read_bytes())
    publish(signed, folder, {"LASTWRITE_RELEASE_URL": address, "LASTWRITE_GPG_KEY": ""}, run)
    manifest = json.loads((folder / "scoop/lastwrite.json").read_text())
    for arch, entry in autoupdated(manifest, ANOTHER).items():
        this = manifest["architecture"][arch]
        assert this["url"].startswith(address)
        assert entry["url"] == expected_address(address, signed.version, this["url"], ANOTHER)
