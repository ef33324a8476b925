# SPDX-License-Identifier: Apache-2.0
"""The device's image and its job.

The image is the device's initramfs: busybox, the init and its library
(on-device/), the kernel's modules in /lib/modules (the virtio ones in
/lib/modules/virtio), the tools in /usr/bin, the library in the loader's own
folder, and every shared library that one of them needs. A device of two
ABIs (arm64) has the other one's library beside it in its loader's folder,
and its tools in /usr/TRIPLET/bin. The same files
give the same image, byte for byte (a warm start's state is keyed on it);
it is kept in the cache under a key of its inputs, so that a run whose
inputs have not changed does not build it again.

The job is a tar that the init unpacks into / on the device: /job.sh, the
program and the --file FILEs in /root, the libraries they need that the
image does not have, and the --lib FILEs in /usr/local/lib (/usr/local/lib64
for AArch64 on the arm64 device), which the programs' LD_LIBRARY_PATH names;
each file gets the libraries of its own ABI (its ELF machine's). A program's library of its own (one that
its RUNPATH finds, of the same name as the device's but another file) goes
there too; the device's tools and services keep the device's.

A program's libraries are looked up as the device's loader would: a --lib
of that name first, then its RUNPATH (or its RPATH and its loaders'), where
$ORIGIN is the folder of the file here, then the build folder, then this
machine's folders of the device's architecture. One found nowhere is the
user's input error, which names it."""

from __future__ import annotations

import filecmp
import hashlib
import io
import json
import os
import shlex
import tarfile
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import BinaryIO

from . import cache as cache_files
from . import elf
from .devices import MACHINE_NAMES, TOP, Abi, Device
from .messages import DeviceError, UsageError, say

ON_DEVICE = TOP / "device" / "on-device"
# The tools on the device's PATH, as the build names them in its tools/.
DEVICE_TOOLS = ("quibex-client", "quibex-echo-server", "quibex-remote-node")
# The device's agent, which runs run's program (device/agent), as the build
# names it, and its CMake target.
AGENT = "device/agent/quibex-device-agent"
AGENT_TARGET = "quibex-device-agent"
# The kernel modules of the router, from the kernel's folder of the cache.
DEVICE_MODULES = ("qrtr.ko", "qrtr-tun.ko")
# The device's folders of the job's own libraries (Abi.own_lib), in the
# order of LD_LIBRARY_PATH: the loader passes over a library of another class.
OWN_LIBS = ("/usr/local/lib64", "/usr/local/lib")
# Folders of the image, besides those of its files.
IMAGE_FOLDERS = ("bin", "usr/bin", "lib/modules/virtio", "root", "proc", "sys", "dev", "tmp")
# The images kept in the cache's folder, the last used ones.
IMAGES_KEPT = 6
# Changes with the image's layout, so that an image kept from an older one
# is not taken.
IMAGE_FORMAT = "1"


@dataclass(frozen=True)
class Job:
    """What the device runs: /job.sh, and the files it gets."""

    script: bytes  # /job.sh: only the program's part (the machine adds the router and the services)
    files: tuple[Path, ...] = ()  # into /root: the program, then the --file FILEs
    libs: tuple[Path, ...] = ()  # --lib FILEs, into their ABI's own_lib
    # Debian's debugging tools (strace, gdbserver): the path of each on the
    # device, its file here, and the folder here of the libraries it needs
    # that the toolchains lack (fetch.Tool).
    tools: tuple[tuple[str, Path, Path], ...] = ()
    # Other files at their paths on the device (the kernel's virtio_console.ko).
    extra: tuple[tuple[str, Path], ...] = ()


@dataclass(frozen=True)
class Built:
    """The image and the job, ready to boot."""

    initrd: Path
    job_tar: Path
    # The device's files (the image's and the job's), by their path there:
    # a debugger's sysroot.
    files: dict[str, Path] = field(default_factory=dict)


# The job's script.

def quote(word: str) -> str:
    """WORD as one word of sh, byte for byte (a str from the command line
    holds its undecodable bytes as surrogates)."""
    return shlex.quote(word)


