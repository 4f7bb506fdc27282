"""winget's channel: the manifests of the installers, as winget-pkgs lays them out; what they hold:
doc/releasing.md, "Publishing". Each installer's address is where the lasting site keeps that version's
files, which never change, so every version's manifest goes on installing."""

import hashlib

import yaml

from release import NAME, formats, targets
from release.errors import ReleaseError


class _Dumper(yaml.SafeDumper):
    """YAML as a reader would write it: a text of several lines as a block."""


def _text(dumper, value):
    return dumper.represent_scalar("tag:yaml.org,2002:str", value, style="|" if "\n" in value else None)


_Dumper.add_representer(str, _text)


def properties(release, msi):
    """The installer's Property table, name: value."""
    table = release.run("msiinfo", "export", msi, "Property")
    values = {}
    for line in table.splitlines():
        name, tab, value = line.rstrip("\r").partition("\t")
        if tab:
            values[name] = value
    for name in ("ProductCode", "UpgradeCode", "Manufacturer", "ProductVersion"):
        if not values.get(name):
            raise ReleaseError(f"{msi.name} has no {name} property")
    return values


def _write(release, folder, kind, fields):
    schema = formats.WINGET_SCHEMA.format(type=kind, version=formats.WINGET_MANIFEST_VERSION)
    head = (f"# The {kind} manifest of {release.identifier} {release.version}, made by its release.\n"
            f"# yaml-language-server: $schema={schema}\n\n")
    document = {"PackageIdentifier": release.identifier, "PackageVersion": release.version, **fields,
                "ManifestType": kind, "ManifestVersion": formats.WINGET_MANIFEST_VERSION}
    name = {"version": "", "installer": ".installer", "defaultLocale": ".locale.en-US"}[kind]
    text = yaml.dump(document, Dumper=_Dumper, sort_keys=False, allow_unicode=True, width=1 << 16)
    (folder / f"{release.identifier}{name}.yaml").write_text(head + text)


def manifests(release):
    identifier, version = release.identifier, release.version
    folder = release.staging / "winget" / "manifests" / identifier[0].lower() / identifier.replace(".", "/") / version
    folder.mkdir(parents=True)
    installers = []
    publisher = None
    for t in targets.windows(release.rows):
        msi = release.staging / t.msi(version)
        values = properties(release, msi)
        publisher = publisher or values["Manufacturer"]
        entry = {"DisplayName": NAME, "Publisher": values["Manufacturer"]}
        # Windows' list of programs shows the installer's version, three fields at most; winget
        # needs it only where it is not the package's.
        if values["ProductVersion"] != version:
            entry["DisplayVersion"] = values["ProductVersion"]
        entry.update(ProductCode=values["ProductCode"], UpgradeCode=values["UpgradeCode"])
        installers.append({
            "Architecture": t.winget_arch, "InstallerUrl": release.file_address(t.msi(version)),
            "InstallerSha256": hashlib.sha256(msi.read_bytes()).hexdigest().upper(),
            "ProductCode": values["ProductCode"], "AppsAndFeaturesEntries": [entry]})
    _write(release, folder, "version", {"DefaultLocale": "en-US"})
    _write(release, folder, "installer", {"InstallerType": "wix", "Scope": "machine", "UpgradeBehavior": "install",
                                          "Commands": [NAME], "Installers": installers})
    locale = {"PackageLocale": "en-US", "Publisher": publisher, "PackageName": NAME}
    if release.homepage:
        locale["PackageUrl"] = release.homepage
    locale.update(License=release.licence, ShortDescription=release.summary, Description=release.description,
                  Moniker=NAME)
    _write(release, folder, "defaultLocale", locale)
