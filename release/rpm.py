"""dnf's and zypper's channel: the RPMs signed, and lastwrite.repo, the .repo file that users add. The
lasting site (release/site.py) makes the repository that it names."""

import os
import shutil

from release import KEY_FILE, RPM_REPO
from release.errors import ReleaseError


def field(release, package, tag):
    """A field of an RPM's header, as rpm reads it (without reading the signature, which would open
    the machine's rpm database)."""
    return release.run("rpm", "-qp", "--nosignature", "--queryformat", f"%{{{tag}}}", package)


def sign(release):
    """The RPMs, signed in place. Debian's rpm names a gpg2 that Debian does not install; gpg is the
    same program."""
    gpg = shutil.which("gpg", path=release.env.get("PATH", os.defpath))
    try:
        release.run("rpmsign", "--define", f"__gpg {gpg}", f"--key-id={release.key}", "--addsign",
                    *release.rpms())
    except ReleaseError as error:
        raise ReleaseError(f"signing the RPMs: {error}") from None


# How long dnf keeps the repository's metadata before it asks the site again: doc/releasing.md, "How soon
# users see a new version".
METADATA_EXPIRE = "6h"


def repo_file(release):
    """lastwrite.repo, for /etc/yum.repos.d/ or zypper addrepo."""
    lines = ["[lastwrite]", "name=lastwrite", "type=rpm-md", f"baseurl={release.address}", "enabled=1",
             "autorefresh=1", f"metadata_expire={METADATA_EXPIRE}", "gpgcheck=1", "repo_gpgcheck=1",
             f"gpgkey={release.address}{KEY_FILE}"]
    (release.staging / RPM_REPO).write_text("\n".join(lines) + "\n")
