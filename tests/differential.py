#!/usr/bin/env python3
"""Compares lastwrite's line with GNU date's on thousands of drawn time stamps.

Usage: differential.py PROGRAM [--seed N] [--count N] [--wrapper COMMAND] [--each-file]

The stamps are drawn from a seeded generator over all that a Linux file system
can hold (tmpfs keeps any 64-bit second count), with the ends of the calendar
range added, and set on files. In each zone (three of them count leap seconds,
where tzdata's right/ zones are installed), where the moment and its local time
lie in the range, the tool must print the text that
`date -d @SECONDS '+%m/%d/%Y  %H:%M'` prints; elsewhere it must print nothing.
A failure names the seed that replays it. The wrapper, if any, runs each
program: qemu-user for another architecture's build. With --each-file, PROGRAM
is the helper that runs the tool's main once for each file it is given, in one
process (tests/each_file.cpp), where a start of the program for each stamp
would cost more than the rest of the test.
"""

import argparse
import concurrent.futures
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from time_table import zone_is_installed

ZONES = ["UTC", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe", "Asia/Kathmandu", "Pacific/Kiritimati"]
# Zones that count leap seconds, west and east of Greenwich; newer Debian ships
# them in tzdata-legacy, and where they are missing they are skipped.
LEAP_SECOND_ZONES = ["right/UTC", "right/America/Los_Angeles", "right/Asia/Tokyo"]

NS = 1_000_000_000
FIRST = -11_644_473_600 * NS  # 1601-01-01 00:00:00 UTC, in nanoseconds since 1970
LAST = 910_692_730_085 * NS + 477_580_799  # the last nanosecond of the last tick
INT64 = 2**63


def draw(rng, count):
    """Nanoseconds since 1970: the range ends, then a mix of likely and unlikely stamps."""
    stamps = [FIRST, FIRST - 1, FIRST - 100, LAST, LAST + 1, 0, -1]
    day = 86_400 * NS
    while len(stamps) < count:
        kind = rng.random()
        if kind < 0.45:  # anywhere in the range
            stamps.append(rng.randrange(FIRST, LAST + 1))
        elif kind < 0.70:  # the years of rich daylight-saving history
            stamps.append(rng.randrange(-2_208_988_800 * NS, 4_102_444_800 * NS))
        elif kind < 0.85:  # within two days of either end, where local times leave the range
            stamps.append(rng.choice([FIRST, LAST]) + rng.randrange(-2 * day, 2 * day))
        else:  # anything a 64-bit second count holds
            stamps.append(rng.randrange(-INT64, INT64) * NS + rng.randrange(NS))
    return stamps


def days_from_civil(y, m, d):
    """Days from 1970-01-01 to a date of the proleptic Gregorian calendar, any year."""
    y -= m <= 2
    era = y // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146_097 + doe - 719_468


def expected_lines(stamps, zone):
    """What the tool must print for each stamp in `zone`, computed by GNU date."""
    lines = [""] * len(stamps)
    inside = [i for i, ns in enumerate(stamps) if FIRST <= ns <= LAST]
    query = "".join(f"@{'-' if stamps[i] < 0 else ''}{abs(stamps[i]) // NS}.{abs(stamps[i]) % NS:09d}\n"
                    for i in inside)
    out = subprocess.run(
        ["date", "-f", "-", "+%m/%d/%Y  %H:%M %S"],
        input=query,
        capture_output=True,
        text=True,
        check=True,
        env=dict(os.environ, TZ=zone, LC_ALL="C"),
    ).stdout.splitlines()
    for i, line in zip(inside, out, strict=True):
        text, second = line.rsplit(" ", 1)
        m, d, y, hour, minute = map(int, re.fullmatch(r"(\d\d)/(\d\d)/(\d+)  (\d\d):(\d\d)", text).groups())
        # The local clock as a count, its leap second (:60) in the minute it ends;
        # the line is shown when that local time is in the range too.
        local = (days_from_civil(y, m, d) * 86_400 + hour * 3_600 + minute * 60 + min(int(second), 59)) * NS
        if FIRST <= local + stamps[i] % NS <= LAST:
            lines[i] = f"Last write time is: {text}\n"
    return lines


# Runs the command on each file named after it, with stderr merged into stdout;
# after each run writes US, the exit status and RS, as the --each-file helper does.
# The CPUs that this process may run on (taskset's, a container's), not every CPU of the machine.
CPUS = len(os.sched_getaffinity(0))

LOOP = 'for f; do {command} "$f" 2>&1; printf "\\037%d\\036" $?; done'


def run_all(pool, command, each_file, paths, zone):
    """The tool's output for each path, or a note of what went wrong; a shell (or a helper) per chunk keeps it quick."""
    size = max(1, len(paths) // (4 * CPUS))
    chunks = [paths[i : i + size] for i in range(0, len(paths), size)]
    loop = LOOP.format(command=shlex.join(command))

    def run(chunk):
        argv = command + chunk if each_file else ["bash", "-c", loop, "differential"] + chunk
        result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600,
                                env=dict(os.environ, TZ=zone))
        if result.returncode != 0:
            sys.exit(f"{shlex.join(argv[:4])} ... exited with {result.returncode}:\n{result.stdout[-4000:]}")
        records = [record.split("\037") for record in result.stdout.split("\036")[:-1]]
        return [text if status == "0" else f"status {status}: {text!r}" for text, status in records]

    return [line for lines in pool.map(run, chunks) for line in lines]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--wrapper", default="", help="a command, with its options, that runs the program")
    parser.add_argument("--each-file", action="store_true",
                        help="PROGRAM runs the tool's main for each file it is given, in one process")
    options = parser.parse_args()
    command = shlex.split(options.wrapper) + [os.path.abspath(options.program)]

    rng = random.Random(options.seed)
    drawn = draw(rng, options.count)
    # TEST_TMPDIR, where the test runs name tmpfs, which keeps any stamp, or else the usual temporary
    # folder; the stamps that its file system does not keep are left out, and said to be.
    scratch = tempfile.mkdtemp(prefix="lastwrite-differential-", dir=os.environ.get("TEST_TMPDIR") or None)
    try:
        stamps, paths = [], []
        for i, ns in enumerate(drawn):
            path = os.path.join(scratch, str(i))
            open(path, "w").close()
            os.utime(path, ns=(ns, ns))
            if os.stat(path).st_mtime_ns == ns:
                stamps.append(ns)
                paths.append(path)
        if not stamps:
            sys.exit(f"the file system at {scratch} keeps none of the stamps: point TEST_TMPDIR at tmpfs")
        if len(stamps) < len(drawn):
            print(f"skipped {len(drawn) - len(stamps)} of the {len(drawn)} stamps: the file system at {scratch} "
                  "does not keep them (tmpfs keeps them all)")

        failures = []
        zones = ZONES + [zone for zone in LEAP_SECOND_ZONES if zone_is_installed(zone)]
        for zone in sorted(set(LEAP_SECOND_ZONES) - set(zones)):
            print(f"skipped {zone}: not installed here (Debian's tzdata-legacy has the right/ zones)")
        with concurrent.futures.ThreadPoolExecutor(CPUS) as pool:
            for zone in zones:
                wanted = expected_lines(stamps, zone)
                got = run_all(pool, command, options.each_file, paths, zone)
                for ns, want, have in zip(stamps, wanted, got, strict=True):
                    if want != have:
                        failures.append(f"{zone} @{ns} ns: expected {want!r}, got {have!r}")
    finally:
        shutil.rmtree(scratch)

    checked = len(stamps) * len(zones)
    for failure in failures[:20]:
        print(failure)
    print(f"{checked - len(failures)} passed, {len(failures)} failed (seed {options.seed}, {len(stamps)} stamps)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
