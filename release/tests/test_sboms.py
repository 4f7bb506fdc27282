"""The SBOMs: valid CycloneDX against its JSON schema (kept in schemas/), their package URLs and licence
expressions well formed, the program's SHA-256 that of the program in every file they name, every shipped
program with one, and the packages they list those of the THIRD-PARTY-NOTICES beside the program."""

import hashlib
import io
import json
import re
import tarfile
import zipfile
from pathlib import Path
from urllib.parse import unquote

import jsonschema
import pytest

SCHEMAS = Path(__file__).parent / "schemas" / "cyclonedx"
VERSIONS = ("1.5", "1.6", "1.7")


def validator(version):
    def load(name):
        return json.loads((SCHEMAS / name).read_text())
    store = {f"http://cyclonedx.org/schema/{name}": load(name) for name in
             ("spdx.SNAPSHOT.schema.json", "jsf-0.82.SNAPSHOT.schema.json", "cryptography-defs.SNAPSHOT.schema.json")}
    schema = load(f"bom-{version}.SNAPSHOT.schema.json")
    resolver = jsonschema.RefResolver(schema.get("$id", ""), schema, store=store)
    return jsonschema.Draft7Validator(schema, resolver=resolver, format_checker=jsonschema.draft7_format_checker)


def purl(text):
    """A package URL's type, namespace, name and version (pkg:TYPE/NAMESPACE/NAME@VERSION?QUALIFIERS#PATH)."""
    found = re.fullmatch(r"pkg:([a-zA-Z.+-][a-zA-Z0-9.+-]*)/((?:[^/@?#]+/)*)([^/@?#]+)(?:@([^?#]+))?"
                         r"(?:\?([^#]*))?(?:#(.*))?", text)
    if not found:
        raise ValueError(f"{text} is no package URL")
    kind, namespace, name, version, qualifiers, _ = found.groups()
    for qualifier in (qualifiers or "").split("&") if qualifiers else []:
        if not re.fullmatch(r"[a-zA-Z.\-_][a-zA-Z0-9.\-_]*=[^=]+", qualifier):
            raise ValueError(f"{text}: qualifier {qualifier!r}")
    return kind.lower(), unquote(namespace.rstrip("/")), unquote(name), unquote(version) if version else None


def spdx_ids():
    schema = json.loads((SCHEMAS / "spdx.SNAPSHOT.schema.json").read_text())
    return set(schema["enum"])


def licence_expression(text, known):
    """Parses an SPDX licence expression; raises ValueError where it is none."""
    tokens = re.findall(r"\(|\)|[A-Za-z0-9.+:-]+", text)
    if "".join(tokens) != text.replace(" ", ""):
        raise ValueError(f"{text!r}: characters that no expression holds")
    at = 0

    def take():
        nonlocal at
        if at >= len(tokens):
            raise ValueError(f"{text!r} ends too soon")
        at += 1
        return tokens[at - 1]

    def peek():
        return tokens[at] if at < len(tokens) else None

    def simple():
        token = take() if peek() else None
        if token == "(":
            compound()
            if take() != ")":
                raise ValueError(f"{text!r}: an unclosed parenthesis")
            return
        if token is None or token in ("AND", "OR", "WITH", ")"):
            raise ValueError(f"{text!r}: a licence missing")
        if not (token.removesuffix("+") in known or token.startswith(("LicenseRef-", "DocumentRef-"))):
            raise ValueError(f"{text!r}: {token} is no SPDX licence")
        if peek() == "WITH":
            take()
            if peek() is None or not re.fullmatch(r"[A-Za-z0-9.-]+", peek()):
                raise ValueError(f"{text!r}: WITH names no exception")
            take()

    def compound():
        simple()
        while peek() in ("AND", "OR"):
            take()
            simple()

    compound()
    if at != len(tokens):
        raise ValueError(f"{text!r}: {tokens[at]} where the expression should end")


@pytest.mark.parametrize("expression, good", [
    ("MIT", True), ("GPL-3.0-or-later WITH GCC-exception-3.1", True), ("ZPL-2.1 AND LicenseRef-public-domain", True),
    ("(MIT OR Apache-2.0) AND BSD-3-Clause", True), ("MIT AND", False), ("Nonsense-1.0", False),
    ("(MIT", False), ("MIT Apache-2.0", False)])
def test_licence_expressions_are_read_as_spdx_reads_them(expression, good):
    known = spdx_ids()
    if good:
        licence_expression(expression, known)
    else:
        with pytest.raises(ValueError):
            licence_expression(expression, known)


