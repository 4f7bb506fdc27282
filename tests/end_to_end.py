#!/usr/bin/env python3
"""Runs the built lastwrite on real files, links, FIFOs, sockets and terminals.

Usage: end_to_end.py [--windows] [--wrapper COMMAND] [--hold-open HELPER]
                     [--without-manifest PROGRAM] [--refuse-faccessat2 ERROR]
                     [--man-page PAGE] [--main-loop] [--error-numbers HELPER] PROGRAM

Every run must exit with status 0, write nothing on standard error and at most
one line on standard output; each case then checks that line. The wrapper, if
any, runs each program: Wine for the Windows build, valgrind for a memory check.
With --windows, PROGRAM is the Windows build and the cases are those of Windows;
the time table is the same for both. The Windows runs take place in code page
1252, as on a Western-European Windows; --without-manifest names a build of the
tool without its manifest, which shows what that code page does to other names.
With --refuse-faccessat2, every run takes place where that call fails with
ERROR (ENOSYS or EPERM), as on Linux before 5.8 or in an older container.
With --main-loop, PROGRAM is tests/main_loop.cpp's helper, the tool's own main
run once per request: the runs of one test that start alike (as the same user,
with standard input closed or not, in a session of their own or not) are made
in one process, each in its own zone and folder, and the process must end with
status 0 and nothing on standard error. Under valgrind that is one start for
many runs; its leak check comes when the process ends. --man-page names the
built lastwrite.1, whose ERRORS must list doc/linux.md's error numbers.
On Linux the cases expect errors by name (ENOENT), which become the target's own
numbers: those that --error-numbers, tests/error_numbers.cpp built for the
target, prints when run under the wrapper (without it, this machine's own).
"""

import argparse
import ctypes
import errno
import functools
import os
import re
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import struct
import sys
import tempfile
import threading
import time
import unittest
from typing import NamedTuple, Optional

from time_table import DATE_SAYS, MARCH_7_2015, ROWS, Differs, zone_is_installed

OPTIONS = argparse.Namespace()
USAGE = "This sample takes a file name as a parameter\n"
TIMEOUT = 60  # seconds: far more than any run needs, Wine's start included
# The access time of every fixture, unlike any modification time here in seconds
# and in nanoseconds: a run that read it, whole or in part, shows.
ACCESS_NS = 1_833_029_933_770 * 1_000_000_000 + 999_999_999


def time_line(text):
    return f"Last write time is: {text}\n"


def date_says(seconds, zone):
    """The time text that GNU date prints for `seconds` since 1970 in `zone`, with the zone database here."""
    return subprocess.run(["date", "-d", f"@{seconds}", "+%m/%d/%Y  %H:%M"], capture_output=True, text=True,
                          check=True, env=dict(os.environ, TZ=zone)).stdout.strip()


def open_failure(code):
    """The line for an open that failed: code a Windows number, or on Linux an error's name (ENOENT)."""
    return f"CreateFile failed with {code}\n"


def numbered(line):
    """A line as the tool prints it on the target: an error's name there as the target's number."""
    match = re.fullmatch(r"CreateFile failed with (E[A-Z0-9]+)\n", line)
    if not match:
        return line
    name = match.group(1)
    if name not in OPTIONS.error_numbers:
        raise KeyError(f"no number for {name}: tests/error_numbers.cpp does not list it")
    return open_failure(OPTIONS.error_numbers[name])


def error_numbers(helper):
    """{name: number} as the target numbers its errors: what the helper prints, run under the wrapper."""
    if not helper:
        return {name: number for number, name in errno.errorcode.items()}
    out = subprocess.run(OPTIONS.wrapper + [helper], capture_output=True, text=True, check=True,
                         timeout=TIMEOUT).stdout
    return {name: int(number) for name, number in (line.split() for line in out.splitlines())}


# The line for a file that make_file stamped with its default time, shown in UTC.
WRITTEN = time_line("03/07/2015  14:05")

# What the tool says of each name that it cannot open, run in the scratch folder
# that open_failure_fixtures fills: Differs(posix, windows), the error's name on
# Linux and its number on Windows, None for a case not run there.
OPEN_ERRORS = [
    ("missing file", b"missing", Differs("ENOENT", 2)),
    ("empty name", b"", Differs("ENOENT", 3)),
    ("unexpanded wildcard", b"*.txt", Differs("ENOENT", 123)),
    ("directory", b"folder", Differs("EISDIR", 5)),
    ("dangling symbolic link", b"dangling", Differs("ENOENT", None)),
    ("symbolic link loop", b"loop", Differs("ELOOP", None)),
    ("file used as a folder", b"plain/x", Differs("ENOTDIR", None)),
    ("over-long name", b"n" * 300, Differs("ENAMETOOLONG", None)),
    ("over-long path", b"/" + b"d/" * 3000 + b"x", Differs("ENAMETOOLONG", None)),
    ("socket", b"socket", Differs("ENXIO", None)),
    # A kernel object with no open of its own, through a link to its /proc/PID/fd/N name.
    ("eventfd, named through /proc", b"eventfd", Differs("ENXIO", None)),
]

# Runs under `ulimit -n LIMIT`, in Europe/Berlin, with what each shows of a file
# stamped as make_file stamps it. Descriptors 0 to 2 are taken: a limit of 4
# leaves the tool one, which its file takes; 3 leaves none.
FEW_DESCRIPTORS = [
    (3, open_failure("EMFILE")),
    (4, time_line("03/07/2015  15:05")),
    (5, time_line("03/07/2015  15:05")),
]

# memfd_secret's number in every ABI that has it: Linux numbers the calls added
# since 5.1 alike on all architectures.
MEMFD_SECRET = 447

NOBODY = 65534
OTHER_GROUP = 4242  # a group that nobody is not in
THIRD_GROUP = 4343  # and another
# More supplementary groups than the tool's list on the stack holds (64), the
# last of them a file's group below.
MANY_GROUPS = list(range(5000, 5070))

