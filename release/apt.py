"""apt's channel: lastwrite.sources, the source that users drop into sources.list.d. The lasting site
(release/site.py) makes the repository that it names."""

from release import APT_SOURCE, KEY_FILE

# The one suite and component of the lasting site's repository, which lastwrite.sources names.
SUITE = "stable"
COMPONENT = "main"


def sources(release):
    """lastwrite.sources: apt's source in deb822 form, the key inside it."""
    from debian.deb822 import Deb822
    key = (release.staging / KEY_FILE).read_text()
    source = Deb822()
    source["Types"] = "deb"
    source["URIs"] = release.address
    source["Suites"] = SUITE
    source["Components"] = COMPONENT
    # A field's lines go on indented, an empty one as ".".
    source["Signed-By"] = "".join(f"\n {line or '.'}" for line in key.splitlines())
    (release.staging / APT_SOURCE).write_text(source.dump())