def own_libraries_first() -> str:
    """The line that gives a program the job's own libraries."""
    lib64, lib = OWN_LIBS
    return (f"[ ! -d {lib} ] || export LD_LIBRARY_PATH={lib}; "
            f"[ ! -d {lib64} ] || export LD_LIBRARY_PATH={lib64}${{LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}}")


def program_argv(program: str, args: Sequence[str], kind: str) -> tuple[str, ...]:
    """The argument vector on the device of PROGRAM with ARGS, which the
    agent runs in /root: KIND is elf (a file, copied into /root), script (a
    file that runs with sh) or command (a command of the device, looked up
    on PATH there)."""
    if kind == "command":
        return (program, *args)
    name = "./" + os.path.basename(program)
    return ("sh", name, *args) if kind == "script" else (name, *args)


def wrapped_argv(argv: tuple[str, ...], under: Sequence[str], before: str = "", after: str = "") -> tuple[str, ...]:
    """ARGV run under the command UNDER (words of sh: strace and its
    options, gdbserver), with BEFORE and AFTER (lines of sh) around it, by
    sh; the status stays the program's. A command is given to UNDER by its
    path, for a tool that runs no command by its name. ARGV itself when
    there is nothing to wrap it in."""
    if not under and not before and not after:
        return argv
    script = ("trap : INT QUIT TERM\n" + before
              + 'program=$(command -v "$1") || { echo "quibex-device: no command $1 on the device,'
              ' nor a file of that name here" >&2; exit 127; }\n'
              + "shift\n" + "".join(f"{word} " for word in under) + '"$program" "$@"\n'
              + "status=$?\n" + after + "exit $status\n")
    return ("sh", "-c", script, "sh", *argv)


# /job.sh of run and demo: the device's agent runs the program, which it has
# from its port (ports.Program).
RUN_SCRIPT = b"# run's program: the device's agent has it from its port\n"


def shell_script(device: Device, rows: int, cols: int) -> bytes:
    """/job.sh of shell: the terminal's size, and a shell on the console as
    its terminal."""
    return os.fsencode(
        f"stty rows {rows} cols {cols}\n"
        f"echo 'quibex-device: a shell on the {device.name} device; exit (or Ctrl-D) powers it off'\n"
        f"{own_libraries_first()}\n"
        "device_foreground sh\n")


# The search for libraries.

def _origin(folder: str, origin: Path) -> str:
    return folder.replace("${ORIGIN}", str(origin)).replace("$ORIGIN", str(origin))


def search_folders(path: Path, file: elf.Elf, inherited: tuple[str, ...], libpath: Sequence[Path],
                   libdirs: Sequence[str]) -> tuple[tuple[str, ...], tuple[str, ...]]:
    """The folders where the libraries that FILE (at PATH) needs are looked
    up, and the RPATH folders that its own libraries inherit: its RUNPATH,
    or else its RPATH and those it inherited from its loaders; then LIBPATH
    and LIBDIRS."""
    origin = path.parent
    rpaths: tuple[str, ...] = ()
    if file.runpath:
        own = tuple(_origin(folder, origin) for folder in file.runpath)
    else:
        rpaths = tuple(_origin(folder, origin) for folder in file.rpath) + inherited
        own = rpaths
    return own + tuple(str(folder) for folder in libpath) + tuple(libdirs), rpaths


@dataclass
class Lookups:
    """The files a search read, and those it looked for and did not find:
    a kept image holds while they are as they were."""

    found: dict[str, tuple[int, int]] = field(default_factory=dict)  # path: size, mtime
    absent: set[str] = field(default_factory=set)

    def find(self, name: str, folders: Iterable[str], machine: int) -> Path | None:
        """The first FOLDER/NAME that is a file for MACHINE: as the loader
        does, it passes over a library of another architecture."""
        for folder in folders:
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                self.absent.add(path)
                continue
            self.note(Path(path))
            if elf.machine(Path(path)) == machine:
                return Path(path)
        return None

    def note(self, path: Path) -> None:
        stat = os.stat(path)
        self.found[str(path)] = (stat.st_size, stat.st_mtime_ns)


