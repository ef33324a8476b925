# SPDX-License-Identifier: Apache-2.0
"""The cache's files: a folder's lock, which one run at a time holds; a
file written under a name of its own first and renamed into place once
whole, so that another run reads the whole file or none; and the N last
used of a folder's entries kept, with the parts that a killed run left."""

from __future__ import annotations

import fcntl
import os
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

# How old a part (.NAME.PID.tmp) must be before another run takes it for
# one that a killed run left: no write of the cache's takes that long.
PART_AGE_S = 600


@contextmanager
def locked(lock_path: Path, waiting: str, tell: Callable[[str], None]) -> Iterator[None]:
    """Holds the lock of the file LOCK_PATH (made when missing); when
    another run holds it, the line WAITING (by TELL) once, and the wait."""
    with open(lock_path, "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            tell(waiting)
            fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def part(path: Path) -> Path:
    """The name that PATH is written under before it is whole:
    .NAME.PID.tmp, beside it."""
    return path.with_name(f".{path.name}.{os.getpid()}.tmp")


def is_part(name: str) -> bool:
    """NAME is a part's (part())."""
    return name.startswith(".") and name.endswith(".tmp")


def place(written: Path, path: Path) -> None:
    """The whole file WRITTEN (a part) into its place PATH, at once."""
    os.replace(written, path)


def write(path: Path, data: bytes | str) -> None:
    """Writes DATA into PATH as a part first, then into its place: PATH is
    the whole of DATA, or what it was before. A part that could not be
    written whole is removed."""
    written = part(path)
    try:
        if isinstance(data, str):
            written.write_text(data)
        else:
            written.write_bytes(data)
        place(written, path)
    except BaseException:
        try:
            written.unlink()
        except OSError:
            pass
        raise


def _unlink(path: str) -> None:
    os.unlink(path)


def keep_last_used(folder: Path, kept: int, kind: Callable[[os.DirEntry[str]], bool],
                   remove: Callable[[str], None] = _unlink, parts: bool = False) -> None:
    """Of FOLDER's entries of the KIND, the KEPT last used (the newest
    modification time) stay, and REMOVE removes the others; with PARTS,
    the parts (part()) older than PART_AGE_S go too, which a killed run
    left half written, and the newer ones, which another run is writing,
    stay. An entry that another run has removed meanwhile is passed over;
    any other error is raised."""
    now = time.time()
    entries: list[tuple[float, str]] = []
    with os.scandir(folder) as scan:
        for entry in scan:
            try:
                if parts and is_part(entry.name):
                    if now - entry.stat().st_mtime > PART_AGE_S:
                        os.unlink(entry.path)
                elif kind(entry):
                    entries.append((entry.stat().st_mtime, entry.path))
            except FileNotFoundError:
                pass
    for _mtime, path in sorted(entries, reverse=True)[kept:]:
        try:
            remove(path)
        except FileNotFoundError:
            pass
