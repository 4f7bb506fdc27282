"""apt's channel: the repository of the .debs, and the source that users drop into sources.list.d.

The repository's root is the release folder: the .debs stay where they are,
and dists/stable/ is the index, a Packages (and Packages.gz) per architecture
from `apt-ftparchive packages`, and the Release over them from
`apt-ftparchive release`, signed inline (InRelease) and detached (Release.gpg).
"""

from datetime import datetime, timezone

from release import targets
from release.errors import PublishError

# The one suite and component, in the release's repository and in the lasting site's.
SUITE = "stable"
COMPONENT = "main"
# SHA-256 alone, as apt has wanted since it stopped trusting MD5 and SHA-1.
HASHES = ["-oAPT::FTPArchive::MD5=false", "-oAPT::FTPArchive::SHA1=false", "-oAPT::FTPArchive::SHA512=false"]


def date(epoch):
    """A Release file's Date: a time in seconds since the epoch, in UTC as apt writes it."""
    return datetime.fromtimestamp(epoch, timezone.utc).strftime("%a, %d %b %Y %H:%M:%S UTC")


def release_options(epoch, architectures, description, **more):
    """`apt-ftparchive release`'s options for a Release of the suite at the time `epoch`, with the
    fields `more` besides; SHA-256 alone."""
    fields = {"Origin": "lastwrite", "Label": "lastwrite", "Suite": SUITE, "Codename": SUITE, "Date": date(epoch),
              "Architectures": " ".join(architectures), "Components": COMPONENT, "Description": description,
              **more}
    return [f"-oAPT::FTPArchive::Release::{name}={value}" for name, value in fields.items()] + HASHES


def repository(release):
    dists = release.staging / "dists" / SUITE
    architectures = []
    for t in targets.linux(release.rows):
        architectures.append(t.debian_arch)
        folder = dists / COMPONENT / f"binary-{t.debian_arch}"
        folder.mkdir(parents=True)
        listed = release.run("apt-ftparchive", "--arch", t.debian_arch, "packages", t.deb(release.version),
                             cwd=release.staging)
        if not listed.strip():
            raise PublishError(f"apt-ftparchive listed no {t.debian_arch} package")
        (folder / "Packages").write_text(listed)
        release.run("gzip", "-9nk", folder / "Packages")
    text = release.run("apt-ftparchive", *release_options(release.epoch, architectures, release.summary),
                       "release", ".", cwd=dists)
    (dists / "Release").write_text(text)
    release.sign("--clearsign", "--output", dists / "InRelease", dists / "Release")
    release.sign("--detach-sign", "--output", dists / "Release.gpg", dists / "Release")


def sources(release):
    """lastwrite.sources: apt's source in deb822 form, the key inside it."""
    from debian.deb822 import Deb822
    key = (release.staging / "lastwrite.asc").read_text()
    source = Deb822()
    source["Types"] = "deb"
    source["URIs"] = release.address
    source["Suites"] = SUITE
    source["Components"] = COMPONENT
    # A field's lines go on indented, an empty one as ".".
    source["Signed-By"] = "".join(f"\n {line or '.'}" for line in key.splitlines())
    (release.staging / "lastwrite.sources").write_text(source.dump())
