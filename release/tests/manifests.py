"""A served release's winget and Scoop manifests, as winget and Scoop read them.

No package ships winget's published JSON schemas, so each field is checked against the rules those schemas
give (the required fields, the patterns, lengths and values allowed, no field they do not define); then
against the installers themselves: each installer's address answers with the release's file, whose
SHA-256, product code, upgrade code, architecture, publisher and version are the manifest's. The Scoop
manifest likewise: each zip's address, hash and folder, the program it names, that checkver finds this
version and that autoupdate's hash rule finds these hashes. Only addresses under the release's are
fetched: nothing leaves this machine.
"""

import hashlib
import io
import json
import re
import subprocess
import urllib.request
import zipfile
from pathlib import Path

import yaml

from release import formats

MANIFEST_VERSION = formats.WINGET_MANIFEST_VERSION
# winget's schemas' rules of the fields used here, kept with the version that the release writes.
RULES = formats.winget_rules(MANIFEST_VERSION)
FIELDS, MANIFESTS, INSTALLER, ENTRY = RULES["fields"], RULES["manifests"], RULES["installer"], RULES["entry"]
SCOOP = ({"version", "description", "homepage", "license", "architecture", "bin", "checkver", "autoupdate"}, set())

failures = []


def fail(message):
    failures.append(message)


def checked(check, *arguments):
    """The failures that a check finds, each a line."""
    failures.clear()
    check(*arguments)
    return list(failures)


def fields(what, value, rules):
    """The fields of a mapping: the required ones there, no unknown one, each as its rule says."""
    required, optional = rules
    if not isinstance(value, dict):
        fail(f"{what}: not a mapping")
        return
    for name in sorted(required - value.keys()):
        fail(f"{what}: no {name}")
    for name in sorted(value.keys() - required - optional):
        fail(f"{what}: {name} is no field of this manifest")
    for name, field in value.items():
        rule = FIELDS.get(name)
        if isinstance(rule, set):
            if field not in rule:
                fail(f"{what}: {name} {field!r} is none of {sorted(rule)}")
        elif rule:
            pattern, shortest, longest = rule
            if not isinstance(field, str) or not shortest <= len(field) <= longest \
                    or not re.fullmatch(pattern, field):
                fail(f"{what}: {name} {field!r} is not as winget's schema allows")


class Release:
    def __init__(self, folder, url, version):
        self.folder, self.url, self.version = folder, url, version

    def fetch(self, address):
        """What the server answers at an address under the release's, as bytes; None if nothing."""
        if not address.startswith(self.url):
            fail(f"{address} is not under the release's address {self.url}")
            return None
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(address, timeout=10) as answer:
                return answer.read()
        except OSError as error:
            fail(f"{address} does not answer: {error}")
            return None

    def name(self, address):
        """The release's file at an address: under the release's address, or its version's folder there."""
        name = address[len(self.url):]
        return name.removeprefix(f"{self.version}/")

    def served(self, address):
        """The release's file at an address, checked to be what the server answers there."""
        data = self.fetch(address)
        name = self.name(address)
        if data is not None and data != (self.folder / name).read_bytes():
            fail(f"{address} does not serve the release's {name}")
        return data


def msi_property(msi, name):
    table = subprocess.run(["msiinfo", "export", str(msi), "Property"], capture_output=True, text=True,
                           check=True).stdout
    return next((line.split("\t")[1].rstrip("\r") for line in table.splitlines() if line.split("\t")[0] == name), None)


def msi_architecture(msi):
    summary = subprocess.run(["msiinfo", "suminfo", str(msi)], capture_output=True, text=True, check=True).stdout
    template = re.search(r"^Template: ([^;]*);", summary, re.M).group(1)
    return {"Intel": "x86", "x64": "x64"}.get(template)


