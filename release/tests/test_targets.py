"""The table of targets as the build and the scripts take it: the cross builds' emulator and its
processors, in scratch build folders."""

import re
import shutil
import subprocess

import pytest

from release import targets

ROWS = {t.target: t for t in targets.load()}


def configure(tmp_path, target, emulator_list):
    """Configures TARGET's preset with a stand-in for its emulator that lists EMULATOR_LIST for -cpu help
    (and ends with status 1, as qemu does), and returns what CMake said."""
    if not shutil.which(f"{ROWS[target].triplet}-g++"):
        pytest.skip(f"no {ROWS[target].triplet}-g++ here to configure {target} with")
    emulator = tmp_path / "qemu"
    emulator.write_text("#!/bin/sh\ncat <<'EOF'\n" + emulator_list + "EOF\nexit 1\n")
    emulator.chmod(0o755)
    done = subprocess.run(["cmake", "-S", targets.ROOT, "-B", tmp_path / "build", "--preset", target,
                           f"-DLASTWRITE_QEMU_PROGRAM={emulator}"], capture_output=True, text=True)
    return done, emulator


@pytest.mark.parametrize("target, listed, said", [
    ("mipsel", "MIPS '4Kc'\nMIPS '24KEc'\n", 'column qemu_cpu: {emulator} knows no processor "24Kf"'),
    # qemu-hppa's and qemu-microblaze's list, which the row of such an emulator gives as "-".
    ("armel", "", 'column qemu_cpu: {emulator} lists no processors'),
])
def test_a_processor_that_the_emulator_lacks_is_the_configure_s_one_error(tmp_path, target, listed, said):
    done, emulator = configure(tmp_path, target, listed)
    assert done.returncode != 0
    errors = re.findall(r"^CMake Error.*", done.stderr, re.MULTILINE)
    assert len(errors) == 1, done.stderr
    assert said.format(emulator=emulator) in " ".join(done.stderr.split()), done.stderr


def test_a_processor_that_the_emulator_lists_with_blanks_is_taken_with_dashes(tmp_path):
    """qemu-sparc64 lists "TI UltraSparc IIi" and takes TI-UltraSparc-IIi; here armhf's cortex-a7, so listed."""
    done, emulator = configure(tmp_path, "armhf", "ARM cortex a7\nARM cortex a15\n")
    assert done.returncode == 0, done.stderr
    env = targets.build_env(tmp_path / "build")
    assert env["LASTWRITE_RUNNER"].split()[:3] == [str(emulator), "-cpu", "cortex-a7"]


SETTINGS = """name = lastwrite
licence = MIT
rpm_release = 1
deb = {name}_{version}_{debian_arch}.deb
rpm = {name}-{version}-{rpm_release}.{rpm_arch}.rpm
tarball = {name}-{version}-linux-{tarball_name}.tar.gz
zip = {name}-{version}-{zip_name}.zip
msi = {name}-{version}-{msi_platform}.msi
"""
HEADER = ("target triplet debian_arch machine tarball_name rpm_arch qemu qemu_cpu access_syscall windows_cpu zip_name "
          "msi_platform scoop_arch runs what\n")
AMD64 = "default x86_64-linux-gnu amd64 x86_64 x86_64 x86_64 x86_64 - yes - - - - native Linux on x86-64\n"
WIN32 = "windows i686-w64-mingw32 - - - - - - - x86 win32 x86 32bit wine 32-bit Windows on x86\n"


@pytest.mark.parametrize("row, said", [
    ("armel arm-linux-gnueabi armel armv6l armv5tel - arm arm1176,arm926 yes - - - - qemu-user ARM",
     "row armel: column machine must give one machine for each processor of qemu_cpu"),
    ("mipsel mipsel-linux-gnu mipsel mips mipsel - - 24Kf yes - - - - qemu-user MIPS",
     "row mipsel: runs under qemu-user, so column qemu must name the emulator"),
    ("mipsel mipsel-linux-gnu mipsel mips mipsel - mipsel 24Kf yes - - - - qemu MIPS",
     'row mipsel: column runs is "qemu", not one of'),
    ("mipsel mipsel-linux-gnu mipsel", "row mipsel: 3 values where the table has 15 columns (machine, "),
])
def test_a_row_that_the_scripts_cannot_take_is_refused_naming_the_row_and_the_column(tmp_path, row, said):
    table = tmp_path / "targets"
    table.write_text(SETTINGS + HEADER + row + "\n")
    line = SETTINGS.count("\n") + 2
    with pytest.raises(targets.TableError, match=f"^{re.escape(str(table))}:{line}: {re.escape(said)}"):
        targets.load(table)


