"""CI's stages, in two lanes side by side, each lane's stages in turn; .ci/run installs what they need
and then runs this, with Debian's Python.

- builds: the README's test command first, then the other native builds, then every Linux target of
  cmake/targets, its tests under its emulator; they keep the CPUs busy, compiling, and running the
  tests several at a time. Last, the README's lines for building from source, word for word, as root
  in fresh roots of Debian 12 and 13 (.ci/fresh_roots.py), whose package installs write and sync much:
  after the release check, whose own writes they would slow.
- release: the release, made twice in two folders and compared, then checked, linted, installed, run
  and removed, its installers under Wine, and signed; then the Windows targets under Wine, the fuzzer
  and the linters. Much of their time takes one CPU or none (Wine's waits, a build's configure, the
  one fuzzing process), and the builds lane takes the rest; the linters, which keep both CPUs busy,
  come last, so that the lanes end at about one time.

A line says when each stage starts; its output goes to out/ci/STAGE.log and is shown whole when it
ends, one stage's at a time. A lane stops at its first failure, and any failure fails the run. The
stages' times are printed at the end, whatever happened.
"""
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The tree stays as committed: the release check reads it.
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT))

from release import targets  # noqa: E402
LOGS = ROOT / "out" / "ci"
SHOWN = threading.Lock()


def lanes():
    """Each lane's stages, as (name, command). The release check runs at the normal priority and every
    other stage at nice 19: the check's time is what a release waits for. It needs both CPUs only
    while it makes its releases, and the other stages take what it leaves."""
    rows = targets.load()

    def workflows(runs):
        return [(f"{row.target} ({row.runs})", ["cmake", "--workflow", "--preset", row.target])
                for row in rows if runs(row.runs)]
    native = [(name, ["cmake", "--workflow", "--preset", name]) for name in ("default", "sanitize", "static")]
    stages = {
        "builds": native + workflows(lambda runs: runs == "qemu-user")
                  + [("fresh roots", ["/usr/bin/python3", ".ci/fresh_roots.py"])],
        "release": [("release", ["tools/check-release"]), *workflows(lambda runs: runs.startswith("wine")),
                    ("fuzz, 60 s", ["bash", "fuzz/run", "60"]), ("lint", ["tools/lint"])],
    }
    return {lane: [(name, command if name == "release" else ["nice", "-n", "19", *command])
                   for name, command in each] for lane, each in stages.items()}


def run_lane(lane, stages, times):
    for name, command in stages:
        log = LOGS / (re.sub(r"[^A-Za-z0-9_.-]", "-", name) + ".log")
        with SHOWN:
            print(f"=== {name}: starts ({lane} lane)", flush=True)
        started = time.monotonic()
        with open(log, "wb") as output:
            status = subprocess.run(command, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=output,
                                    stderr=subprocess.STDOUT).returncode
        took = round(time.monotonic() - started)
        times.append((lane, name, took, status))
        with SHOWN:
            print(f"=== {name} ({lane} lane, {took} s)", flush=True)
            sys.stdout.buffer.write(log.read_bytes())
            if status != 0:
                print(f"=== {name} failed with {status}")
            sys.stdout.flush()
        if status != 0:
            return


def main():
    LOGS.mkdir(parents=True, exist_ok=True)
    times = []
    threads = [threading.Thread(target=run_lane, args=(lane, stages, times)) for lane, stages in lanes().items()]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        print("=== stage times")
        for lane in ("builds", "release"):
            for each, name, took, status in times:
                if each == lane:
                    print(f"{lane} lane: {name:24} {took:5} s{'' if status == 0 else ', failed'}")
    return 1 if any(status != 0 for *_, status in times) else 0


if __name__ == "__main__":
    sys.exit(main())
