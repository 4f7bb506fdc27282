"""The table of targets, cmake/targets, read by column name for every script.

    python3 -m release.targets [linux|windows]   "TARGET RUNS TRIPLET", one a line
    python3 -m release.targets --presets         what CMakePresets.json holds

The first line of the table that is not a comment names the columns; each row
gives a value for each, "-" where it does not apply, and the last column,
`what`, takes the rest of the line. Every name derived from a row (the files a
release makes for it, Windows' and Scoop's names for its processor) is given
here, once, for the scripts; CPack and windows/msi.cmake name the .deb, RPM,
zip and MSI they make from the same columns, and the pack stage refuses a file
that is not where the name given here says.
"""

import dataclasses
import json
import shlex
import sys
from dataclasses import dataclass, field
from pathlib import Path

from release import NAME, RPM_RELEASE
from release.errors import ReleaseError

ROOT = Path(__file__).resolve().parent.parent
TABLE = ROOT / "cmake" / "targets"
# Where a release builds, under the repository's root: a build folder per target, dist.new, dist.old.
WORK = Path("out") / "release"
# Where the program is in the packages: in the .deb and the RPM, and under the zip's one folder
# (Scoop's manifest writes it with "\\"); the tarball's is at its folder's top.
PACKAGE_PROGRAM = "usr/bin/lastwrite"
ZIP_PROGRAM = "bin/lastwrite.exe"

# How a target's programs run here, and the hidden preset that each kind inherits.
BASE_PRESETS = {"qemu-user": "linux-cross", "wine": "mingw-w64", "wine64": "mingw-w64"}
RUNS = ("native", *BASE_PRESETS)


class TableError(ReleaseError):
    """A table that the scripts cannot read, said in one line that names the file."""


@dataclass(frozen=True)
class Target:
    target: str
    triplet: str
    debian_arch: str | None
    machine: str | None
    tarball_name: str | None
    rpm_arch: str | None
    qemu: str | None
    qemu_cpu: str | None
    access_syscall: str | None
    windows_cpu: str | None
    zip_name: str | None
    msi_platform: str | None
    scoop_arch: str | None
    runs: str
    what: str
    # Every column of the row by name, those that no script reads included.
    columns: dict = field(default_factory=dict, compare=False, repr=False)

    @property
    def is_linux(self):
        return self.debian_arch is not None

    @property
    def is_windows(self):
        return self.windows_cpu is not None

    @property
    def machines(self):
        """What `uname -m` says on each processor of qemu_cpu, in its order."""
        return tuple(self.machine.split(",")) if self.machine else ()

    @property
    def cpus(self):
        """The processors that qemu-user emulates for the tests, the release's checks on the first."""
        return tuple(self.qemu_cpu.split(",")) if self.qemu_cpu else ()

    @property
    def winget_arch(self):
        return self.msi_platform

    @property
    def static_build(self):
        """The release's build folder of a Linux target's static program (the dynamic one's is `target`)."""
        return f"{self.target}-static"

    # The files that a release makes for the target, one name each.
    def deb(self, version):
        return f"{NAME}_{version}_{self.debian_arch}.deb"

    def deb_sbom(self, version):
        return self.deb(version).removesuffix(".deb") + ".cdx.json"

    def rpm(self, version):
        return f"{NAME}-{version}-{RPM_RELEASE}.{self.rpm_arch}.rpm" if self.rpm_arch else None

    def tarball_file(self, version):
        """The tarball's file: its folder, tar'd and gzipped."""
        return f"{self.tarball(version)}.tar.gz"

    def tarball(self, version):
        """The static tarball's folder; the file is this and ".tar.gz"."""
        return f"{NAME}-{version}-linux-{self.tarball_name}"

    def tarball_sbom(self, version):
        return f"{self.tarball(version)}.cdx.json"

    def zip(self, version):
        return f"{self.zip_folder(version)}.zip"

    def zip_folder(self, version):
        """The one folder that the zip holds, its files under it."""
        return f"{NAME}-{version}-{self.zip_name}"

    def msi(self, version):
        return f"{NAME}-{version}-{self.msi_platform}.msi"

    def windows_sbom(self, version):
        return f"{self.zip_folder(version)}.cdx.json"


# The columns that the scripts read, by name: Target's fields but the row's own. The table may hold
# more. cmake/targets.cmake reads the same line alike, and gives the build every column it names.
COLUMNS = tuple(f.name for f in dataclasses.fields(Target) if f.name != "columns")


