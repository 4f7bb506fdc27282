"""Publishing: what package managers and their users need, added to a packed release by the pack stage
before SHA256SUMS; what each setting adds, and each channel's module: doc/releasing.md, "Publishing".
The check stage has checked the settings and resolved LASTWRITE_GPG_KEY to one key's fingerprint, so
publishing checks only what the packages and the Windows build say of themselves. Every file but the
signatures and the signed RPMs depends only on the packed files, the builds, the settings and
SOURCE_DATE_EPOCH.
"""

import re
from dataclasses import dataclass, field
from pathlib import Path

from release import APT_SOURCE, KEY_FILE, LICENCE, RPM_REPO, formats, rpm, targets
from release.errors import ReleaseError, run

# An address, without blanks or control characters: one that held a line end would add lines of its own
# to lastwrite.repo and lastwrite.sources.
ADDRESS = re.compile(r"https?://[^/\s\x00-\x1f\x7f]+(/[^\s\x00-\x1f\x7f]*)?")


@dataclass
class StagedRelease:
    """The packed release in its staging folder, which publishing adds to: where it is, its settings, and
    what its packages say of themselves."""
    staging: Path
    work: Path
    version: str
    env: dict
    epoch: int
    key: str  # the fingerprint of LASTWRITE_GPG_KEY, or ""
    address: str  # with one "/" at its end, or ""
    rows: list = field(default_factory=list)
    summary: str = ""
    description: str = ""
    licence: str = LICENCE
    homepage: str = ""
    identifier: str = ""

    def run(self, *args, input=None, cwd=None, text=True):
        """A command's output; a failure names the command, with what it said."""
        return run(*args, input=input, cwd=cwd, text=text,
                   env=dict(self.env, TZ="UTC", LC_ALL="C", SOURCE_DATE_EPOCH=str(self.epoch)))

    def file_address(self, name):
        """Where the lasting site serves one of this release's files: ADDRESS/VERSION/NAME."""
        return f"{self.address}{self.version}/{name}"

    def rpms(self):
        return [self.staging / t.rpm(self.version) for t in targets.linux(self.rows) if t.rpm_arch]


def _facts(release):
    """What the packages say of themselves (the summary, description and homepage), and the identifier
    that the Windows build was configured with."""
    deb = release.staging / targets.linux(release.rows)[0].deb(release.version)
    lines = release.run("dpkg-deb", "--field", deb, "Description").rstrip("\n").split("\n")
    release.summary = lines[0]
    release.description = "\n".join("" if line == " ." else line[1:] for line in lines[1:])
    homepage = rpm.field(release, release.rpms()[0], "URL") if release.rpms() else ""
    release.homepage = "" if homepage == "(none)" else homepage
    build = release.work / targets.windows(release.rows)[0].target
    release.identifier = targets.build_env(build).get("LASTWRITE_PACKAGE_IDENTIFIER", "")
    # Named by a cache or an option other than the -D that the check stage reads, it is checked here:
    # it names winget's folders.
    if not formats.winget_identifier(release.identifier):
        raise ReleaseError(f"LASTWRITE_PACKAGE_IDENTIFIER is no winget identifier (Publisher.Name): "
                           f"{release.identifier}")


def publish(staging, version, env, rows, work):
    """Publishes the release of `version` in `staging`, built in `work`, with the settings of `env` as the
    check stage left them; returns the lines that say what was left out."""
    # The channels, each a module of its own, loaded only to publish: what they import is looked for first.
    from release import apt, scoop, winget
    address, key = env.get("LASTWRITE_RELEASE_URL", ""), env.get("LASTWRITE_GPG_KEY", "")
    release = StagedRelease(staging=Path(staging).resolve(), work=Path(work).resolve(), version=version, env=dict(env),
                      epoch=int(env["SOURCE_DATE_EPOCH"]), key=key, rows=rows,
                      address=address.rstrip("/") + "/" if address else "")
    _facts(release)
    said = []
    if not release.key:
        said.append(f"no LASTWRITE_GPG_KEY, so unsigned RPMs and no {KEY_FILE}: the site's "
                    "repositories take only signed releases")
    else:
        (release.staging / KEY_FILE).write_text(release.run(
            "gpg", "--batch", "--armor", "--export-options", "export-minimal", "--export", "--", release.key))
        rpm.sign(release)
    if not release.address:
        said.append("no LASTWRITE_RELEASE_URL, so no winget manifests: they give each installer's address")
        said.append("no LASTWRITE_RELEASE_URL, so no Scoop manifest: it gives each zip's address")
        if release.key:
            said.append(f"no LASTWRITE_RELEASE_URL, so no {APT_SOURCE} or {RPM_REPO}: "
                        "they give the repositories' address")
    else:
        winget.manifests(release)
        scoop.manifest(release)
        if release.key:
            apt.sources(release)
            rpm.repo_file(release)
    return said
