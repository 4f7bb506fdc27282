"""The Linux packages as a packager and their users see them: what each .deb, tarball and RPM holds, their
linters, what the .deb promises to need, and each program run on its CPU."""

import json
import re
from pathlib import Path

import pytest

from release import LICENCE, RPM_RELEASE, targets

from .conftest import STAMP_LINE
from .shipped import expect_notices, expect_text_files

LINUX = targets.linux(targets.load())
RPMS = [t for t in LINUX if t.rpm_arch]
ids = [t.target for t in LINUX]

# Only the tags that the project cannot help may stay: the contact that whoever packages it sets.
LINTIAN_ALLOWED = re.compile(r"^[EW]: lastwrite: (malformed-contact|bogus-mail-host-in-debian-changelog) "
                             r"|running with root privileges")
# rpmlint 2.4 records a manual page's section, not its name, and so reports every program as without one.
RPMLINT_ALLOWED = re.compile(
    r"^lastwrite\.[a-z0-9_]+: (E: no-signature|E: no-packager-tag|W: no-url-tag|W: no-manual-page-for-binary "
    r"lastwrite)$|^$|^=+ rpmlint session starts|^rpmlint: |^configuration:|^ +/|^checks: "
    r"|packages and 0 specfiles checked")


def reported(report, allowed):
    return [line for line in report.splitlines() if not allowed.search(line)]


@pytest.fixture(scope="module", params=LINUX, ids=ids)
def linux(request, unsigned, unpacked, run):
    """A Linux target, with its .deb and tarball unpacked."""
    t = request.param
    deb = unsigned.dist / t.deb(unsigned.version)
    into = unpacked / t.debian_arch
    if not into.exists():
        run(["dpkg-deb", "--extract", deb, into])
        run(["tar", "--extract", "--file", unsigned.dist / f"{t.tarball(unsigned.version)}.tar.gz",
             "--directory", unpacked])
    return t


def test_the_deb_holds_its_files_and_nothing_else(linux, unsigned, run):
    listed = run(["dpkg-deb", "--contents", unsigned.dist / linux.deb(unsigned.version)]).stdout
    files = sorted(line.split()[5] for line in listed.splitlines() if not line.startswith("d"))
    assert files == ["./usr/bin/lastwrite", "./usr/share/doc/lastwrite/changelog.gz",
                     "./usr/share/doc/lastwrite/copyright", "./usr/share/man/man1/lastwrite.1.gz"]


def test_the_deb_has_the_version_and_architecture(linux, unsigned, run):
    deb = unsigned.dist / linux.deb(unsigned.version)
    assert run(["dpkg-deb", "--field", deb, "Version"]).stdout.strip() == unsigned.version
    assert run(["dpkg-deb", "--field", deb, "Architecture"]).stdout.strip() == linux.debian_arch


@pytest.fixture(scope="module")
def lintian(unsigned, run):
    """lintian's report on every .deb, from one run of it (a run costs seconds, most of them its start):
    each .deb's hints as lintian shows them, "E: lastwrite: TAG NOTE", by file name; and what it said
    beside them, on standard error, which is every .deb's."""
    debs = [unsigned.dist / t.deb(unsigned.version) for t in LINUX]
    done = run(["lintian", "--exp-output", "format=json", "--display-info", "--display-experimental", "--pedantic",
                *debs], check=False)
    hints = {}
    for group in json.loads(done.stdout or "{}").get("groups", []):
        for given in group["input_files"]:
            name = Path(given["path"]).name
            hints[name] = [f"{'X' if hint.get('experimental') else hint['visibility'][0].upper()}: "
                           f"{name.split('_')[0]}: {hint['tag']} {hint.get('note', '')}".rstrip()
                           for hint in given.get("hints", [])]
    assert hints, f"lintian gave no report:\n{done.stderr}"
    return hints, done.stderr


def test_lintian_reports_only_the_contact_left_to_the_packager(linux, unsigned, lintian):
    hints, said = lintian
    # lintian lists every file it was given, with its hints or none.
    deb = linux.deb(unsigned.version)
    assert deb in hints, f"lintian's report does not name {deb}:\n{said}"
    assert reported("\n".join([*hints[deb], said]), LINTIAN_ALLOWED) == []


def test_the_debs_program_runs_on_its_cpu(linux, unpacked, runs_on):
    assert runs_on(linux, unpacked / linux.debian_arch / "usr/bin/lastwrite") == STAMP_LINE


def version_key(text):
    return [int(part) for part in re.findall(r"\d+", text)]


