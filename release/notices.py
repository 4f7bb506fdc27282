"""THIRD-PARTY-NOTICES, and the SBOM, of a program, from the linker's map of it.

    python3 -m release.notices [--crlf] MAP OUTPUT

Every object file and archive member that the linker took from outside the
build (the map's LOAD lines and "Archive member included" section) is traced
to the Debian package that installed it, and from there to the component it
belongs to. Each component gets its name, its licence, the files linked in,
where its source is (the Debian package, its version and its source package),
the licence's full text and the package's copyright file. A file that belongs
to no known component stops the run: a notice is never guessed. With --crlf
the notices' lines end in CR LF, as Windows' own tools expect of a text file.

sbom() puts the same components into a CycloneDX JSON document instead:
lastwrite itself, with the SHA-256 of the program as it ships (and the files
that ship it), and each Debian package linked into it, with its version, SPDX
licence, package URL and the source it was built from; a package built from
another project's source (a cross compiler's C library, built by
cross-toolchain-base from glibc) names that project and its upstream version
too, with a CPE, so that a scanner matches it. Both outputs come from one
resolution of the map, so the notices and the SBOM of a program list the same
packages, with the same licences.

This module needs Python's standard library and dpkg only, so that the build's
`notices` target needs nothing that a developer's build does not.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid
from datetime import datetime, timezone
from pathlib import Path
from urllib.parse import quote

from release import NAME, formats
from release.errors import ReleaseError, run

LICENSES = Path("/usr/share/common-licenses")


class Component:
    def __init__(self, name, spdx, note, texts, packages, files=None, upstream=None, cpe=None):
        self.name = name
        self.spdx = spdx  # the licence as an SPDX expression, as the SBOM gives it
        self.note = note  # what the expression does not say by itself
        self.texts = texts  # names under /usr/share/common-licenses
        self.packages = re.compile(packages)  # the Debian packages it comes from
        self.files = re.compile(files) if files else None  # the files that are its, if not all
        # The source packages of the project itself, where a package is built
        # from another's (as cross-toolchain-base builds glibc).
        self.upstream = re.compile(upstream) if upstream else None
        self.cpe = cpe  # the CPE's "vendor:product", for the upstream version

    def owns(self, package, path):
        return self.packages.fullmatch(package) and (self.files is None or self.files.fullmatch(path.name))

    @property
    def licence(self):
        return f"{self.spdx} ({self.note})"


COMPONENTS = [
    Component("GNU C Library (glibc)", "LGPL-2.1-or-later AND LicenseRef-glibc-other-free-licences",
              "some parts under other free licences, as the copyright file below says", ["LGPL-2.1"],
              r"libc6-dev(-\w+-cross)?", upstream=r"glibc", cpe="gnu:glibc"),
    Component("GCC runtime libraries (libgcc, libstdc++)", "GPL-3.0-or-later WITH GCC-exception-3.1",
              "the GCC Runtime Library Exception, in the copyright file below", ["GPL-3"],
              r"(libgcc|libstdc\+\+)-\d+-dev(-\w+-cross)?|(gcc|g\+\+)-mingw-w64-[\w-]+", upstream=r"gcc-\d+",
              cpe="gnu:gcc"),
    Component("winpthreads, mingw-w64's POSIX threads", "MIT AND BSD-3-Clause",
              "as the copyright file below says", [], r"mingw-w64-[\w-]+-dev", r"libwinpthread.*"),
    Component("mingw-w64 runtime", "ZPL-2.1 AND LicenseRef-public-domain",
              "the Zope Public License 2.1, and public domain; some parts under other permissive licences, as "
              "the copyright file below says", [], r"mingw-w64-[\w-]+-dev"),
]


def upstream_version(version):
    """A Debian version's upstream part: 2.36 of 2.36-9+deb12u15, 12.2.0 of 1:12.2.0-14."""
    version = version.split(":", 1)[-1]
    return version.rpartition("-")[0] or version


