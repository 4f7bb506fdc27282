"""The release's command line:

    python3 -m release [CMAKE-ARGS...]   makes the release in dist/ (doc/releasing.md, "How a release runs")
    python3 -m release --packages        the Debian packages that a release, its check and CI need
    python3 -m release --packages tests  those that the program's own tests need
"""
import sys

from release.errors import ReleaseError


def main(arguments):
    try:
        # Their modules take the package's facts from cmake/targets as they load.
        from release import stages, targets, tools
        if arguments == ["--packages", "tests"]:
            print("\n".join(tools.tests()))
        elif arguments[:1] == ["--packages"]:
            print("\n".join(tools.packages(targets.load())))
        else:
            return stages.main(arguments)
    except ReleaseError as error:
        print(f"release: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
