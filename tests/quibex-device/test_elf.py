# SPDX-License-Identifier: Apache-2.0
"""ELF files read without readelf: the machine, the libraries needed, the
run paths and the program interpreter, of 32- and 64-bit files in either
byte order; files that are no ELF."""

from __future__ import annotations

from pathlib import Path

import pytest
from elf_files import EM_ARM, EM_X86_64, elf_bytes, write_elf

from quibex_device import elf


@pytest.mark.parametrize("wide", [False, True])
@pytest.mark.parametrize("big", [False, True])
def test_dynamic_section(tmp_path: Path, wide: bool, big: bool) -> None:
    path = write_elf(tmp_path / "prog", EM_ARM, needed=("libquibex-ipc.so", "libc.so.6"),
                     runpath="$ORIGIN/own:/opt/my libs", interpreter="/lib/ld-linux-armhf.so.3", wide=wide, big=big)
    assert elf.read(path) == elf.Elf(machine=EM_ARM, needed=("libquibex-ipc.so", "libc.so.6"),
                                     runpath=("$ORIGIN/own", "/opt/my libs"), rpath=(),
                                     interpreter="/lib/ld-linux-armhf.so.3", kind=elf.ET_EXEC, dynamic=True)
    assert elf.machine(path) == EM_ARM


def test_rpath_and_no_interpreter(tmp_path: Path) -> None:
    path = write_elf(tmp_path / "lib.so", EM_X86_64, needed=("liblog.so.0",), rpath="/a::/b", wide=True,
                     soname="libquibex-ipc.so")
    assert elf.read(path) == elf.Elf(machine=EM_X86_64, needed=("liblog.so.0",), rpath=("/a", "/b"),
                                     kind=elf.ET_DYN, dynamic=True, soname="libquibex-ipc.so")


@pytest.mark.parametrize("content", [b"", b"#!/bin/sh\necho hi\n", b"\x7fEL", b"MZ" + b"\0" * 100])
def test_no_elf(tmp_path: Path, content: bytes) -> None:
    path = tmp_path / "file"
    path.write_bytes(content)
    assert elf.machine(path) is None
    assert elf.read(path) is None


def test_truncated(tmp_path: Path) -> None:
    path = tmp_path / "cut"
    path.write_bytes(elf_bytes(EM_ARM, needed=("libc.so.6",))[:60])
    assert elf.machine(path) == EM_ARM
    with pytest.raises(elf.ElfError):
        elf.read(path)


def test_machine_of_a_missing_file(tmp_path: Path) -> None:
    assert elf.machine(tmp_path / "none") is None