def distribution():
    """The release the packages come from, as the package URLs name it: bookworm, say."""
    release = dict(line.split("=", 1) for line in Path("/etc/os-release").read_text().splitlines() if "=" in line)
    return release["VERSION_CODENAME"].strip('"')


class Package:
    """A Debian package that files were linked from."""

    def __init__(self, name):
        self.name = name
        self.files = set()
        (self.version, self.architecture, self.source, self.source_version, built_using) = run(
            "dpkg-query", "--show",
            "--showformat=${Version}\t${Architecture}\t${source:Package}\t${source:Version}\t${Built-Using}",
            name).strip("\n").split("\t")
        # The other sources it holds built code of: "glibc (= 2.36-8), gcc-12 (= 12.2.0-14)".
        self.built_using = re.findall(r"([a-z0-9][a-z0-9+.-]+) \(= ([^)\s]+)\)", built_using)

    def purl(self):
        return (f"pkg:deb/debian/{self.name}@{quote(self.version, safe='')}"
                f"?arch={self.architecture}&distro={distribution()}")

    def sources(self, component):
        """The source packages it was built from: its own, then the component's project's, if another."""
        found = [(self.source, self.source_version)]
        if component.upstream:
            found += [(name, version) for name, version in self.built_using
                      if component.upstream.fullmatch(name) and (name, version) not in found]
        return found

    def upstream(self, component):
        """The component's project and its version, as a scanner names them: ("glibc", "2.36")."""
        for name, version in self.sources(component):
            if component.upstream and component.upstream.fullmatch(name):
                return name, upstream_version(version)
        return None


def linked_files(map_text, build):
    """The files from outside the build folder that the map says were linked in."""
    files = set()
    section = None
    for line in map_text.splitlines():
        if line.startswith("Archive member included"):
            section = "archive"
        elif line.startswith(("Discarded input sections", "Allocating common symbols", "Memory Configuration")):
            section = None
        elif section == "archive" and line.startswith("/"):
            files.add(line.split("(", 1)[0])
        elif line.startswith("LOAD ") and line.rstrip().endswith((".o", ".obj")):
            # Object files are linked whole; an archive only for its members above.
            files.add(line[len("LOAD "):].strip())
    outside = set()
    for name in files:
        path = Path(os.path.realpath(build / name))
        if not path.is_relative_to(build):
            outside.add(path)
    return sorted(outside)


def packages_of(paths):
    """The Debian package (without its architecture) that installed each of `paths`, in one query."""
    owners = {}
    # dpkg fails when a path is no package's; the caller names it.
    searched = subprocess.run(["dpkg", "--search", *(str(p) for p in paths)], capture_output=True, text=True)
    for line in searched.stdout.splitlines():
        packages, found, path = line.partition(": /")
        if found and not packages.startswith(("diversion by", "local diversion")):
            owners[Path("/" + path)] = packages.split(":", 1)[0].split(",", 1)[0]
    return owners


def resolve(map_path):
    """The components linked into the program, in the order of COMPONENTS, each with its packages."""
    map_path = Path(map_path)
    build = Path(os.path.realpath(map_path.parent))
    try:
        map_text = map_path.read_text()
    except OSError as error:
        raise ReleaseError(f"{map_path}: cannot be read: {error.strerror}") from None
    found = {}  # component -> {name: Package}
    paths = linked_files(map_text, build)
    owners = packages_of(paths) if paths else {}
    for path in paths:
        if path not in owners:
            raise ReleaseError(f"{path} was installed by no Debian package")
        name = owners[path]
        component = next((c for c in COMPONENTS if c.owns(name, path)), None)
        if component is None:
            raise ReleaseError(f"{path} (from {name}) belongs to no known component: add one")
        packages = found.setdefault(component, {})
        if name not in packages:
            packages[name] = Package(name)
        packages[name].files.add(path.name)
    return [(c, [found[c][name] for name in sorted(found[c])]) for c in COMPONENTS if c in found]


