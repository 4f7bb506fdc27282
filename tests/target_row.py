#!/usr/bin/env python3
"""Checks the build's row of cmake/targets against the target and the tools that name it.

Usage: target_row.py BUILD_ENV --pointer-bits N [--uname-machine PROGRAM] [--compiler COMPILER] [--cpu CPU]

BUILD_ENV is the build's lastwrite-build.env, read as the scripts read it, with
bash's `source`. A Linux row:
- its Debian architecture is the one that dpkg-architecture gives its triplet;
- its machine is what uname tells PROGRAM, a program of this build, run as the
  tests run it (under qemu-user for another architecture, on CPU, one of the
  row's qemu_cpu: the machine of the same place in its list);
- its RPM architecture, where it has one, is rpm's name for that machine: as
  uname's, with an "h" for a hard-float ARM (armv7l, armv7hl);
- its qemu name is that of the emulator that runs it, on the first of its
  processors, and its access_syscall says whether COMPILER's system headers
  have the plain access call;
and it has no Windows names. A Windows row: its processor, zip, installer and
Scoop names are Windows' names for a program of its pointer width, and it has
no Linux names. A check whose tool is missing here is skipped, and says so.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest

OPTIONS = argparse.Namespace()

# Windows' names for a program of each pointer width: the processor, the zip's, the installer's, Scoop's.
WINDOWS_NAMES = {32: ("x86", "win32", "x86", "32bit"), 64: ("AMD64", "win64", "x64", "64bit")}
LINUX_FIELDS = ["LASTWRITE_DEBIAN_ARCH", "LASTWRITE_MACHINE", "LASTWRITE_TARBALL_NAME", "LASTWRITE_RPM_ARCH",
                "LASTWRITE_QEMU", "LASTWRITE_ACCESS_SYSCALL"]
WINDOWS_FIELDS = ["LASTWRITE_WINDOWS_CPU", "LASTWRITE_ZIP_NAME", "LASTWRITE_MSI_PLATFORM", "LASTWRITE_SCOOP_ARCH"]


def read_build_env(path):
    """The LASTWRITE_ variables that sourcing the file sets."""
    out = subprocess.run(
        ["bash", "-c", 'set -eu; source "$1"; for name in ${!LASTWRITE_@}; do printf "%s=%s\\0" "$name" "${!name}"; done',
         "read_build_env", path], capture_output=True, text=True, check=True).stdout
    return dict(entry.split("=", 1) for entry in out.split("\0") if entry)


class Row(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = read_build_env(OPTIONS.build_env)

    def setUp(self):
        if not self.env["LASTWRITE_TARGET"]:
            self.skipTest(f"cmake/targets has no row for {self.env['LASTWRITE_TRIPLET']}")

    def linux(self):
        if self.env["LASTWRITE_WINDOWS_CPU"]:
            self.skipTest("a Windows target")

    def column(self, name):
        """Where a value comes from, for a failure's message."""
        return f"cmake/targets, row {self.env['LASTWRITE_TARGET']}, column {name}"

    def runner(self):
        """The command that runs the build's programs, on --cpu where it is given."""
        words = self.env["LASTWRITE_RUNNER"].split()
        if OPTIONS.cpu:
            words[words.index("-cpu") + 1] = OPTIONS.cpu
        return words

    def test_a_row_is_for_one_system(self):
        linux = [name for name in LINUX_FIELDS if self.env[name]]
        windows = [name for name in WINDOWS_FIELDS if self.env[name]]
        self.assertTrue(bool(linux) != bool(windows), f"Linux names {linux}, Windows names {windows}")

    def test_the_debian_architecture_is_dpkgs_for_the_triplet(self):
        self.linux()
        if not shutil.which("dpkg-architecture"):
            self.skipTest("no dpkg-architecture here")
        dpkg = subprocess.run(["dpkg-architecture", "-t", self.env["LASTWRITE_TRIPLET"], "-q", "DEB_HOST_ARCH"],
                              capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(self.env["LASTWRITE_DEBIAN_ARCH"], dpkg, self.column("debian_arch"))

    def test_the_machine_is_what_uname_says_on_the_target(self):
        self.linux()
        command = self.runner() + [OPTIONS.uname_machine]
        machine = subprocess.run(command, capture_output=True, text=True, check=True, timeout=60).stdout.strip()
        machines = self.env["LASTWRITE_MACHINE"].split(",")
        cpus = self.env["LASTWRITE_QEMU_CPU"].split(",")
        if len(machines) != len(cpus):
            self.fail(f"{self.column('machine')}: one machine for each processor of qemu_cpu")
        expected = machines[cpus.index(OPTIONS.cpu)] if OPTIONS.cpu else machines[0]
        self.assertEqual(expected, machine, f"{self.column('machine')}, on {OPTIONS.cpu or 'this machine'}")

    def test_the_rpm_architecture_is_rpms_name_for_the_machine(self):
        self.linux()
        rpm, expected = self.env["LASTWRITE_RPM_ARCH"], self.env["LASTWRITE_MACHINE"].split(",")[0]
        if not rpm:
            self.skipTest("no RPM for this target")
        if self.env["LASTWRITE_TRIPLET"].endswith("eabihf"):
            expected = re.sub(r"l$", "hl", expected)
        self.assertEqual(rpm, expected, self.column("rpm_arch"))

    def test_qemu_is_named_for_the_architecture_and_runs_the_first_cpu(self):
        self.linux()
        runner = self.env["LASTWRITE_RUNNER"].split()
        if not runner:
            self.skipTest("runs natively")
        self.assertEqual(os.path.basename(runner[0]), f"qemu-{self.env['LASTWRITE_QEMU']}-static",
                         self.column("qemu"))
        cpu = runner[runner.index("-cpu") + 1] if "-cpu" in runner else None
        self.assertEqual(cpu, self.env["LASTWRITE_QEMU_CPU"].split(",")[0] or None, self.column("qemu_cpu"))

    def test_the_access_call_is_there_as_the_row_says(self):
        self.linux()
        if not OPTIONS.compiler:
            self.skipTest("no compiler given")
        macros = subprocess.run([OPTIONS.compiler, "-E", "-dM", "-x", "c", "-"], input="#include <sys/syscall.h>\n",
                                capture_output=True, text=True, check=True).stdout
        has_access = re.search(r"^#define __NR_access ", macros, re.MULTILINE) is not None
        self.assertEqual(self.env["LASTWRITE_ACCESS_SYSCALL"], "yes" if has_access else "no",
                         self.column("access_syscall"))

    def test_the_windows_names_are_those_of_its_pointer_width(self):
        if not self.env["LASTWRITE_WINDOWS_CPU"]:
            self.skipTest("a Linux target")
        names = tuple(self.env[name] for name in WINDOWS_FIELDS)
        self.assertEqual(names, WINDOWS_NAMES[OPTIONS.pointer_bits], self.column("windows_cpu to scoop_arch"))


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("build_env")
    parser.add_argument("--pointer-bits", type=int, required=True, choices=sorted(WINDOWS_NAMES))
    parser.add_argument("--uname-machine")
    parser.add_argument("--compiler", help="the C or C++ compiler of the build, for its system headers")
    parser.add_argument("--cpu", help="the processor of the row's qemu_cpu that the build's programs run on")
    parser.parse_args(namespace=OPTIONS)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Row)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)


if __name__ == "__main__":
    main()
