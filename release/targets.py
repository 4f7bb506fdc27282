"""The package and its targets, cmake/targets, read by column name for every script and the build.

    python3 -m release.targets [linux|windows]     "TARGET RUNS TRIPLET", one a line
    python3 -m release.targets --presets           what CMakePresets.json holds
    python3 -m release.targets --cmake COLUMN VALUE
        for cmake/targets.cmake: CMake's set() of each fact, and of each column and file name of the row
        whose COLUMN (target or triplet) is VALUE (all of them empty where none is)

This is the table's one reader. Its settings, NAME = VALUE lines before the table, give the package's
facts and the names of the files that a release makes for a row; the first line after them that is not
a comment names the columns; each row gives a value for each, "-" where it does not apply, and the last
column, `what`, takes the rest of the line. Every name derived from a row is made here, from those
settings, for the scripts and for the build alike (CPack and windows/msi.cmake are handed theirs).
"""

import dataclasses
import json
import re
import shlex
import sys
from dataclasses import dataclass, field
from pathlib import Path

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
# The package's facts, and the files that a release makes for a row with the suffix that each name
# must end in: the settings that the readers need.
FACTS = ("name", "licence", "rpm_release")
FILES = {"deb": ".deb", "rpm": ".rpm", "tarball": ".tar.gz", "zip": ".zip", "msi": ".msi"}
# A setting's line, NAME = VALUE.
SETTING = re.compile(r"\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*?)\s*$")
# A name in braces in a file's name.
FIELD = re.compile(r"\{([^{}]*)\}")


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
    # The names of the files that a release makes for the row, by setting, with "{version}" in them;
    # None where the row has none of that kind.
    files: dict = field(default_factory=dict, compare=False, repr=False)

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

    # The files that a release makes for the target, one name each, from the table's settings.
    def file(self, kind, version):
        """The name of the file KIND (a setting of FILES) for VERSION, or None where the row has none."""
        template = self.files.get(kind)
        return template.replace("{version}", version) if template is not None else None

    def deb(self, version):
        return self.file("deb", version)

    def deb_sbom(self, version):
        return self.deb(version).removesuffix(FILES["deb"]) + ".cdx.json"

    def rpm(self, version):
        return self.file("rpm", version)

    def tarball_file(self, version):
        """The tarball's file: its folder, tar'd and gzipped."""
        return self.file("tarball", version)

    def tarball(self, version):
        """The static tarball's folder; the file is this and ".tar.gz"."""
        return self.tarball_file(version).removesuffix(FILES["tarball"])

    def tarball_sbom(self, version):
        return f"{self.tarball(version)}.cdx.json"

    def zip(self, version):
        return self.file("zip", version)

    def zip_folder(self, version):
        """The one folder that the zip holds, its files under it."""
        return self.zip(version).removesuffix(FILES["zip"])

    def msi(self, version):
        return self.file("msi", version)

    def windows_sbom(self, version):
        return f"{self.zip_folder(version)}.cdx.json"


# The columns that the scripts read, by name: Target's fields but the row's own. The table may hold
# more, which the build is given too.
COLUMNS = tuple(f.name for f in dataclasses.fields(Target) if f.name not in ("columns", "files"))


@dataclass(frozen=True)
class Table:
    """The table as it is written: its settings, the line that names its columns, and its rows."""
    path: Path
    settings: dict
    names: list
    targets: list


