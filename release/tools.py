"""The commands that a release and its check run, each with the Debian package that brings it.

`python3 -m release --packages` prints the packages, for apt-get (`--packages tests`, those of the
program's own tests); the check stage looks for every
command of a release before anything is built. The compilers come from the table of targets.
"""
import importlib.util
import os
import shutil
import subprocess

from release import targets

# Who needs a command: every release (one that signs included: its packages come all the same), or
# the check alone (tools/check-release and its tests).
RELEASE, CHECK = "release", "check"
# (command, Debian package, who needs it): a command on PATH, or a program's path; None where only
# the package's files are needed.
COMMANDS = [
    ("cmake", "cmake", RELEASE),
    ("cpack", "cmake", RELEASE),
    ("make", "make", RELEASE),
    ("git", "git", RELEASE),
    ("python3", "python3", RELEASE),
    ("readelf", "binutils", RELEASE),
    ("dpkg-deb", "dpkg", RELEASE),
    ("dpkg-query", "dpkg", RELEASE),
    ("dpkg-shlibdeps", "dpkg-dev", RELEASE),
    ("dpkg-architecture", "dpkg-dev", RELEASE),
    ("rpm", "rpm", RELEASE),
    ("rpmbuild", "rpm", RELEASE),
    ("rpmsign", "rpm", RELEASE),
    ("rpm2cpio", "rpm2cpio", RELEASE),
    ("cpio", "cpio", RELEASE),
    ("wixl", "wixl", RELEASE),
    ("msibuild", "msitools", RELEASE),
    ("msiinfo", "msitools", RELEASE),
    ("msiextract", "msitools", RELEASE),
    ("faketime", "faketime", RELEASE),
    ("gzip", "gzip", RELEASE),
    ("zip", "zip", RELEASE),
    ("apt-ftparchive", "apt-utils", RELEASE),
    ("createrepo_c", "createrepo-c", RELEASE),
    ("osslsigncode", "osslsigncode", RELEASE),
    ("openssl", "openssl", RELEASE),
    ("gpg", "gnupg", RELEASE),
    ("unzip", "unzip", CHECK),
    ("tar", "tar", RELEASE),
    ("sha256sum", "coreutils", CHECK),
    ("unshare", "util-linux", CHECK),
    ("mount", "mount", CHECK),
    ("ip", "iproute2", CHECK),
    ("disorderfs", "disorderfs", CHECK),
    ("fusermount", "fuse", CHECK),
    # The site's power cuts, on loop images of XFS and ext4.
    ("xfs_io", "xfsprogs", CHECK),
    ("mkfs.xfs", "xfsprogs", CHECK),
    ("mkfs.ext4", "e2fsprogs", CHECK),
    ("losetup", "mount", CHECK),
    ("diffoscope", "diffoscope", CHECK),
    ("lintian", "lintian", CHECK),
    ("rpmlint", "rpmlint", CHECK),
    ("man", "man-db", CHECK),
    ("file", "file", CHECK),
    ("gpgconf", "gnupg", CHECK),
    ("gpgv", "gpgv", CHECK),
    ("apt-get", "apt", CHECK),
    ("apt-cache", "apt", CHECK),
    ("dnf", "dnf", CHECK),
    ("zypper", "zypper", CHECK),
    ("wine", "wine", CHECK),
    ("wineserver", "wine", CHECK),
    ("/usr/lib/wine/wine64", "wine64", CHECK),
    (None, "wine32:i386", CHECK),
    ("qemu-aarch64-static", "qemu-user-static", CHECK),
]
# The Python modules that /usr/bin/python3 imports, in the same form.
MODULES = [
    ("debian.changelog", "python3-debian", RELEASE),
    ("debian.deb822", "python3-debian", RELEASE),
    ("yaml", "python3-yaml", RELEASE),
    ("pytest", "python3-pytest", CHECK),
    ("jsonschema", "python3-jsonschema", CHECK),
    ("pefile", "python3-pefile", CHECK),
]

# What the program's own tests need beside a compiler, CMake and Python (`tools/release --packages
# tests`, the README's line): by names that Debian 12 and 13 and Ubuntu 24.04 all have, none with a
# version in it, and all that a container's minimal root lacks: mount and util-linux for the cases in
# namespaces of their own, acl and libcap2-bin for access lists and file capabilities, e2fsprogs for
# the damaged inode, dpkg-dev and python3-debian for the packaging test's .deb, tzdata for the zones.
TESTS = ["acl", "dpkg-dev", "e2fsprogs", "googletest", "libcap2-bin", "mount", "python3-debian", "tzdata",
         "util-linux", "valgrind"]
# Debian 13 and later keep the zones that count leap seconds (right/) apart, in tzdata-legacy, which
# Debian 12 does not have: the list names it where apt knows it.
RIGHT_ZONES = "tzdata-legacy"


def tests():
    """The tests' packages for this system: TESTS, and the right/ zones' package where it has one."""
    shown = subprocess.run(["apt-cache", "show", RIGHT_ZONES], capture_output=True) \
        if shutil.which("apt-cache") else None
    return TESTS + ([RIGHT_ZONES] if shown and shown.returncode == 0 else [])
# What CI's other stages need, listed with the release's: the linters and the fuzzer (tools/lint,
# fuzz/run), clang 14's, whose formatting the tree follows, as Debian 12 has them; mmdebstrap, which
# makes the fresh roots that the README's lines are tried in (.ci/fresh_roots.py).
CI = ["clang-14", "clang-format-14", "clang-tidy-14", "libclang-rt-14-dev", "mmdebstrap", "shellcheck"]

# What tools/publish-site runs (release/site.py), of the commands and modules above: it builds nothing.
SITE = ("apt-ftparchive", "createrepo_c", "dpkg-deb", "gpg", "gpgv", "debian.deb822")


def compiler(row):
    """The compiler command of a target of the table, and its Debian package."""
    if row.runs == "native":
        return "g++", "g++"
    if row.runs == "qemu-user":
        return f"{row.triplet}-g++", f"g++-{row.triplet}"
    if row.runs in ("wine", "wine64"):
        cpu = row.triplet.split("-")[0].replace("_", "-")
        return f"{row.triplet}-g++-posix", f"g++-mingw-w64-{cpu}"
    raise targets.TableError(f"cmake/targets: {row.target} runs under \"{row.runs}\", "
                             "which has no compiler package here")


def packages(rows):
    """Every Debian package that a release, its check and CI's other stages need, sorted, once each."""
    return sorted({compiler(row)[1] for row in rows} | {package for _, package, _ in COMMANDS + MODULES}
                  | set(CI))


def missing(rows, check=False, path=None, only=None):
    """A line for each command and module of a release (and of its check, with check) that is not here,
    naming its Debian package; the commands are looked for on path, PATH by default. With only (a
    group such as SITE), those commands and modules alone, and no compiler."""
    def wanted(table):
        return [(name, package) for name, package, who in table
                if name and (name in only if only is not None else who == RELEASE or check)]
    compilers = [compiler(row) for row in rows] if only is None else []
    lines = [f"{command} (Debian's package {package}) is missing"
             for command, package in compilers + wanted(COMMANDS)
             if not (os.access(command, os.X_OK) if command.startswith("/") else shutil.which(command, path=path))]
    lines += [f"Python's module {module} (Debian's package {package}) is missing"
              for module, package in wanted(MODULES) if not _importable(module)]
    return lines


def _importable(module):
    try:
        return importlib.util.find_spec(module) is not None
    except ImportError:
        return False
