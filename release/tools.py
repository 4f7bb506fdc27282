"""The commands that a release and its check run, each with the Debian package that brings it.

`python3 -m release --packages` prints the packages, for apt-get; the check stage looks for every
command of a release before anything is built. The compilers come from the table of targets.
"""
import importlib.util
import shutil

from release import targets

# (command, package, for the check alone): a command on PATH, or a Python module that /usr/bin/python3
# imports (a dotted name); None where the check alone needs the package's files.
COMMANDS = [
    ("cmake", "cmake", False),
    ("cpack", "cmake", False),
    ("make", "make", False),
    ("git", "git", False),
    ("python3", "python3", False),
    ("debian.changelog", "python3-debian", False),
    ("readelf", "binutils", False),
    ("dpkg-deb", "dpkg", False),
    ("dpkg-shlibdeps", "dpkg-dev", False),
    ("dpkg-architecture", "dpkg-dev", False),
    ("rpmbuild", "rpm", False),
    ("rpm2cpio", "rpm", False),
    ("cpio", "cpio", False),
    ("wixl", "wixl", False),
    ("msibuild", "msitools", False),
    ("msiinfo", "msitools", False),
    ("msiextract", "msitools", False),
    ("faketime", "faketime", False),
    ("gzip", "gzip", False),
    ("unzip", "unzip", False),
    ("zip", "zip", False),
    ("jq", "jq", False),
    ("apt-ftparchive", "apt-utils", False),
    ("createrepo_c", "createrepo-c", False),
    ("rpmsign", "rpm", False),
    ("osslsigncode", "osslsigncode", False),
    ("openssl", "openssl", False),
    ("gpg", "gnupg", False),
    ("lintian", "lintian", True),
    ("rpmlint", "rpmlint", True),
    ("man", "man-db", True),
    ("file", "file", True),
    ("wine", "wine", True),
    (None, "wine64", True),
    (None, "wine32:i386", True),
    ("dnf", "dnf", True),
    ("curl", "curl", True),
    ("disorderfs", "disorderfs", True),
    ("diffoscope", "diffoscope", True),
    ("qemu-aarch64-static", "qemu-user-static", True),
    (None, "python3-pytest", True),
    (None, "python3-yaml", True),
    (None, "python3-pefile", True),
    (None, "python3-jsonschema", True),
]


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
    """Every Debian package that a release and its check need, sorted, once each."""
    return sorted({compiler(row)[1] for row in rows} | {package for _, package, _ in COMMANDS})


def for_check():
    """The commands and modules that the check runs besides a release's, each with its package."""
    return [(command, package) for command, package, check in COMMANDS if check and command]


def missing(rows):
    """A line for each command of a release that is not on PATH, naming its package."""
    commands = [compiler(row) for row in rows] + [(c, p) for c, p, check in COMMANDS if c and not check]
    return [f"{command} (Debian's package {package}) is missing"
            for command, package in commands if not _found(command)]


def _found(command):
    if "." in command:
        try:
            return importlib.util.find_spec(command) is not None
        except ImportError:
            return False
    return shutil.which(command) is not None
