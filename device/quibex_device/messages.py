# SPDX-License-Identifier: Apache-2.0
"""What quibex-device tells its user on standard error, and the failures
that end it with their exit status."""

from __future__ import annotations

import os
import re
import sys

# Exit statuses of quibex-device besides the program's own.
EXIT_USAGE = 2  # bad arguments, or input for another architecture
EXIT_DEVICE = 125  # the device could not be built, fetched or booted, or reported no status
EXIT_GONE = 77  # Debian's archive no longer has the kernel (a test counts it as skipped)


def say(text: str) -> None:
    """One line of quibex-device's own on standard error."""
    tell(f"quibex-device: {text}")


def tell(line: str) -> None:
    """LINE on standard error, as it is."""
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass  # nobody reads standard error any more, or it cannot be written


def write_all(fd: int, data: bytes) -> None:
    """Writes all of DATA to FD (a pipe or a terminal may take it in parts)."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_err(text: str) -> None:
    """TEXT on standard error, whoever reads it (or nobody)."""
    try:
        write_all(2, text.encode("utf-8", "replace"))
    except OSError:
        pass


_ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[c78]")


def plain(line: str) -> str:
    """LINE without terminal escape codes (a reset, a mode), which the
    firmware prints and which would reset the user's terminal."""
    return _ESCAPES.sub("", line)


class Failure(Exception):
    """A failure that ends quibex-device with STATUS after one line that says why."""

    status = EXIT_DEVICE

    def __init__(self, message: str, status: int | None = None) -> None:
        super().__init__(message)
        if status is not None:
            self.status = status


class UsageError(Failure):
    """The user's input is wrong (exit 2)."""

    status = EXIT_USAGE


class DeviceError(Failure):
    """The device could not be built, fetched or booted (exit 125)."""

    status = EXIT_DEVICE


class Gone(Failure):
    """Debian's archive no longer has what is asked for (exit 77)."""

    status = EXIT_GONE
