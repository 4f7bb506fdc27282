"""apt's channel: the source that users drop into sources.list.d, and what the lasting site's
repository (release/site.py) says in its Release.

A release holds no repository: the site makes one of every version, its
dists/stable/ a Packages (and Packages.gz) per architecture from
`apt-ftparchive packages`, and the Release over them from
`apt-ftparchive release`, signed inline (InRelease) and detached (Release.gpg).
"""

from datetime import datetime, timezone

from release import APT_SOURCE, KEY_FILE, NAME

# The one suite and component of the lasting site's repository, which lastwrite.sources names.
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
    fields = {"Origin": NAME, "Label": NAME, "Suite": SUITE, "Codename": SUITE, "Date": date(epoch),
              "Architectures": " ".join(architectures), "Components": COMPONENT, "Description": description,
              **more}
    return [f"-oAPT::FTPArchive::Release::{name}={value}" for name, value in fields.items()] + HASHES


def sources(release):
    """lastwrite.sources: apt's source in deb822 form, the key inside it."""
    from debian.deb822 import Deb822
    key = (release.staging / KEY_FILE).read_text()
    source = Deb822()
    source["Types"] = "deb"
    source["URIs"] = release.address
    source["Suites"] = SUITE
    source["Components"] = COMPONENT
    # A field's lines go on indented, an empty one as ".".
    source["Signed-By"] = "".join(f"\n {line or '.'}" for line in key.splitlines())
    (release.staging / APT_SOURCE).write_text(source.dump())
