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


def test_a_row_whose_emulator_takes_no_processor_runs_it_without_one(tmp_path):
    table = tmp_path / "targets"
    table.write_text("target triplet debian_arch machine tarball_name rpm_arch qemu qemu_cpu access_syscall windows_cpu "
                     "zip_name msi_platform scoop_arch runs what\n"
                     "hppa hppa-linux-gnu hppa parisc hppa - hppa - yes - - - - qemu-user Linux on PA-RISC\n")
    [row] = targets.load(table)
    assert row.cpus == () and row.machines == ("parisc",)
    assert '"displayName": "Linux on PA-RISC (hppa-linux-gnu), tested under qemu-user",' in targets.presets([row])
