"""lastwrite's release program (doc/releasing.md). The package's facts, each named here alone:
CMakeLists.txt reads LICENCE and RPM_RELEASE from these lines as they are written."""

# The package's name, in every package, archive, manifest and repository.
NAME = "lastwrite"
# The licence, as an SPDX identifier: the RPMs' License, the SBOMs', winget's and Scoop's; Debian's
# copyright file names it as Debian does (Expat), which CMakeLists.txt makes from it.
LICENCE = "MIT"
# The RPMs' release number, in their file names and their changelog.
RPM_RELEASE = "1"
# What a signed and published release holds for the package managers beside its packages: the signing
# key, apt's source and dnf's and zypper's repository file.
KEY_FILE, APT_SOURCE, RPM_REPO = f"{NAME}.asc", f"{NAME}.sources", f"{NAME}.repo"