# Who runs the tool in PERMISSIONS, as setpriv's options; root with none.
RUNS_AS = {
    "root": [],
    "nobody": [f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"],
    "nobody, in another group too": [f"--reuid={NOBODY}", f"--regid={NOBODY}", f"--groups={OTHER_GROUP}"],
    # The kernel keeps the list sorted: THIRD_GROUP comes second.
    "nobody, in two other groups": [f"--reuid={NOBODY}", f"--regid={NOBODY}",
                                    f"--groups={THIRD_GROUP},{OTHER_GROUP}"],
    "nobody, in many other groups": [f"--reuid={NOBODY}", f"--regid={NOBODY}",
                                     "--groups=" + ",".join(map(str, MANY_GROUPS))],
    # As a program started set-group-id runs: its real ids nobody's, its
    # effective group another; the user ids agree.
    "nobody, set-group-id": [f"--reuid={NOBODY}", f"--rgid={NOBODY}", f"--egid={OTHER_GROUP}", "--clear-groups"],
    "nobody, set-group-id, in a third group too": [
        f"--reuid={NOBODY}", f"--rgid={NOBODY}", f"--egid={OTHER_GROUP}", f"--groups={THIRD_GROUP}"],
    # As a program started set-user-id runs: its real user root, its effective
    # one nobody; the groups agree.
    "nobody, set-user-id by root": ["--ruid=0", f"--euid={NOBODY}", "--regid=0", "--clear-groups"],
}

# The /proc that a run of PERMISSIONS sees, as a command that runs the rest in it.
PROC = {
    "mounted": [],
    "hidden": ["unshare", "--mount", "--propagation", "private",
               "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh"],
    # Something else in /proc's place, whose self/fd/N are files that anyone
    # may read: not the file that the descriptor names.
    "a stand-in": ["unshare", "--mount", "--propagation", "private",
                   "sh", "-c", 'mount -t tmpfs none /proc && mkdir -p /proc/self/fd && '
                               'for n in $(seq 0 99); do : >/proc/self/fd/$n; done && exec "$@"', "sh"],
}


# An open for reading made as the tool's reopen of a regular file makes it, by
# the process that the rest of a test's command makes: it prints 0 or the
# open's errno, and for a folder that opens, EISDIR, which the tool gives there.
OPEN_PROBE = """import errno, os, stat, sys
try:
    opened = os.open(sys.argv[1], os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY)
except OSError as error:
    print(error.errno)
else:
    print(errno.EISDIR if stat.S_ISDIR(os.fstat(opened).st_mode) else 0)
    os.close(opened)
"""

# Runs the rest of its arguments after "--" in a Landlock sandbox in which no
# file may be read in the folder that its first argument names, and any file
# elsewhere: a rule lets each sibling of each folder on the way to it be read.
# Exits 77 with the reason where the kernel has no Landlock. LANDLOCK_FOLDERS
# refuses the reading of folders there too (READ_DIR): the folder itself, the
# folders in it, and the folders on the way to it, whose siblings alone the
# rules name.
LANDLOCK_HANDLING = """import ctypes, errno, os, stat, struct, sys
CREATE_RULESET, ADD_RULE, RESTRICT_SELF = 444, 445, 446  # alike on every architecture
READ_FILE, READ_DIR = 1 << 2, 1 << 3
HANDLED = @HANDLED@
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
abi = libc.syscall(CREATE_RULESET, None, ctypes.c_size_t(0), ctypes.c_uint32(1))
if abi < 1:
    print(f"no Landlock here: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
    sys.exit(77)
handled = ctypes.create_string_buffer(struct.pack("=Q", HANDLED))
ruleset = libc.syscall(CREATE_RULESET, handled, ctypes.c_size_t(8), ctypes.c_uint32(0))
denied = os.path.abspath(sys.argv[1])
parts = denied.strip("/").split("/")
for depth, part in enumerate(parts):
    folder = "/" + "/".join(parts[:depth])
    for entry in os.listdir(folder):
        if entry == part:
            continue
        try:
            beneath = os.open(os.path.join(folder, entry), os.O_PATH | os.O_CLOEXEC)
        except OSError:
            continue
        # A rule for what is not a folder may give only the rights of files.
        rights = HANDLED if stat.S_ISDIR(os.fstat(beneath).st_mode) else HANDLED & READ_FILE
        rule = ctypes.create_string_buffer(struct.pack("=Qi", rights, beneath))
        added = libc.syscall(ADD_RULE, ruleset, 1, rule, 0) == 0
        error = ctypes.get_errno()
        os.close(beneath)
        # EBADFD: no file of a file system (a pipe, as /dev/stderr may name).
        if not added and error != errno.EBADFD:
            sys.exit(f"landlock_add_rule {entry}: {os.strerror(error)}")
if libc.syscall(RESTRICT_SELF, ruleset, 0) != 0:
    sys.exit(f"landlock_restrict_self: {os.strerror(ctypes.get_errno())}")
command = sys.argv[sys.argv.index("--") + 1:]
os.execvp(command[0], command)
"""
LANDLOCK = LANDLOCK_HANDLING.replace("@HANDLED@", "READ_FILE")
LANDLOCK_FOLDERS = LANDLOCK_HANDLING.replace("@HANDLED@", "READ_FILE | READ_DIR")

# Runs the rest of its arguments as its first argument's user, with the
# second as its real group and the third as its effective one, in the groups
# listed in the file that its fourth argument names.
WITH_GROUPS = """import os, sys
user, real, effective, listing = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(listing) as f:
    os.setgroups([int(group) for group in f.read().split()])
os.setresgid(real, effective, effective)
os.setresuid(user, user, user)
os.execvp(sys.argv[5], sys.argv[5:])
"""

# Takes a write lease on the file that its argument names, says "ready", and
# once the lease is broken (SIGIO) says "broken", or after 5 s "not broken",
# waits a while, says "releasing" and gives the lease up; ends when standard
# input closes.
LEASE_HOLDER = """import fcntl, os, signal, sys, time
broken = []
signal.signal(signal.SIGIO, lambda number, frame: broken.append(number))
held = os.open(sys.argv[1], os.O_RDWR | os.O_CLOEXEC)
fcntl.fcntl(held, fcntl.F_SETLEASE, fcntl.F_WRLCK)
print("ready", flush=True)
deadline = time.monotonic() + 5
while not broken and time.monotonic() < deadline:
    time.sleep(0.01)
print("broken" if broken else "not broken", flush=True)
time.sleep(0.5)
print("releasing", flush=True)
fcntl.fcntl(held, fcntl.F_SETLEASE, fcntl.F_UNLCK)
sys.stdin.read()
"""

# In the ext4 file system mounted on its first argument, made with the encrypt
# feature: adds a key (FS_IOC_ADD_ENCRYPTION_KEY), makes a folder "locked"
# encrypted with it (FS_IOC_SET_ENCRYPTION_POLICY, a v2 policy, AES-256-XTS
# and AES-256-CTS), and writes a file in it stamped with its second argument.
# A later mount of the image has no key: the folder is then locked.
FSCRYPT_PREPARE = """import fcntl, os, struct, sys
mount, stamp = sys.argv[1], int(sys.argv[2])
argument = bytearray(struct.pack("=II32sII32x", 2, 0, b"", 64, 0) + os.urandom(64))
root = os.open(mount, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
fcntl.ioctl(root, 0xC0506617, argument)
folder = os.path.join(mount, "locked")
os.mkdir(folder)
held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
fcntl.ioctl(held, 0x800C6613, struct.pack("=BBBB4x16s", 2, 1, 4, 0, bytes(argument[8:24])))
os.close(held)
with open(os.path.join(folder, "file"), "wb") as f:
    f.write(b"contents")
os.utime(os.path.join(folder, "file"), (stamp, stamp))
"""

# The longest list of supplementary groups that Linux allows (NGROUPS_MAX).
LONGEST_GROUP_LIST = list(range(100_000, 100_000 + 65_536))


class Permission(NamedTuple):
    what: str
    kind: str  # "file", "directory" or "socket"
    owner: tuple  # (uid, gid)
    mode: int
    acl: Optional[str]  # an entry for setfacl -m, or None
    who: str  # a key of RUNS_AS
    proc: str  # a key of PROC
    expected: str


DENIED = open_failure("EACCES")

# Read permission for the effective ids, as an open for reading decides it. Where
# faccessat2 fails, the tool asks the kernel through /proc/self/fd/N when the real
# and effective ids agree, and the mode bits decide when they differ or that name
# is not the file: every row holds all the same.
PERMISSIONS = [
    Permission("readable file, no /proc", "file", (0, 0), 0o644, None, "nobody", "hidden", WRITTEN),
    Permission("file only its owner may read, no /proc", "file", (0, 0), 0o600, None, "nobody", "hidden", DENIED),
    # nobody's group (65534): the group's bits decide, not the others'.
    Permission("file its group may read, no /proc", "file", (0, NOBODY), 0o640, None, "nobody", "hidden", WRITTEN),
    Permission("file all but its group may read, no /proc", "file", (0, NOBODY), 0o604, None, "nobody", "hidden",
               DENIED),
    # The owner's bits decide for the owner, whatever the group's and the others'.
    Permission("file all but its owner may read, no /proc", "file", (NOBODY, 0), 0o044, None, "nobody", "hidden",
               DENIED),
    Permission("file a supplementary group may read, no /proc", "file", (0, OTHER_GROUP), 0o640, None,
               "nobody, in another group too", "hidden", WRITTEN),
    Permission("file the second supplementary group may read, no /proc", "file", (0, THIRD_GROUP), 0o640, None,
               "nobody, in two other groups", "hidden", WRITTEN),
    Permission("file the last of many supplementary groups may read, no /proc", "file", (0, MANY_GROUPS[-1]),
               0o640, None, "nobody, in many other groups", "hidden", WRITTEN),
    Permission("file all but the last of many groups may read, no /proc", "file", (0, MANY_GROUPS[-1]),
               0o604, None, "nobody, in many other groups", "hidden", DENIED),
    # Root, which an open does not stop, reads anything.
    Permission("file of mode 000 as root, no /proc", "file", (0, 0), 0o000, None, "root", "hidden", WRITTEN),
    Permission("file of mode 000 as root", "file", (0, 0), 0o000, None, "root", "mounted", WRITTEN),
    Permission("directory, no /proc", "directory", (0, 0), 0o755, None, "nobody", "hidden",
               open_failure("EISDIR")),
    Permission("socket, no /proc", "socket", (0, 0), 0o755, None, "nobody", "hidden", open_failure("ENXIO")),
    Permission("file only its owner may read, /proc a stand-in", "file", (0, 0), 0o600, None, "nobody",
               "a stand-in", DENIED),
    Permission("file all may read, /proc a stand-in", "file", (0, 0), 0o644, None, "nobody", "a stand-in", WRITTEN),
    # The effective group counts, not the real one.
    Permission("file the effective group may read, set-group-id", "file", (0, OTHER_GROUP), 0o640, None,
               "nobody, set-group-id", "mounted", WRITTEN),
    Permission("file only the real group may read, set-group-id", "file", (0, NOBODY), 0o640, None,
               "nobody, set-group-id", "mounted", DENIED),
    Permission("file a supplementary group may read, set-group-id", "file", (0, THIRD_GROUP), 0o640, None,
               "nobody, set-group-id, in a third group too", "mounted", WRITTEN),
    # The effective user counts, not the real one (root, whom /proc would let read).
    Permission("file only root may read, set-user-id by root", "file", (0, 0), 0o600, None,
               "nobody, set-user-id by root", "mounted", DENIED),
    Permission("file only its owner may read, set-user-id by root to the owner", "file", (NOBODY, 0), 0o400, None,
               "nobody, set-user-id by root", "mounted", WRITTEN),
    # Where the ids agree the kernel decides, as an open would, access lists included.
    Permission("file an access list withholds from nobody", "file", (0, 0), 0o644, f"u:{NOBODY}:---", "nobody",
               "mounted", DENIED),
    Permission("file an access list lets nobody read", "file", (0, 0), 0o600, f"u:{NOBODY}:r", "nobody",
               "mounted", WRITTEN),
]


def cannot_run(what, stderr):
    """Why a run could not be made, for a skip: the mount namespace that unshare could not make here (a
    chroot's root is no mount point), else `what`, with what the run said."""
    said = stderr.decode(errors="replace").strip() if isinstance(stderr, bytes) else stderr.strip()
    if said.startswith("unshare:"):
        return f"no mount namespace of its own here: {said[:200]}"
    return f"{what}: {said[:200]!r}"


@functools.cache
def private_mounts_refused(namespace):
    """What `namespace` (unshare's command for a mount namespace) says where it cannot be made here, as
    in a chroot whose root is no mount point, whose propagation cannot change; "" where it can."""
    made = subprocess.run(list(namespace) + ["true"], capture_output=True, text=True)
    return "" if made.returncode == 0 else made.stderr.strip() or f"exit status {made.returncode}"


# Runs the rest of its arguments with a descriptor 9 that names the symbolic
# link its first argument names, itself (O_PATH | O_NOFOLLOW): /proc/self/fd/9
# then names the link, not what it leads to.
HOLD_LINK = """import os, sys
held = os.open(sys.argv[1], os.O_PATH | os.O_NOFOLLOW)
os.dup2(held, 9)
os.close(held)
os.execvp(sys.argv[2], sys.argv[2:])
"""

# The open of OPEN_PROBE, made without waiting for a FIFO's writer.
NONBLOCKING_OPEN_PROBE = OPEN_PROBE.replace("os.O_NOCTTY)", "os.O_NOCTTY | os.O_NONBLOCK)")

# Runs the rest of its arguments after its first five where the system call
# numbered by its first argument fails with the error numbered by its second,
# when the argument that its third counts from 0 (the low 32 bits), masked
# with its fourth, is its fifth; every other call goes through. Root installs
# the filter as it is; any other user first gives up gaining privileges.
REFUSE_CALL = """import ctypes, os, struct, sys
call, error, argument, mask, value = (int(word, 0) for word in sys.argv[1:6])
def instruction(code, jump_true, jump_false, k):
    return struct.pack("=HBBI", code, jump_true, jump_false, k)
# Over struct seccomp_data: the call's number, then its arguments from byte 16.
at = 16 + 8 * argument + (4 if sys.byteorder == "big" else 0)
program = b"".join([
    instruction(0x20, 0, 0, 0),  # load the call's number
    instruction(0x15, 0, 4, call),  # not this call: allowed
    instruction(0x20, 0, 0, at),  # load the argument
    instruction(0x54, 0, 0, mask),  # and the mask
    instruction(0x15, 0, 1, value),  # not the value: allowed
    instruction(0x06, 0, 0, 0x00050000 | error),  # the error
    instruction(0x06, 0, 0, 0x7FFF0000),  # allowed
])
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]
filter_program = Program(len(program) // 8, program)
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
install = lambda: libc.prctl(22, 2, ctypes.addressof(filter_program), 0, 0)  # PR_SET_SECCOMP, a filter
if install() != 0 and (libc.prctl(38, 1, None, 0, 0) != 0 or install() != 0):  # PR_SET_NO_NEW_PRIVS
    sys.exit(f"cannot install the filter: {os.strerror(ctypes.get_errno())}")
os.execvp(sys.argv[6], sys.argv[6:])
"""

# openat's number on this machine, where its filter runs (under qemu-user too,
# which makes the host's calls), or None where these tests do not know it.
OPENAT = {"x86_64": 257, "aarch64": 56, "riscv64": 56, "ppc64le": 286, "s390x": 288}.get(os.uname().machine)
FACCESSAT2 = 439  # alike on every architecture


class Filter(NamedTuple):
    call: Optional[int]
    error: int
    argument: int
    mask: int
    value: int


# Filters that make one call fail, as REFUSE_CALL takes them.
FILTERS = {
    # Every open for reading with O_NOCTTY: the tool's reopen, and the probe's
    # open, as the system's table of open files full would refuse them. The
    # dynamic loader, the time zone's load and Python's start open without it.
    "ENFILE for an open with O_NOCTTY": Filter(OPENAT, errno.ENFILE, 2, os.O_PATH | os.O_NOCTTY, os.O_NOCTTY),
    # An open of a folder with O_PATH: the tool's of /proc/self/fd, which the
    # reopen goes through, and no other of the tool's or the loader's.
    "ENFILE for an open of a folder with O_PATH": Filter(OPENAT, errno.ENFILE, 2, os.O_PATH | os.O_DIRECTORY,
                                                         os.O_PATH | os.O_DIRECTORY),
    "EPERM for an open with O_PATH": Filter(OPENAT, errno.EPERM, 2, os.O_PATH, os.O_PATH),
    "EACCES for faccessat2": Filter(FACCESSAT2, errno.EACCES, 0, 0, 0),
}

# What the tool prints under each filter, for each of the names that
# test_filtered_calls makes, and whether an open of the name made under the
# same filter answers so too (and otherwise without it).
FILTERED = [
    ("ENFILE for an open with O_NOCTTY", "file", open_failure("ENFILE"), True),
    ("ENFILE for an open with O_NOCTTY", "folder", open_failure("ENFILE"), True),
    # Looked at, never opened.
    ("ENFILE for an open with O_NOCTTY", "fifo", WRITTEN, False),
    # The table full when /proc/self/fd is opened: the reopen would meet it too.
    ("ENFILE for an open of a folder with O_PATH", "file", open_failure("ENFILE"), False),
    ("ENFILE for an open of a folder with O_PATH", "folder", open_failure("ENFILE"), False),
    ("ENFILE for an open of a folder with O_PATH", "fifo", WRITTEN, False),
    # The first step, which names the file without opening it, is refused:
    # 1 for every name, whatever an open would say.
    ("EPERM for an open with O_PATH", "file", open_failure("EPERM"), False),
    ("EPERM for an open with O_PATH", "folder", open_failure("EPERM"), False),
    ("EPERM for an open with O_PATH", "fifo", open_failure("EPERM"), False),
    ("EPERM for an open with O_PATH", "missing", open_failure("EPERM"), False),
    # faccessat2's own answer, which the look cannot tell from a refusal,
    # decides what is looked at; a regular file and a folder are opened.
    ("EACCES for faccessat2", "file", WRITTEN, True),
    ("EACCES for faccessat2", "folder", open_failure("EISDIR"), True),
    ("EACCES for faccessat2", "fifo", DENIED, False),
    ("EACCES for faccessat2", "socket", DENIED, False),
    ("EACCES for faccessat2", "device", DENIED, False),
]

# The set-group-id copy's runs in test_set_group_id_copies_are_checked_for_their_effective_group:
# the group of a FIFO and of a device, both of mode 0640, and what the copy
# (real group nobody's, effective group OTHER_GROUP) shows of each.
SET_GROUP_ID = [
    ("only the real group may read", NOBODY, DENIED),
    ("only the effective group may read", OTHER_GROUP, WRITTEN),
]

# A /proc that is not procfs, each as a command that runs the rest in it: a
# tmpfs whose self/fd/N are symbolic links to what its first argument names.
# The links stand where the kernel's /proc has the magic links to a process's
# files: an open through them would open that, not the tool's file.
STAND_IN_LINKS = ["unshare", "--mount", "--propagation", "private",
                  "sh", "-c", 'to="$1"; shift; mount -t tmpfs none /proc && mkdir -p /proc/self/fd && '
                              'for n in $(seq 0 99); do ln -s "$to" /proc/self/fd/$n; done && exec "$@"', "sh"]


class MainLoop:
    """The tool's main run in one process for many runs (tests/main_loop.cpp), each as a program's run."""

    def __init__(self, command, close_stdin, new_session):
        self.process = subprocess.Popen(
            command + (["--close-stdin"] if close_stdin else []),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=new_session,
        )
        os.set_blocking(self.process.stderr.fileno(), False)
        self.errors = b""
        self.stderr_open = True
        self.checked = True

    def stderr(self):
        """What the process wrote on standard error since the last call, valgrind's reports among it."""
        text = self.errors + (self.process.stderr.read() or b"")
        self.errors = b""
        return text

    def run(self, args, zone, cwd):
        fields = [zone.encode(), os.fsencode(cwd), str(len(args)).encode()] + [os.fsencode(a) for a in args]
        try:
            self.process.stdin.write(b"".join(field + b"\0" for field in fields))
            self.process.stdin.flush()
        except BrokenPipeError:
            # It has ended already (a wrapper that could not start it): what it left is the report.
            self.process.wait(timeout=TIMEOUT)
            return subprocess.CompletedProcess(args, None, b"", self.stderr())
        out = b""
        deadline = time.monotonic() + TIMEOUT
        while not out.endswith(b"\036"):
            # Standard error is drained as it comes: a report longer than its
            # pipe holds (64 KiB) would otherwise stop the process mid-write.
            streams = [self.process.stdout] + ([self.process.stderr] if self.stderr_open else [])
            ready, _, _ = select.select(streams, [], [], max(0, deadline - time.monotonic()))
            if self.process.stderr in ready:
                errors = self.process.stderr.read()
                if errors == b"":
                    self.stderr_open = False
                self.errors += errors or b""
            if self.process.stdout in ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
            elif ready:
                continue
            else:
                chunk = b""
            if not chunk:
                # Ended or timed out: what the run left is the report.
                return subprocess.CompletedProcess(args, None, out, self.stderr())
            out += chunk
        text, _, status = out[:-1].rpartition(b"\037")
        return subprocess.CompletedProcess(args, int(status), text, self.stderr())

    def close(self):
        """Ends the process and returns its exit status, with what it wrote on standard error last."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass  # it has ended already
        try:
            status = self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        os.set_blocking(self.process.stderr.fileno(), True)
        rest = self.errors + self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return status, rest


class Case(unittest.TestCase):
    """A scratch folder, files with chosen time stamps, and a checked run of the tool."""

    def setUp(self):
        # TEST_TMPDIR, where the test runs name tmpfs, which keeps any 64-bit time
        # stamp; the folder is open to all so that an unprivileged user can reach
        # what is in it.
        self.dir = tempfile.mkdtemp(prefix="lastwrite-", dir=os.environ.get("TEST_TMPDIR") or None)
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir)
        self.loops = {}

    def path(self, name):
        return os.path.join(os.fsencode(self.dir), os.fsencode(name))

    def regular_files_alone(self):
        """For a test of regular files alone, with /proc there: each is answered by its open, which
        never takes faccessat2 (only the look does, at what is not a regular file or where /proc gives
        no open), so the runs where that call is refused would be the first run again."""
        if OPTIONS.launcher and os.path.isdir("/proc/self/fd"):
            self.skipTest("regular files alone, each answered by its open, which takes no faccessat2")

    def make_file(self, name="file", seconds=MARCH_7_2015, nanoseconds=0, content=b""):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(content)
        self.set_time(path, seconds, nanoseconds)
        return path

    def set_time(self, path, seconds, nanoseconds=0, follow_symlinks=True, access_ns=ACCESS_NS):
        ns = seconds * 1_000_000_000 + nanoseconds
        os.utime(path, ns=(access_ns, ns), follow_symlinks=follow_symlinks)
        kept = os.stat(path, follow_symlinks=follow_symlinks).st_mtime_ns
        if kept != ns:
            self.skipTest(f"the file system here does not keep the time stamp {seconds}")

    def bind_socket(self, name="socket"):
        """A Unix socket bound to `name` in the scratch folder, closed at the end of the test."""
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.path(name))
        return self.path(name)

    def command(self, program=None):
        return OPTIONS.wrapper + [program or OPTIONS.program]

    def execute(self, *args, zone="UTC", cwd=None, command=None, close_stdin=False, new_session=False):
        """Runs the tool once and returns its status, standard output and standard error, unchecked.

        It runs in the scratch folder unless `cwd` says another, so that every user it runs as can
        enter the folder it starts in, wherever the tests' own folder is.

        With --main-loop, the runs of a test that start alike share one process.
        """
        command = OPTIONS.launcher + (command or self.command())
        if OPTIONS.main_loop:
            key = (tuple(command), close_stdin, new_session)
            if key not in self.loops:
                self.loops[key] = MainLoop(command, close_stdin, new_session)
                self.addCleanup(self.close_loop, self.loops[key])
            return self.loops[key].run(args, zone, cwd or self.dir)
        env = dict(os.environ, TZ=zone)
        if OPTIONS.windows:
            # Wine takes its locale, and so the ANSI code page, from the POSIX one.
            env.update(LC_ALL="C.UTF-8")
        return subprocess.run(
            command + list(args),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            env=env,
            cwd=cwd or self.dir,
            timeout=TIMEOUT,
            preexec_fn=(lambda: os.close(0)) if close_stdin else None,
            start_new_session=new_session,
        )

    def close_loop(self, loop):
        # A leak shows only here, when the process ends.
        status, rest = loop.close()
        if loop.checked:
            self.assertEqual((status, rest), (0, b""), "the main loop's process")

    def abandon(self, command):
        """Leaves the runs of `command` out of the last check, for a case that found it cannot run them."""
        loop = self.loops.pop((tuple(OPTIONS.launcher + command), False, False), None)
        if loop:
            loop.checked = False

    def run_tool(self, *args, **how):
        """Runs the tool and returns what it wrote, after the checks every run must pass."""
        result = self.execute(*args, **how)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stderr, b"", result)
        out = result.stdout.decode("ascii")
        if OPTIONS.windows:
            # The console is in text mode there: every line ends in CR LF.
            self.assertEqual(out.count("\n"), out.count("\r\n"), repr(out))
            out = out.replace("\r\n", "\n")
        self.assertLessEqual(out.count("\n"), 1, out)
        self.assertTrue(out == "" or out.endswith("\n"), out)
        return out

    def assert_written(self, name, **run):
        """Runs the tool on `name`, stamped with make_file's default time, and expects its line in UTC."""
        self.assertEqual(self.run_tool(name, **run), WRITTEN)


class Everywhere(Case):
    def test_any_other_number_of_arguments_gives_the_usage_line(self):
        real = self.make_file()
        for args in [(), (real, real), (real, real, real), (b"", b"")]:
            with self.subTest(args=args):
                self.assertEqual(self.run_tool(*args), USAGE)

    def open_failure_fixtures(self):
        """What the names of OPEN_ERRORS name, in the scratch folder."""
        self.make_file("plain")
        self.make_file("a.txt")
        os.mkdir(self.path("folder"))
        os.symlink("nowhere", self.path("dangling"))
        os.symlink("loop", self.path("loop"))
        self.bind_socket()
        if not OPTIONS.windows:
            events = os.eventfd(0)
            self.addCleanup(os.close, events)
            os.symlink(f"/proc/{os.getpid()}/fd/{events}", self.path("eventfd"))

    def test_a_file_that_cannot_be_opened_gives_the_error_number(self):
        self.open_failure_fixtures()
        for what, name, code in OPEN_ERRORS:
            if isinstance(code, Differs):
                code = code.windows if OPTIONS.windows else code.posix
            if code is None:
                continue
            with self.subTest(what):
                self.assertEqual(self.run_tool(name, cwd=self.dir), numbered(open_failure(code)))
        self.assertFalse(os.path.lexists(self.path("missing")), "a missing file was created")

    def test_the_time_table(self):
        if OPTIONS.launcher:
            self.skipTest("the time shown does not depend on how the permission is checked")
        for what, seconds, nanoseconds, zone, expected in ROWS:
            if isinstance(expected, Differs):
                expected = expected.windows if OPTIONS.windows else expected.posix
            with self.subTest(what):
                if not zone_is_installed(zone):
                    self.skipTest(f"{zone} is not installed here (Debian's tzdata-legacy has the right/ zones)")
                path = self.make_file(seconds=seconds, nanoseconds=nanoseconds)
                if expected == DATE_SAYS:
                    expected = date_says(seconds, zone)
                line = "" if expected is None else time_line(expected)
                self.assertEqual(self.run_tool(path, zone=zone), line)

    def test_names_are_passed_as_they_are(self):
        self.regular_files_alone()
        for name in ["100%d %s %n.txt", "-", " leading blank", "[brackets]"]:
            with self.subTest(name=name):
                self.assert_written(self.make_file(name))

    def test_a_run_with_standard_input_closed_shows_the_time(self):
        # As some daemons and cron jobs run their commands: the file is then
        # named by descriptor 0, a descriptor like any other.
        self.regular_files_alone()
        self.assert_written(self.make_file(), close_stdin=True)

    def test_a_run_changes_nothing(self):
        self.regular_files_alone()
        path = self.make_file(content=b"contents")
        # An access time older than the write: a read would move it, even under relatime.
        self.set_time(path, MARCH_7_2015, access_ns=0)
        before = os.stat(path)
        self.assert_written(path)
        after = os.stat(path)
        for field in ["st_atime_ns", "st_mtime_ns", "st_ctime_ns", "st_size", "st_mode"]:
            self.assertEqual(getattr(after, field), getattr(before, field), field)


def error_table(document, section, header):
    """The table of error numbers under `section` of `document` (in the tree), the one whose header line
    is `header`: {NAME: meaning}."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, document)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    part = text[text.index(f"\n{section}\n"):]
    table = re.search(r"\n" + re.escape(header) + r"\n\|[-|]+\|\n((?:\|[^\n]*\|\n)+)", part).group(1)
    return {name: meaning for name, meaning in re.findall(r"^\| *(E[A-Z0-9]+) \(\d+\) *\| *(.*?) *\|$", table, re.M)}


def linux_error_table():
    """doc/linux.md's table of error numbers, the one source of their meanings: {NAME: meaning}."""
    return error_table("doc/linux.md", "## Error numbers", "| error (N) | meaning |")


class OnPosix(Case):
    def test_the_error_table_lists_the_numbers_that_the_cases_give(self):
        # doc/linux.md's table, and the man page's ERRORS made from it, say what
        # every error means: each must be one that a case here gives, and each
        # that a case gives must be there. The man page gives each the target's
        # own number.
        given = {code.posix if isinstance(code, Differs) else code for _, _, code in OPEN_ERRORS}
        given |= {line.split()[-1] for line in [row.expected for row in PERMISSIONS] +
                  [expected for _, expected in FEW_DESCRIPTORS] if line.startswith("CreateFile")}
        given |= {line.split()[-1] for _, _, line, _ in FILTERED if line.startswith("CreateFile")}
        table = linux_error_table()
        self.assertEqual(sorted(table), sorted(given), "doc/linux.md's error numbers")
        # The README gives each row's head, up to its first colon, in the table's order.
        heads = {name: meaning.split(": ", 1)[0] for name, meaning in table.items()}
        brief = error_table("README.md", "### Error numbers on Linux", "| error (N) | in short |")
        self.assertEqual(list(brief.items()), list(heads.items()), "README.md's error numbers, doc/linux.md's heads")
        if OPTIONS.man_page:
            with open(OPTIONS.man_page, encoding="utf-8") as f:
                page = f.read()
            errors = page[page.index("\n.SH ERRORS\n"):].split("\n.SH ", 2)[1]
            listed = re.findall(r'^\.TP\n\.BR (\d+) " \((E[A-Z0-9]+)\)"\n[^.\n]', errors, re.M)
            self.assertEqual([(int(n), name) for n, name in listed],
                             [(OPTIONS.error_numbers[name], name) for name in table],
                             f"{OPTIONS.man_page}'s ERRORS, made from doc/linux.md's table with the target's numbers")

    def copy_for_nobody(self):
        """A copy of the program in the scratch folder, which nobody may run: the build's own folder may
        be one that nobody cannot reach (a clone in root's home, mode 0700). Skips the test where nobody
        cannot reach the scratch folder either."""
        program = os.path.join(self.dir, "lastwrite")
        if not os.path.exists(program):
            shutil.copy(OPTIONS.program, program)
            os.chmod(program, 0o755)
            reach = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                    "test", "-x", program], capture_output=True)
            if reach.returncode != 0:
                self.skipTest(f"nobody cannot reach the scratch folder {self.dir} (point TEST_TMPDIR elsewhere)")
        return program

    def as_nobody(self):
        """The command that runs the tool as a user of no privilege: as root, nobody."""
        if os.geteuid() != 0:
            return self.command()
        # Root reads anything.
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + self.command(self.copy_for_nobody())

    def test_a_file_the_user_may_not_read_gives_access_denied(self):
        # As an open does, the permission is checked first: a directory or a
        # socket that the user may not read is refused for that.
        directory = self.path("directory")
        os.mkdir(directory)
        self.addCleanup(os.chmod, directory, 0o755)
        names = {"file": self.make_file("secret"), "directory": directory, "socket": self.bind_socket()}
        for name in names.values():
            os.chmod(name, 0)
        runs = {"as the user": None}
        left_out = None
        if os.geteuid() == 0:
            runs = {"as nobody": self.as_nobody()}
            program = self.copy_for_nobody()
            # The effective ids count, whatever the real ones (root's) may read.
            # That run cannot be made under a wrapper that takes the real ids
            # back when they differ, as a shell does (valgrind's launcher is a
            # script), nor with a run-time that fails in the undumpable process
            # the kernel makes of it (LeakSanitizer's, at exit).
            effective_only = ["setpriv", "--euid=65534", "--egid=65534", "--clear-groups"]
            ids = subprocess.run(effective_only + OPTIONS.wrapper + ["id", "-u"], capture_output=True, text=True)
            usage = self.execute(command=effective_only + self.command(program))
            if ids.stdout == "0\n":
                left_out = "the wrapper takes the real ids back"
            elif (usage.returncode, usage.stdout, usage.stderr) != (0, USAGE.encode(), b""):
                self.abandon(effective_only + self.command(program))
                left_out = f"the program does not run with these ids here: {usage.stderr.strip()[:200]!r}"
            else:
                runs["as nobody, real ids root"] = effective_only + self.command(program)
        for who, command in runs.items():
            for what, name in names.items():
                with self.subTest(who=who, what=what):
                    self.assertEqual(self.run_tool(name, command=command), numbered(DENIED))
        if left_out:
            with self.subTest(who="as nobody, real ids root"):
                self.skipTest(left_out)

    def test_the_permission_check_answers_as_an_open_would(self):
        # PERMISSIONS, each row as its user, with /proc as the row says. Where
        # faccessat2 is refused (--refuse-faccessat2) these are the ways of the
        # check without it; where it works, the kernel answers them all alike.
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("setpriv"):
            self.skipTest("other users and another /proc need root, unshare and setpriv")
        readable = self.make_file("readable")
        unusable = {}
        for proc, prefix in PROC.items():
            # With faccessat2 at hand the tool never looks at /proc, but a
            # sanitizer's runtime, or valgrind, may.
            plain = self.execute(readable, command=prefix + self.command())
            if plain.stdout != WRITTEN.encode() or plain.stderr:
                self.abandon(prefix + self.command())
                unusable[proc] = cannot_run(f"this build cannot run with /proc {proc}", plain.stderr)
        program = self.copy_for_nobody()
        for who, options in RUNS_AS.items():
            # The effective ids that differ from the real ones, as id prints them.
            effective = [f"e{option[3:]}" for option in options if option.startswith(("--euid=", "--egid="))]
            if not effective:
                continue
            # Where the real and effective ids differ, a wrapper that takes the
            # real ids back, as a shell does (valgrind's launcher is a script),
            # cannot make the run, nor can a run-time that fails in the
            # undumpable process the kernel makes of it (LeakSanitizer's).
            # (The machine's own id: under an emulator that runs no such program
            # the probe fails, and the run below decides.)
            ids = subprocess.run(["setpriv"] + options + OPTIONS.wrapper + ["id"], capture_output=True, text=True)
            if ids.returncode == 0 and not all(f" {field}" in f" {ids.stdout}" for field in effective):
                unusable[who] = f"the wrapper takes the real ids back: {ids.stdout.strip()}"
                continue
            usage = self.execute(command=["setpriv"] + options + self.command(program))
            if (usage.returncode, usage.stdout, usage.stderr) != (0, USAGE.encode(), b""):
                self.abandon(["setpriv"] + options + self.command(program))
                unusable[who] = f"the program does not run with these ids here: {usage.stderr.strip()[:200]!r}"
        for number, row in enumerate(PERMISSIONS):
            with self.subTest(row.what):
                for cannot in [row.proc, row.who]:
                    if cannot in unusable:
                        self.skipTest(unusable[cannot])
                name = self.path(f"{number}")
                if row.kind == "directory":
                    os.mkdir(name)
                elif row.kind == "socket":
                    self.bind_socket(name)
                else:
                    self.make_file(name)
                os.chown(name, *row.owner)
                os.chmod(name, row.mode)
                if row.acl:
                    acl = subprocess.run(["setfacl", "-m", row.acl, name], capture_output=True, text=True) \
                        if shutil.which("setfacl") else None
                    if not acl or acl.returncode != 0:
                        self.skipTest(f"no access list here: {acl.stderr.strip() if acl else 'no setfacl'}")
                who = ["setpriv"] + RUNS_AS[row.who] if RUNS_AS[row.who] else []
                command = PROC[row.proc] + who + self.command(program if who else None)
                self.assertEqual(self.run_tool(name, command=command), numbered(row.expected))

    def in_private_mounts(self, script, needs):
        """The command that runs `script` (sh, mounting what it needs) in a mount namespace of its own, then the tool.

        Skips the test where that cannot be: not root, or no unshare or `needs` here.
        """
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        missing = [tool for tool in ["unshare", "mount"] + needs if not shutil.which(tool)]
        if missing:
            self.skipTest(f"{', '.join(missing)} not installed here")
        namespace = ["unshare", "--mount", "--propagation", "private"]
        refused = private_mounts_refused(tuple(namespace))
        if refused:
            self.skipTest(f"no mount namespace of its own here: {refused}")
        return namespace + ["sh", "-ec", script + '\nexec "$@"', "sh"]

    def test_a_device_on_a_nodev_mount_is_refused_as_an_open_refuses_it(self):
        # An open of a device node on a mount without devices gives EACCES, to
        # root too; the look through O_PATH meets no such check of its own.
        mount = self.path("mount")
        os.mkdir(mount)
        names = {"character device": os.path.join(mount, b"null"), "block device": os.path.join(mount, b"loop")}
        for options, expected in [("nodev", numbered(DENIED)), ("dev", WRITTEN)]:
            script = (f'mount -t tmpfs -o {options},mode=755 none "{os.fsdecode(mount)}"\n'
                      f'cd "{os.fsdecode(mount)}" && mknod -m 666 null c 1 3 && mknod -m 666 loop b 7 0\n'
                      f'touch -h -d @{MARCH_7_2015} null loop')
            namespace = self.in_private_mounts(script, ["mknod"])
            for who, command in [("as root", namespace + self.command()), ("as nobody", namespace + self.as_nobody())]:
                for what, name in names.items():
                    with self.subTest(mount=options, who=who, what=what):
                        self.assertEqual(self.run_tool(name, command=command), expected)

    def test_kernel_objects_named_through_proc_answer_as_their_open_does(self):
        # What an open for reading of /proc/PID/fd/N refuses (ENXIO, for objects
        # with no open of their own) is refused alike; what it opens shows the
        # object's time. Several kinds of each, compared with a real open here.
        libc = ctypes.CDLL(None, use_errno=True)
        mask = ctypes.create_string_buffer(128)  # a sigset_t with SIGUSR1 in it
        mask[(signal.SIGUSR1 - 1) // 8] = 1 << ((signal.SIGUSR1 - 1) % 8)
        poller = select.epoll()
        self.addCleanup(poller.close)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, write_end)
        made = {"epoll": poller.fileno()}
        for what, make in [
            ("eventfd", lambda: os.eventfd(0)),
            ("timerfd", lambda: libc.timerfd_create(1, 0)),  # CLOCK_MONOTONIC
            ("signalfd", lambda: libc.signalfd(-1, mask, 0)),
            ("inotify", lambda: libc.inotify_init1(0)),
            ("pidfd", lambda: os.pidfd_open(os.getpid())),
            ("memfd", lambda: os.memfd_create("lastwrite-test")),
            ("pipe", lambda: read_end),
            # Secret memory, a regular file on a file system of its own; ENOSYS
            # where the kernel has none, or it is not enabled (secretmem.enable).
            ("memfd_secret", lambda: libc.syscall(MEMFD_SECRET, 0)),
        ]:
            made[what] = make()
            if made[what] < 0:
                made[what] = os.strerror(ctypes.get_errno())
            else:
                self.addCleanup(os.close, made[what])
        expected_somewhere = set()
        for what, descriptor in made.items():
            with self.subTest(what):
                if isinstance(descriptor, str):
                    self.skipTest(f"no {what} here: {descriptor}")
                name = f"/proc/{os.getpid()}/fd/{descriptor}"
                try:
                    os.close(os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC))
                    stamp = os.stat(name).st_mtime_ns // 1_000_000_000
                    expected = time_line(time.strftime("%m/%d/%Y  %H:%M", time.gmtime(stamp)))
                except OSError as error:
                    expected = numbered(open_failure(errno.errorcode[error.errno]))
                expected_somewhere.add(expected.startswith("Last"))
                self.assertEqual(self.run_tool(name), expected)
        # Both answers were met: neither rule was left untried.
        self.assertEqual(expected_somewhere, {True, False})

    def test_a_damaged_nanosecond_field_does_not_move_the_minute(self):
        # ext4 keeps 30 bits of nanoseconds, so a damaged inode can hold a
        # billion or more, which the kernel passes on as it is. At :59 that must
        # not show the next minute, as date -r, ls and stat do not.
        self.regular_files_alone()
        if not (shutil.which("mkfs.ext4") and shutil.which("debugfs")):
            self.skipTest("needs mkfs.ext4 and debugfs (Debian's e2fsprogs)")
        if not os.path.exists("/dev/loop-control"):
            self.skipTest("no loop devices here (/dev/loop-control) to mount the image with")
        at_59 = MARCH_7_2015 + 26  # 14:05:59
        empty = self.make_file("empty")
        for nanoseconds in [1_000_000_000, 2**30 - 1]:
            with self.subTest(nanoseconds=nanoseconds):
                image = self.path(f"ext4-{nanoseconds}.img")
                made = subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "256", "-b", "1024", "-O", "^has_journal",
                                       image, "256"], capture_output=True, timeout=TIMEOUT)
                self.assertEqual(made.returncode, 0, made)
                # The field holds the nanoseconds above two bits that extend the seconds.
                for request in [f"write {os.fsdecode(empty)} f", f"set_inode_field f mtime @{at_59}",
                                f"set_inode_field f mtime_extra {nanoseconds << 2}"]:
                    edit = subprocess.run(["debugfs", "-w", "-R", request, image], capture_output=True,
                                          timeout=TIMEOUT)
                    self.assertEqual(edit.returncode, 0, edit)
                mount = self.path(f"mount-{nanoseconds}")
                os.mkdir(mount)
                namespace = self.in_private_mounts(
                    f'mount -t ext4 -o ro,loop "{os.fsdecode(image)}" "{os.fsdecode(mount)}"', ["mount"])
                target = os.path.join(mount, b"f")
                probe = subprocess.run(namespace + ["stat", "-c", "%Y", target], capture_output=True, text=True,
                                       timeout=TIMEOUT)
                self.assertEqual(probe.stdout, f"{at_59}\n", probe)
                # The seconds are :59's, so what Python's nanoseconds since the
                # epoch add to them is the field as the kernel delivers it.
                delivered = subprocess.run(
                    namespace + [sys.executable, "-c", "import os, sys; print(os.stat(sys.argv[1]).st_mtime_ns)",
                                 target], capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(delivered.returncode, 0, delivered)
                field = int(delivered.stdout) - at_59 * 1_000_000_000
                if field < 1_000_000_000:
                    self.skipTest(f"the kernel here delivers {field} nanoseconds for a field of {nanoseconds}")
                self.assertEqual(field, nanoseconds)
                self.assert_written(target, command=namespace + self.command())

    def test_few_descriptors_show_the_zone_asked_for_or_fail_with_24(self):
        # Descriptors 0 to 2 are taken: a limit of 4 leaves the tool one, which
        # its file takes. The zone is loaded before that, or the C library falls
        # back to UTC without a word; with none left, the open fails.
        if OPTIONS.main_loop or any("valgrind" in word for word in OPTIONS.wrapper):
            self.skipTest("valgrind needs descriptors of its own under the limit, and main_loop one for its requests")
        path = self.make_file()
        for limit, expected in FEW_DESCRIPTORS:
            with self.subTest(limit=limit):
                if limit == 3 and (OPTIONS.wrapper or has_interpreter(OPTIONS.program)):
                    self.skipTest("with no descriptor free, a dynamic loader or emulator cannot start the tool")
                command = ["sh", "-c", f'ulimit -n {limit} && exec "$@"', "sh"] + self.command()
                self.assertEqual(self.run_tool(path, zone="Europe/Berlin", command=command), numbered(expected))

    def test_a_reader_that_has_gone_loses_the_line_and_nothing_else(self):
        # As `(sleep 1; lastwrite FILE) | true`: a write to a pipe with no reader
        # fails (EPIPE) instead of ending the program by SIGPIPE.
        self.regular_files_alone()
        if OPTIONS.main_loop:
            self.skipTest("the runs share main_loop's standard output, which the test reads")
        path = self.make_file()
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = subprocess.run(OPTIONS.launcher + self.command() + [path], stdin=subprocess.DEVNULL,
                                    stdout=write_end, stderr=subprocess.PIPE, env=dict(os.environ, TZ="UTC"),
                                    timeout=TIMEOUT)
        finally:
            os.close(write_end)
        self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_a_name_that_is_not_utf8_is_passed_as_it_is(self):
        self.regular_files_alone()
        self.assert_written(self.make_file(b"caf\xe9\xff.txt"))

    def test_a_symbolic_link_shows_its_target(self):
        self.regular_files_alone()
        target = self.make_file("target")
        link = self.path("link")
        os.symlink(target, link)
        self.set_time(link, 0, follow_symlinks=False)
        self.assert_written(link)

    def test_special_files_answer_at_once(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        self.set_time(fifo, MARCH_7_2015)
        self.assert_written(fifo)

        with self.subTest("a terminal"):
            try:
                controller, terminal = os.openpty()
            except OSError as error:
                self.skipTest(f"no pseudo-terminal here ({error.strerror}: is /dev/pts mounted?)")
            self.addCleanup(os.close, controller)
            self.addCleanup(os.close, terminal)
            name = os.ttyname(terminal)
            self.set_time(name, MARCH_7_2015)
            self.assert_written(name)

    def test_the_terminal_device_shows_its_time_without_a_controlling_terminal(self):
        # /dev/tty stands for the caller's controlling terminal; a process in a
        # session of its own has none, which an open would refuse with 6. The
        # node's own time is what date -r and stat show for it too.
        if not os.path.exists("/dev/tty"):
            self.skipTest("no /dev/tty here")
        stamp = os.stat("/dev/tty").st_mtime_ns
        self.assertEqual(self.run_tool("/dev/tty", new_session=True),
                         time_line(date_says(stamp // 1_000_000_000, "UTC")))

    def test_a_writer_waiting_on_a_fifo_is_left_waiting(self):
        # An open for reading would release the writer, and its bytes would be
        # lost when both ends closed.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        self.set_time(fifo, MARCH_7_2015)
        writer = subprocess.Popen(["sh", "-c", 'echo ready; printf hello > "$1"', "writer", fifo],
                                  stdout=subprocess.PIPE)
        self.addCleanup(writer.kill)
        self.assertEqual(writer.stdout.readline(), b"ready\n")
        time.sleep(0.3)  # for the writer to reach its open and wait there
        self.assert_written(fifo)
        with self.assertRaises(subprocess.TimeoutExpired, msg="the writer was released"):
            writer.wait(timeout=0.5)
        with open(fifo, "rb") as reader:
            self.assertEqual(reader.read(), b"hello")
        self.assertEqual(writer.wait(timeout=TIMEOUT), 0)

    def test_bytes_waiting_in_a_fifo_are_not_read(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, held)
        os.write(held, b"waiting")
        self.assertTrue(self.run_tool(fifo).startswith("Last write time is: "))
        self.assertEqual(os.read(held, 100), b"waiting")
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def open_answer(self, name, prefix):
        """The line that an open for reading of `name`, made by the process that `prefix` runs, stands for."""
        probe = subprocess.run(OPTIONS.launcher + prefix + ["/usr/bin/python3", "-c", OPEN_PROBE, name],
                               capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((probe.returncode, probe.stderr), (0, ""), probe)
        code = int(probe.stdout)
        # The probe is the machine's Python: its number, by name, as the target numbers it.
        return WRITTEN if code == 0 else numbered(open_failure(errno.errorcode[code]))

    def assert_answers_as_an_open(self, names, prefix, program=None, expected_somewhere=None):
        """Runs the tool on each of `names` as `prefix` runs it, and compares with an open made the same way.

        `expected_somewhere`, if given, is a line that at least one of the opens must stand for: the test
        then cannot pass with a setup that made no difference.
        """
        answers = set()
        for what, name in names.items():
            with self.subTest(what):
                expected = self.open_answer(name, prefix)
                answers.add(expected)
                self.assertEqual(self.run_tool(name, command=prefix + self.command(program)), expected)
        if expected_somewhere:
            self.assertIn(numbered(expected_somewhere), answers, "the setup refused none of the opens")

    def test_a_landlock_sandbox_is_answered_as_its_open(self):
        # Landlock refuses the open of a file, not the look at it: the look
        # would show the time where the open, and so a reader, gets 13.
        if os.geteuid() != 0:
            self.skipTest("a sandbox of a folder's siblings is made as root here")
        names = {}
        for folder in ["denied", "allowed"]:
            os.mkdir(self.path(folder))
            names[f"a file in the {folder} folder"] = self.make_file(os.path.join(folder, "file"))
        prefix = ["/usr/bin/python3", "-c", LANDLOCK, self.path("denied"), "--"]
        available = subprocess.run(prefix + ["true"], capture_output=True, text=True, timeout=TIMEOUT)
        if available.returncode == 77:
            self.skipTest(available.stderr.strip())
        self.assertEqual(available.returncode, 0, available)
        # The FIFO, whose open has effects, is looked at, and shows its time.
        fifo = self.path("denied/fifo")
        os.mkfifo(fifo)
        self.set_time(fifo, MARCH_7_2015)
        self.assert_written(fifo, command=prefix + self.command())
        self.assert_answers_as_an_open(names, prefix, expected_somewhere=DENIED)

    def test_an_on_access_scanners_denial_is_answered_as_its_open(self):
        # A fanotify listener that denies every open of the file (FAN_OPEN_PERM),
        # as on-access virus scanners deny an infected file's.
        self.regular_files_alone()
        if os.geteuid() != 0:
            self.skipTest("fanotify's permission events need CAP_SYS_ADMIN")
        libc = ctypes.CDLL(None, use_errno=True)
        fan_class_content, fan_cloexec, fan_mark_add, fan_open_perm, fan_deny = 0x4, 0x1, 0x1, 0x10000, 0x2
        listener = libc.fanotify_init(fan_class_content | fan_cloexec, os.O_RDONLY)
        if listener < 0:
            self.skipTest(f"no fanotify permission events here: {os.strerror(ctypes.get_errno())}")
        self.addCleanup(os.close, listener)
        path = self.make_file("scanned")
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        if libc.fanotify_mark(listener, fan_mark_add, fan_open_perm, -100, path) != 0:  # AT_FDCWD
            self.skipTest(f"fanotify_mark: {os.strerror(ctypes.get_errno())}")
        denials = []
        stop = threading.Event()

        def deny():
            # struct fanotify_event_metadata: event_len, vers, reserved,
            # metadata_len, mask, fd, pid; the answer: fd, response.
            while not stop.is_set():
                if not select.select([listener], [], [], 0.05)[0]:
                    continue
                events = os.read(listener, 4096)
                while events:
                    length, _, _, _, _, event_fd, _ = struct.unpack_from("=IBBHQii", events)
                    os.write(listener, struct.pack("=iI", event_fd, fan_deny))
                    os.close(event_fd)
                    denials.append(event_fd)
                    events = events[length:]

        scanner = threading.Thread(target=deny, daemon=True)
        scanner.start()
        self.addCleanup(scanner.join)
        self.addCleanup(stop.set)
        self.assert_answers_as_an_open({"a file the scanner denies": path}, [], expected_somewhere=open_failure("EPERM"))
        self.assertTrue(denials, "the scanner saw no open")

    def test_root_without_its_dac_capabilities_is_checked_against_the_mode(self):
        # Root whose bounding set, and so whose every set after exec, lacks
        # CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH: an open checks it against
        # the mode like any user, and so does the tool, /proc hidden (where the
        # mode decides without faccessat2) or not, as root, and with the real
        # user nobody's, as a set-user-id-root program runs.
        if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("unshare"):
            self.skipTest("needs root, setpriv and unshare")
        directory = self.path("directory")
        os.mkdir(directory)
        names = {"file": self.make_file("file"), "directory": directory, "readable file": self.make_file("readable")}
        for name in names.values():
            os.chown(name, NOBODY, NOBODY)
            os.chmod(name, 0o700)
        os.chmod(names["readable file"], 0o604)
        program = self.copy_for_nobody()
        without = ["--bounding-set", "-dac_override,-dac_read_search"]
        for who, ids in [("root", []), ("set-user-id root", ["--ruid=65534", "--rgid=65534", "--clear-groups"])]:
            for proc in ["hidden", "mounted"]:
                with self.subTest(who=who, proc=proc):
                    prefix = PROC[proc] + ["setpriv"] + without + ids
                    # A wrapper that takes the real ids back (a shell script,
                    # as valgrind's launcher is) runs no set-user-id program.
                    back = subprocess.run(["setpriv"] + ids + OPTIONS.wrapper + ["id", "-u"], capture_output=True,
                                          text=True)
                    if ids and back.returncode == 0 and back.stdout != "0\n":
                        self.skipTest("the wrapper takes the real ids back")
                    usage = self.execute(command=prefix + self.command(program))
                    if (usage.returncode, usage.stdout, usage.stderr) != (0, USAGE.encode(), b""):
                        self.abandon(prefix + self.command(program))
                        self.skipTest(cannot_run("the program does not run so here", usage.stderr))
                    self.assert_answers_as_an_open(names, prefix, program, expected_somewhere=DENIED)

    def test_root_with_its_dac_capabilities_permitted_only_is_checked_against_the_mode(self):
        # Securebits' noroot, and a copy of the program whose file capabilities
        # permit the two without making them effective: the older call that the
        # fallback makes would check with the permitted set, an open checks with
        # the effective one.
        if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("setcap"):
            self.skipTest("needs root, setpriv and setcap")
        if OPTIONS.wrapper:
            self.skipTest("an emulator or valgrind started in its place would hold the file capabilities")
        program = self.copy_for_nobody()
        capped = subprocess.run(["setcap", "cap_dac_override,cap_dac_read_search+p", program], capture_output=True,
                                text=True)
        if capped.returncode != 0:
            self.skipTest(f"no file capabilities here: {capped.stderr.strip()}")
        directory = self.path("directory")
        os.mkdir(directory)
        names = {"file": self.make_file("file"), "directory": directory}
        for name in names.values():
            os.chown(name, NOBODY, NOBODY)
            os.chmod(name, 0o700)
        prefix = ["setpriv", "--securebits", "+noroot"]
        held = subprocess.run(prefix + ["/usr/bin/python3", "-c", "print(open('/proc/self/status').read())"],
                              capture_output=True, text=True, timeout=TIMEOUT)
        if "CapEff:\t0000000000000000" not in held.stdout:
            self.skipTest(f"securebits' noroot does not take root's capabilities here: {held.stdout[-300:]!r}")
        for proc in ["hidden", "mounted"]:
            with self.subTest(proc=proc):
                usage = self.execute(command=PROC[proc] + prefix + [program])
                if (usage.returncode, usage.stdout, usage.stderr) != (0, USAGE.encode(), b""):
                    self.abandon(PROC[proc] + prefix + [program])
                    self.skipTest(cannot_run("the program does not run so here", usage.stderr))
                for what, name in names.items():
                    with self.subTest(what):
                        # The probe holds no capability at all: the mode decides for it,
                        # as for the program, whose permitted ones are not effective.
                        expected = self.open_answer(name, PROC[proc] + prefix)
                        self.assertEqual(expected, numbered(DENIED))
                        self.assertEqual(self.run_tool(name, command=PROC[proc] + prefix + [program]), expected)

    def test_a_write_lease_is_waited_for_as_an_open_waits(self):
        # Another process's write lease is broken by any reader's open, which
        # then waits until the holder gives the lease up (at most
        # /proc/sys/fs/lease-break-time): the tool waits alike, and answers as
        # the open then does, rather than fail at once with EWOULDBLOCK.
        self.regular_files_alone()
        path = self.make_file("leased")
        answers = {}
        for who, command in [("open", ["/usr/bin/python3", "-c", OPEN_PROBE]), ("tool", None)]:
            holder = subprocess.Popen(["/usr/bin/python3", "-c", LEASE_HOLDER, path], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(holder.wait, TIMEOUT)
            self.addCleanup(holder.stdin.close)
            ready = holder.stdout.readline()
            if ready != "ready\n":
                holder.stdin.close()
                self.skipTest(f"no write lease here: {holder.stderr.read().strip()[-200:]}")
            if command:
                probe = subprocess.run(OPTIONS.launcher + command + [path], capture_output=True, text=True,
                                       timeout=TIMEOUT)
                answers[who] = (WRITTEN if probe.stdout == "0\n"
                                else numbered(open_failure(errno.errorcode[int(probe.stdout)])))
            else:
                answers[who] = self.run_tool(path)
            # The holder said "releasing" before it gave the lease up: the
            # answer came after that, not before.
            seen = [holder.stdout.readline() for _ in range(2)]
            self.assertEqual(seen, ["broken\n", "releasing\n"], who)
            holder.stdin.close()
            self.assertEqual(holder.wait(TIMEOUT), 0)
        self.assertEqual(answers["tool"], answers["open"])

    def test_the_longest_group_list_is_read_where_the_mode_decides(self):
        # Set-group-id, in 65,536 supplementary groups (NGROUPS_MAX), the last
        # of them the files' group: where faccessat2 is refused and the ids
        # differ, the mode decides, from a list far longer than the stack's.
        # A regular file with /proc hidden, and a folder, which is never opened.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("other ids and another /proc need root and unshare")
        listing = self.path("groups")
        with open(listing, "w") as f:
            f.write(" ".join(map(str, LONGEST_GROUP_LIST)))
        directory = self.path("directory")
        os.mkdir(directory)
        names = {"file": self.make_file("file"), "directory": directory}
        program = self.copy_for_nobody()
        for mode, group in [(0o750, LONGEST_GROUP_LIST[-1]), (0o705, LONGEST_GROUP_LIST[-1]),
                            (0o750, LONGEST_GROUP_LIST[-1] + 1)]:
            for name in names.values():
                os.chown(name, 0, group)
                os.chmod(name, mode)
            for proc in ["hidden", "mounted"]:
                with self.subTest(mode=oct(mode), group=group, proc=proc):
                    prefix = PROC[proc] + ["/usr/bin/python3", "-c", WITH_GROUPS, str(NOBODY), str(NOBODY),
                                           str(OTHER_GROUP), listing]
                    usage = self.execute(command=prefix + self.command(program))
                    if (usage.returncode, usage.stdout, usage.stderr) != (0, USAGE.encode(), b""):
                        self.abandon(prefix + self.command(program))
                        self.skipTest(cannot_run("the program does not run so here", usage.stderr))
                    self.assert_answers_as_an_open(names, prefix, program)

    def test_a_file_in_an_encrypted_folder_whose_key_is_gone_is_answered_as_its_open(self):
        # fscrypt refuses the open of a file whose folder's key is not there
        # (ENOKEY); the look sees nothing of it. Without the key the file is
        # named by the encoded name that a listing gives.
        self.regular_files_alone()
        if not shutil.which("mkfs.ext4"):
            self.skipTest("needs mkfs.ext4 (Debian's e2fsprogs)")
        if not os.path.exists("/dev/loop-control"):
            self.skipTest("no loop devices here (/dev/loop-control) to mount the image with")
        image, mount = self.path("encrypted.img"), self.path("encrypted")
        os.mkdir(mount)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "encrypt,^has_journal", image, "8M"],
                              capture_output=True, timeout=TIMEOUT)
        self.assertEqual(made.returncode, 0, made)
        mounting = f'mount -t ext4 -o loop "{os.fsdecode(image)}" "{os.fsdecode(mount)}"'
        prepare = self.in_private_mounts(mounting, ["mount"]) + [
            "/usr/bin/python3", "-c", FSCRYPT_PREPARE, mount, str(MARCH_7_2015)]
        prepared = subprocess.run(prepare, capture_output=True, text=True, timeout=TIMEOUT)
        if prepared.returncode != 0:
            self.skipTest(f"no fscrypt here: {prepared.stderr.strip()[-200:]}")
        namespace = self.in_private_mounts(mounting, ["mount"])
        listing = subprocess.run(namespace + ["ls", os.path.join(mount, b"locked")], capture_output=True,
                                 timeout=TIMEOUT)
        self.assertEqual(listing.returncode, 0, listing)
        name = os.path.join(mount, b"locked", listing.stdout.strip())
        self.assertNotEqual(listing.stdout.strip(), b"file", "the key is still there")
        self.assert_answers_as_an_open({"a file whose key is gone": name}, namespace,
                                       expected_somewhere=open_failure("ENOKEY"))

    def test_a_file_past_2_gib_opens_on_every_architecture(self):
        # The reopen asks for large-file access, as a 32-bit build's open must,
        # or a 32-bit kernel (or a 64-bit one running the program in its 32-bit
        # mode) refuses it with EOVERFLOW. Under qemu-user the host's open is
        # made, which always has it: this fails on a 32-bit machine only.
        self.regular_files_alone()
        path = self.make_file("sparse")
        with open(path, "r+b") as f:
            f.truncate(3 << 30)
        self.set_time(path, MARCH_7_2015)
        self.assert_answers_as_an_open({"a sparse file of 3 GiB": path}, [])

    def test_a_symbolic_link_named_through_proc_gives_eloop_as_its_open_does(self):
        # /proc/PID/fd/N of a descriptor that names a symbolic link itself
        # (O_PATH | O_NOFOLLOW) leads to the link, not to its target; an open
        # refuses it with ELOOP, as root or not; another process's, to a user
        # other than its own, is refused before.
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("a run as nobody needs root and setpriv")
        os.symlink(self.make_file("target"), self.path("link"))
        self.set_time(self.path("link"), 0, follow_symlinks=False)
        held = os.open(self.path("link"), os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC)
        self.addCleanup(os.close, held)
        program = self.copy_for_nobody()
        nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        hold = ["/usr/bin/python3", "-c", HOLD_LINK, self.path("link")]
        for who, prefix, name in [
            ("root, the test's descriptor", [], f"/proc/{os.getpid()}/fd/{held}"),
            ("nobody, root's descriptor", nobody, f"/proc/{os.getpid()}/fd/{held}"),
            ("root, its own descriptor", hold, "/proc/self/fd/9"),
            ("nobody, its own descriptor", nobody + hold, "/proc/self/fd/9"),
        ]:
            with self.subTest(who):
                self.assert_answers_as_an_open({name: name}, prefix, program)
                expected = open_failure("EACCES" if who == "nobody, root's descriptor" else "ELOOP")
                self.assertEqual(self.open_answer(name, prefix), numbered(expected))

    def test_a_folder_in_a_landlock_sandbox_is_answered_as_its_open(self):
        # Landlock's READ_DIR refuses the open of a folder for reading (13),
        # not the look at it, which would say 21. Where no open can be made
        # through /proc, the look decides, and the sandbox goes unseen.
        if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("unshare"):
            self.skipTest("a sandbox of a folder's siblings, other users and another /proc need root")
        for folder in ["denied", "denied/inner", "allowed", "allowed/closed"]:
            os.mkdir(self.path(folder))
        os.chmod(self.path("allowed/closed"), 0o700)
        names = {folder: self.path(folder) for folder in ["denied", "denied/inner", "allowed", "allowed/closed"]}
        sandbox = ["/usr/bin/python3", "-c", LANDLOCK_FOLDERS, self.path("denied"), "--"]
        available = subprocess.run(sandbox + ["true"], capture_output=True, text=True, timeout=TIMEOUT)
        if available.returncode == 77:
            self.skipTest(available.stderr.strip())
        self.assertEqual(available.returncode, 0, available)
        program = self.copy_for_nobody()
        for who, ids in [("root", []), ("nobody", RUNS_AS["nobody"])]:
            prefix = sandbox + (["setpriv"] + ids if ids else [])
            with self.subTest(who=who, proc="mounted"):
                self.assert_answers_as_an_open(names, prefix, program, expected_somewhere=DENIED)
            with self.subTest(who=who, proc="hidden"):
                # A sanitizer's runtime, or valgrind, may need /proc.
                plain = self.execute(self.path("allowed"), command=PROC["hidden"] + prefix + self.command(program))
                if plain.stderr:
                    self.abandon(PROC["hidden"] + prefix + self.command(program))
                    self.skipTest(cannot_run("this build cannot run without /proc", plain.stderr))
                for what, name in names.items():
                    closed = who == "nobody" and what == "allowed/closed"
                    self.assertEqual(self.run_tool(name, command=PROC["hidden"] + prefix + self.command(program)),
                                     numbered(DENIED if closed else open_failure("EISDIR")), what)

    def test_a_socket_that_a_landlock_sandbox_refuses_gives_6(self):
        # A socket is looked at, never opened: the look gives 6, as the open
        # of a socket does, where Landlock would refuse that open with 13.
        if os.geteuid() != 0:
            self.skipTest("a sandbox of a folder's siblings is made as root here")
        os.mkdir(self.path("denied"))
        name = self.bind_socket("denied/socket")
        prefix = ["/usr/bin/python3", "-c", LANDLOCK, self.path("denied"), "--"]
        available = subprocess.run(prefix + ["true"], capture_output=True, text=True, timeout=TIMEOUT)
        if available.returncode == 77:
            self.skipTest(available.stderr.strip())
        self.assertEqual(available.returncode, 0, available)
        self.assertEqual(self.open_answer(name, prefix), numbered(DENIED))
        self.assertEqual(self.run_tool(name, command=prefix + self.command()), numbered(open_failure("ENXIO")))

    def test_a_proc_that_is_not_procfs_is_never_opened_through(self):
        # A tmpfs in /proc's place, whose self/fd/N lead elsewhere: to a FIFO
        # that no one writes to, whose open would wait for ever, or to nothing.
        # The look decides, as where /proc is missing.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("another /proc needs root and unshare")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        os.mkdir(self.path("folder"))
        names = {"file": (self.make_file("file"), WRITTEN), "folder": (self.path("folder"), open_failure("EISDIR"))}
        for what, to in [("a FIFO", fifo), ("nothing", b"/nowhere")]:
            command = STAND_IN_LINKS + [to] + self.command()
            plain = self.execute(names["file"][0], command=command)
            if plain.stderr:
                self.abandon(command)
                self.skipTest(cannot_run("this build cannot run with /proc a stand-in", plain.stderr))
            for kind, (name, expected) in names.items():
                with self.subTest(links_to=what, kind=kind):
                    self.assertEqual(self.run_tool(name, command=command), numbered(expected))

    def test_filtered_calls(self):
        # FILTERED: a filter that makes one call fail, as a full file table, a
        # container's profile or a sandbox's would, and what the tool prints.
        if OPENAT is None:
            self.skipTest(f"openat's number on {os.uname().machine} is not known here")
        os.mkdir(self.path("folder"))
        os.mkfifo(self.path("fifo"))
        self.set_time(self.path("fifo"), MARCH_7_2015)
        names = {"file": self.make_file("file"), "folder": self.path("folder"), "fifo": self.path("fifo"),
                 "socket": self.bind_socket(), "device": b"/dev/null", "missing": self.path("missing")}
        for which, what, expected, as_the_open in FILTERED:
            with self.subTest(which, name=what):
                if what == "device" and not stat.S_ISCHR(os.stat(names[what]).st_mode):
                    self.skipTest("/dev/null is not a device here")
                rule = FILTERS[which]
                prefix = ["/usr/bin/python3", "-c", REFUSE_CALL] + [
                    str(number) for number in [rule.call, rule.error, rule.argument, rule.mask, rule.value]]
                if as_the_open:
                    self.assertEqual(self.open_answer(names[what], prefix), numbered(expected), "the open")
                self.assertEqual(self.run_tool(names[what], command=prefix + self.command()), numbered(expected))

    def test_set_group_id_copies_are_checked_for_their_effective_group(self):
        # A copy of the program that is set-group-id, run by nobody: its real
        # group is nobody's, its effective one another. An open of a FIFO or a
        # device checks the effective group; where faccessat2 is refused, the
        # older call would check the real one.
        if OPTIONS.wrapper:
            self.skipTest("an emulator or valgrind started in the copy's place would not be set-group-id")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv not installed here")
        mount = os.fsdecode(self.path("mount"))
        os.mkdir(mount)
        for what, group, expected in SET_GROUP_ID:
            script = (f'mount -t tmpfs -o dev,suid,mode=755 none "{mount}"\n'
                      f'cd "{mount}" && mkfifo fifo && mknod null c 1 3\n'
                      f'chown 0:{group} fifo null && chmod 640 fifo null && touch -h -d @{MARCH_7_2015} fifo null\n'
                      f'cp "{self.copy_for_nobody()}" copy && chown 0:{OTHER_GROUP} copy && chmod 2755 copy')
            namespace = self.in_private_mounts(script, ["mknod", "mkfifo"])
            runs_as = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
            probe_as = ["setpriv", f"--reuid={NOBODY}", f"--rgid={NOBODY}", f"--egid={OTHER_GROUP}", "--clear-groups"]
            # A run-time that fails in the undumpable process the kernel makes
            # of a set-group-id program (LeakSanitizer's, at exit) cannot run it.
            copy = namespace + runs_as + [os.path.join(mount, "copy")]
            usage = self.execute(command=copy)
            if (usage.returncode, usage.stdout, usage.stderr) != (0, USAGE.encode(), b""):
                self.abandon(copy)
                if b"LeakSanitizer" in usage.stderr or usage.stderr.startswith(b"unshare:"):
                    self.skipTest(cannot_run("the copy does not run set-group-id here", usage.stderr))
                self.fail(f"the set-group-id copy does not run: {usage}")
            for kind in ["fifo", "null"]:
                with self.subTest(what, kind=kind):
                    name = os.path.join(mount, kind)
                    probe = subprocess.run(OPTIONS.launcher + namespace + probe_as + [
                        "/usr/bin/python3", "-c", NONBLOCKING_OPEN_PROBE, name], capture_output=True, text=True,
                        timeout=TIMEOUT)
                    self.assertEqual((probe.returncode, probe.stderr), (0, ""), probe)
                    opened = WRITTEN if probe.stdout == "0\n" else numbered(
                        open_failure(errno.errorcode[int(probe.stdout)]))
                    self.assertEqual(opened, numbered(expected), "the open")
                    self.assertEqual(self.run_tool(name, command=copy), opened)


def has_interpreter(program):
    """Whether an ELF program names a dynamic loader (PT_INTERP) to start it."""
    with open(program, "rb") as f:
        header = f.read(64)
        width, order = (8 if header[4] == 2 else 4), ("little" if header[5] == 1 else "big")
        at = 32 if width == 8 else 28
        table = int.from_bytes(header[at:at + width], order)
        at = 54 if width == 8 else 42
        entry, count = int.from_bytes(header[at:at + 2], order), int.from_bytes(header[at + 2:at + 4], order)
        f.seek(table)
        entries = f.read(entry * count)
    return any(int.from_bytes(entries[i * entry:i * entry + 4], order) == 3 for i in range(count))


# Names in several scripts, one outside the Basic Multilingual Plane, one in
# code page 1252 alone, one with blanks.
NAMES_IN_ANY_SCRIPT = {
    "CJK": "日本語.txt",
    "Greek": "Ελληνικά.txt",
    "Cyrillic": "Кириллица.log",
    "Hebrew": "עברית.txt",
    "outside the BMP": "emoji-😀.txt",
    "code page 1252 only": "Résumé – café.txt",
    "with blanks": "報告 2015 年.txt",
}


class OnWindows(Case):
    def test_a_name_in_any_script_opens(self):
        for what, name in NAMES_IN_ANY_SCRIPT.items():
            with self.subTest(what):
                path = self.make_file(name)
                self.assert_written(name, cwd=self.dir)
                os.remove(path)
                self.assertEqual(self.run_tool(name, cwd=self.dir), open_failure(2))
                os.mkdir(path)
                self.assertEqual(self.run_tool(name, cwd=self.dir), open_failure(5))

    def test_without_the_manifest_only_code_page_1252_names_open(self):
        # The start-up turns each character outside the code page into "?", a
        # wildcard: this is what the manifest mends.
        command = self.command(OPTIONS.without_manifest)
        for what, name in NAMES_IN_ANY_SCRIPT.items():
            with self.subTest(what):
                self.make_file(name)
                expected = WRITTEN if what == "code page 1252 only" else open_failure(123)
                self.assertEqual(self.run_tool(name, cwd=self.dir, command=command), expected)

    def test_a_file_held_open_for_writing_gives_a_sharing_violation(self):
        # The share mode admits other readers only: a file that another program
        # reads opens all the same.
        path = self.make_file()
        for access, expected in [("write", open_failure(32)), ("read", WRITTEN)]:
            with self.subTest(held_open_for=access):
                holder = subprocess.Popen(
                    self.command(OPTIONS.hold_open) + [access, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE
                )
                try:
                    self.assertEqual(holder.stdout.readline().strip(), b"ready")
                    self.assertEqual(self.run_tool(path), expected)
                finally:
                    holder.stdin.close()
                    holder.wait(timeout=TIMEOUT)
                self.assertEqual(holder.returncode, 0)
        # Once the other program lets go, the file opens.
        self.assert_written(path)


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--windows", action="store_true", help="PROGRAM is the Windows build")
    parser.add_argument("--wrapper", default="", help="a command, with its options, that runs each program")
    parser.add_argument("--hold-open", default=None, help="the Windows helper that holds a file open")
    parser.add_argument("--without-manifest", default=None, help="the Windows build without its manifest")
    parser.add_argument("--man-page", default=None, help="the built man page, whose ERRORS are checked")
    parser.add_argument("--main-loop", action="store_true",
                        help="PROGRAM is main_loop, the tool's main run in one process for many runs")
    parser.add_argument("--refuse-faccessat2", choices=["ENOSYS", "EPERM"], default=None,
                        help="run every case where faccessat2 fails with this error")
    parser.add_argument("--error-numbers", default=None,
                        help="tests/error_numbers.cpp built for the target, run under the wrapper")
    parser.add_argument("program")
    options = parser.parse_args()
    OPTIONS.launcher = []
    if options.refuse_faccessat2:
        launcher = os.path.join(os.path.dirname(os.path.abspath(__file__)), "refuse_faccessat2.py")
        OPTIONS.launcher = [sys.executable, launcher, options.refuse_faccessat2]
    OPTIONS.windows = options.windows
    OPTIONS.main_loop = options.main_loop
    OPTIONS.man_page = options.man_page
    if options.main_loop and options.windows:
        parser.error("--main-loop is for the Linux build")
    OPTIONS.wrapper = shlex.split(options.wrapper)
    OPTIONS.program = os.path.abspath(options.program)
    OPTIONS.hold_open = options.hold_open and os.path.abspath(options.hold_open)
    OPTIONS.error_numbers = {} if options.windows else error_numbers(options.error_numbers)
    OPTIONS.without_manifest = options.without_manifest and os.path.abspath(options.without_manifest)

    loader = unittest.defaultTestLoader
    suite = unittest.TestSuite(
        loader.loadTestsFromTestCase(case) for case in [Everywhere, OnWindows if options.windows else OnPosix]
    )
    runner = unittest.TextTestRunner(verbosity=2)
    sys.exit(0 if runner.run(suite).wasSuccessful() else 1)


if __name__ == "__main__":
    main()
