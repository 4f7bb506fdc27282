"""The versions of the outside formats that the release writes, each named once.

Every module that writes or checks one of these files imports its version
from here, so that moving to a newer one is a change of one line (and of
whatever that version asks for).
"""

# winget's manifests (the version, installer and defaultLocale manifests), as
# their ManifestVersion field and their schemas' addresses name it.
WINGET_MANIFEST_VERSION = "1.10.0"
# The address of the schema of a winget manifest of the given type.
WINGET_SCHEMA = "https://aka.ms/winget-manifest.{type}.{version}.schema.json"

# CycloneDX, the SBOMs' format: the document's specVersion.
CYCLONEDX_VERSION = "1.6"