def load(path=TABLE):
    """Every row of the table, in its order."""
    path = Path(path)
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as error:
        raise TableError(f"{path}: cannot be read: {error.strerror}") from None
    rows = [(number, line) for number, line in enumerate(lines, 1)
            if line.strip() and not line.lstrip().startswith("#")]
    if not rows:
        raise TableError(f"{path}: no line names the columns")
    names = rows[0][1].split()
    for name in COLUMNS:
        if name not in names:
            raise TableError(f'{path}: no column "{name}" in the line that names the columns')
    if names[-1] != "what":
        raise TableError(f'{path}: "what" must be the last column, since it takes the rest of the line')
    targets = []
    for number, line in rows[1:]:
        values = line.split(None, len(names) - 1)
        if len(values) < len(names):
            raise TableError(f"{path}:{number}: row {values[0] if values else '-'}: {len(values)} values where the "
                             f"table has {len(names)} columns ({', '.join(names[len(values):])} missing)")
        row = dict(zip(names, values))
        where = f'{path}:{number}: row {row["target"]}'
        if row["runs"] not in RUNS:
            raise TableError(f'{where}: column runs is "{row["runs"]}", not one of {", ".join(RUNS)}')
        if row["runs"] == "qemu-user" and row["qemu"] == "-":
            raise TableError(f"{where}: runs under qemu-user, so column qemu must name the emulator")
        if row["debian_arch"] != "-" and len(row["machine"].split(",")) != max(1, len(row["qemu_cpu"].split(","))):
            raise TableError(f"{where}: column machine must give one machine for each processor of qemu_cpu")
        fields = {name: (None if row[name] == "-" else row[name]) for name in COLUMNS}
        targets.append(Target(**fields, columns=row))
    seen = [t.target for t in targets]
    twice = sorted({target for target in seen if seen.count(target) > 1})
    if twice:
        raise TableError(f"{path}: two rows have the same target, column target: {', '.join(twice)}")
    return targets


def linux(rows=None):
    return [t for t in (load() if rows is None else rows) if t.is_linux]


def windows(rows=None):
    return [t for t in (load() if rows is None else rows) if t.is_windows]


def build_env(folder):
    """What a build folder's lastwrite-build.env says, NAME: value, as CMake wrote it."""
    path = Path(folder) / "lastwrite-build.env"
    values = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.partition("=")
            words = shlex.split(value)
            values[name] = words[0] if words else ""
    return values


def presets(rows):
    """CMakePresets.json: for each target but the native build, its presets."""
    kinds = {"configurePresets": [], "buildPresets": [], "testPresets": [], "packagePresets": [],
             "workflowPresets": []}
    for t in rows:
        if t.runs == "native":
            continue
        base = BASE_PRESETS[t.runs]
        name = t.target
        on = f" on {', '.join(t.cpus)}" if t.cpus else ""
        kinds["configurePresets"].append(
            {"name": name, "displayName": f"{t.what} ({t.triplet}), tested under {t.runs}{on}", "inherits": base,
             "cacheVariables": {"LASTWRITE_TARGET": name}})
        kinds["buildPresets"].append({"name": name, "configurePreset": name})
        kinds["testPresets"].append({"name": name, "inherits": base, "configurePreset": name})
        kinds["packagePresets"].append({"name": name, "configurePreset": name})
        kinds["workflowPresets"].append(
            {"name": name, "steps": [{"type": step, "name": name} for step in ("configure", "build", "test")]})
    if not kinds["configurePresets"]:
        raise TableError(f"{TABLE}: no target to make presets for")

    # One preset a line, as a reader scans the list.
    def listed(name, entries):
        lines = ",\n".join(f"    {json.dumps(entry)}" for entry in entries)
        return f'  "{name}": [\n{lines}\n  ]'

    vendor = {"lastwrite": "Written by tools/targets --presets from cmake/targets: edit those instead."}
    head = ['  "version": 6', f'  "vendor": {json.dumps(vendor)}', '  "include": ["cmake/presets.json"]']
    return "{\n" + ",\n".join(head + [listed(name, entries) for name, entries in kinds.items()]) + "\n}\n"


def main(arguments):
    usage = "usage: tools/targets [linux|windows|--presets]"
    if len(arguments) > 1 or (arguments and arguments[0] not in ("linux", "windows", "--presets")):
        print(usage, file=sys.stderr)
        return 2
    try:
        rows = load()
        if arguments == ["--presets"]:
            sys.stdout.write(presets(rows))
            return 0
        chosen = {"linux": linux, "windows": windows}.get(arguments[0] if arguments else "", lambda r: r)(rows)
    except TableError as error:
        print(f"targets: {error}", file=sys.stderr)
        return 1
    for t in chosen:
        print(t.target, t.runs, t.triplet)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
