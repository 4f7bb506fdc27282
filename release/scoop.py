"""Scoop's channel: scoop/lastwrite.json, the manifest of the zips; what it holds, and how its
`checkver` and `autoupdate` follow the lasting site: doc/releasing.md, "Publishing"."""

import hashlib
import json

from release import NAME, targets

MANIFEST = f"scoop/{NAME}.json"


def manifest(release):
    version, address = release.version, release.address
    architecture, autoupdate = {}, {}
    for t in targets.windows(release.rows):
        architecture[t.scoop_arch] = {
            "url": release.file_address(t.zip(version)),
            "hash": hashlib.sha256((release.staging / t.zip(version)).read_bytes()).hexdigest(),
            "extract_dir": t.zip_folder(version)}
        autoupdate[t.scoop_arch] = {"url": f"{address}$version/{t.zip('$version')}",
                                    "extract_dir": t.zip_folder("$version")}
    document = {
        "version": version, "description": release.summary, "homepage": release.homepage or address,
        "license": release.licence, "architecture": architecture, "bin": targets.ZIP_PROGRAM.replace("/", "\\"),
        # The site's manifest is always its newest version's.
        "checkver": {"url": f"{address}{MANIFEST}", "jsonpath": "$.version"},
        "autoupdate": {"architecture": autoupdate,
                       "hash": {"url": "$baseurl/SHA256SUMS", "regex": "$sha256\\s+\\*?$basename"}},
    }
    path = release.staging / MANIFEST
    path.parent.mkdir()
    path.write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n")
