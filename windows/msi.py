"""A Windows installer, built from windows/lastwrite.wxs with msitools (windows/msi.cmake runs it):

    msi.py PACKAGE SOURCE.wxs OUTPUT.msi STAGING-FOLDER EXE README LICENSE NOTICES NAME=VALUE...

PACKAGE is the package's name. The NAME=VALUE pairs are the source's variables (Version, Platform,
Manufacturer, Description, Licence, UpgradeCode, ProductCode, PackageCode, ProgramComponent,
DocumentsComponent). wixl builds the package from the files copied into STAGING-FOLDER; msibuild then
adds the Environment table that appends the install folder to the system PATH and takes it off on
removal, which wixl has no element for, and sets the summary's revision code to the package code, which
wixl draws at random. With SOURCE_DATE_EPOCH set, the files and the package's own dates take that time,
so that the package is the same, byte for byte, wherever and whenever it is built.
"""
import datetime
import os
import shutil
import subprocess
import sys
from pathlib import Path

# The folder appended to the system PATH ("*" the system's, "=" set on install, "-" removed on
# removal; "[~];" keeps what is there before it). The backquotes are SQL's, around its names.
ENVIRONMENT = [
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, "
    "`Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)",
    "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) "
    "VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'Program')",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)",
]


def run(*command, clock, env, cwd=None):
    """Runs COMMAND under CLOCK; its failure, with the last line it said, ends the script."""
    words = [str(word) for word in [*clock, *command]]
    try:
        done = subprocess.run(words, capture_output=True, text=True, errors="replace", env=env, cwd=cwd)
    except OSError as error:
        sys.exit(f"msi: {words[0]} could not run: {error.strerror}")
    if done.returncode != 0:
        said = done.stderr.strip().splitlines()
        sys.exit(f"msi: {command[0]} failed: {said[-1] if said else f'exit status {done.returncode}'}")


def build(package, wxs, output, staging, exe, readme, licence, notices, variables):
    wxs, output, staging = Path(wxs).resolve(), Path(output).resolve(), Path(staging)
    shutil.rmtree(staging, ignore_errors=True)
    output.unlink(missing_ok=True)
    staging.mkdir(parents=True)
    files = {"lastwrite.exe": exe, "README.md": readme, "LICENSE": licence, "THIRD-PARTY-NOTICES": notices}
    for name, source in files.items():
        shutil.copy(source, staging / name)
    clock, env = [], dict(os.environ)
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        for name in files:
            os.utime(staging / name, (int(epoch), int(epoch)))
        moment = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
        # Stopped at that moment, not started there: a slow start must not move the installer's dates.
        clock = ["faketime", "-f", moment.strftime("%Y-%m-%d %H:%M:%S")]
        env["TZ"] = "UTC"
    platform = variables["Platform"]
    defines = [option for pair in variables.items() for option in ("--define", "=".join(pair))]
    run("wixl", "--arch", platform, *defines, "--output", output, wxs, clock=clock, env=env, cwd=staging)
    # The summary names the platform as Windows Installer does: Intel for x86.
    template = ("Intel" + platform[3:] if platform.startswith("x86") else platform) + ";1033"
    queries = [option for query in ENVIRONMENT for option in ("-q", query)]
    run("msibuild", output, *queries, "-s", f"{package} {variables['Version']} ({platform})",
        variables["Manufacturer"], template, "{" + variables["PackageCode"] + "}", clock=clock, env=env)


def main(arguments):
    if len(arguments) < 8 or not all("=" in pair for pair in arguments[8:]):
        print("usage: msi.py PACKAGE SOURCE.wxs OUTPUT.msi STAGING-FOLDER EXE README LICENSE NOTICES"
              " NAME=VALUE...", file=sys.stderr)
        return 2
    variables = dict(pair.split("=", 1) for pair in arguments[8:])
    try:
        build(*arguments[:8], variables)
    except (OSError, KeyError) as error:
        print(f"msi: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
