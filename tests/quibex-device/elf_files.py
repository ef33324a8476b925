# SPDX-License-Identifier: Apache-2.0
"""Small ELF files for the tests: a header, the program headers (one
loaded segment over the whole file, the interpreter, the dynamic section),
the dynamic section and its strings; no code."""

from __future__ import annotations

import struct
from pathlib import Path

EM_ARM = 40
EM_X86_64 = 62
EM_AARCH64 = 183
BASE = 0x10000


def elf_bytes(machine: int, needed: tuple[str, ...] = (), runpath: str | None = None, rpath: str | None = None,
              interpreter: str | None = None, wide: bool = False, big: bool = False, soname: str | None = None,
              kind: int | None = None) -> bytes:
    """An ELF shared object (or program, with an INTERPRETER) of MACHINE;
    KIND (e_type) is ET_EXEC for a program and ET_DYN else, unless given."""
    order = ">" if big else "<"
    ehsize, phentsize = (64, 56) if wide else (52, 32)
    strings = b"\0"

    def string(text: str) -> int:
        nonlocal strings
        at = len(strings)
        strings += text.encode() + b"\0"
        return at

    tags = [(1, string(name)) for name in needed]
    if runpath is not None:
        tags.append((29, string(runpath)))
    if rpath is not None:
        tags.append((15, string(rpath)))
    if soname is not None:
        tags.append((14, string(soname)))
    interp = interpreter.encode() + b"\0" if interpreter is not None else b""
    phnum = 2 + (1 if interp else 0)
    at = ehsize + phnum * phentsize
    interp_at = at
    strtab_at = interp_at + len(interp)
    dynamic_at = strtab_at + len(strings)
    dynamic_at += -dynamic_at % 8
    entry = struct.Struct(order + ("qQ" if wide else "iI"))
    tags += [(5, BASE + strtab_at), (10, len(strings)), (0, 0)]
    dynamic = b"".join(entry.pack(tag, value) for tag, value in tags)
    size = dynamic_at + len(dynamic)

    def segment(kind: int, offset: int, length: int) -> bytes:
        if wide:
            return struct.pack(order + "IIQQQQQQ", kind, 4, offset, BASE + offset, BASE + offset, length, length, 8)
        return struct.pack(order + "IIIIIIII", kind, offset, BASE + offset, BASE + offset, length, length, 4, 4)

    headers = segment(1, 0, size)
    if interp:
        headers += segment(3, interp_at, len(interp))
    headers += segment(2, dynamic_at, len(dynamic))
    ident = b"\x7fELF" + bytes([2 if wide else 1, 2 if big else 1, 1]) + b"\0" * 9
    if kind is None:
        kind = 2 if interp else 3
    if wide:
        header = ident + struct.pack(order + "HHIQQQIHHHHHH", kind, machine, 1, 0, ehsize, 0, 0, ehsize, phentsize,
                                     phnum, 64, 0, 0)
    else:
        header = ident + struct.pack(order + "HHIIIIIHHHHHH", kind, machine, 1, 0, ehsize, 0, 0, ehsize, phentsize,
                                     phnum, 40, 0, 0)
    data = header + headers + interp + strings
    data += b"\0" * (dynamic_at - len(data)) + dynamic
    return data


def write_elf(path: Path, machine: int = EM_ARM, **fields: object) -> Path:
    """Writes elf_bytes(MACHINE, **FIELDS) to PATH, executable; PATH."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(elf_bytes(machine, **fields))  # type: ignore[arg-type]
    path.chmod(0o755)
    return path