def test_the_files_are_named_by_the_settings_for_the_scripts_and_the_build_alike(tmp_path):
    table = tmp_path / "targets"
    table.write_text(SETTINGS.replace("{name}_{version}_{debian_arch}.deb", "{name}-{debian_arch}-{version}.deb")
                     .replace("rpm_release = 1", "rpm_release = 3") + HEADER + AMD64 + WIN32)
    linux, windows = targets.load(table)
    assert (linux.deb("2.0"), linux.deb_sbom("2.0"), linux.rpm("2.0"), linux.tarball("2.0"), linux.zip("2.0")) == \
        ("lastwrite-amd64-2.0.deb", "lastwrite-amd64-2.0.cdx.json", "lastwrite-2.0-3.x86_64.rpm",
         "lastwrite-2.0-linux-x86_64", None)
    assert (windows.zip_folder("2.0"), windows.msi("2.0"), windows.deb("2.0")) == \
        ("lastwrite-2.0-win32", "lastwrite-2.0-x86.msi", None)
    given = targets.cmake(targets.read(table), "triplet", "x86_64-linux-gnu")
    assert "set(LASTWRITE_DEB [==[lastwrite-amd64-{version}.deb]==])" in given.splitlines()
    assert "set(LASTWRITE_RPM_RELEASE [==[3]==])" in given.splitlines()
    assert "set(LASTWRITE_ZIP [==[]==])" in given.splitlines()


@pytest.mark.parametrize("change, said", [
    (("debian_arch ", "debain_arch "), 'no column "debian_arch" in the line that names the columns'),
    (("rpm_release = 1\n", ""), 'no setting "rpm_release" (a line "rpm_release = ...") before the table'),
    (("{debian_arch}.deb", "{debain_arch}.deb"), 'the setting "deb" names {debain_arch}, which is no column, no '
                                                 'fact and not {version}'),
    (("{msi_platform}.msi", "{msi_platform}.exe"), 'the setting "msi" must end in .msi'),
    (("licence = MIT\n", "licence = MIT\nlicence = MIT\n"), 'the setting "licence" is given twice'),
])
def test_a_table_without_what_a_reader_needs_is_refused_naming_it(tmp_path, change, said):
    table = tmp_path / "targets"
    table.write_text((SETTINGS + HEADER + AMD64).replace(*change, 1))
    with pytest.raises(targets.TableError, match=re.escape(said)):
        targets.read(table)


def copy_of_the_tree(tmp_path):
    """A copy of the tree's files, and its table's path."""
    source = tmp_path / "source"
    shutil.copytree(targets.ROOT, source, ignore=shutil.ignore_patterns(".git", "out", "dist", "build"))
    return source, source / "cmake" / "targets"


def test_the_configure_refuses_a_table_without_a_column_naming_it(tmp_path):
    """The build takes the table from release/targets.py, which refuses it as it refuses it to the scripts."""
    source, table = copy_of_the_tree(tmp_path)
    table.write_text(re.sub(r"^(target .*) rpm_arch ", r"\1 rpm_architecture ", table.read_text(), flags=re.MULTILINE))
    done = subprocess.run(["cmake", "-S", source, "-B", tmp_path / "build"], capture_output=True, text=True)
    assert done.returncode != 0
    assert f'{table}: no column "rpm_arch" in the line that names the columns' in " ".join(done.stderr.split())


def test_the_release_refuses_a_table_without_a_fact_in_a_line(tmp_path):
    """The release's modules take the package's facts from the table as they load."""
    source, table = copy_of_the_tree(tmp_path)
    table.write_text(re.sub(r"^licence += MIT\n", "", table.read_text(), flags=re.MULTILINE))
    for arguments in ([], ["--packages"]):
        done = subprocess.run([source / "tools" / "release", *arguments], capture_output=True, text=True)
        assert (done.returncode, done.stderr) == \
            (1, f'release: {table}: no setting "licence" (a line "licence = ...") before the table\n')


def test_a_row_whose_emulator_takes_no_processor_runs_it_without_one(tmp_path):
    table = tmp_path / "targets"
    table.write_text(SETTINGS + HEADER + "hppa hppa-linux-gnu hppa parisc hppa - hppa - yes - - - - qemu-user Linux on PA-RISC\n")
    [row] = targets.load(table)
    assert row.cpus == () and row.machines == ("parisc",)
    assert '"displayName": "Linux on PA-RISC (hppa-linux-gnu), tested under qemu-user",' in targets.presets([row])
