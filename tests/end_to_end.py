#!/usr/bin/env python3
"""Runs the built lastwrite on real files, links, FIFOs, sockets and terminals.

Usage: end_to_end.py PROGRAM [unittest options]

Every run must exit with status 0, write nothing on standard error and at most
one line on standard output; each case then checks that line.
"""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

PROGRAM = ""
USAGE = "This sample takes a file name as a parameter\n"
TIMEOUT = 10  # seconds; a run that needs them has hung

FIRST_SECOND = -11_644_473_600  # 1601-01-01 00:00:00 UTC
LAST_SECOND = 910_692_730_085  # 30828-09-14 02:48:05 UTC
LAST_NANOSECOND = 477_580_700  # ... .4775807, the last tick a calendar holds
MARCH_7_2015 = 1_425_737_133  # 2015-03-07 14:05:33 UTC


def time_line(text):
    return f"Last write time is: {text}\n"


def open_failure(code):
    return f"CreateFile failed with {code}\n"


class LastWrite(unittest.TestCase):
    def setUp(self):
        # tmpfs keeps any 64-bit time stamp; the folder is open to all so that an
        # unprivileged user can reach what is in it.
        base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.dir = tempfile.mkdtemp(prefix="lastwrite-", dir=base)
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(os.fsencode(self.dir), os.fsencode(name))

    def make_file(self, name="file", seconds=MARCH_7_2015, nanoseconds=0, content=b""):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(content)
        self.set_time(path, seconds, nanoseconds)
        return path

    def set_time(self, path, seconds, nanoseconds=0, follow_symlinks=True):
        ns = seconds * 1_000_000_000 + nanoseconds
        os.utime(path, ns=(ns, ns), follow_symlinks=follow_symlinks)
        kept = os.stat(path, follow_symlinks=follow_symlinks).st_mtime_ns
        if kept != ns:
            self.skipTest(f"the file system here does not keep the time stamp {seconds}")

    def run_tool(self, *args, zone="UTC", cwd=None, command=None):
        """Runs the tool and returns what it wrote, after the checks every run must pass."""
        env = dict(os.environ, TZ=zone)
        result = subprocess.run(
            (command or [PROGRAM]) + list(args),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            env=env,
            cwd=cwd,
            timeout=TIMEOUT,
        )
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stderr, b"", result)
        out = result.stdout.decode("ascii")
        self.assertLessEqual(out.count("\n"), 1, out)
        self.assertTrue(out == "" or out.endswith("\n"), out)
        return out

    def test_any_other_number_of_arguments_gives_the_usage_line(self):
        real = self.make_file()
        for args in [(), (real, real), (real, real, real), ("", "")]:
            with self.subTest(args=args):
                self.assertEqual(self.run_tool(*args), USAGE)

    def test_a_file_that_cannot_be_opened_gives_the_error_number(self):
        plain = self.make_file("plain")
        self.make_file("a.txt")
        os.symlink("nowhere", self.path("dangling"))
        os.symlink("loop", self.path("loop"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.path("socket"))
        cases = [
            ("missing file", self.path("missing"), 2),
            ("empty name", b"", 2),
            ("unexpanded wildcard", b"*.txt", 2),
            ("directory", os.fsencode(self.dir), 21),
            ("dangling symbolic link", self.path("dangling"), 2),
            ("symbolic link loop", self.path("loop"), 40),
            ("file used as a folder", plain + b"/x", 20),
            ("over-long name", self.path("n" * 300), 36),
            ("over-long path", b"/" + b"d/" * 3000 + b"x", 36),
            ("socket", self.path("socket"), 6),
        ]
        for what, name, code in cases:
            with self.subTest(what):
                self.assertEqual(self.run_tool(name, cwd=self.dir), open_failure(code))
        self.assertFalse(os.path.lexists(self.path("missing")), "a missing file was created")

    def test_a_file_the_user_may_not_read_gives_access_denied(self):
        secret = self.make_file("secret")
        os.chmod(secret, 0)
        command = None
        if os.geteuid() == 0:
            # Root reads anything: run as nobody, from a copy that nobody may run.
            program = os.path.join(self.dir, "lastwrite")
            shutil.copy(PROGRAM, program)
            os.chmod(program, 0o755)
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program]
        self.assertEqual(self.run_tool(secret, command=command), open_failure(13))

    def test_the_time_line_shows_the_local_minute_of_the_write(self):
        cases = [
            ("a plain write", MARCH_7_2015, 0, "UTC", "03/07/2015  14:05"),
            ("winter, west of UTC", 1_421_323_200, 0, "America/New_York", "01/15/2015  07:00"),
            ("summer, west of UTC", 1_436_961_600, 0, "America/New_York", "07/15/2015  08:00"),
            ("summer, southern", 1_421_280_000, 0, "Australia/Sydney", "01/15/2015  11:00"),
            ("winter, southern", 1_436_918_400, 0, "Australia/Sydney", "07/15/2015  10:00"),
            ("quarter-hour offset", 1_433_116_800, 0, "Asia/Kathmandu", "06/01/2015  05:45"),
            ("the local day, not UTC's", 1_433_188_800, 0, "Asia/Kolkata", "06/02/2015  01:30"),
            ("never rounded up", 1_425_772_799, 999_999_999, "UTC", "03/07/2015  23:59"),
            ("midnight", 1_425_772_800, 0, "UTC", "03/08/2015  00:00"),
            ("before 1970", -1, 0, "UTC", "12/31/1969  23:59"),
            ("the first instant", FIRST_SECOND, 0, "UTC", "01/01/1601  00:00"),
            ("the last instant", LAST_SECOND, LAST_NANOSECOND, "UTC", "09/14/30828  02:48"),
            ("before the first instant", FIRST_SECOND - 1, 999_999_999, "UTC", None),
            ("past the last instant", LAST_SECOND, LAST_NANOSECOND + 100, "UTC", None),
            ("far past the last instant", 2**62, 0, "UTC", None),
            ("local time before the first", FIRST_SECOND, 0, "Etc/GMT+12", None),
            ("local time past the last", LAST_SECOND, LAST_NANOSECOND, "Etc/GMT-14", None),
        ]
        for what, seconds, nanoseconds, zone, text in cases:
            with self.subTest(what):
                path = self.make_file(seconds=seconds, nanoseconds=nanoseconds)
                expected = "" if text is None else time_line(text)
                self.assertEqual(self.run_tool(path, zone=zone), expected)

    def test_names_are_passed_as_they_are(self):
        for name in [b"100%d %s %n.txt", b"caf\xe9\xff.txt", b"-", b" leading blank"]:
            with self.subTest(name=name):
                path = self.make_file(name)
                self.assertEqual(self.run_tool(path), time_line("03/07/2015  14:05"))

    def test_a_symbolic_link_shows_its_target(self):
        target = self.make_file("target")
        link = self.path("link")
        os.symlink(target, link)
        self.set_time(link, 0, follow_symlinks=False)
        self.assertEqual(self.run_tool(link), time_line("03/07/2015  14:05"))

    def test_special_files_answer_at_once(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        self.set_time(fifo, MARCH_7_2015)
        self.assertEqual(self.run_tool(fifo), time_line("03/07/2015  14:05"))

        controller, terminal = os.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, terminal)
        name = os.ttyname(terminal)
        self.set_time(name, MARCH_7_2015)
        self.assertEqual(self.run_tool(name), time_line("03/07/2015  14:05"))

    def test_a_run_changes_nothing_and_reads_nothing(self):
        path = self.make_file(content=b"contents")
        # An access time older than the write: a read would move it, even under relatime.
        os.utime(path, ns=(0, MARCH_7_2015 * 1_000_000_000))
        before = os.stat(path)
        self.assertEqual(self.run_tool(path), time_line("03/07/2015  14:05"))
        after = os.stat(path)
        for field in ["st_atime_ns", "st_mtime_ns", "st_ctime_ns", "st_size", "st_mode"]:
            self.assertEqual(getattr(after, field), getattr(before, field), field)

        # Bytes waiting in a FIFO are still there after the run.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, held)
        os.write(held, b"waiting")
        self.assertTrue(self.run_tool(fifo).startswith("Last write time is: "))
        self.assertEqual(os.read(held, 100), b"waiting")
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
