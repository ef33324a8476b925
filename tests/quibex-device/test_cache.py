# SPDX-License-Identifier: Apache-2.0
"""The cache's files: the lock, the staged write and the last used kept."""

from __future__ import annotations

import os
import threading
import time
from pathlib import Path

import pytest

from quibex_device import cache


def test_a_free_lock_says_nothing(tmp_path: Path) -> None:
    said: list[str] = []
    with cache.locked(tmp_path / ".lock", "waiting", said.append):
        assert (tmp_path / ".lock").exists()
    assert said == []


def test_a_held_lock_is_waited_for_and_said_once(tmp_path: Path) -> None:
    """Another holder (an open file of its own, as another run's): the line
    comes once, and the lock is taken only once the holder lets it go."""
    said: list[str] = []
    waiting = threading.Event()
    inside = threading.Event()

    def tell(line: str) -> None:
        said.append(line)
        waiting.set()

    def other_run() -> None:
        with cache.locked(tmp_path / ".lock", "waiting for another run", tell):
            inside.set()

    with cache.locked(tmp_path / ".lock", "never said", said.append):
        thread = threading.Thread(target=other_run, daemon=True)
        thread.start()
        assert waiting.wait(60)
        # It waits while the lock is held (a while, for a thread that would not).
        assert not inside.wait(0.2)
    thread.join(60)
    assert inside.is_set()
    assert said == ["waiting for another run"]


def test_the_part_is_beside_its_file(tmp_path: Path) -> None:
    assert cache.part(tmp_path / "key.cpio") == tmp_path / f".key.cpio.{os.getpid()}.tmp"
    assert cache.is_part(cache.part(tmp_path / "key.cpio").name)
    assert not cache.is_part("key.cpio")


@pytest.mark.parametrize("data", [b"\0bytes\xff" * 1000, "text\n"])
def test_a_written_file_is_whole(tmp_path: Path, data: bytes | str) -> None:
    path = tmp_path / "stamp"
    path.write_text("before")
    cache.write(path, data)
    assert (path.read_bytes() if isinstance(data, bytes) else path.read_text()) == data
    assert os.listdir(tmp_path) == ["stamp"]


def test_a_write_cut_short_leaves_the_file_as_it_was(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """A write that fails half way (a full disk) leaves neither half a file
    in its place nor its part."""
    path = tmp_path / "key.json"
    path.write_text("the kept one")
    real = Path.write_text

    def half(self: Path, text: str) -> int:
        real(self, text[:len(text) // 2])
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(Path, "write_text", half)
    with pytest.raises(OSError):
        cache.write(path, "a new one, never whole")
    monkeypatch.undo()
    assert path.read_text() == "the kept one"
    assert os.listdir(tmp_path) == ["key.json"]


def test_a_part_appears_only_once_placed(tmp_path: Path) -> None:
    path = tmp_path / "state"
    part = cache.part(path)
    part.write_bytes(b"half")
    assert not path.exists()
    part.write_bytes(b"whole")
    cache.place(part, path)
    assert path.read_bytes() == b"whole"
    assert not part.exists()


def _files(folder: Path, ages: dict[str, float]) -> None:
    now = time.time()
    for name, age in ages.items():
        (folder / name).write_text(name)
        os.utime(folder / name, (now - age, now - age))


@pytest.mark.parametrize("kept, parts, left", [
    # The KEPT newest of the kind stay; with parts, the old parts go and
    # the fresh one (another run's, being written) stays.
    (2, True, {"a.cpio", "b.cpio", ".c.cpio.7.tmp", "other"}),
    (0, True, {".c.cpio.7.tmp", "other"}),
    (9, True, {"a.cpio", "b.cpio", "c.cpio", "d.cpio", ".c.cpio.7.tmp", "other"}),
    # Without parts, no part is touched, however old.
    (3, False, {"a.cpio", "b.cpio", "c.cpio", ".c.cpio.7.tmp", ".d.cpio.8.tmp", "other"}),
])
def test_the_last_used_stay(tmp_path: Path, kept: int, parts: bool, left: set[str]) -> None:
    _files(tmp_path, {"c.cpio": 300, "a.cpio": 10, "d.cpio": 4000, "b.cpio": 100, "other": 9000,
                      ".c.cpio.7.tmp": 60, ".d.cpio.8.tmp": cache.PART_AGE_S + 60})
    removed: list[str] = []

    def remove(path: str) -> None:
        removed.append(os.path.basename(path))
        os.unlink(path)

    cache.keep_last_used(tmp_path, kept, lambda entry: entry.name.endswith(".cpio"), remove, parts=parts)
    assert set(os.listdir(tmp_path)) == left
    # The entries of the kind go by REMOVE, and only they.
    ours = {"a.cpio", "b.cpio", "c.cpio", "d.cpio"} - left
    assert sorted(removed) == sorted(ours)


def test_an_entry_removed_meanwhile_is_passed_over(tmp_path: Path) -> None:
    _files(tmp_path, {"new": 10, "old": 100})

    def gone(path: str) -> None:
        os.unlink(path)
        raise FileNotFoundError(path)

    cache.keep_last_used(tmp_path, 1, lambda entry: True, gone)
    assert os.listdir(tmp_path) == ["new"]
