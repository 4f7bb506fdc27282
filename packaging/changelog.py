"""CHANGELOG.md, the one history (newest first), read for the build and the release; the packages'
changelogs made from it:

    changelog.py check CHANGELOG.md                          its form, as below, checked; prints the
                                                             newest dated section's "VERSION YYYY-MM-DD"
    changelog.py debian CHANGELOG.md PACKAGE SIGNER >OUTPUT  Debian's changelog of PACKAGE
    changelog.py rpm CHANGELOG.md SIGNER RELEASE >OUTPUT     an RPM's %changelog

Each section "## [VERSION] - YYYY-MM-DD" becomes an entry signed by SIGNER ("Name <address>"), at noon
UTC of that day; its "- " items become the entry's items, and lines indented by two blanks the items'
continuations. RELEASE is the RPM's release number; rpm's macro sign, %, is doubled there. The lines
before the first section (the title and what the file is) and link definitions ("[1.0.0]: URL") are
not entries, and neither is a first section "## [Unreleased]" (Keep a Changelog's place for what is
not released yet): the newest dated section is the release's, and its date the release date. Any other
line in a section, a date that is not a day of the form YYYY-MM-DD, or a line too long for a Debian
changelog is refused, naming the line; a file that is not UTF-8, naming its first byte that is not.
Only the Debian form needs python3-debian, so that configuring a build does not. The build runs it as a
script (packaging/changelog.cmake, packaging/depends.cmake); the release loads it by its path
(release/stages.py).
"""
import datetime
import email.utils
import re
import sys
from dataclasses import dataclass, field


UNRELEASED = "## [Unreleased]"
HEADING = re.compile(r"## \[([^]]+)\] - (.*)")
LINK = re.compile(r"\[[^]]+\]: ")
# Debian's changelog lines, their indent included.
WIDTH = 80
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
DAYS = "Mon Tue Wed Thu Fri Sat Sun".split()


class ChangelogError(Exception):
    """A line of CHANGELOG.md that is not of its form, named with what is wrong with it."""


@dataclass
class Section:
    version: str
    day: datetime.date
    # (line number, "item" or "continuation", its text without the "- " or the indent)
    lines: list = field(default_factory=list)


def read(path):
    """(whether the file begins with an Unreleased section, its dated sections, newest first)."""
    sections, unreleased = [], False

    def fail(number, message):
        raise ChangelogError(f"{path}:{number}: {message}")

    def close(number):
        if sections and not any(kind == "item" for _, kind, _ in sections[-1].lines):
            fail(number, f"the section for {sections[-1].version} lists no changes (\"- \" items)")

    with open(path, "rb") as lines:
        data = lines.read()
    try:
        text = data.decode("utf-8").splitlines()
    except UnicodeDecodeError as error:
        raise ChangelogError(f"{path} is not UTF-8 text: byte {error.start} is {data[error.start]:#04x}") from None
    for number, line in enumerate(text, 1):
        if line.startswith("## "):
            close(number)
            if line.rstrip() == UNRELEASED and not sections and not unreleased:
                unreleased = True
                continue
            heading = HEADING.fullmatch(line)
            if not heading:
                fail(number, f"\"{line}\" is not a section heading of the form \"## [VERSION] - YYYY-MM-DD\"")
            version, date = heading.groups()
            try:
                if not re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", date):
                    raise ValueError(date)
                day = datetime.date.fromisoformat(date)
            except ValueError:
                if not sections:
                    # The release date, which the configure takes and the man page shows.
                    raise ChangelogError(
                        f"The newest section of {path}, \"{line}\", has no date of the form YYYY-MM-DD: write "
                        f"its heading as \"## [{version}] - YYYY-MM-DD\", such as \"## [{version}] - 2026-12-22\"."
                    ) from None
                fail(number, f"\"{date}\" is not a day of the form YYYY-MM-DD, such as \"## [{version}] - 2026-12-22\"")
            sections.append(Section(version, day))
        elif not sections or not line or LINK.match(line):
            continue
        elif line.startswith("- "):
            sections[-1].lines.append((number, "item", line[2:]))
        elif re.match(r"  \S", line) and sections[-1].lines:
            sections[-1].lines.append((number, "continuation", line[2:]))
        else:
            fail(number, f"\"{line}\" is neither a \"- \" item nor its continuation, indented by two blanks")
        if sections and sections[-1].lines and sections[-1].lines[-1][0] == number:
            # As Debian's changelog writes it: "  * " or "    " before the text.
            if len(line) + 2 > WIDTH:
                fail(number, f"too long for a Debian changelog by {len(line) + 2 - WIDTH} characters: wrap it")
    close(len(text))
    if not sections:
        fail(len(text), "no section of the form \"## [VERSION] - YYYY-MM-DD\"")
    return unreleased, sections


def debian(path, package, signer):
    """Debian's changelog of PACKAGE, as python3-debian writes one."""
    from debian.changelog import Changelog  # python3-debian: needed to package, not to configure

    changelog = Changelog()
    # new_block puts each block first: the oldest goes in first.
    for section in reversed(read(path)[1]):
        noon = datetime.datetime.combine(section.day, datetime.time(12), datetime.timezone.utc)
        changes = [("  * " if kind == "item" else "    ") + text for _, kind, text in section.lines]
        changelog.new_block(package=package, version=section.version, distributions="unstable",
                            urgency="medium", author=signer, date=email.utils.format_datetime(noon),
                            changes=["", *changes, ""])
    return str(changelog)


def rpm(path, signer, release):
    """The %changelog of an RPM of release number RELEASE."""
    entries = []
    for section in read(path)[1]:
        day = section.day
        entries.append(f"* {DAYS[day.weekday()]} {MONTHS[day.month - 1]} {day.day:02} {day.year} {signer}"
                       f" - {section.version}-{release}\n")
        for _, kind, text in section.lines:
            entries.append(("- " if kind == "item" else "  ") + text.replace("%", "%%") + "\n")
        entries.append("\n")
    return "".join(entries)


def main(arguments):
    forms = {"check": 1, "debian": 3, "rpm": 3}
    if not arguments or forms.get(arguments[0]) != len(arguments) - 1:
        print("usage: changelog.py check CHANGELOG.md | debian CHANGELOG.md PACKAGE SIGNER"
              " | rpm CHANGELOG.md SIGNER RELEASE", file=sys.stderr)
        return 2
    form, *rest = arguments
    try:
        if form == "check":
            newest = read(rest[0])[1][0]
            print(newest.version, newest.day.isoformat())
        else:
            sys.stdout.write(debian(*rest) if form == "debian" else rpm(*rest))
    except (ChangelogError, OSError) as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
