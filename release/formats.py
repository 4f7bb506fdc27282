"""The versions of the outside formats that the release writes, each named once, and winget's rules.

Every module that writes or checks one of these files imports its version
from here, so that moving to a newer one is a change of one line (and of
whatever that version asks for). winget's rules are kept by manifest version:
the release and its check read the rules of WINGET_MANIFEST_VERSION, and a
version whose rules are not written here stops both, so a move to a newer
version cannot pass while the older one's rules are checked.
"""
import re

from release.errors import ReleaseError

# winget's manifests (the version, installer and defaultLocale manifests), as
# their ManifestVersion field and their schemas' addresses name it.
WINGET_MANIFEST_VERSION = "1.10.0"
# The address of the schema of a winget manifest of the given type.
WINGET_SCHEMA = "https://aka.ms/winget-manifest.{type}.{version}.schema.json"

# CycloneDX, the SBOMs' format: the document's specVersion.
CYCLONEDX_VERSION = "1.6"

# winget's published schemas, which no package ships, for the fields that the release writes, by
# manifest version: each field's (pattern, shortest, longest) or the set of values allowed; each
# kind of manifest's (fields it needs, others it may have), and an installer's and an
# AppsAndFeaturesEntries entry's.
_NAME_PART = r'[^.\s\\/:*?"<>|\x01-\x1f]{1,32}'
_LOCALE = r"([a-zA-Z]{2,3}|[iI]-[a-zA-Z]+|[xX]-[a-zA-Z]{1,8})(-[a-zA-Z]{1,8})*"
_URL = r"[Hh][Tt][Tt][Pp][Ss]?://.+"
WINGET_RULES = {
    "1.10.0": {
        "fields": {
            "PackageIdentifier": (rf"{_NAME_PART}(\.{_NAME_PART}){{1,7}}", 1, 128),
            "PackageVersion": (r'[^\\/:*?"<>|\x01-\x1f]+', 1, 128),
            "DefaultLocale": (_LOCALE, 1, 20), "PackageLocale": (_LOCALE, 1, 20),
            "ManifestVersion": (r"(0|[1-9][0-9]{0,4})(\.(0|[1-9][0-9]{0,4})){2}", 1, 20),
            "Publisher": (r".*", 2, 256), "PackageName": (r".*", 2, 256), "License": (r".*", 3, 512),
            "ShortDescription": (r".*", 3, 256), "Description": (r"(?s).*", 3, 10000), "Moniker": (r"\S+", 1, 40),
            "PackageUrl": (_URL, 1, 2000), "InstallerUrl": (_URL, 1, 2048),
            "InstallerSha256": (r"[A-Fa-f0-9]{64}", 64, 64), "ProductCode": (r".*", 1, 255),
            "UpgradeCode": (r"\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}", 38, 38),
            "DisplayName": (r".*", 1, 256), "DisplayVersion": (r".*", 1, 128),
            "Architecture": {"x86", "x64", "arm", "arm64", "neutral"},
            "InstallerType": {"msix", "msi", "appx", "exe", "zip", "inno", "nullsoft", "wix", "burn", "pwa",
                              "portable", "font"},
            "Scope": {"user", "machine"}, "UpgradeBehavior": {"install", "uninstallPrevious", "deny"},
        },
        "manifests": {
            "version": ({"PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType", "ManifestVersion"},
                        set()),
            "installer": ({"PackageIdentifier", "PackageVersion", "Installers", "ManifestType", "ManifestVersion"},
                          {"InstallerType", "Scope", "UpgradeBehavior", "Commands"}),
            "defaultLocale": ({"PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher", "PackageName",
                               "License", "ShortDescription", "ManifestType", "ManifestVersion"},
                              {"PackageUrl", "Description", "Moniker"}),
        },
        "installer": ({"Architecture", "InstallerUrl", "InstallerSha256"},
                      {"InstallerType", "Scope", "ProductCode", "AppsAndFeaturesEntries"}),
        "entry": (set(), {"DisplayName", "Publisher", "DisplayVersion", "ProductCode", "UpgradeCode"}),
    },
}


def winget_rules(version=None):
    """winget's rules for manifests of `version` (WINGET_MANIFEST_VERSION by default); a version whose
    rules are not here is refused."""
    version = version or WINGET_MANIFEST_VERSION
    if version not in WINGET_RULES:
        raise ReleaseError(f"release/formats.py has no winget rules for manifest version {version}: write "
                           f"them from its schemas beside {', '.join(WINGET_RULES)}'s")
    return WINGET_RULES[version]


def winget_identifier(text):
    """Whether `text` is a winget package identifier (Publisher.Name), as the manifests' version has it."""
    pattern, shortest, longest = winget_rules()["fields"]["PackageIdentifier"]
    return shortest <= len(text) <= longest and re.fullmatch(pattern, text) is not None
