"""CI's fresh machines: README.md's lines for building from source, word for word, as a newcomer types
them into a new container, on each Debian release a newcomer may have.

    /usr/bin/python3 .ci/fresh_roots.py [--keep FOLDER] [SUITE...]

For each suite (bookworm and trixie, Debian 12 and 13, by default) it makes a fresh root with mmdebstrap
(--variant=apt, as a container image is made) from the Debian archive this machine's apt reads, clones
the commit into its /root (mode 0700, as in most images), and runs in it, as root, with only /proc
mounted, every line of the README's block after its `git clone` (which is what this does itself), each
in order under one `bash -e`, each printed as it starts. It passes when every line passes in every root.
The roots are made side by side, most of their time being downloads and single-threaded configures, in
a scratch folder that is removed at the end, unless --keep names a folder for them; each root's output
goes to its log there (SUITE.log), and is shown whole when it ends.
"""
import argparse
import concurrent.futures
import re
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SUITES = {"bookworm": "Debian 12", "trixie": "Debian 13"}


def readme_lines():
    """The lines of the first sh block under README.md's "Building from source", comments dropped,
    the first of them the `git clone` that a newcomer starts with."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Building from source\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"^```sh\n(.*?)^```$", section, re.M | re.S)
    if not block:
        sys.exit("README.md: no sh block under \"Building from source\"")
    lines = [re.sub(r"\s+#.*$", "", line) for line in block.group(1).splitlines()]
    lines = [line for line in lines if line.strip() and not line.lstrip().startswith("#")]
    if not lines or not lines[0].startswith("git clone "):
        sys.exit("README.md: the block under \"Building from source\" does not start with git clone")
    return lines


def archive():
    """The Debian archive that this machine's apt reads: the address of its own suite's main."""
    codename = ""
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            codename = line.split("=", 1)[1].strip('"')
    targets = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE) $(COMPONENT)"],
                             capture_output=True, text=True, check=True).stdout.split("\n")
    for target in targets:
        fields = target.split()
        if len(fields) == 3 and fields[1:] == [codename, "main"]:
            return fields[0]
    sys.exit(f"this machine's apt reads no archive of {codename or 'its release'}'s main")


def run_in(suite, folder, lines, mirror, log):
    """Makes the root of `suite` in `folder`, clones the commit into it and runs the lines there, its
    output into `log`; whether every line passed."""
    print(f"--- {SUITES.get(suite, suite)} ({suite}): mmdebstrap --variant=apt", file=log, flush=True)
    # In a mount namespace of its own: whatever it mounts in the root goes with it, even if it is stopped.
    made = subprocess.run(["unshare", "--mount", "--propagation", "private",
                           "mmdebstrap", "--quiet", "--variant=apt", suite, str(folder), mirror],
                          stdout=log, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        return False
    # What a container runtime gives its container: the host's name servers, in a file of the root's
    # own (never through a link of the root's, which would lead out of it).
    resolver = folder / "etc" / "resolv.conf"
    if resolver.is_symlink() or resolver.exists():
        resolver.unlink()
    resolver.write_bytes(Path("/etc/resolv.conf").read_bytes())
    (folder / "root").chmod(0o700)
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], capture_output=True, text=True,
                            check=True).stdout.strip()
    clone = folder / "root" / "lastwrite"
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", str(ROOT), str(clone)], check=True, stdout=log,
                   stderr=subprocess.STDOUT)
    subprocess.run(["git", "-C", str(clone), "checkout", "--quiet", commit], check=True, stdout=log,
                   stderr=subprocess.STDOUT)
    # Each line as typed, failing as a whole where any of its commands fails (set -e alone lets a
    # failure before the last command of a && list go); then the tests' packages, each installed.
    script = "cd /root\n" + "".join(f"printf '%s\\n' {shlex.quote('+ ' + line)}\n{{ {line}\n}} || exit 1\n"
                                     for line in lines[1:])
    script += ("packages=$(tools/release --packages tests) || exit 1\n"
               "states=$(dpkg-query --show --showformat '${db:Status-Status}\\n' $packages) &&"
               " ! printf '%s\\n' \"$states\" | grep -qvx installed ||"
               " { echo \"not all of the tests' packages are installed: $packages\"; exit 1; }\n")
    environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
                   "LANG": "C.UTF-8"}
    # Its own mount namespace, in which /proc alone is mounted, and its own process ids.
    status = subprocess.run(["unshare", "--mount", "--pid", "--fork", f"--mount-proc={folder}/proc",
                             "chroot", str(folder), "/bin/bash", "-c", script],
                            env=environment, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT).returncode
    return status == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keep", type=Path, help="make the roots in this folder, and keep them")
    parser.add_argument("suites", nargs="*", default=list(SUITES))
    options = parser.parse_args()
    lines = readme_lines()
    mirror = archive()
    scratch = options.keep or Path(tempfile.mkdtemp(prefix="lastwrite-roots-"))
    scratch.mkdir(parents=True, exist_ok=True)

    def each(suite):
        began = time.monotonic()
        folder = scratch / suite
        if folder.exists():
            remove(folder)
        with open(scratch / f"{suite}.log", "w+") as log:
            passed = run_in(suite, folder, lines, mirror, log)
            log.seek(0)
            return passed, log.read(), round(time.monotonic() - began)

    results = []
    try:
        with concurrent.futures.ThreadPoolExecutor(len(options.suites)) as pool:
            for suite, (passed, output, took) in zip(options.suites, pool.map(each, options.suites)):
                sys.stdout.write(output)
                print(f"--- {SUITES.get(suite, suite)}: {'passed' if passed else 'failed'} in {took} s", flush=True)
                results.append(passed)
    finally:
        if not options.keep:
            remove(scratch)
    return 0 if all(results) else 1


def remove(scratch):
    """Removes the roots, unless something is mounted in them: a removal would go on into what is mounted
    there (a /dev or /proc of the machine's), so that the folder is then left, and said to be."""
    mounted = [line.split()[4] for line in Path("/proc/self/mountinfo").read_text().splitlines()]
    inside = [point for point in mounted if point == str(scratch) or point.startswith(f"{scratch}/")]
    if inside:
        print(f"--- left {scratch} as it is: {', '.join(inside)} still mounted there", flush=True)
        return
    # Never into another file system, whatever comes.
    subprocess.run(["rm", "-rf", "--one-file-system", str(scratch)], check=False)


if __name__ == "__main__":
    sys.exit(main())
