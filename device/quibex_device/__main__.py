# SPDX-License-Identifier: Apache-2.0
"""quibex-device's start and end (device/quibex-device runs start(); python3
-m quibex_device does too): the stop signals taken from the first
instruction on, the standard descriptors kept for their own streams, main(),
and the status that stands."""

import os
import signal
import sys
from types import FrameType


class _Early(BaseException):
    """A stop signal before quibex-device has its own handlers."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.status = 128 + signum


def _early(signum: int, _frame: FrameType | None) -> None:
    raise _Early(signum)


def keep_standard_descriptors() -> None:
    """Descriptors 0, 1 and 2 that were closed get /dev/null, open the other
    way (0 for writing, 1 and 2 for reading): no file or socket of
    quibex-device takes their place, and a write to a closed standard output
    or error still fails (EBADF), as it would for a local program. Python
    has no stream for a closed one: it gets one, which then fails so too."""
    for fd, flags in ((0, os.O_WRONLY), (1, os.O_RDONLY), (2, os.O_RDONLY)):
        try:
            os.fstat(fd)
        except OSError:
            if os.open(os.devnull, flags) != fd:
                raise OSError(f"descriptor {fd} could not be kept")
    for name, fd in (("stdout", 1), ("stderr", 2)):
        if getattr(sys, name) is None:
            setattr(sys, name, open(fd, "w", encoding="utf-8", errors="backslashreplace",
                                    closefd=False, buffering=1))


def settle_standard_streams() -> None:
    """Flushes what Python's streams hold; a stream whose descriptor cannot
    take it (its reader gone, a full disk, closed) has nothing more to say
    and nothing to say it with: its descriptor becomes /dev/null, so that
    Python's own end has nothing to complain about either."""
    for name, fd in (("stdout", 1), ("stderr", 2)):
        try:
            getattr(sys, name).flush()
        except (OSError, ValueError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), fd)


def restore_environment() -> None:
    """PYTHONDONTWRITEBYTECODE as the caller set it: device/quibex-device
    keeps it apart (its own modules are compiled into the cache all the
    same), for what quibex-device runs and for -e."""
    kept = os.environ.pop("QUIBEX_DONTWRITEBYTECODE", None)
    if kept is not None:
        os.environ["PYTHONDONTWRITEBYTECODE"] = kept


def start() -> None:
    """quibex-device sys.argv[1:]...: ends the process with its status."""
    status = 128 + signal.SIGINT
    stop_signals: tuple[int, ...] = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
    try:
        # Taken as early as can be (a shell's background job starts with
        # SIGINT ignored, and one before this is lost), then by processes'.
        for signum in stop_signals:
            signal.signal(signum, _early)
        # device/quibex-device starts them blocked: one that came while
        # Python started comes now, to _early.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, stop_signals)
        from .processes import STOP_SIGNALS, Interrupted, stop_on_signals
        stop_signals = STOP_SIGNALS
        stop_on_signals()
        keep_standard_descriptors()
        restore_environment()
        from .cli import main
        status = main(sys.argv[1:])
        signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    except KeyboardInterrupt:
        pass  # a Ctrl-C before quibex-device took the signal: 130
    except _Early as early:
        status = early.status
    except BaseException as error:
        # processes' Interrupted, which it raises once imported.
        from .processes import Interrupted
        if not isinstance(error, Interrupted):
            raise
        status = error.status
    # The status stands: a stop signal from here on is ignored. (Python's own
    # end would give the signals that it handles their default action back,
    # and one that came then would end quibex-device with another status.)
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    for signum in stop_signals:
        signal.signal(signum, signal.SIG_IGN)
    settle_standard_streams()
    sys.exit(status)


if __name__ == "__main__":
    start()
