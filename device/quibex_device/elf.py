# SPDX-License-Identifier: Apache-2.0
"""ELF files read here, with no readelf: the machine a program or library
is built for, the libraries it needs, where it says to look for them, and
its program interpreter."""

from __future__ import annotations

import struct
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO

ELF_MAGIC = b"\x7fELF"
ELFCLASS32 = 1
ELFCLASS64 = 2
ELFDATA2LSB = 1
ELFDATA2MSB = 2

PT_LOAD = 1
PT_DYNAMIC = 2
PT_INTERP = 3

ET_EXEC = 2
ET_DYN = 3

DT_NULL = 0
DT_NEEDED = 1
DT_STRTAB = 5
DT_STRSZ = 10
DT_SONAME = 14
DT_RPATH = 15
DT_RUNPATH = 29


class ElfError(Exception):
    """A file that starts as an ELF file but cannot be read as one."""


@dataclass(frozen=True)
class Elf:
    """What quibex-device needs to know of an ELF file."""

    machine: int  # e_machine
    needed: tuple[str, ...] = ()  # DT_NEEDED, in order
    runpath: tuple[str, ...] = ()  # DT_RUNPATH's folders, as written ($ORIGIN not replaced)
    rpath: tuple[str, ...] = ()  # DT_RPATH's folders, likewise
    interpreter: str | None = None  # PT_INTERP
    kind: int = ET_DYN  # e_type
    dynamic: bool = False  # it has a dynamic section (PT_DYNAMIC)
    soname: str | None = None  # DT_SONAME

    def is_shared_library(self) -> bool:
        """A shared library, which a program can link: ET_DYN with a dynamic
        section, and a SONAME or no interpreter (a program built as PIE is
        ET_DYN too, but has an interpreter; libc has both)."""
        return (self.kind == ET_DYN and self.dynamic
                and (self.soname is not None or self.interpreter is None))


def machine(path: Path) -> int | None:
    """The ELF machine of the file PATH, or None when it is no ELF file."""
    try:
        with open(path, "rb") as file:
            head = file.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != ELF_MAGIC or head[5] not in (ELFDATA2LSB, ELFDATA2MSB):
        return None
    order = "<" if head[5] == ELFDATA2LSB else ">"
    value: int = struct.unpack_from(order + "H", head, 18)[0]
    return value


def read(path: Path) -> Elf | None:
    """The ELF file PATH, or None when it is none (a script, a text)."""
    with open(path, "rb") as file:
        head = file.read(64)
        if len(head) < 20 or head[:4] != ELF_MAGIC:
            return None
        return _read(file, head, path)