@pytest.fixture(scope="module")
def sboms(signed):
    found = sorted(signed.dist.glob("*.cdx.json"))
    assert found, "the release has no SBOM"
    return {path.name: json.loads(path.read_text()) for path in found}


def test_every_sbom_is_valid_cyclonedx(sboms):
    for name, bom in sboms.items():
        assert bom.get("specVersion") in VERSIONS, f"{name}: CycloneDX {bom.get('specVersion')}, not 1.5 or later"
        errors = [f"{'/'.join(map(str, error.absolute_path))}: {error.message}"
                  for error in validator(bom["specVersion"]).iter_errors(bom)]
        assert errors == [], f"{name} is not valid CycloneDX {bom['specVersion']}"


def test_every_components_package_url_and_licences_are_well_formed(sboms):
    known = spdx_ids()
    for name, bom in sboms.items():
        for component in [bom["metadata"]["component"], *bom["components"]]:
            _, _, purl_name, purl_version = purl(component["purl"])
            assert (purl_name, purl_version) == (component["name"], component["version"]), \
                f"{name}: {component['purl']} does not name {component['name']} {component['version']}"
            for licence in component["licenses"]:
                licence_expression(licence["expression"], known)


def program_in(release, file, scratch, run):
    """The program as a file ships it."""
    path = release.dist / file
    if file.endswith(".deb"):
        tar = run(["dpkg-deb", "--fsys-tarfile", path], binary=True).stdout
        return tarfile.open(fileobj=io.BytesIO(tar)).extractfile("./usr/bin/lastwrite").read()
    if file.endswith(".rpm"):
        payload = run(["rpm2cpio", path], binary=True).stdout
        return run(["cpio", "--extract", "--quiet", "--to-stdout", "./usr/bin/lastwrite"], input=payload,
                   binary=True).stdout
    if file.endswith(".tar.gz"):
        return tarfile.open(path).extractfile(f"{file[:-7]}/lastwrite").read()
    if file.endswith(".zip"):
        return zipfile.ZipFile(path).read(f"{file[:-4]}/bin/lastwrite.exe")
    if file.endswith(".msi"):
        into = scratch / file
        if not into.exists():
            run(["msiextract", "-C", into, path])
        return next(into.rglob("lastwrite.exe")).read_bytes()
    raise AssertionError(f"{file} ships no program")


def notices_in(release, file, scratch):
    """The notices' packages: (name, version, licence, the files linked)."""
    path = release.dist / file
    if file.endswith(".tar.gz"):
        text = tarfile.open(path).extractfile(f"{file[:-7]}/THIRD-PARTY-NOTICES").read()
    elif file.endswith(".zip"):
        text = zipfile.ZipFile(path).read(f"{file[:-4]}/THIRD-PARTY-NOTICES")
    else:
        text = next((scratch / file).rglob("THIRD-PARTY-NOTICES")).read_bytes()
    packages, licence, files = [], None, None
    for line in text.decode().replace("\r\n", "\n").split("\n"):
        if line.startswith("Licence: "):
            licence = line[len("Licence: "):].split(" (")[0]
        elif line.startswith("Linked from: "):
            files = line[len("Linked from: "):]
        elif line.startswith("Source: Debian package "):
            name, version = line.split()[3:5]
            packages.append((name, version.rstrip(","), licence, files))
    return packages


def test_each_sboms_hash_and_packages_are_those_of_every_file_it_names(sboms, signed, session_env, run):
    scratch = session_env.mkdtemp("sboms")
    shipped = []
    for name, bom in sboms.items():
        component = bom["metadata"]["component"]
        digest = next(h["content"] for h in component["hashes"] if h["alg"] == "SHA-256")
        listed = [(c["name"], c["version"], c["licenses"][0]["expression"],
                   ", ".join(p["value"] for p in c["properties"] if p["name"] == "lastwrite:linked-from"))
                  for c in bom["components"]]
        files = [p["value"] for p in component["properties"] if p["name"] == "lastwrite:shipped-in"]
        assert files, f"{name} names no file that ships its program"
        for file in files:
            assert hashlib.sha256(program_in(signed, file, scratch, run)).hexdigest() == digest, \
                f"{name}: the SHA-256 is not that of the program in {file}"
            if not file.endswith((".deb", ".rpm")):
                assert notices_in(signed, file, scratch) == listed, f"{name} lists other packages than {file}'s notices"
        shipped += files
    assert sorted(shipped) == sorted(p.name for p in signed.dist.iterdir()
                                     if p.name.endswith((".deb", ".rpm", ".tar.gz", ".zip", ".msi"))), \
        "the SBOMs do not name every file that ships a program, once each"
