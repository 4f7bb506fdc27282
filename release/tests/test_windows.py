"""The Windows zips and installers: what each holds, and each installer installed, run, upgraded to a
newer version (built from a scratch copy with a two-part version) and removed under Wine, in new
prefixes of its own: each a copy of one that Wine set up for the session and nothing ran in (setting one
up takes Wine some 15 s, a copy a second)."""

import concurrent.futures
import re

import pytest

from release import targets

from .conftest import STAMP_LINE
from .shipped import expect_notices, expect_text_files
from .wine import Prefix

WINDOWS = targets.windows(targets.load())
NEWER = "99.1"


@pytest.fixture(scope="module", params=WINDOWS, ids=[t.target for t in WINDOWS])
def windows(request, unsigned, unpacked, run):
    """A Windows target, with its zip and installer unpacked."""
    t = request.param
    version = unsigned.version
    if not (unpacked / t.zip(version)[:-4]).exists():
        run(["unzip", "-q", unsigned.dist / t.zip(version), "-d", unpacked])
        (unpacked / t.msi(version)).mkdir()
        run(["msiextract", "--directory", unpacked / t.msi(version), unsigned.dist / t.msi(version)])
    return t


def test_the_readmes_install_table_names_its_files(windows, unsigned):
    table = [line for line in (unsigned.clone / "README.md").read_text().splitlines() if line.startswith("|")]
    for name in (windows.zip("VERSION"), windows.msi("VERSION")):
        assert any(name in line for line in table), f"README.md's install table has no {name}"


def test_the_zip_holds_its_files_and_nothing_else(windows, unsigned, run):
    folder = windows.zip(unsigned.version)[:-4]
    listed = run(["unzip", "-Z1", unsigned.dist / windows.zip(unsigned.version)]).stdout.split()
    assert sorted(name for name in listed if not name.endswith("/")) == \
        [f"{folder}/{name}" for name in ("LICENSE", "README.md", "THIRD-PARTY-NOTICES", "bin/lastwrite.exe")]


def test_the_zips_notices_name_what_is_linked_in(windows, unsigned, unpacked):
    expect_notices(unpacked / windows.zip(unsigned.version)[:-4] / "THIRD-PARTY-NOTICES",
                   ["mingw-w64 runtime", "GCC runtime libraries (libgcc, libstdc++)"])


def test_the_zips_text_files_end_lines_as_windows_and_link_beside_them(windows, unsigned, unpacked):
    expect_text_files(unpacked / windows.zip(unsigned.version)[:-4], crlf=True)


def test_the_installer_holds_its_files_and_nothing_else(windows, unsigned, run):
    table = run(["msiinfo", "export", unsigned.dist / windows.msi(unsigned.version), "File"]).stdout
    assert sorted(line.split("\t")[2] for line in table.splitlines()[3:]) == \
        ["LICENSE", "README.md", "THIRD-PARTY-NOTICES", "lastwrite.exe"]


def test_the_installers_text_files_end_lines_as_windows_and_link_beside_them(windows, unsigned, unpacked):
    # The folder that holds them, named for the installer's folder property.
    exe = next((unpacked / windows.msi(unsigned.version)).rglob("lastwrite.exe"))
    expect_text_files(exe.parent, crlf=True)


# A newer version, with a two-part version number, from a scratch copy.

@pytest.fixture(scope="module")
def newer_source(unsigned, session_env, run):
    newer = session_env.scratch / "newer"
    run(["git", "clone", "--quiet", unsigned.clone, newer])
    lists = newer / "CMakeLists.txt"
    lists.write_text(re.sub(r"^project\(lastwrite VERSION [0-9.]*", f"project(lastwrite VERSION {NEWER}",
                            lists.read_text(), count=1, flags=re.M))
    return newer


def configure_fails(run, source, build):
    done = run(["cmake", "-S", source, "-B", build], check=False)
    assert done.returncode != 0, "it configured"
    return " ".join((done.stdout + done.stderr).split())


def with_section(changelog, heading):
    text = changelog.read_text()
    at = text.index("\n## [") + 1
    return text[:at] + f"{heading}\n\n- A newer version, to check upgrades.\n\n" + text[at:]


