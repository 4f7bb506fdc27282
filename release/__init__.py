"""lastwrite's release program (doc/releasing.md).

The package's facts are cmake/targets', read by release/targets.py: NAME, LICENCE and RPM_RELEASE here
are its name, licence and RPM release, and the files named after the package follow from its name. Each
is read when it is first asked for, so that a table that cannot be read is the release's own refusal.
"""
import importlib

# The facts, by the setting of cmake/targets that gives each.
_FACTS = {"NAME": "name", "LICENCE": "licence", "RPM_RELEASE": "rpm_release"}
# What a signed and published release holds for the package managers beside its packages, named after
# the package: the signing key, apt's source and dnf's and zypper's repository file.
_NAMED = {"KEY_FILE": ".asc", "APT_SOURCE": ".sources", "RPM_REPO": ".repo"}


def __getattr__(attribute):
    if attribute in _FACTS:
        return importlib.import_module("release.targets").package()[_FACTS[attribute]]
    if attribute in _NAMED:
        return importlib.import_module("release.targets").package()["name"] + _NAMED[attribute]
    raise AttributeError(f"module 'release' has no attribute {attribute!r}")
