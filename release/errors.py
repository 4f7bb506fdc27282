"""The release's one failure, its one way to run a command, and its one report of what stopped it.

Every module of the release and the site runs what it runs with run(), and says what stopped it with
ReleaseError: one line that names what failed, or, for a step whose output went into the release's
log, that line and the log's end. Both commands' main() hand their work to outcome(), which says what
stopped it and gives the exit status.
"""
import contextlib
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

# How much of the log a failed step shows.
TAIL = 25


class ReleaseError(Exception):
    """What stops the release or the site, said in one line (or with the log's end)."""


def outcome(program, work, unchanged, about=None, causes=None, at_end=None):
    """Runs WORK() and returns PROGRAM's exit status: 0 once it has returned; 1, where a ReleaseError or
    an OSError stopped it; 130, for a stop by Ctrl-C or SIGTERM, which leaves UNCHANGED (or what the
    function UNCHANGED names then) as it was. What stopped it is one line on standard error, after
    AT_END(), which runs however the work ends. An OSError's line says what failed (CAUSES words an
    errno its own way) and the files it was about, after ABOUT, where the work was on one place."""
    try:
        try:
            work()
            return 0
        finally:
            if at_end:
                at_end()
    except (ReleaseError, OSError, KeyboardInterrupt) as stop:
        if isinstance(stop, KeyboardInterrupt):
            print(f"{program}: interrupted; {unchanged() if callable(unchanged) else unchanged} is as it was",
                  file=sys.stderr)
            return 130
        if isinstance(stop, ReleaseError):
            print(f"{program}: {stop}", file=sys.stderr)
        else:
            where = " -> ".join(str(name) for name in (stop.filename, stop.filename2) if name)
            cause = (causes or {}).get(stop.errno, stop.strerror or str(stop))
            print(f"{program}: {f'{about}: ' if about else ''}{cause}{f' ({where})' if where else ''}",
                  file=sys.stderr)
        return 1


def say(line):
    """A line of the release's progress, written whole: steps that run side by side never mix theirs."""
    sys.stdout.write(f"release: {line}\n")
    sys.stdout.flush()


# The commands that log into a file and are running (several, where builds run side by side), which
# stop_running ends; once it has, no other command starts until stops_ended.
_running = set()
_lock = threading.Lock()
_stopping = threading.Event()


def stop_running():
    """Ends every command that run() has running with a log, and what each started (make under cmake,
    wixl under faketime...): a stop must not wait for them. No command starts after it."""
    with _lock:
        _stopping.set()
        for process in _running:
            _kill(process)


def stops_ended():
    """Commands may start again, once what a stop ended has ended."""
    _stopping.clear()


def _kill(process):
    """Kills PROCESS and every process under it, found from /proc before any of them dies (a child
    whose parent has died is no longer known as its child)."""
    children = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            parent = int(stat.read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(stat.parent.name))
    found, looking = [], [process.pid]
    while looking:
        for child in children.get(looking.pop(), []):
            found.append(child)
            looking.append(child)
    process.kill()
    for pid in found:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def run(*command, env=None, cwd=None, input=None, text=True, log=None, what=None, dies_with_caller=False):
    """Runs a command and returns what it printed. With `log` (a path), its output goes to the end of
    that file, after a line that names `what`, and a failure shows the file's end; without, a failure
    names the command with the last line it said. A command killed by Ctrl-C or SIGTERM is a
    KeyboardInterrupt, not a failure. With dies_with_caller, the command is killed (SIGKILL,
    PR_SET_PDEATHSIG) when the thread that runs it ends, however it ends, kill -9 included: a caller
    that was killed while it ran leaves it running no longer."""
    words = [str(word) for word in command]
    preexec = None
    if dies_with_caller:
        import ctypes
        prctl, caller, pr_set_pdeathsig = ctypes.CDLL(None, use_errno=True).prctl, os.getpid(), 1

        def preexec():
            prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
            # A caller that ended before prctl: its child is another's already.
            if os.getppid() != caller:
                os._exit(1)
    name = what or " ".join(words[:3]) + (" ..." if len(words) > 3 else "")
    if log is not None:
        with open(log, "a") as output:
            output.write(f"=== {what or name}\n")
            output.flush()
            try:
                with _lock:
                    if _stopping.is_set():
                        raise KeyboardInterrupt()
                    process = subprocess.Popen(words, stdout=output, stderr=subprocess.STDOUT,
                                               stdin=subprocess.DEVNULL, env=env, cwd=cwd, preexec_fn=preexec)
                    _running.add(process)
            except OSError as error:
                output.write(f"{words[0]}: {error.strerror}\n")
                status = 127
            else:
                try:
                    status = process.wait()
                except BaseException:
                    # Stopped (Ctrl-C, SIGTERM) while it ran: so is the command, with what it started.
                    _kill(process)
                    process.wait()
                    raise
                finally:
                    with _lock:
                        _running.discard(process)
        _stopped(status)
        if status != 0:
            with open(log, errors="replace") as output:
                end = output.read().splitlines()[-TAIL:]
            raise ReleaseError(f"{name} failed; the end of its output (all of it in {log}):\n"
                               + "".join(f"    {line}\n" for line in end).rstrip("\n"))
        return ""
    if isinstance(input, str):
        input = input.encode()
    if _stopping.is_set():
        raise KeyboardInterrupt()
    try:
        done = subprocess.run(words, input=input, capture_output=True, env=env, cwd=cwd, preexec_fn=preexec,
                              stdin=None if input is not None else subprocess.DEVNULL)
    except OSError as error:
        raise ReleaseError(f"{words[0]} could not run: {error.strerror}") from None
    _stopped(done.returncode)
    if done.returncode != 0:
        said = done.stderr.decode(errors="replace").strip().splitlines()
        raise ReleaseError(f"{name} failed: {said[-1].strip() if said else f'exit status {done.returncode}'}")
    return done.stdout.decode(errors="replace") if text else done.stdout


def _stopped(status):
    if status in (-signal.SIGINT, -signal.SIGTERM, 128 + signal.SIGINT):
        raise KeyboardInterrupt()
