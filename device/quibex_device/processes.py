# SPDX-License-Identifier: Apache-2.0
"""The stop signals, and the programs that quibex-device runs here (apt,
make, CMake): a stop signal ends quibex-device at once, and its children
with it."""

from __future__ import annotations

import ctypes
import os
import signal
import socket
import subprocess
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from types import FrameType, TracebackType
from typing import IO, Any

# The signals that end a run: a Ctrl-C, kill, a closed terminal, Ctrl-\;
# then the others whose default action ends a program and that a program can
# catch (kill -USR1, an alarm, a CPU limit): each of those powers the device
# off as SIGHUP does, and quibex-device cleans up as it ends.
INTERRUPT_SIGNALS = (signal.SIGINT, signal.SIGTERM)
STOP_SIGNALS = (*INTERRUPT_SIGNALS, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR,
                signal.SIGXCPU)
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


# prctl(2)'s option that gives a process a signal when its parent ends.
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def ends_with_parent() -> Callable[[], None]:
    """The preexec_fn of a child that must not outlive quibex-device, however
    it ends (SIGKILL included): the kernel sends the child SIGKILL when
    quibex-device ends. A child whose parent ended before that was set ends
    at once."""
    parent = os.getpid()

    def preexec() -> None:
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(125)
    return preexec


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
    left (a stop signal, a failure), and the child when quibex-device ends."""
    child = subprocess.Popen(list(args), stdin=stdin, stdout=stdout, stderr=stderr, cwd=cwd, env=env,
                             start_new_session=True, preexec_fn=ends_with_parent())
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


class SignalDuringWrite(Exception):
    """A stop signal came while a write to standard output or error waited
    for its reader."""


def _ignore(_signum: int, _frame: FrameType | None) -> None:
    pass


class Signals:
    """The stop signals, from the boot's start on: each is kept for the
    event loop, which a byte on a socket wakes (signal.set_wakeup_fd).
    SIGINT is taken too where the shell that started quibex-device ignored
    it (a script's background job). On the way out, once the device has
    ended, the stop signals are ignored: the status stands, and nothing cuts
    the clean-up short."""

    def __init__(self) -> None:
        self.pending: list[int] = []
        self.in_write = False
        self._reader, self._writer = socket.socketpair()
        self._old: dict[int, Any] = {}
        self._old_wakeup = -1

    def __enter__(self) -> Signals:
        self._reader.setblocking(False)
        self._writer.setblocking(False)
        self._old_wakeup = signal.set_wakeup_fd(self._writer.fileno(), warn_on_full_buffer=False)
        for signum in STOP_SIGNALS:
            self._old[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        for signum in self._old:
            signal.signal(signum, _ignore)
        signal.set_wakeup_fd(self._old_wakeup)
        self._reader.close()
        self._writer.close()

    def watch(self, signum: int) -> None:
        """SIGNUM too is kept for the event loop (SIGWINCH, for a terminal
        on the device), until the end."""
        if signum not in self._old:
            self._old[signum] = signal.signal(signum, self._handle)

    def _handle(self, signum: int, _frame: FrameType | None) -> None:
        self.pending.append(signum)
        if self.in_write:
            self.in_write = False
            raise SignalDuringWrite()

    def fileno(self) -> int:
        return self._reader.fileno()

    def take(self) -> list[int]:
        """The signals that came since the last take."""
        try:
            while self._reader.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass
        taken, self.pending = self.pending, []
        return taken
