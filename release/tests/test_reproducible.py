"""The release is the same bytes from two clones made differently, and SHA256SUMS says what it holds."""

import warnings

import pytest


def test_two_clones_give_the_same_files(unsigned, varied, run):
    for what in varied.kept:
        warnings.warn(what)
    ours, theirs = unsigned.files(), varied.files()
    differ = sorted(name for name in ours.keys() | theirs.keys() if ours.get(name) != theirs.get(name))
    if differ:
        # What differs, as diffoscope shows it, in the log; its start in the failure.
        shown = run(["diffoscope", "--text", "-", "--no-progress", "--exclude-directory-metadata=yes", unsigned.dist, varied.dist], check=False).stdout
        pytest.fail(f"{len(differ)} files differ between the two clones ({', '.join(differ[:10])}); varied: "
                    f"{', '.join(varied.varied or ['what the releases given varied'])}:\n"
                    + "\n".join(shown.splitlines()[:60]), pytrace=False)


def sums(release):
    return {line[66:]: line[:64] for line in (release.dist / "SHA256SUMS").read_text().splitlines()}


@pytest.fixture(params=["unsigned", "signed"], scope="module")
def either(request):
    return request.getfixturevalue(request.param)


@pytest.mark.release
def test_sha256sums_lists_every_file_with_its_checksum(either):
    listed = sums(either)
    shipped = {name: digest for name, digest in either.files().items()
               if not name.startswith(("SHA256SUMS", "dists/", "repodata/"))}
    assert listed == shipped


def test_an_unsigned_release_has_no_signature(unsigned):
    assert not (unsigned.dist / "SHA256SUMS.asc").exists()