def bumped_copy(newer_source, session_env, run, name):
    """Another copy of the newer source, its changelog as committed."""
    copy = session_env.scratch / name
    run(["git", "clone", "--quiet", newer_source, copy])
    (copy / "CMakeLists.txt").write_text((newer_source / "CMakeLists.txt").read_text())
    return copy


def test_a_version_without_its_changelog_section_does_not_configure(newer_source, run, session_env):
    unlogged = bumped_copy(newer_source, session_env, run, "unlogged")
    said = configure_fails(run, unlogged, unlogged / "out/unlogged")
    assert f"Add a section for {NEWER} at the top of CHANGELOG.md" in said


def test_a_changelog_section_dated_otherwise_does_not_configure(newer_source, run, session_env):
    misdated = bumped_copy(newer_source, session_env, run, "misdated")
    changelog = misdated / "CHANGELOG.md"
    changelog.write_text(with_section(changelog, f"## [{NEWER}] - Fri, 01 Jan 2100"))
    assert "has no date of the form YYYY-MM-DD" in configure_fails(run, misdated, misdated / "out/misdated")


@pytest.fixture(scope="module")
def newer(newer_source, run):
    """The newer version's installers, each target's build folder."""
    changelog = newer_source / "CHANGELOG.md"
    if f"## [{NEWER}]" not in changelog.read_text():
        changelog.write_text(with_section(changelog, f"## [{NEWER}] - 2100-01-01"))

    def build(t):
        run(["cmake", "--preset", t.target, "-S", newer_source, "-B", newer_source / "out" / t.target,
             "-DLASTWRITE_BUILD_TESTS=OFF"])
        run(["cmake", "--build", newer_source / "out" / t.target, "--target", "msi"])

    # Side by side: a configure is one process.
    with concurrent.futures.ThreadPoolExecutor(len(WINDOWS)) as pool:
        list(pool.map(build, WINDOWS))
    return newer_source


def test_the_newer_exe_carries_its_version(windows, newer, run):
    build = newer / "out" / windows.target
    assert "FILEVERSION 99,1,0,0" in (build / "lastwrite.rc").read_text().splitlines()
    env = targets.build_env(build)
    licence = next(line for line in (newer / "LICENSE").read_text().splitlines() if line.startswith("Copyright "))
    run(["/usr/bin/python3", newer / "tests/executable_headers.py", "--version", NEWER, "--description",
         env["LASTWRITE_DESCRIPTION"], "--copyright", licence, "--machine", windows.windows_cpu,
         build / "lastwrite.exe"])


# Under Wine.

ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


class Installer:
    def __init__(self, run, msi):
        self.msi = msi
        self.properties = dict(line.rstrip("\r").split("\t", 1)[:2] for line in
                               run(["msiinfo", "export", msi, "Property"]).stdout.splitlines()[3:] if "\t" in line)
        template = re.search(r"^Template: ([^;]*);", run(["msiinfo", "suminfo", msi]).stdout, re.M).group(1)
        self.bits = {"x64": 64, "Intel": 32}[template]
        self.folder = r"C:\Program Files\lastwrite" if self.bits == 64 else r"C:\Program Files (x86)\lastwrite"

    def installed(self, prefix):
        return prefix.path / "drive_c" / self.folder[3:].replace("\\", "/")

    def listing(self, prefix):
        """What Add/Remove Programs lists for it: its values by name, or none."""
        return prefix.values(f"{UNINSTALL}\\{self.properties['ProductCode']}", self.bits)


def path_entries(prefix):
    return [entry for entry in prefix.registry(ENVIRONMENT, "PATH").split(";") if entry]


