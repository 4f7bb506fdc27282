"""The table of targets, cmake/targets, by column name (provisional: the lead's module replaces it)."""
import shlex
from dataclasses import dataclass
from pathlib import Path

TABLE = Path(__file__).resolve().parent.parent / "cmake" / "targets"
COLUMNS = ("preset", "triplet", "debian", "machine", "rpm", "cpu", "zip", "msi", "runs")


class TableError(Exception):
    pass


@dataclass(frozen=True)
class Target:
    target: str
    triplet: str
    debian_arch: str | None
    machine: str | None
    rpm_arch: str | None
    windows_cpu: str | None
    zip_name: str | None
    msi_platform: str | None
    runs: str
    what: str

    @property
    def is_linux(self):
        return self.debian_arch is not None

    @property
    def is_windows(self):
        return self.windows_cpu is not None

    @property
    def scoop_arch(self):
        return None if not self.is_windows else ("64bit" if self.msi_platform == "x64" else "32bit")

    @property
    def winget_arch(self):
        return self.msi_platform

    def deb(self, version):
        return f"lastwrite_{version}_{self.debian_arch}.deb"

    def rpm(self, version):
        return f"lastwrite-{version}-1.{self.rpm_arch}.rpm" if self.rpm_arch else None

    def tarball(self, version):
        return f"lastwrite-{version}-linux-{self.machine}"

    def zip(self, version):
        return f"lastwrite-{version}-{self.zip_name}.zip"

    def msi(self, version):
        return f"lastwrite-{version}-{self.msi_platform}.msi"


def load(path=TABLE):
    rows = []
    for line in Path(path).read_text().splitlines():
        if not line or line[0] in "# \t":
            continue
        fields = line.split(None, len(COLUMNS))
        if len(fields) <= len(COLUMNS):
            raise TableError(f"{path}: each row has {len(COLUMNS)} columns, then what the target is: {line}")
        values = [None if f == "-" else f for f in fields[:len(COLUMNS)]]
        rows.append(Target(*values, fields[len(COLUMNS)]))
    return rows


def linux(rows):
    return [t for t in rows if t.is_linux]


def windows(rows):
    return [t for t in rows if t.is_windows]


def build_env(folder):
    values = {}
    for line in (Path(folder) / "lastwrite-build.env").read_text().splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.partition("=")
            values[name] = shlex.split(value)[0] if value else ""
    return values
