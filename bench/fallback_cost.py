#!/usr/bin/env python3
"""Measures what the tool's layering costs against a plain C program doing its job.

Usage: bench/fallback_cost.py [--program PROGRAM] [--static PROGRAM] [--cc COMPILER]

bench/minimal.c does the tool's job as a plain C program would: the same
checks and lines, the open of a regular file or a folder through /proc and the
fallback for kernels without faccessat2 included, on the same calls of the C
library, with no stand-in for the Windows calls. It is built here twice, in each link mode of
the tool's: with the flags the default build links with (Debian's hardening: a
PIE, bound at start with -z now), and as the static build links (a static PIE,
its relocations packed); each runs beside the tool built alike, on the same
file, zone and environment under callgrind. Prints each one's user-space
instructions per run, the symbols its dynamic loader binds at start (readelf
--dyn-syms; none in a static program), and the ratio. Under -z now each imported symbol costs every run its look-up, some 650
to 800 instructions, which is most of what a symbol more or less shows.
"""

import argparse
import os
import platform
import re
import subprocess
import sys
import tempfile

ENV = {"PATH": "/usr/bin:/bin", "TZ": "America/New_York", "LANG": "C.UTF-8"}
HERE = os.path.dirname(os.path.abspath(__file__))


def instructions(command):
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                            env=ENV, capture_output=True, text=True, check=True)
    match = re.search(r"Collected : (\d+)", result.stderr)
    if not match:
        sys.exit(f"no instruction count from callgrind for {command}:\n{result.stderr}")
    return int(match.group(1))


def imports(program):
    """The symbols the program leaves for the dynamic loader to bind."""
    table = subprocess.run(["readelf", "--dyn-syms", "--wide", program], capture_output=True, text=True,
                           check=True).stdout
    names = []
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.append(fields[7])
    return sorted(names)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="out/default/lastwrite", help="the default build's program")
    parser.add_argument("--static", default="out/static/lastwrite", help="the static build's program")
    parser.add_argument("--cc", default="cc", help="the C compiler for bench/minimal.c")
    options = parser.parse_args()
    tool = os.path.abspath(options.program)
    static_tool = os.path.abspath(options.static)

    flags = ["-O2", "-fPIE", "-pie", "-fstack-protector-strong", "-fstack-clash-protection",
             "-D_FORTIFY_SOURCE=2", "-Wl,-z,relro", "-Wl,-z,now"]
    if platform.machine() in ("x86_64", "i686"):
        flags.append("-fcf-protection")
    with tempfile.TemporaryDirectory() as scratch:
        minimal = os.path.join(scratch, "minimal")
        subprocess.run([options.cc] + flags + ["-o", minimal, os.path.join(HERE, "minimal.c")], check=True)
        static_minimal = os.path.join(scratch, "minimal-static")
        subprocess.run([options.cc] + flags + ["-static-pie", "-Wl,-z,pack-relative-relocs", "-o", static_minimal,
                                               os.path.join(HERE, "minimal.c")], check=True)
        file = os.path.join(scratch, "file")
        open(file, "w").close()
        programs = {"lastwrite (default)": tool, "minimal C": minimal,
                    "lastwrite (static)": static_tool, "minimal C (static)": static_minimal}
        counts = {name: instructions([program, file]) for name, program in programs.items()}
        symbols = {name: imports(program) for name, program in programs.items()}

    print(f"Machine: {platform.machine()}, {platform.platform()}; TZ={ENV['TZ']}")
    print()
    print("| program | instructions per run | vs minimal C | symbols bound at start |")
    print("|---|---:|---:|---:|")
    for name, count in counts.items():
        yardstick = counts["minimal C (static)" if "static" in name else "minimal C"]
        print(f"| {name} | {count:,} | {count / yardstick:.4f} | {len(symbols[name])} |")
    print()
    extra = sorted(set(symbols["lastwrite (default)"]) - set(symbols["minimal C"]))
    print("Bound by the tool alone: " + (", ".join(f"`{name}`" for name in extra) or "none"))


if __name__ == "__main__":
    main()