def _read_elf(path: Path) -> elf.Elf | None:
    try:
        return elf.read(path)
    except (OSError, elf.ElfError) as error:
        raise DeviceError(f"cannot read {path}: {error}") from None


class Tree:
    """Files for the device, by their path there (without the leading /)."""

    def __init__(self) -> None:
        self.files: dict[str, Path] = {}

    def add(self, guest: str, host: Path) -> None:
        self.files[guest.lstrip("/")] = host

    def has(self, guest: str) -> bool:
        return guest.lstrip("/") in self.files

    def get(self, guest: str) -> Path | None:
        return self.files.get(guest.lstrip("/"))


def _same(one: Path, other: Path) -> bool:
    try:
        return os.path.samefile(one, other) or filecmp.cmp(one, other, shallow=False)
    except OSError:
        return False


def add_device_needs(tree: Tree, path: Path, abi: Abi, libpath: Sequence[Path], lookups: Lookups,
                     inherited: tuple[str, ...] = ()) -> None:
    """Adds to the image the libraries that its ELF file PATH needs, theirs,
    and its program interpreter. A library the device lacks is the device's
    failure (its build or this machine's set-up)."""
    file = _read_elf(path)
    if file is None:
        return
    folders, rpaths = search_folders(path, file, inherited, libpath, abi.libdirs)
    for name in file.needed:
        guest = f"{abi.guest_lib}/{name}"
        if tree.has(guest):
            continue
        found = lookups.find(name, folders, abi.machine)
        if found is None:
            raise DeviceError(f"{path} needs {name}, which is in none of: {', '.join(folders)}")
        tree.add(guest, found)
        add_device_needs(tree, found, abi, libpath, lookups, rpaths)
    _add_interpreter(tree, None, path, file, abi, lookups)


def _add_interpreter(device_tree: Tree, job_tree: Tree | None, path: Path, file: elf.Elf, abi: Abi,
                     lookups: Lookups) -> None:
    interp = file.interpreter
    if not interp or device_tree.has(interp) or (job_tree is not None and job_tree.has(interp)):
        return
    found = lookups.find(os.path.basename(interp), abi.libdirs, abi.machine)
    if found is None:
        message = f"{path} needs the program interpreter {interp}, which is in none of: {', '.join(abi.libdirs)}"
        raise DeviceError(message) if job_tree is None else UsageError(message)
    (job_tree if job_tree is not None else device_tree).add(interp, found)


def add_job_needs(job: Tree, image: Tree, path: Path, abi: Abi, libpath: Sequence[Path],
                  libs: dict[str, Path], verbose: bool, inherited: tuple[str, ...] = ()) -> None:
    """Adds to the job the libraries that its ELF file PATH needs, theirs,
    and its program interpreter, where the IMAGE lacks them: in the loader's
    folder, or in ABI's own_lib when the image has another file of that
    name there. ABI is PATH's; LIBS (--lib of that ABI) are in
    its own_lib already. A library found
    nowhere is the user's input error."""
    file = _read_elf(path)
    if file is None:
        return
    lookups = Lookups()
    folders, rpaths = search_folders(path, file, inherited, libpath, abi.libdirs)
    for name in file.needed:
        if name in libs:
            if verbose:
                say(f"{os.path.basename(path)} gets {name}: {libs[name]}, in {abi.own_lib} on the device")
            continue
        if job.has(f"{abi.own_lib}/{name}") or job.has(f"{abi.guest_lib}/{name}"):
            continue
        found = lookups.find(name, folders, abi.machine)
        if found is None:
            raise UsageError(f"{path} needs {name}, which is in none of: {', '.join(folders)}")
        to = abi.guest_lib
        theirs = image.get(f"{abi.guest_lib}/{name}")
        if theirs is not None:
            if _same(found, theirs):
                if verbose:
                    say(f"{os.path.basename(path)} gets {name}: the device's {abi.guest_lib}/{name},"
                        f" the same as {found}")
                continue
            to = abi.own_lib
        if verbose:
            say(f"{os.path.basename(path)} gets {name}: {found}, in {to} on the device")
        job.add(f"{to}/{name}", found)
        add_job_needs(job, image, found, abi, libpath, libs, verbose, rpaths)
    _add_interpreter(image, job, path, file, abi, lookups)


