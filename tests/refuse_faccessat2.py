#!/usr/bin/env python3
"""Runs a command in which the faccessat2 system call fails, as on older systems.

Usage: refuse_faccessat2.py ERROR COMMAND [ARGUMENT...]

ERROR is ENOSYS, as a kernel before 5.8 answers (it has no such call), or
EPERM, as older container engines' default seccomp filters answer a call they
do not know. Every other call goes through. The filter is inherited by all that
COMMAND runs, an emulator and the program it runs included, and cannot be
lifted. It runs on the machine itself, so a program under qemu-user is covered
too: qemu makes the host's call for its guest.
"""

import ctypes
import errno
import os
import signal
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000

# Classic BPF, as seccomp runs it over struct seccomp_data, whose first field
# is the call's number.
BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06

# faccessat2's number in every ABI this project builds for: Linux numbers the
# calls added since 5.1 alike on all architectures.
FACCESSAT2 = 439


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]


def instruction(code, jump_true, jump_false, k):
    return struct.pack("=HBBI", code, jump_true, jump_false, k)


def refuse(error):
    program = b"".join([
        instruction(BPF_LD_W_ABS, 0, 0, 0),
        instruction(BPF_JEQ_K, 0, 1, FACCESSAT2),
        instruction(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | error),
        instruction(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
    ])
    filter_program = SockFprog(len(program) // 8, program)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    install = lambda: libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(filter_program), 0, 0)
    # Root may install a filter as it is, and so may then start a program with
    # other real and effective ids. Any other user must first give up gaining
    # privileges, which makes every later start reset the effective ids to
    # the real ones.
    if install() != 0 and (libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0 or install() != 0):
        code = ctypes.get_errno()
        sys.exit(f"refuse_faccessat2: cannot install the filter: {os.strerror(code)}")


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("ENOSYS", "EPERM"):
        sys.exit(__doc__)
    refuse(getattr(errno, sys.argv[1]))
    # Python ignores SIGPIPE for itself, which a program it starts would keep:
    # the command gets the default, as a shell gives it.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.execvp(sys.argv[2], sys.argv[2:])


if __name__ == "__main__":
    main()
