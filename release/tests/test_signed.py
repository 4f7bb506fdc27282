"""The signed release, made from the unsigned one's builds with a throwaway certificate, timestamp
authority and OpenPGP key: its signatures verify and carry their timestamps, and its other files are
the unsigned release's."""

import json
import re
import struct

import pytest


def test_sha256sums_asc_verifies(signed, keys, run):
    run(["gpg", "--batch", "--quiet", "--verify", signed.dist / "SHA256SUMS.asc", signed.dist / "SHA256SUMS"],
        env={"GNUPGHOME": str(keys.gnupghome)})


def test_sha256sums_asc_is_signed_over_sha512_as_every_openpgp_signature_is(signed, run):
    packets = run(["gpg", "--batch", "--list-packets", signed.dist / "SHA256SUMS.asc"]).stdout
    # OpenPGP's number for SHA-512.
    assert re.findall(r"digest algo (\d+)", packets) == ["10"]


def test_the_password_is_nowhere_in_the_release_its_output_or_the_tree(signed, keys):
    password = keys.password.encode()
    places = [signed.dist, signed.clone] + ([signed.log] if signed.log else [])
    for place in places:
        for path in ([place] if place.is_file() else place.rglob("*")):
            if path.is_file() and not path.is_symlink():
                assert password not in path.read_bytes(), f"the signing password is in {path}"


def signed_content(run, exe, out):
    """What an Authenticode signature covers: the file but its signature."""
    out.unlink(missing_ok=True)
    run(["osslsigncode", "extract-data", "-h", "sha256", "-in", exe, "-out", out])
    return out.read_bytes()


def rpm_signed_part(path):
    """An RPM past its signature header: the header and payload that the signature signs."""
    data = path.read_bytes()
    count, size = struct.unpack(">II", data[104:112])
    start = 112 + 16 * count + size
    return data[start + (-start) % 8:]


@pytest.fixture(scope="module")
def authenticode(signed, unsigned, session_env, run):
    """Every Authenticode-signed file of the signed release, with its unsigned counterpart."""
    scratch = session_env.mkdtemp("authenticode")
    pairs = []
    for msi in sorted(signed.dist.glob("*.msi")):
        pairs.append((msi, unsigned.dist / msi.name))
    for archive in sorted(signed.dist.glob("*.zip")):
        for release, side in ((signed, "signed"), (unsigned, "unsigned")):
            run(["unzip", "-q", "-o", release.dist / archive.name, "-d", scratch / side])
        inside = f"{archive.name[:-4]}/bin/lastwrite.exe"
        pairs.append((scratch / "signed" / inside, scratch / "unsigned" / inside))
    return scratch, pairs


def test_every_unsigned_file_is_in_the_signed_release_as_it_was_but_for_its_signature(
        signed, unsigned, authenticode, run):
    scratch, _ = authenticode
    for name in unsigned.files():
        ours, theirs = signed.dist / name, unsigned.dist / name
        assert ours.exists(), f"the signed release has no {name}"
        if name.endswith(".msi"):
            # The signed exe inside, the rest as it was.
            for side, path in (("signed", ours), ("unsigned", theirs)):
                run(["msiextract", "-C", scratch / f"msi-{side}" / name, path])
            held = {side: {p.relative_to(scratch / f"msi-{side}" / name): p
                           for p in (scratch / f"msi-{side}" / name).rglob("*") if p.is_file()}
                    for side in ("signed", "unsigned")}
            assert held["signed"].keys() == held["unsigned"].keys(), f"signing changed what {name} holds"
            for inside, path in held["signed"].items():
                if path.name == "lastwrite.exe":
                    assert signed_content(run, path, scratch / "a.der") == \
                        signed_content(run, held["unsigned"][inside], scratch / "b.der"), \
                        f"signing changed what {name}'s exe holds"
                else:
                    assert path.read_bytes() == held["unsigned"][inside].read_bytes(), \
                        f"signing changed {inside} in {name}"
        elif name.endswith(".zip"):
            exe = f"{name[:-4]}/bin/lastwrite.exe"
            assert signed_content(run, scratch / "signed" / exe, scratch / "a.der") == \
                signed_content(run, scratch / "unsigned" / exe, scratch / "b.der"), \
                f"signing changed what {name}'s exe holds"
        elif name.endswith(".rpm"):
            assert rpm_signed_part(ours) == rpm_signed_part(theirs), f"signing changed what {name} holds"
        elif name.endswith(("-win32.cdx.json", "-win64.cdx.json")):
            def without_hash(path):
                bom = json.loads(path.read_text())
                del bom["serialNumber"], bom["metadata"]["component"]["hashes"]
                return bom
            assert without_hash(ours) == without_hash(theirs), f"signing changed more than the hash in {name}"
        elif name != "SHA256SUMS":
            assert ours.read_bytes() == theirs.read_bytes(), f"signing changed {name}"


def test_every_authenticode_signature_verifies_and_carries_a_timestamp(authenticode, keys, run):
    _, pairs = authenticode
    assert len(pairs) == 4, "the two installers and the two zips' programs"
    for path, _ in pairs:
        options = ["-TSA-CAfile", keys.tsa_certificate] if keys.tsa_certificate else []
        verified = run(["osslsigncode", "verify", "-CAfile", keys.certificate, *options, "-in", path], check=False)
        assert verified.returncode == 0, f"{path.name}: the signature does not verify:\n{verified.stdout}"
        assert "Timestamp Server Signature verification: ok" in verified.stdout.splitlines(), \
            f"{path.name}: the signature carries no timestamp"


def test_an_unsigned_release_signs_no_program(authenticode, run):
    _, pairs = authenticode
    for _, path in pairs:
        assert run(["osslsigncode", "verify", "-in", path], check=False).returncode != 0, f"{path} is signed"