def test_the_debs_depends_promise_what_the_program_needs(linux, unsigned, unpacked, run):
    """Read from the program itself, not from what made the Depends: each library it links is a
    package it depends on, and the C library's version is at least the newest symbol version that the
    program asks of it, and at most the one it was built against."""
    program = unpacked / linux.debian_arch / "usr/bin/lastwrite"
    depends = run(["dpkg-deb", "--field", unsigned.dist / linux.deb(unsigned.version), "Depends"]).stdout.strip()
    promised = {}
    for part in depends.split(","):
        found = re.fullmatch(r"\s*([a-z0-9.+-]+)(?:\s*\(>=\s*([^)]+)\))?\s*", part)
        assert found, f"Depends is not a list of packages with lowest versions: {depends}"
        promised[found.group(1)] = found.group(2)
    dynamic = run(["readelf", "--dynamic", "--wide", program]).stdout
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)
    assert needed, "the program links no library"
    for soname in needed:
        owner = run(["dpkg-query", "--search", f"*/{soname}"], check=False).stdout
        packages = {line.split(":")[0].removesuffix(f"-{linux.debian_arch}-cross")
                    for line in owner.splitlines() if linux.triplet in line}
        assert packages & promised.keys(), f"it links {soname}, of {sorted(packages)}, " \
                                           f"but depends on {depends}"
    versions = run(["readelf", "--version-info", "--wide", program]).stdout
    glibc = [version for version in re.findall(r"Name: GLIBC_([0-9.]+)", versions)]
    assert glibc, "it asks for no version of the C library's symbols"
    newest = max(glibc, key=version_key)
    assert "libc6" in promised and promised["libc6"], f"Depends names no lowest libc6: {depends}"
    assert version_key(promised["libc6"]) >= version_key(newest), \
        f"it needs GLIBC_{newest} but Depends promises libc6 (>= {promised['libc6']})"
    cross = "libc6" if linux.target == "default" else f"libc6-{linux.debian_arch}-cross"
    built = run(["dpkg-query", "--show", "--showformat", "${Version}", cross]).stdout
    assert version_key(promised["libc6"]) <= version_key(built.split("-")[0]), \
        f"Depends asks for libc6 {promised['libc6']}, newer than the {built} it was built against"


def test_the_tarball_holds_its_files_and_nothing_else(linux, unsigned, run):
    folder = linux.tarball(unsigned.version)
    listed = run(["tar", "--list", "--file", unsigned.dist / f"{folder}.tar.gz"]).stdout.split()
    assert sorted(name for name in listed if not name.endswith("/")) == \
        [f"{folder}/{name}" for name in ("LICENSE", "README.md", "THIRD-PARTY-NOTICES", "lastwrite", "lastwrite.1")]


def test_the_tarballs_man_page_has_the_version(linux, unsigned, unpacked):
    page = (unpacked / linux.tarball(unsigned.version) / "lastwrite.1").read_text()
    assert re.search(rf'^\.TH .*"lastwrite {re.escape(unsigned.version)}"', page, re.M)


def test_the_tarballs_program_is_static(linux, unsigned, unpacked, run):
    described = run(["file", unpacked / linux.tarball(unsigned.version) / "lastwrite"]).stdout
    assert "static-pie linked" in described or "statically linked" in described


def test_the_tarballs_notices_name_what_is_linked_in(linux, unsigned, unpacked):
    expect_notices(unpacked / linux.tarball(unsigned.version) / "THIRD-PARTY-NOTICES",
                   ["GNU C Library (glibc)", "GCC runtime libraries (libgcc, libstdc++)"])


def test_the_tarballs_text_files_end_lines_as_linux_and_link_beside_them(linux, unsigned, unpacked):
    expect_text_files(unpacked / linux.tarball(unsigned.version), crlf=False)


def test_the_tarballs_program_runs_on_its_cpu(linux, unsigned, unpacked, runs_on):
    assert runs_on(linux, unpacked / linux.tarball(unsigned.version) / "lastwrite") == STAMP_LINE


def test_the_readmes_install_table_names_its_files(linux, unsigned):
    table = [line for line in (unsigned.clone / "README.md").read_text().splitlines() if line.startswith("|")]
    names = [f"`{linux.debian_arch}`", f"`{linux.tarball_name}`", *(f"`{m}`" for m in linux.machines)]
    for name in names + ([linux.rpm("VERSION")] if linux.rpm_arch else []):
        assert any(name in line for line in table), f"README.md's install table has no {name}"


# The RPMs.

@pytest.fixture(scope="module", params=RPMS, ids=[t.target for t in RPMS])
def rpm(request, unsigned):
    return request.param, unsigned.dist / request.param.rpm(unsigned.version)


def test_the_rpm_holds_its_files_and_nothing_else(rpm, run):
    assert run(["rpm", "-qlp", rpm[1]]).stdout.split() == [
        "/usr/bin/lastwrite", "/usr/share/licenses/lastwrite", "/usr/share/licenses/lastwrite/LICENSE",
        "/usr/share/man/man1/lastwrite.1.gz"]


