#!/usr/bin/env python3
"""Measures lastwrite against GNU date -r and stat -c %y on the same file and zone.

Usage: bench/compare.py [--default PROGRAM] [--static PROGRAM] [--runs N]

Needs valgrind and hyperfine (Debian packages of those names) and the builds of
the default and static presets. Prints a Markdown table of ratios:
- user-space instructions per run, counted by callgrind, which gives the same
  count on a busy machine;
- wall time, the median of many runs by hyperfine, each peer paired with
  lastwrite in one hyperfine run;
- growth: instructions on an empty file against a 1 TiB sparse one, and on a
  short path against a deep one.
Every program runs with the same small environment: TZ naming a zone with
daylight saving, and LANG=C.UTF-8 as on Debian's own images. The instructions
are counted once more with no locale at all, where date skips loading one.
"""

import argparse
import json
import os
import platform
import re
import shlex
import subprocess
import sys
import tempfile

ZONE = "America/New_York"
BARE = {"PATH": "/usr/bin:/bin", "TZ": ZONE}
ENV = dict(BARE, LANG="C.UTF-8")
DEPTH = 200  # folders in the deep path


def instructions(command, env=ENV):
    """User-space instructions of one run, as callgrind counts them."""
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    match = re.search(r"Collected : (\d+)", result.stderr)
    if not match:
        sys.exit(f"no instruction count from callgrind for {command}:\n{result.stderr}")
    return int(match.group(1))


def median_seconds(commands, runs):
    """Median wall time of each command, all measured in one hyperfine run."""
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        subprocess.run(
            ["hyperfine", "--shell=none", "--warmup", "20", "--runs", str(runs), "--export-json", export.name,
             "--style", "none"] + [shlex.join(c) for c in commands],
            env=ENV,
            stdout=subprocess.DEVNULL,
            check=True,
            stderr=subprocess.DEVNULL,
        )
        return [r["median"] for r in json.load(open(export.name))["results"]]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--default", default="out/default/lastwrite", help="the default build")
    parser.add_argument("--static", default="out/static/lastwrite", help="the static build")
    parser.add_argument("--runs", type=int, default=500, help="hyperfine runs per command")
    options = parser.parse_args()
    default, static = os.path.abspath(options.default), os.path.abspath(options.static)

    with tempfile.TemporaryDirectory() as scratch:
        empty = os.path.join(scratch, "empty")
        open(empty, "w").close()
        sparse = os.path.join(scratch, "sparse")
        with open(sparse, "w") as f:
            f.truncate(1 << 40)
        deep_dir = os.path.join(scratch, *["d"] * DEPTH)
        os.makedirs(deep_dir)
        deep = os.path.join(deep_dir, "file")
        open(deep, "w").close()

        peers = {
            "lastwrite (default)": [default, empty],
            "lastwrite (static)": [static, empty],
            "date -r": ["/usr/bin/date", "-r", empty, "+%m/%d/%Y  %H:%M"],
            "stat -c %y": ["/usr/bin/stat", "-c", "%y", empty],
        }
        counts = {name: instructions(command) for name, command in peers.items()}
        bare = {name: instructions(command, BARE) for name, command in peers.items()}

        date_time, default_vs_date, static_vs_date = median_seconds(
            [peers["date -r"], peers["lastwrite (default)"], peers["lastwrite (static)"]], options.runs)
        stat_time, default_vs_stat = median_seconds([peers["stat -c %y"], peers["lastwrite (default)"]], options.runs)

        growth = {
            "empty file": instructions([default, empty]),
            "1 TiB sparse file": instructions([default, sparse]),
            f"path {DEPTH} folders deep": instructions([default, deep]),
        }

    print(f"Machine: {platform.machine()}, {os.cpu_count()} cores, {platform.platform()}; TZ={ZONE}")
    print()
    print("| program | instructions per run | vs `date -r` | with no locale | vs `date -r` "
          "| median wall time | vs `date -r` |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    walls = {"lastwrite (default)": default_vs_date, "lastwrite (static)": static_vs_date, "date -r": date_time,
             "stat -c %y": stat_time}
    for name, count in counts.items():
        wall = walls[name]
        print(f"| {name} | {count:,} | {count / counts['date -r']:.2f} | {bare[name]:,} "
              f"| {bare[name] / bare['date -r']:.2f} | {wall * 1e6:.0f} µs | {wall / date_time:.2f} |")
    print(f"| lastwrite (default), paired with `stat -c %y` | | | | | {default_vs_stat * 1e6:.0f} µs "
          f"| {default_vs_stat / stat_time:.2f} of stat's |")
    print()
    print("| lastwrite (default) on | instructions per run |")
    print("|---|---:|")
    for name, count in growth.items():
        print(f"| {name} | {count:,} |")


if __name__ == "__main__":
    main()
