"""A .deb's Depends, as dpkg-shlibdeps works it out from the symbols files of the libraries that a
program links:

    depends.py PROGRAM                          a native build
    depends.py PROGRAM ARCHITECTURE TRIPLET     a cross build for ARCHITECTURE

A cross build links the libraries under /usr/TRIPLET/lib (the loader of some, MIPS's among them, under
/usr/TRIPLET/lib64), which come from Debian's *-ARCHITECTURE-cross packages: names that the target's
system does not have. So dpkg-shlibdeps reads a package database of its own, made in a scratch folder,
that holds each such package under the name of the target's own package (libc6 for libc6-armhf-cross),
owning the same files, with its symbols file: the cross package's own where it has one (libgcc-s1's);
for the C library, which has none, one that lists each symbol the library defines as needing the glibc
version X of its symbol version GLIBC_X, as Debian's libc6 has it. A library of any other package
without a symbols file is refused. CPack runs it for each .deb it makes (packaging/depends.cmake).
"""
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path


class DependsError(Exception):
    """Why the Depends cannot be worked out."""


def _run(*command, env=None, cwd=None):
    """What COMMAND printed; a DependsError with the last line it said if it fails."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, errors="replace", env=env, cwd=cwd)
    except OSError as error:
        raise DependsError(f"{command[0]} could not run: {error.strerror}") from None
    if done.returncode != 0:
        said = done.stderr.strip().splitlines()
        raise DependsError(f"{' '.join(command[:3])} failed: "
                           + (said[-1] if said else f"exit status {done.returncode}"))
    return done.stdout


def _query(package, field):
    return _run("dpkg-query", "--show", f"--showformat=${{{field}}}", package)


def _needed(program):
    dynamic = _run("readelf", "--dynamic", "--wide", str(program))
    return re.findall(r"\(NEEDED\).*\[(.*)\]$", dynamic, re.MULTILINE)


def _glibc_symbols(library):
    """The symbols that LIBRARY defines, each with the glibc version of its symbol version."""
    symbols = set()
    for line in _run("readelf", "--dyn-syms", "--wide", str(library)).splitlines():
        fields = line.split()
        if " UND " in line or not fields or not re.search(r"@@?GLIBC_[0-9]", fields[-1]):
            continue
        symbol = fields[-1].replace("@@", "@")
        symbols.add(f" {symbol} {symbol.split('@GLIBC_')[-1]}")
    return sorted(symbols)


# The folders under /usr/TRIPLET where Debian's cross C library keeps its libraries.
FOLDERS = ("lib", "lib64", "lib32")


def _locate(soname, triplet, architecture):
    """Where the cross libraries of TRIPLET keep SONAME, resolved; a DependsError that says where it looked."""
    for folder in FOLDERS:
        path = Path(f"/usr/{triplet}") / folder / soname
        if path.exists():
            return Path(os.path.realpath(path))
    looked = ", ".join(f"/usr/{triplet}/{folder}" for folder in FOLDERS)
    raise DependsError(f"the program needs {soname}, which is in none of {looked}, where the {architecture} "
                       f"cross libraries are kept (Debian's libc6-{architecture}-cross and its kin): are they "
                       f"installed, and is {triplet} the triplet of {architecture}?")


def _cross_database(admin, program, architecture, triplet):
    """Fills ADMIN with the cross packages that PROGRAM links, under the target's own names; returns the
    folders that hold them."""
    (admin / "info").mkdir(parents=True)
    (admin / "updates").mkdir()
    # The machine's architecture and the target's, which dpkg then knows, and files named for the
    # package and its architecture (format 1).
    native = _run("dpkg", "--print-architecture").strip()
    (admin / "arch").write_text(f"{native}\n{architecture}\n")
    (admin / "info" / "format").write_text("1\n")
    needed = {soname: _locate(soname, triplet, architecture) for soname in _needed(program)}
    owners = set()
    for soname, library in needed.items():
        try:
            found = _run("dpkg-query", "--search", str(library))
        except DependsError:
            raise DependsError(f"no installed package owns {library}, which the program needs as {soname}: "
                               "its Depends cannot be worked out") from None
        owners.update(line.split(":")[0] for line in found.splitlines())
    status = []
    for cross in sorted(owners):
        suffix = f"-{architecture}-cross"
        if not cross.endswith(suffix):
            raise DependsError(f"{cross} is no {suffix[1:]} package")
        package = cross[:-len(suffix)]
        status.append(f"Package: {package}\nStatus: install ok installed\nArchitecture: {architecture}\n"
                      f"Multi-Arch: same\nVersion: {_query(cross, 'Version')}\n"
                      f"Maintainer: {_query(cross, 'Maintainer')}\n"
                      f"Description: {cross}, as the target's own {package}\n\n")
        files = _run("dpkg-query", "--listfiles", cross)
        (admin / "info" / f"{package}:{architecture}.list").write_text(files)
        symbols = admin / "info" / f"{package}:{architecture}.symbols"
        own = subprocess.run(["dpkg-query", "--control-path", cross, "symbols"],
                             capture_output=True, text=True).stdout.strip()
        if own:
            text = Path(own).read_text()
            symbols.write_text(re.sub(rf"\b{re.escape(cross)}\b", package, text))
        elif package == "libc6":
            owned = set(files.splitlines())
            lines = []
            for soname, library in needed.items():
                if str(library) in owned:
                    lines += [f"{soname} libc6 #MINVER#", *_glibc_symbols(library)]
            symbols.write_text("".join(line + "\n" for line in lines))
        else:
            raise DependsError(f"{cross} has no symbols file: say how its Depends is made")
    (admin / "status").write_text("".join(status))
    return sorted({library.parent for library in needed.values()})


def depends(program, architecture=None, triplet=None):
    """The Depends of a package that holds PROGRAM, as dpkg-shlibdeps gives it."""
    program = Path(program).resolve()
    env = dict(os.environ, LC_ALL="C")
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        # dpkg-shlibdeps reads a source package's control file, which may be empty.
        (scratch / "debian").mkdir()
        (scratch / "debian" / "control").touch()
        options = []
        if triplet:
            admin = scratch / "admin"
            folders = _cross_database(admin, program, architecture, triplet)
            env["DEB_HOST_ARCH"] = architecture
            options = [f"--admindir={admin}", *(f"-l{folder}" for folder in folders)]
        output = _run("dpkg-shlibdeps", *options, "-O", str(program), env=env, cwd=scratch)
    return "".join(line[len("shlibs:Depends="):] for line in output.splitlines()
                   if line.startswith("shlibs:Depends="))


def main(arguments):
    if len(arguments) not in (1, 3):
        print("usage: depends.py PROGRAM [ARCHITECTURE TRIPLET]", file=sys.stderr)
        return 2
    try:
        print(depends(*arguments))
    except (DependsError, OSError) as error:
        print(f"depends: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