def read(path=TABLE):
    """The whole table, each fact and column that a reader needs there, and each row whole."""
    path = Path(path)
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as error:
        raise TableError(f"{path}: cannot be read: {error.strerror}") from None
    rows = [(number, line) for number, line in enumerate(lines, 1)
            if line.strip() and not line.lstrip().startswith("#")]
    settings = {}
    while rows and SETTING.match(rows[0][1]):
        number, line = rows.pop(0)
        setting, value = SETTING.match(line).groups()
        if setting in settings:
            raise TableError(f'{path}:{number}: the setting "{setting}" is given twice')
        if not value:
            raise TableError(f'{path}:{number}: the setting "{setting}" has no value')
        settings[setting] = value
    for setting in (*FACTS, *FILES):
        if setting not in settings:
            raise TableError(f'{path}: no setting "{setting}" (a line "{setting} = ...") before the table')
    if not rows:
        raise TableError(f"{path}: no line names the columns")
    names = rows[0][1].split()
    for name in COLUMNS:
        if name not in names:
            raise TableError(f'{path}: no column "{name}" in the line that names the columns')
    if names[-1] != "what":
        raise TableError(f'{path}: "what" must be the last column, since it takes the rest of the line')
    for name in names:
        if name in settings:
            raise TableError(f'{path}: "{name}" names both a setting and a column')
    for kind, suffix in FILES.items():
        for name in FIELD.findall(settings[kind]):
            if name != "version" and name not in names and (name not in settings or "{" in settings[name]):
                raise TableError(f'{path}: the setting "{kind}" names {{{name}}}, which is no column, no fact and '
                                 "not {version}")
        if not settings[kind].endswith(suffix):
            raise TableError(f'{path}: the setting "{kind}" must end in {suffix}')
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
        files = {kind: named(settings[kind], row, settings) for kind in FILES}
        targets.append(Target(**fields, columns=row, files=files))
    seen = [t.target for t in targets]
    twice = sorted({target for target in seen if seen.count(target) > 1})
    if twice:
        raise TableError(f"{path}: two rows have the same target, column target: {', '.join(twice)}")
    return Table(path, settings, names, targets)


def named(template, row, settings):
    """A file's name for a row, {version} left in it; None where a column that it names is "-"."""
    values = {**settings, **row}
    if any(values[name] == "-" for name in FIELD.findall(template) if name != "version"):
        return None
    return FIELD.sub(lambda match: "{version}" if match[1] == "version" else values[match[1]], template)


def load(path=TABLE):
    """Every row of the table, in its order."""
    return read(path).targets


def package(path=TABLE):
    """The package's facts, by name: name, licence, rpm_release."""
    settings = read(path).settings
    return {fact: settings[fact] for fact in FACTS}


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


def cmake(table, column, value):
    """cmake/targets.cmake's file: a set() of LASTWRITE_<NAME IN CAPITALS> for each setting, the files'
    names for the row whose COLUMN is VALUE, and each of its columns, "-" as empty (all empty where no
    row has that value); LASTWRITE_TARGET_COLUMNS lists the columns."""
    if column not in table.names:
        raise TableError(f'{table.path}: no column "{column}" in the line that names the columns')
    row = next((t for t in table.targets if t.columns[column] == value), None)
    values = {setting: value for setting, value in table.settings.items() if setting not in FILES}
    values.update({kind: (row.files[kind] if row else None) or "" for kind in FILES})
    for name in table.names:
        text = row.columns[name] if row else "-"
        values[name] = "" if text == "-" else text

    def quoted(text):
        if "]==]" in text or "\n" in text:
            raise TableError(f"{table.path}: the value {text!r} cannot be handed to CMake")
        return f"[==[{text}]==]"
    lines = [f"# cmake/targets, for the row whose {column} is {value}: written by release/targets.py."]
    lines += [f"set(LASTWRITE_{name.upper()} {quoted(text)})" for name, text in values.items()]
    lines.append(f"set(LASTWRITE_TARGET_COLUMNS {quoted(';'.join(table.names))})")
    return "\n".join(lines) + "\n"


def main(arguments):
    usage = "usage: tools/targets [linux|windows|--presets|--cmake COLUMN VALUE]"
    if not (len(arguments) <= 1 and arguments[:1] in ([], ["linux"], ["windows"], ["--presets"])
            or len(arguments) == 3 and arguments[0] == "--cmake"):
        print(usage, file=sys.stderr)
        return 2
    try:
        if arguments[:1] == ["--cmake"]:
            sys.stdout.write(cmake(read(), *arguments[1:]))
            return 0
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