def winget(release, version, summary, licence):
    found = sorted(release.folder.glob("winget/manifests/*/**/*.yaml"))
    if len(found) != 3:
        fail(f"winget: {len(found)} manifests, not a version, an installer and a default locale manifest")
        return
    manifests = {}
    for path in found:
        manifest = yaml.safe_load(path.read_text())
        kind = manifest.get("ManifestType")
        if kind not in MANIFESTS:
            fail(f"{path.name}: ManifestType {kind!r}")
            continue
        fields(path.name, manifest, MANIFESTS[kind])
        manifests[kind] = (path, manifest)
    if len(manifests) != 3:
        return
    identifier = manifests["version"][1]["PackageIdentifier"]
    folder = Path("winget/manifests", identifier[0].lower(), *identifier.split("."), version)
    names = {"version": f"{identifier}.yaml", "installer": f"{identifier}.installer.yaml",
             "defaultLocale": f"{identifier}.locale.{manifests['version'][1]['DefaultLocale']}.yaml"}
    for kind, (path, manifest) in manifests.items():
        if path.relative_to(release.folder) != folder / names[kind]:
            fail(f"{path.relative_to(release.folder)} is not where winget-pkgs keeps it: {folder / names[kind]}")
        for name, wanted in (("PackageIdentifier", identifier), ("PackageVersion", version),
                             ("ManifestVersion", MANIFEST_VERSION)):
            if manifest.get(name) != wanted:
                fail(f"{path.name}: {name} is {manifest.get(name)!r}, not {wanted!r}")
    locale = manifests["defaultLocale"][1]
    if locale.get("PackageLocale") != manifests["version"][1]["DefaultLocale"]:
        fail("winget: the default locale manifest is not for DefaultLocale")
    for name, wanted in (("License", licence), ("ShortDescription", summary), ("PackageName", "lastwrite")):
        if locale.get(name) != wanted:
            fail(f"winget: {name} is {locale.get(name)!r}, not {wanted!r}")

    installer = manifests["installer"][1]
    if installer.get("InstallerType") != "wix" or installer.get("Scope") != "machine":
        fail("winget: the installers are not WiX MSIs installed for the machine")
    if installer.get("Commands") != ["lastwrite"]:
        fail(f"winget: Commands is {installer.get('Commands')!r}")
    msis = sorted(release.folder.glob(f"lastwrite-{version}-*.msi"))
    listed = installer.get("Installers") or []
    if len(listed) != len(msis):
        fail(f"winget: {len(listed)} installers for the release's {len(msis)}")
    for entry in listed:
        fields("winget installer", entry, INSTALLER)
        data = release.served(entry.get("InstallerUrl", ""))
        if data is None:
            continue
        msi = release.folder / release.name(entry["InstallerUrl"])
        what = f"winget's {msi.name}"
        if hashlib.sha256(data).hexdigest() != entry.get("InstallerSha256", "").lower():
            fail(f"{what}: InstallerSha256 is not the SHA-256 of what its address serves")
        if entry.get("Architecture") != msi_architecture(msi):
            fail(f"{what}: Architecture {entry.get('Architecture')} for an installer for {msi_architecture(msi)}")
        if msi_property(msi, "ALLUSERS") != "1":
            fail(f"{what}: Scope machine for an installer that is not per-machine")
        product = msi_property(msi, "ProductCode")
        if entry.get("ProductCode") != product:
            fail(f"{what}: ProductCode {entry.get('ProductCode')} is not the installer's {product}")
        entries = entry.get("AppsAndFeaturesEntries") or [{}]
        for apps in entries:
            fields(f"{what}'s AppsAndFeaturesEntries", apps, ENTRY)
        for name, wanted in (("UpgradeCode", msi_property(msi, "UpgradeCode")), ("ProductCode", product),
                             ("Publisher", msi_property(msi, "Manufacturer")), ("DisplayName", "lastwrite")):
            if entries[0].get(name) != wanted:
                fail(f"{what}: AppsAndFeaturesEntries' {name} is {entries[0].get(name)!r}, not {wanted!r}")
        # Windows' list of programs shows the installer's ProductVersion; winget takes it to be the
        # package's version unless DisplayVersion says otherwise, and winget-pkgs' reviewers strip a
        # DisplayVersion that is the package's.
        shown, installed = entries[0].get("DisplayVersion", version), msi_property(msi, "ProductVersion")
        if shown != installed:
            fail(f"{what}: winget expects version {shown!r} in Windows' list of programs, the installer "
                 f"shows {installed!r}")
        if entries[0].get("DisplayVersion") == version:
            fail(f"{what}: DisplayVersion is PackageVersion, {version!r}, which winget-pkgs' reviewers strip")
        if locale.get("Publisher") != msi_property(msi, "Manufacturer"):
            fail(f"winget: Publisher is not {msi.name}'s Manufacturer")


def scoop(release, version, summary, licence):
    manifest = json.loads((release.folder / "scoop/lastwrite.json").read_text())
    fields("scoop/lastwrite.json", manifest, SCOOP)
    for name, wanted in (("version", version), ("description", summary), ("license", licence)):
        if manifest.get(name) != wanted:
            fail(f"Scoop: {name} is {manifest.get(name)!r}, not {wanted!r}")
    if manifest.get("homepage", "").startswith(release.url):
        release.fetch(manifest["homepage"])
    architectures = manifest.get("architecture", {})
    zips = sorted(release.folder.glob(f"lastwrite-{version}-win*.zip"))
    if sorted(architectures) != ["32bit", "64bit"] or len(zips) != 2:
        fail(f"Scoop: architectures {sorted(architectures)} for the release's {len(zips)} zips")
    program = manifest.get("bin", "").replace("\\", "/")
    for architecture, entry in sorted(architectures.items()):
        what = f"Scoop's {architecture}"
        data = release.served(entry.get("url", ""))
        if data is None:
            continue
        if hashlib.sha256(data).hexdigest() != entry.get("hash"):
            fail(f"{what}: the hash is not the SHA-256 of what its address serves")
        names = zipfile.ZipFile(io.BytesIO(data)).namelist()
        if {name.split("/", 1)[0] for name in names} != {entry.get("extract_dir")}:
            fail(f"{what}: extract_dir {entry.get('extract_dir')!r} is not the folder the zip holds")
        if f"{entry.get('extract_dir')}/{program}" not in names:
            fail(f"{what}: bin {manifest.get('bin')!r} is not in the zip's folder")
        bits = {"32bit": "win32", "64bit": "win64"}[architecture]
        if not entry["url"].endswith(f"-{bits}.zip"):
            fail(f"{what}: {entry['url']} is not the {bits} zip")

        # autoupdate's hash rule finds this hash where it looks.
        rule = manifest.get("autoupdate", {}).get("hash", {})
        base, _, basename = entry["url"].rpartition("/")
        sums = release.fetch(rule.get("url", "").replace("$baseurl", base))
        pattern = rule.get("regex", "").replace("$sha256", "([a-fA-F0-9]{64})")
        pattern = pattern.replace("$basename", re.escape(basename))
        found = re.search(pattern, sums.decode(), re.M) if sums is not None else None
        if not found or found.group(1) != entry.get("hash"):
            fail(f"{what}: autoupdate's hash rule does not find its hash")
    checkver = manifest.get("checkver", {})
    text = release.fetch(checkver.get("url", ""))
    if text is None:
        found = None
    elif "jsonpath" in checkver:
        path = checkver["jsonpath"]
        found = json.loads(text).get(path[2:]) if path.startswith("$.") else None
    else:
        matched = re.search(checkver.get("regex", "^$x"), text.decode())
        found = matched and matched.group(1)
    if found != version:
        fail(f"Scoop: checkver does not find version {version}")