def elf_machine_name(machine: int | None) -> str:
    """An ELF machine as readelf -h names it."""
    if machine is None:
        return "no known machine"
    return MACHINE_NAMES.get(machine, f"machine {machine}")


def check_lib(path: Path, device: Device) -> None:
    """A --lib FILE must be a shared library for one of the device's ABIs
    (a program, or an object file, is none)."""
    machine = elf.machine(path)
    if machine is None:
        raise UsageError(f"--lib {path} is no ELF shared library")
    if device.abi(machine) is None:
        raise UsageError(f"{path} is a library for {elf_machine_name(machine)},"
                         f" not for the {device.name} device ({device.machine_names})")
    try:
        file = elf.read(path)
    except OSError as error:
        raise UsageError(f"--lib {path}: {error.strerror}") from None
    except elf.ElfError as error:
        raise UsageError(f"--lib {error}") from None
    if file is None or not file.is_shared_library():
        what = "a program" if file is not None and (file.kind == elf.ET_EXEC or file.interpreter) else "no library"
        raise UsageError(f"--lib {path} is {what}, not a shared library (ELF ET_DYN with a dynamic section)")


# The image.

@dataclass(frozen=True)
class Inputs:
    """What the device's image is made of, here."""

    device: Device
    # Each ABI of the image and its build folder (libquibex-ipc.so and
    # tools/): the first one's tools on PATH; the others' library beside
    # the first one's, in their loader's folder, and their tools off PATH,
    # in /usr/TRIPLET/bin (as Debian's cross compilers have theirs).
    builds: tuple[tuple[Abi, Path], ...]
    kernel_dir: Path  # fetch's folder of the kernel
    busybox: Path

    @property
    def abi(self) -> Abi:
        """The ABI whose tools are on PATH."""
        return self.builds[0][0]

    @property
    def build(self) -> Path:
        """The build folder of the ABI whose tools are on PATH."""
        return self.builds[0][1]

    @property
    def others(self) -> tuple[tuple[Abi, Path], ...]:
        """The image's other ABIs and their build folders."""
        return self.builds[1:]

    def primary(self) -> Tree:
        """The image's files, before the libraries they need."""
        tree = Tree()
        tree.add("init", ON_DEVICE / "init")
        tree.add("lib/quibex-device.sh", ON_DEVICE / "quibex-device.sh")
        tree.add("bin/busybox", self.busybox)
        # A kernel of the user's own may have them built in (own_kernel).
        for module in DEVICE_MODULES:
            if (self.kernel_dir / module).is_file():
                tree.add(f"lib/modules/{module}", self.kernel_dir / module)
        virtio = self.kernel_dir / "virtio"
        for name in sorted(os.listdir(virtio)) if virtio.is_dir() else ():
            if name.endswith(".ko"):
                tree.add(f"lib/modules/virtio/{name}", virtio / name)
        tree.add("usr/bin/quibex-device-agent", self.build / AGENT)
        for folder, build in self.tool_folders():
            for tool in DEVICE_TOOLS:
                tree.add(f"{folder}/{tool}", build / "tools" / tool)
        for abi, build in self.builds:
            tree.add(f"{abi.guest_lib}/libquibex-ipc.so", build / "libquibex-ipc.so")
        return tree

    def tool_folders(self) -> list[tuple[str, Path]]:
        """The device's folders of the tools, and the build folder of each."""
        return [("usr/bin", self.build)] + [(other_tools(abi), build) for abi, build in self.others]

    def elves(self) -> list[tuple[Abi, Path, Path]]:
        """The image's ELF files whose libraries it needs: each with its ABI
        and its build folder."""
        return [(abi, build, build / file) for abi, build in self.builds
                for file in ["libquibex-ipc.so"] + [f"tools/{tool}" for tool in DEVICE_TOOLS]]


def other_tools(abi: Abi) -> str:
    """The device's folder of the tools of an ABI that is not its first."""
    return f"usr/{os.path.basename(abi.guest_lib)}/bin"


