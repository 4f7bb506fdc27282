"""What the text files shipped beside a program must be, wherever they ship."""

import re

TEXT_FILES = ("README.md", "LICENSE", "THIRD-PARTY-NOTICES")


def expect_notices(path, components):
    """The notices name each component linked in, on a line of its own, and where its source is."""
    lines = [line.rstrip("\r") for line in path.read_text().split("\n")]
    for component in components:
        assert component in lines, f"{path.name} names no {component}"
    assert any(line.startswith("Source: Debian package ") for line in lines), f"{path.name} says no source"


def expect_text_files(folder, crlf):
    """Each text file is there, its lines end as on the system it is for (CR LF on Windows), and each of
    its links to a file leads to a file beside it."""
    for name in TEXT_FILES:
        path = folder / name
        assert path.is_file(), f"no {name}"
        data = path.read_bytes()
        lines = data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n")
        if crlf:
            assert all(line.endswith(b"\r") for line in lines), f"{name} has lines that do not end in CR LF"
        else:
            assert b"\r" not in data, f"{name} has CR LF line ends"
        for target in re.findall(r"\]\(([^)]*)\)", data.decode()):
            target = target.split("#")[0]
            assert not target or ":" in target or (folder / target).exists(), \
                f"{name} links to {target}, which is not beside it"