def expect_installed(prefix, installer, before, stamped_file, console=True):
    assert sorted(p.name for p in installer.installed(prefix).iterdir()) == \
        ["LICENSE", "README.md", "THIRD-PARTY-NOTICES", "lastwrite.exe"]
    assert path_entries(prefix) == before + [installer.folder + "\\"], "the folder is not appended to PATH"
    if console:
        # A new console, which reads PATH afresh.
        shown = prefix.run(["cmd", "/c", "lastwrite", "Z:" + str(stamped_file).replace("/", "\\")]).stdout
        assert shown.replace("\n", "").rstrip("\r") == STAMP_LINE
    listed = installer.listing(prefix)
    assert listed.get("DisplayVersion") == installer.properties["ProductVersion"]
    assert listed.get("DisplayName") == "lastwrite"
    assert listed.get("Publisher") == installer.properties["Manufacturer"]


def expect_removed(prefix, installers, before):
    assert not installers[0].installed(prefix).exists(), "left behind"
    assert path_entries(prefix) == before, "PATH keeps the folder"
    assert all(installer.listing(prefix).get("DisplayVersion", "") == "" for installer in installers), \
        "still listed in Add/Remove Programs"


@pytest.fixture
def prefix(session_env, wine_prefixes):
    made = []

    def new(name, arch="win64"):
        made.append(Prefix(session_env, name, arch, like=wine_prefixes(arch)))
        return made[-1]

    yield new
    written = []
    for each in made:
        each.stop()
        written += each.written()
    if written:
        pytest.fail(f"Wine wrote into files that the set-up prefix shares: {', '.join(written[:5])}", pytrace=False)


def test_the_installer_installs_runs_from_path_is_listed_and_is_removed(windows, unsigned, prefix, run,
                                                                        stamped_file):
    installer = Installer(run, unsigned.dist / windows.msi(unsigned.version))
    wine = prefix("install")
    before = path_entries(wine)
    assert wine.run(["msiexec", "/i", installer.msi, "/qn"]).returncode == 0
    expect_installed(wine, installer, before, stamped_file)
    assert wine.run(["msiexec", "/x", installer.msi, "/qn"]).returncode == 0
    expect_removed(wine, [installer], before)


def test_the_newer_version_replaces_it_and_it_is_then_refused(windows, unsigned, newer, prefix, run,
                                                              stamped_file):
    """Wine 8 leaves the separator of an appended PATH entry that it removes, and its cmd then stops
    searching PATH at the empty entry; Windows does neither: after an upgrade the console is not tried."""
    older = Installer(run, unsigned.dist / windows.msi(unsigned.version))
    newer_installer = Installer(run, newer / "out" / windows.target / windows.msi(NEWER))
    wine = prefix("upgrade")
    before = path_entries(wine)
    assert wine.run(["msiexec", "/i", older.msi, "/qn"]).returncode == 0
    assert wine.run(["msiexec", "/i", newer_installer.msi, "/qn"]).returncode == 0
    expect_installed(wine, newer_installer, before, stamped_file, console=False)
    assert older.listing(wine).get("DisplayVersion", "") == "", "the older version is still installed beside the newer"
    # Refused by the launch condition that carries the message, which a silent install does not show.
    assert wine.run(["msiexec", "/i", older.msi, "/qn"]).returncode != 0, "installed over the newer version"
    conditions = run(["msiinfo", "export", older.msi, "LaunchCondition"]).stdout
    assert "NOT WIX_DOWNGRADE_DETECTED\tA newer version of lastwrite is already installed" in conditions
    expect_installed(wine, newer_installer, before, stamped_file, console=False)
    assert wine.run(["msiexec", "/x", newer_installer.msi, "/qn"]).returncode == 0
    expect_removed(wine, [older, newer_installer], before)


@pytest.mark.parametrize("target", [t for t in WINDOWS if t.winget_arch == "x64"], ids=lambda t: t.target)
def test_a_64_bit_installer_is_refused_on_32_bit_windows(target, unsigned, prefix, run):
    installer = Installer(run, unsigned.dist / target.msi(unsigned.version))
    assert installer.bits == 64, "an x64 installer for 32-bit Windows"
    wine = prefix("32-bit", "win32")
    assert wine.run(["msiexec", "/i", installer.msi, "/qn"]).returncode != 0, "installed on 32-bit Windows"
    assert not installer.installed(wine).exists(), "left files on 32-bit Windows"