def _stat(path: Path) -> tuple[int, int]:
    try:
        stat = os.stat(path)
    except OSError:
        raise DeviceError(f"no file {path} for the device") from None
    return stat.st_size, stat.st_mtime_ns


def image_key(inputs: Inputs, tree: Tree) -> str:
    """The key of the image of INPUTS: its layout, and its files' paths
    here and there, sizes and times."""
    entries = [[guest, str(host), *_stat(host)] for guest, host in sorted(tree.files.items())]
    text = json.dumps([IMAGE_FORMAT, inputs.device.name, inputs.abi.guest_lib, entries])
    return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()[:32]


def _kept(manifest: Path) -> Tree | None:
    """The files of a kept image, if it holds: each as it was, and no file
    where its search found none."""
    try:
        data = json.loads(manifest.read_text())
        for path, (size, mtime) in data["found"].items():
            if _stat(Path(path)) != (size, mtime):
                return None
        if any(os.path.exists(path) for path in data["absent"]):
            return None
    except (OSError, ValueError, KeyError, TypeError, DeviceError):
        return None
    tree = Tree()
    for guest, host in data["files"].items():
        tree.add(guest, Path(host))
    return tree


def image(inputs: Inputs, cache: Path | None, tmp: Path, verbose: bool) -> tuple[Path, Tree]:
    """The device's image of INPUTS and its files: the one kept in the
    folder CACHE when it still holds, or else a new one, kept there (in TMP
    when CACHE cannot be written, or is None)."""
    primary = inputs.primary()
    key = image_key(inputs, primary)
    if cache is not None:
        kept = cache / f"{key}.cpio"
        if kept.is_file():
            tree = _kept(cache / f"{key}.json")
            if tree is not None:
                try:
                    # The last used images stay: their manifests' times say
                    # which, for the image's own is part of the device's
                    # state's key (states.boot_state_key).
                    os.utime(cache / f"{key}.json")
                except OSError:
                    pass
                return kept, tree
    tree = Tree()
    tree.files.update(primary.files)
    lookups = Lookups()
    for host in primary.files.values():
        lookups.note(host)
    for abi, build, path in inputs.elves():
        add_device_needs(tree, path, abi, [build], lookups)
    data = cpio(tree, executable={"init"})
    if cache is not None:
        try:
            cache.mkdir(parents=True, exist_ok=True)
            part = cache_files.part(cache / f"{key}.cpio")
            part.write_bytes(data)
            manifest = {"files": {g: str(h) for g, h in tree.files.items()}, "found": lookups.found,
                        "absent": sorted(lookups.absent)}
            cache_files.write(cache / f"{key}.json", json.dumps(manifest))
            cache_files.place(part, cache / f"{key}.cpio")
            _forget_old(cache)
            return cache / f"{key}.cpio", tree
        except OSError as error:
            if verbose:
                say(f"the device's image is not kept for the next runs ({error.strerror})")
    out = tmp / "initrd"
    out.write_bytes(data)
    return out, tree


def _forget_old(cache: Path) -> None:
    """Removes the images used least lately, past IMAGES_KEPT, and what a
    killed run left half written."""
    cache_files.keep_last_used(cache, IMAGES_KEPT, lambda entry: entry.name.endswith(".json"), _forget_image,
                               parts=True)


def _forget_image(path: str) -> None:
    """An image, by its manifest, whose time is its last use."""
    for name in (path[:-len(".json")] + ".cpio", path):
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass


def _folders(paths: Iterable[str]) -> set[str]:
    folders = set()
    for path in paths:
        parent = os.path.dirname(path)
        while parent and parent not in folders:
            folders.add(parent)
            parent = os.path.dirname(parent)
    return folders


def _mode(host: Path, executable: bool) -> int:
    return 0o755 if executable or os.stat(host).st_mode & 0o111 else 0o644