def _read(file: BinaryIO, head: bytes, path: Path) -> Elf:
    klass, data = head[4], head[5]
    if klass not in (ELFCLASS32, ELFCLASS64) or data not in (ELFDATA2LSB, ELFDATA2MSB):
        raise ElfError(f"{path}: an ELF file of an unknown class or byte order")
    order = "<" if data == ELFDATA2LSB else ">"
    wide = klass == ELFCLASS64
    try:
        e_type, = struct.unpack_from(order + "H", head, 16)
        if wide:
            e_machine, = struct.unpack_from(order + "H", head, 18)
            e_phoff, = struct.unpack_from(order + "Q", head, 32)
            e_phentsize, e_phnum = struct.unpack_from(order + "HH", head, 54)
        else:
            e_machine, = struct.unpack_from(order + "H", head, 18)
            e_phoff, = struct.unpack_from(order + "I", head, 28)
            e_phentsize, e_phnum = struct.unpack_from(order + "HH", head, 42)
    except struct.error:
        raise ElfError(f"{path}: a truncated ELF header") from None
    # The program headers: (type, offset, vaddr, filesz).
    segments: list[tuple[int, int, int, int]] = []
    file.seek(e_phoff)
    table = file.read(e_phentsize * e_phnum)
    if len(table) < e_phentsize * e_phnum:
        raise ElfError(f"{path}: truncated program headers")
    for index in range(e_phnum):
        at = index * e_phentsize
        if wide:
            p_type, _flags, p_offset, p_vaddr, _paddr, p_filesz = struct.unpack_from(order + "IIQQQQ", table, at)
        else:
            p_type, p_offset, p_vaddr, _paddr, p_filesz = struct.unpack_from(order + "IIIII", table, at)
        segments.append((p_type, p_offset, p_vaddr, p_filesz))

    interpreter = None
    for p_type, p_offset, _vaddr, p_filesz in segments:
        if p_type == PT_INTERP:
            file.seek(p_offset)
            interpreter = file.read(p_filesz).split(b"\0", 1)[0].decode("utf-8", "surrogateescape")

    dynamic = next((s for s in segments if s[0] == PT_DYNAMIC), None)
    if dynamic is None:
        return Elf(machine=e_machine, interpreter=interpreter, kind=e_type)
    file.seek(dynamic[1])
    raw = file.read(dynamic[3])
    entry = struct.Struct(order + ("qQ" if wide else "iI"))
    tags: list[tuple[int, int]] = []
    for at in range(0, len(raw) - entry.size + 1, entry.size):
        tag, value = entry.unpack_from(raw, at)
        if tag == DT_NULL:
            break
        tags.append((tag, value))
    strtab = next((v for t, v in tags if t == DT_STRTAB), None)
    strsz = next((v for t, v in tags if t == DT_STRSZ), None)
    if strtab is None or strsz is None:
        return Elf(machine=e_machine, interpreter=interpreter, kind=e_type, dynamic=True)
    # DT_STRTAB is an address: the file offset is the one of the PT_LOAD
    # segment that holds it.
    offset = None
    for p_type, p_offset, p_vaddr, p_filesz in segments:
        if p_type == PT_LOAD and p_vaddr <= strtab < p_vaddr + p_filesz:
            offset = p_offset + strtab - p_vaddr
    if offset is None:
        raise ElfError(f"{path}: its dynamic string table is in no loaded segment")
    file.seek(offset)
    strings = file.read(strsz)

    def string(at: int) -> str:
        if at >= len(strings):
            raise ElfError(f"{path}: a dynamic string out of its table")
        end = strings.find(b"\0", at)
        return strings[at:end if end >= 0 else len(strings)].decode("utf-8", "surrogateescape")

    def folders(tag: int) -> tuple[str, ...]:
        return tuple(part for t, v in tags if t == tag for part in string(v).split(":") if part)

    soname = next((string(v) for t, v in tags if t == DT_SONAME), None)
    return Elf(machine=e_machine,
               needed=tuple(string(v) for t, v in tags if t == DT_NEEDED),
               runpath=folders(DT_RUNPATH), rpath=folders(DT_RPATH), interpreter=interpreter,
               kind=e_type, dynamic=True, soname=soname)


def section(data: bytes, name: str) -> bytes | None:
    """The contents of the section NAME of the ELF file DATA (a kernel
    module: a relocatable file), or None when it has none. Raises ElfError
    for a file that is no ELF file or whose section table cannot be read."""
    if len(data) < 52 or data[:4] != ELF_MAGIC or data[4] not in (ELFCLASS32, ELFCLASS64) \
            or data[5] not in (ELFDATA2LSB, ELFDATA2MSB):
        raise ElfError("not an ELF file")
    order = "<" if data[5] == ELFDATA2LSB else ">"
    wide = data[4] == ELFCLASS64
    try:
        if wide:
            e_shoff, = struct.unpack_from(order + "Q", data, 40)
            e_shentsize, e_shnum, e_shstrndx = struct.unpack_from(order + "HHH", data, 58)
        else:
            e_shoff, = struct.unpack_from(order + "I", data, 32)
            e_shentsize, e_shnum, e_shstrndx = struct.unpack_from(order + "HHH", data, 46)
        # Each section header's name, offset and size.
        headers = []
        for index in range(e_shnum):
            at = e_shoff + index * e_shentsize
            if wide:
                sh_name, = struct.unpack_from(order + "I", data, at)
                sh_offset, sh_size = struct.unpack_from(order + "QQ", data, at + 24)
            else:
                sh_name, = struct.unpack_from(order + "I", data, at)
                sh_offset, sh_size = struct.unpack_from(order + "II", data, at + 16)
            headers.append((sh_name, sh_offset, sh_size))
        _, names_at, names_size = headers[e_shstrndx]
    except (struct.error, IndexError):
        raise ElfError("a truncated section table") from None
    names = data[names_at:names_at + names_size]
    wanted = name.encode()
    for sh_name, sh_offset, sh_size in headers:
        if names[sh_name:names.find(b"\0", sh_name)] == wanted:
            if sh_offset + sh_size > len(data):
                raise ElfError(f"a truncated section {name}")
            return data[sh_offset:sh_offset + sh_size]
    return None


def modinfo(data: bytes) -> dict[str, str]:
    """A kernel module's modinfo (vermagic, depends, name...), from its
    .modinfo section: KEY=VALUE strings, each ended by a NUL."""
    info = section(data, ".modinfo") or b""
    found: dict[str, str] = {}
    for entry in info.split(b"\0"):
        key, equals, value = entry.partition(b"=")
        if equals and key.decode(errors="replace") not in found:
            found[key.decode(errors="replace")] = value.decode(errors="replace")
    return found