def test_the_rpm_has_the_licence_version_and_architecture(rpm, unsigned, run):
    fields = run(["rpm", "-qp", "--queryformat", "%{LICENSE}\n%{VERSION}\n%{ARCH}", rpm[1]]).stdout
    assert fields.split("\n") == [LICENCE, unsigned.version, rpm[0].rpm_arch]


def test_the_rpms_licence_is_marked_as_its_licence_file(rpm, run):
    flags = run(["rpm", "-qp", "--queryformat", "[%{FILEFLAGS:fflags} %{FILENAMES}\n]", rpm[1]]).stdout
    assert "l /usr/share/licenses/lastwrite/LICENSE" in flags.splitlines()


def test_the_rpm_requires_the_zone_database(rpm, run):
    """Fedora's and RHEL's is tzdata, openSUSE's timezone."""
    required = run(["rpm", "--query", "--package", "--nosignature", "--requires", rpm[1]]).stdout.splitlines()
    assert "(tzdata or timezone)" in required, required


def test_rpmlint_reports_only_what_is_left_to_the_packager(rpm, unsigned, run):
    report = run(["rpmlint", "--config", unsigned.clone / "packaging/rpmlint.toml", rpm[1]], check=False)
    assert reported(report.stdout + report.stderr, RPMLINT_ALLOWED) == []


def test_the_rpms_program_runs_on_its_cpu(rpm, unpacked, runs_on, run):
    into = unpacked / f"{rpm[0].rpm_arch}.rpm"
    into.mkdir(exist_ok=True)
    payload = run(["rpm2cpio", rpm[1]], binary=True).stdout
    run(["cpio", "--extract", "--make-directories", "--quiet"], cwd=into, input=payload, binary=True)
    assert runs_on(rpm[0], into / "usr/bin/lastwrite") == STAMP_LINE


def test_the_x86_64_rpm_installs_into_a_root_runs_and_is_removed(unsigned, session_env, stamped_file, run):
    root = session_env.mkdtemp("rpm-root")
    run(["rpm", "--root", root, "--initdb"])
    package = unsigned.dist / f"lastwrite-{unsigned.version}-{RPM_RELEASE}.x86_64.rpm"
    run(["rpm", "--root", root, "--install", "--nodeps", package])
    assert run([root / "usr/bin/lastwrite", stamped_file]).stdout.rstrip("\n") == STAMP_LINE
    run(["rpm", "--root", root, "--erase", "lastwrite"])
    assert [p for p in (root / "usr").rglob("*lastwrite*")] == [], "rpm --erase left files behind"


def test_the_amd64_deb_installs_into_a_root_runs_its_man_page_is_found_and_it_is_removed(
        unsigned, session_env, stamped_file, run):
    """Into a scratch root whose package database knows the packages it depends on as the machine has
    them; the machine's own database and log are never touched."""
    deb = unsigned.dist / f"lastwrite_{unsigned.version}_amd64.deb"
    root = session_env.mkdtemp("deb-root")
    info = root / "var/lib/dpkg/info"
    info.mkdir(parents=True)
    (root / "var/lib/dpkg/updates").mkdir()
    status = []
    for part in run(["dpkg-deb", "--field", deb, "Depends"]).stdout.split(","):
        package = part.split()[0]
        # amd64's, or the one for all architectures (tzdata).
        package = next(f"{package}:{arch}" for arch in ("amd64", "all")
                       if run(["dpkg-query", "--status", f"{package}:{arch}"], check=False).returncode == 0)
        status.append(run(["dpkg-query", "--status", package]).stdout.rstrip("\n") + "\n\n")
        name = run(["dpkg-query", "--show", "--showformat=${binary:Package}", package]).stdout
        (info / f"{name}.list").touch()
    (root / "var/lib/dpkg/status").write_text("".join(status))
    in_root = [f"--root={root}", f"--log={root.parent / 'dpkg.log'}", "--force-not-root",
               "--force-script-chrootless"]
    run(["dpkg", *in_root, "--install", deb])
    assert run([root / "usr/bin/lastwrite", stamped_file]).stdout.rstrip("\n") == STAMP_LINE
    assert run(["man", f"--manpath={root / 'usr/share/man'}", "--where", "lastwrite"]).stdout.strip() == \
        str(root / "usr/share/man/man1/lastwrite.1.gz")
    installed = [p for p in run(["dpkg-query", f"--root={root}", "--listfiles", "lastwrite"]).stdout.splitlines()
                 if p != "/."]
    run(["dpkg", *in_root, "--remove", "lastwrite"])
    assert [p for p in installed if (root / p.lstrip("/")).exists()] == [], "left behind after dpkg --remove"
    assert run(["dpkg-query", f"--root={root}", "--show", "lastwrite"], check=False).returncode != 0, \
        "dpkg still knows lastwrite after dpkg --remove"