def cpio(tree: Tree, executable: Iterable[str] = ()) -> bytes:
    """TREE as a cpio archive of the kernel's initramfs (newc), the same
    bytes for the same files: sorted, owned by root, all at time 0."""
    out = io.BytesIO()
    forced = set(executable)
    folders = _folders([*tree.files, *(folder + "/" for folder in IMAGE_FOLDERS)])
    entries: list[tuple[str, int, Path | None]] = [(folder, 0o040755, None) for folder in folders]
    entries += [(guest, 0o100000 | _mode(host, guest in forced), host) for guest, host in tree.files.items()]
    for number, (name, mode, host) in enumerate(sorted(entries), start=1):
        data = host.read_bytes() if host is not None else b""
        _cpio_entry(out, number, name, mode, data)
    _cpio_entry(out, 0, "TRAILER!!!", 0, b"")
    return out.getvalue()


def _cpio_entry(out: BinaryIO, number: int, name: str, mode: int, data: bytes) -> None:
    encoded = os.fsencode(name) + b"\0"
    nlink = 2 if mode & 0o040000 else 1
    fields = (number, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(encoded), 0)
    header = b"070701" + b"".join(b"%08X" % value for value in fields)
    out.write(header + encoded + b"\0" * (-(len(header) + len(encoded)) % 4))
    out.write(data + b"\0" * (-len(data) % 4))


# The job.

def _abi_of(path: Path, inputs: Inputs) -> tuple[Abi, Path]:
    """The ABI of the file PATH among the image's, and its build folder: the
    device's ABI of its machine for one of none of them (--build gives the
    image one), the first one's for a file of none of the device's (which
    has no libraries to find, or finds none); the first one's build folder
    for both."""
    machine = elf.machine(path)
    return next(((abi, build) for abi, build in inputs.builds if abi.machine == machine),
                (inputs.device.abi(machine) or inputs.abi, inputs.build))


def job_tar(job: Job, image_tree: Tree, inputs: Inputs, out: Path, verbose: bool) -> Tree:
    """Writes the tar of JOB for the device of INPUTS, whose image has
    IMAGE_TREE's files; returns the job's files but /job.sh."""
    tree = Tree()
    libs: dict[int, dict[str, Path]] = {}
    for lib in job.libs:
        abi, _build = _abi_of(lib, inputs)
        libs.setdefault(abi.machine, {})[lib.name] = lib
        tree.add(f"{abi.own_lib}/{lib.name}", lib)
    rooted = {f"root/{path.name}": path for path in job.files}
    for path in list(rooted.values()) + list(job.libs):
        abi, build = _abi_of(path, inputs)
        add_job_needs(tree, image_tree, path, abi, [build], libs.get(abi.machine, {}), verbose)
    for guest, host, lib_folder in job.tools:
        abi, build = _abi_of(host, inputs)
        tree.add(guest, host)
        add_job_needs(tree, image_tree, host, abi, [lib_folder, build], {}, verbose)
    for guest, host in job.extra:
        tree.add(guest, host)
    now = int(time.time())
    with tarfile.open(out, "w", format=tarfile.GNU_FORMAT, encoding="utf-8", errors="surrogateescape") as tar:
        script = tarfile.TarInfo("job.sh")
        script.size, script.mode, script.mtime = len(job.script), 0o644, now
        tar.addfile(script, io.BytesIO(job.script))
        names = dict(rooted)
        names.update(tree.files)
        for folder in sorted(_folders(names) - {"root"}):
            info = tarfile.TarInfo(folder)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, now
            tar.addfile(info)
        for name, host in sorted(names.items()):
            info = tarfile.TarInfo(name)
            try:
                with open(host, "rb") as file:
                    stat = os.fstat(file.fileno())
                    info.size, info.mode, info.mtime = stat.st_size, stat.st_mode & 0o7777, now
                    tar.addfile(info, file)
            except OSError as error:
                raise UsageError(f"cannot read {host}: {error.strerror}") from None
    tree.files.update(rooted)
    return tree


def build(job: Job, inputs: Inputs, cache: Path | None, tmp: Path, verbose: bool) -> Built:
    """The image of INPUTS (kept in CACHE) and the tar of JOB (in TMP)."""
    initrd, tree = image(inputs, cache, tmp, verbose)
    out = tmp / "job.tar"
    job_files = job_tar(job, tree, inputs, out, verbose)
    return Built(initrd=initrd, job_tar=out, files={**tree.files, **job_files.files})
