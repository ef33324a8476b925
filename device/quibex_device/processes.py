# SPDX-License-Identifier: Apache-2.0
"""The stop signals, and the programs that quibex-device runs here (apt,
make, CMake): a stop signal ends quibex-device at once, and its children
with it."""

from __future__ import annotations

import os
import signal
import subprocess
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from types import FrameType
from typing import IO

# The signals that end a run: a Ctrl-C, kill, a closed terminal, Ctrl-\.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
# How long a child has after SIGTERM before it is killed.
CHILD_GRACE_S = 2.0


class Interrupted(BaseException):
    """A stop signal arrived; quibex-device ends with 128 + its number once
    everything it started is ended (the finally clauses on the way out).
    A BaseException, so that no `except Exception` takes it for a failure."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum

    @property
    def status(self) -> int:
        return 128 + self.signum


def _raise_interrupted(signum: int, _frame: FrameType | None) -> None:
    raise Interrupted(signum)


def stop_on_signals() -> None:
    """From now on each stop signal raises Interrupted in the main thread,
    even where it was ignored when quibex-device started (a shell's
    background job ignores SIGINT)."""
    for signum in STOP_SIGNALS:
        signal.signal(signum, _raise_interrupted)


def end_child(child: subprocess.Popen[bytes]) -> None:
    """Ends CHILD and its process group, if it still runs, and reaps it."""
    if child.poll() is not None:
        return
    for sig, wait in ((signal.SIGTERM, CHILD_GRACE_S), (signal.SIGKILL, None)):
        try:
            os.killpg(child.pid, sig)
        except ProcessLookupError:
            pass
        try:
            child.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


@contextmanager
def child_process(args: Sequence[str], *, stdout: int | IO[bytes] | None = None,
                  stderr: int | IO[bytes] | None = None, stdin: int | IO[bytes] | None = subprocess.DEVNULL,
                  cwd: Path | None = None, env: dict[str, str] | None = None) -> Iterator[subprocess.Popen[bytes]]:
    """Starts ARGS (never through a shell) in a process group of its own, so
    that a terminal's signals reach only quibex-device, which decides; the
    child and its group are ended on the way out of the block, however it is
    left (a stop signal, a failure)."""
    child = subprocess.Popen(list(args), stdin=stdin, stdout=stdout, stderr=stderr, cwd=cwd, env=env,
                             start_new_session=True)
    try:
        yield child
    finally:
        end_child(child)


def run(args: Sequence[str], *, log: IO[bytes] | None = None, cwd: Path | None = None,
        env: dict[str, str] | None = None) -> int:
    """Runs ARGS to its end and returns its exit status; its output goes to
    LOG (standard error when None). A stop signal ends it at once."""
    with child_process(args, stdout=log if log is not None else 2, stderr=subprocess.STDOUT,
                       cwd=cwd, env=env) as child:
        return child.wait()
