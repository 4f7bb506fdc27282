#!/usr/bin/env python3
"""The packaging steps of a Linux build, as a release takes them, in the build's own tests.

Usage: packages.py BUILD_ENV --build FOLDER --static PROGRAM --static-map MAP [--static-build]

- the .deb: CPack makes it from the build (its Depends worked out by
  packaging/depends.py from the cross C library), under the name that
  release/targets.py gives it, for the row's Debian architecture, depending on
  the C library (on nothing in a static build, --static-build), its program
  one for the row's machine;
- the static tarball's program: fully static (no loader), a static PIE where
  the build says so (LASTWRITE_STATIC_LINK), stripped by the target's strip, and
  running on each processor that the row names; its notices made from its
  linker's map, naming the C library and the compiler's runtime.

Every failure names the row of cmake/targets and the column it comes from.
Each step works in a scratch folder of its own.
"""

import argparse
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from release import targets  # noqa: E402

OPTIONS = argparse.Namespace()
USAGE = "This sample takes a file name as a parameter\n"


def run(command, **options):
    return subprocess.run([str(word) for word in command], capture_output=True, text=True, timeout=300, **options)


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = targets.build_env(Path(OPTIONS.build_env).parent)
        cls.row = next((t for t in targets.linux() if t.target == cls.env["LASTWRITE_TARGET"]), None)
        cls.scratch = Path(tempfile.mkdtemp(prefix="lastwrite-packages-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def setUp(self):
        if self.row is None:
            self.skipTest(f"cmake/targets has no Linux row for {self.env['LASTWRITE_TRIPLET']}")

    def where(self, column):
        return f"cmake/targets, row {self.row.target}, column {column}"

    def runner(self, cpu=None):
        """The command that runs a program of the build, on the row's CPU `cpu` (its first by default)."""
        words = shlex.split(self.env["LASTWRITE_RUNNER"])
        if cpu and "-cpu" in words:
            words[words.index("-cpu") + 1] = cpu
        return words

    def test_the_deb_is_named_for_its_architecture_and_depends_on_the_c_library(self):
        version = self.env["LASTWRITE_VERSION"]
        made = run(["cpack", "--config", Path(OPTIONS.build) / "CPackConfig.cmake", "-G", "DEB",
                    "-B", self.scratch / "deb"])
        self.assertEqual(made.returncode, 0, f"{self.where('debian_arch')} or triplet: cpack -G DEB failed:\n"
                                             f"{made.stdout[-2000:]}{made.stderr[-2000:]}")
        deb = self.scratch / "deb" / self.row.deb(version)
        listed = sorted(p.name for p in (self.scratch / "deb").glob("*.deb"))
        self.assertTrue(deb.exists(), f"{self.where('debian_arch')}: release/targets.py names the .deb {deb.name}, "
                                      f"CPack made {listed}")
        fields = {name: run(["dpkg-deb", "--field", deb, name]).stdout.strip() for name in ("Architecture", "Depends")}
        self.assertEqual(fields["Architecture"], self.row.debian_arch, self.where("debian_arch"))
        if OPTIONS.static_build:
            self.assertEqual(fields["Depends"], "tzdata", "a static program depends on the zone database alone")
        else:
            self.assertRegex(fields["Depends"], r"(^|, )libc6 \(>= [0-9.]+\)", self.where("triplet"))
            self.assertRegex(fields["Depends"], r"(^|, )tzdata(,|$)", "the zone database")
        run(["dpkg-deb", "-x", deb, self.scratch / "unpacked"])
        program = self.scratch / "unpacked" / targets.PACKAGE_PROGRAM
        ran = run(self.runner() + [program])
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, USAGE, ""), self.where("qemu_cpu"))

    def test_the_static_program_runs_on_every_cpu_of_the_row(self):
        headers = run(["readelf", "--file-header", "--program-headers", "--wide", OPTIONS.static]).stdout
        self.assertNotIn("INTERP", headers, f"{self.where('triplet')}: the static program names a loader")
        kind = re.search(r"^\s*Type:\s+(\w+)", headers, re.M).group(1)
        expected = "DYN" if self.env["LASTWRITE_STATIC_LINK"] == "static-pie" else "EXEC"
        self.assertEqual(kind, expected, f"{self.where('triplet')}: LASTWRITE_STATIC_LINK is "
                                         f"{self.env['LASTWRITE_STATIC_LINK']}")
        stripped = self.scratch / "static" / self.row.tarball(self.env["LASTWRITE_VERSION"]) / "lastwrite"
        stripped.parent.mkdir(parents=True)
        strip = run([self.env["LASTWRITE_STRIP"], "-o", stripped, OPTIONS.static])
        self.assertEqual(strip.returncode, 0, f"{self.where('triplet')}: {strip.stderr}")
        for cpu in self.row.cpus or [None]:
            with self.subTest(cpu=cpu):
                ran = run(self.runner(cpu) + [stripped])
                self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, USAGE, ""),
                                 f"{self.where('qemu_cpu')}: the tarball's program on {cpu}")

    def test_the_static_programs_notices_name_what_is_linked_in(self):
        notices = self.scratch / "THIRD-PARTY-NOTICES"
        made = run([sys.executable, "-m", "release.notices", OPTIONS.static_map, notices], cwd=ROOT)
        self.assertEqual(made.returncode, 0, f"{self.where('triplet')}: {made.stderr}")
        text = notices.read_text()
        for component in ("GNU C Library (glibc)", "GCC runtime libraries (libgcc, libstdc++)"):
            self.assertIn(component, text, self.where("triplet"))


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("build_env")
    parser.add_argument("--build", required=True)
    parser.add_argument("--static", required=True)
    parser.add_argument("--static-map", required=True)
    parser.add_argument("--static-build", action="store_true", help="the build's own program is static too")
    parser.parse_args(namespace=OPTIONS)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Packages)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)


if __name__ == "__main__":
    main()
