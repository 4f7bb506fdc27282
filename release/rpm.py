"""dnf's and zypper's channel: the RPMs signed, and the .repo file users add.

A release holds no repository: the lasting site (release/site.py) makes one
of every version, repodata/ as createrepo_c makes it, its repomd.xml signed
(repomd.xml.asc).
"""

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


def createrepo(revision, folder, *options):
    """createrepo_c's command for the repository at `folder`: no sqlite databases, and the revision
    (SOURCE_DATE_EPOCH) as its time and every file's."""
    return ["createrepo_c", "--quiet", "--no-database", "--revision", str(revision), "--set-timestamp-to-revision",
            *options, str(folder)]


# How long dnf keeps the repository's metadata before it asks the site again (its default is 48 hours,
# zypper's autorefresh asks at each run): 6 hours, so that a new version reaches dnf the same day, while a
# machine that runs dnf often asks the site for repomd.xml (a few kilobytes) four times a day at most.
METADATA_EXPIRE = "6h"


def repo_file(release):
    """lastwrite.repo, for /etc/yum.repos.d/ or zypper addrepo."""
    lines = ["[lastwrite]", "name=lastwrite", "type=rpm-md", f"baseurl={release.address}", "enabled=1",
             "autorefresh=1", f"metadata_expire={METADATA_EXPIRE}", "gpgcheck=1", "repo_gpgcheck=1",
             f"gpgkey={release.address}{KEY_FILE}"]
    (release.staging / RPM_REPO).write_text("\n".join(lines) + "\n")