def notices(resolved):
    out = ["THIRD-PARTY NOTICES", "",
           f"The {NAME} program in this archive holds code from the components below, linked in by the "
           "compiler.", "Each is listed with its licence, the files it was linked from, and where its source is.", ""]
    texts = []
    for component, packages in resolved:
        out += ["=" * 78, component.name, "=" * 78, f"Licence: {component.licence}"]
        for package in packages:
            out += [f"Linked from: {', '.join(sorted(package.files))}",
                    f"Source: Debian package {package.name} {package.version}, built from the source package "
                    f"{package.source} {package.source_version} (apt-get source "
                    f"{package.source}={package.source_version})", ""]
            copyright_file = Path("/usr/share/doc") / package.name / "copyright"
            out += [f"--- Debian's copyright file for {package.name} ---", copyright_file.read_text().rstrip(), ""]
        texts += [t for t in component.texts if t not in texts]
    for text in texts:
        out += ["=" * 78, f"The text of {text}", "=" * 78, (LICENSES / text).read_text().rstrip(), ""]
    return "\n".join(out) + "\n"


def source_purl(name, version):
    return f"pkg:deb/debian/{name}@{quote(version, safe='')}?arch=source&distro={distribution()}"


def sbom(resolved, program, version, description, licence, shipped_in, epoch=None):
    """The CycloneDX document of `program` (its bytes, as it ships in each of `shipped_in`)."""
    digest = hashlib.sha256(program).hexdigest()
    ours = f"pkg:generic/{NAME}@{quote(version, safe='')}"
    metadata = {}
    if epoch is not None:
        stamp = datetime.fromtimestamp(int(epoch), timezone.utc)
        metadata["timestamp"] = stamp.strftime("%Y-%m-%dT%H:%M:%SZ")
    metadata["component"] = {
        "type": "application", "bom-ref": ours, "name": NAME, "version": version,
        "description": description, "licenses": [{"expression": licence}], "purl": ours,
        "hashes": [{"alg": "SHA-256", "content": digest}],
        "properties": [{"name": f"{NAME}:shipped-in", "value": name} for name in shipped_in],
    }
    components = []
    for component, packages in resolved:
        for package in packages:
            entry = {
                "type": "library", "bom-ref": package.purl(), "name": package.name, "version": package.version,
                "description": component.name, "licenses": [{"expression": component.spdx}],
                "purl": package.purl(),
            }
            upstream = package.upstream(component)
            if upstream and component.cpe:
                entry["cpe"] = f"cpe:2.3:a:{component.cpe}:{upstream[1]}:*:*:*:*:*:*:*"
            entry["pedigree"] = {"ancestors": [
                {"type": "library", "name": name, "version": source_version,
                 "purl": source_purl(name, source_version)}
                for name, source_version in package.sources(component)]}
            entry["properties"] = [{"name": f"{NAME}:linked-from", "value": name} for name in sorted(package.files)]
            components.append(entry)
    document = {
        "bomFormat": "CycloneDX", "specVersion": formats.CYCLONEDX_VERSION,
        # The same program gives the same document, and so the same serial number.
        "serialNumber": f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, f'{ours}#sha256={digest}')}",
        "version": 1, "metadata": metadata, "components": components,
        "dependencies": [{"ref": ours, "dependsOn": [c["bom-ref"] for c in components]}]
                        + [{"ref": c["bom-ref"]} for c in components],
    }
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def main(arguments=None):
    parser = argparse.ArgumentParser(prog="python3 -m release.notices",
                                     description="Writes a program's THIRD-PARTY-NOTICES from its linker's map.")
    parser.add_argument("--crlf", action="store_true", help="end the lines in CR LF, for Windows")
    parser.add_argument("map", type=Path, help="the linker's map of the program")
    parser.add_argument("output", type=Path)
    args = parser.parse_args(arguments)
    try:
        text = notices(resolve(args.map))
    except ReleaseError as error:
        print(f"notices: {error}", file=sys.stderr)
        return 1
    args.output.write_text(text, newline="\r\n" if args.crlf else "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
