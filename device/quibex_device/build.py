# SPDX-License-Identifier: Apache-2.0
"""What the device needs on this machine, and its build: the set-up check
(setup.sh, run only when what it installs may have changed), the check of
a build folder, and the build of the architecture's preset when it is
missing or older than its sources, one run at a time."""

from __future__ import annotations

import hashlib
import os
import re
import subprocess
import tempfile
from pathlib import Path

from . import cache, elf
from .devices import TOP, Abi, Device, build_dir, machine_names
from .image import AGENT, AGENT_TARGET, DEVICE_TOOLS, elf_machine_name
from .messages import DeviceError, UsageError, say
from .processes import child_process, run

SETUP = TOP / "setup.sh"
# What dpkg knows: a package or an architecture added or removed changes them.
DPKG_STATE = (Path("/var/lib/dpkg/status"), Path("/var/lib/dpkg/arch"))
# The sources of the library and the tools: a file here newer than the build
# means a build.
BUILD_SOURCES = ("src", "include", "tools", "device/agent", "cmake", "CMakeLists.txt", "CMakePresets.json")
# The stamp of the last build that quibex-device made in a build folder: the
# time it started.
STAMP = "quibex-device.stamp"


def setup_key(setup: Path = SETUP, dpkg: tuple[Path, ...] = DPKG_STATE) -> str:
    """The key of a set-up: setup.sh's content and dpkg's state. While it is
    the same, setup.sh has nothing to do."""
    digest = hashlib.sha256(setup.read_bytes())
    for path in dpkg:
        try:
            stat = os.stat(path)
            digest.update(f"{path} {stat.st_size} {stat.st_mtime_ns}\n".encode())
        except FileNotFoundError:
            digest.update(f"{path} none\n".encode())
    return digest.hexdigest()


def check_setup(stamp: Path, verbose: bool) -> None:
    """Runs setup.sh (-v with VERBOSE), unless the last run that passed had
    the same key, which STAMP holds; a failure is the device's."""
    key = setup_key()
    try:
        if stamp.read_text() == key:
            return
    except OSError:
        pass
    if run([str(SETUP)] + (["-v"] if verbose else [])) != 0:
        raise DeviceError("setup.sh failed: the device lacks what it needs on this machine")
    # dpkg's state as setup.sh left it.
    key = setup_key()
    try:
        stamp.parent.mkdir(parents=True, exist_ok=True)
        cache.write(stamp, key)
    except OSError:
        pass  # a cache that cannot be written: setup.sh runs each time


def check_build(device: Device, build: Path, abi: Abi | None = None) -> Abi:
    """The build folder BUILD has the library and the tools, for one of
    DEVICE's ABIs (of ABI alone, when given: ensure_build's): returns that
    ABI (its library's ELF machine says which)."""
    preset = (abi or device.primary).preset
    for file in ["libquibex-ipc.so", *(f"tools/{tool}" for tool in DEVICE_TOOLS), AGENT]:
        if not (build / file).is_file():
            raise UsageError(f"the build folder '{build}' has no {file}"
                             f" (built with: cmake --build --preset {preset})")
    machine = elf.machine(build / "libquibex-ipc.so")
    abis = device.abis if abi is None else (abi,)
    found = next((one for one in abis if one.machine == machine), None)
    if found is None:
        raise UsageError(f"the build folder '{build}' is a build for {elf_machine_name(machine)},"
                         f" not for the {device.name} device"
                         f" ({machine_names(abis)})")
    return found


def _outputs(build: Path) -> list[Path]:
    return [build / "libquibex-ipc.so", *(build / "tools" / tool for tool in DEVICE_TOOLS), build / AGENT]


def _newest(paths: list[Path]) -> int:
    """The newest modification time of the files under PATHS."""
    newest = 0
    todo = [str(path) for path in paths]
    while todo:
        path = todo.pop()
        try:
            with os.scandir(path) as entries:
                for entry in entries:
                    if entry.is_dir(follow_symlinks=False):
                        todo.append(entry.path)
                    else:
                        newest = max(newest, entry.stat().st_mtime_ns)
        except NotADirectoryError:
            newest = max(newest, os.stat(path).st_mtime_ns)
        except FileNotFoundError:
            pass
    return newest


def stale(build: Path, top: Path = TOP) -> bool:
    """The library or a tool is missing from BUILD, or a source is newer than
    both the oldest of them and the last build that quibex-device made there:
    then CMake is asked. A build that its user made (cmake --build) is as
    good as its own."""
    try:
        oldest = min(os.stat(path).st_mtime_ns for path in _outputs(build))
    except FileNotFoundError:
        return True
    try:
        stamp = os.stat(build / STAMP).st_mtime_ns
    except FileNotFoundError:
        stamp = 0
    return _newest([top / name for name in BUILD_SOURCES]) > max(oldest, stamp)


# What make says as it compiles or links: the build is no no-op.
_WORK = re.compile(rb"^\[ *[0-9]+%\] (Building|Linking) ")


def _building(device: Device, abi: Abi) -> None:
    say(f"building the library and the tools for the {device.name} device (CMake preset {abi.preset})")


def made_elsewhere(build: Path, top: Path = TOP) -> str | None:
    """The checkout (or build folder) that BUILD's CMake cache was made for,
    when it is not TOP (BUILD): the checkout or the folder was moved, and
    CMake refuses the cache. None when it is this one, or there is none."""
    try:
        text = (build / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return None
    lines = text.splitlines()
    # The checkout first: the build folder moves with it.
    for prefix, here in (("CMAKE_HOME_DIRECTORY:INTERNAL=", top), ("CMAKE_CACHEFILE_DIR:INTERNAL=", build)):
        for line in lines:
            if line.startswith(prefix):
                there = line[len(prefix):]
                try:
                    same = os.path.samefile(there, here)
                except OSError:
                    same = False
                if not same:
                    return there
    return None


def _build(device: Device, abi: Abi, build: Path, verbose: bool) -> None:
    """Builds the preset of DEVICE's ABI, asking CMake: a build that turns out to be up
    to date (a source newer than some of the files, which a build of their
    own left as they were) is said nowhere. A build folder that lacks the
    library or a tool is configured first, so that one made before a tool
    existed learns of it (make reads its targets before it regenerates);
    one that CMake made for another place (a moved checkout) is configured
    anew (--fresh), as CMake refuses its cache.
    The stamp gets the time the build started."""
    stamp = build / STAMP
    part = cache.part(stamp)
    part.touch()
    configure = ["cmake", "--preset", abi.preset]
    moved_from = made_elsewhere(build)
    if moved_from is not None:
        # A moved checkout: CMake refuses the cache of the old place.
        configure.insert(1, "--fresh")
        say(f"the build folder {build} was made for {moved_from}: configuring it anew ({' '.join(configure)})")
    steps = [["cmake", "--build", "--preset", abi.preset, "--target", "quibex-ipc", *DEVICE_TOOLS, AGENT_TARGET]]
    if moved_from is not None or not all(path.is_file() for path in _outputs(build)):
        steps.insert(0, configure)
        _building(device, abi)
    said = len(steps) > 1
    with tempfile.TemporaryFile() as log:
        for step in steps:
            with child_process(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=TOP) as child:
                assert child.stdout is not None
                for line in child.stdout:
                    if not said and _WORK.match(line):
                        _building(device, abi)
                        said = True
                    if verbose:
                        os.write(2, line)
                    else:
                        log.write(line)
                status = child.wait()
            if status != 0:
                if not verbose:
                    log.seek(0)
                    os.write(2, log.read())
                raise DeviceError(f"the build of the {device.name} device's library and tools failed"
                                  f" ({' '.join(step)}: exit {status})")
    cache.place(part, stamp)


def ensure_build(device: Device, abi: Abi, verbose: bool) -> Path:
    """The build folder of the preset of DEVICE's ABI, built first when
    stale: one run at a time builds it, and the others wait for it and find
    it up to date."""
    build = build_dir(abi.preset)
    if stale(build):
        build.mkdir(parents=True, exist_ok=True)
        with cache.locked(build / "quibex-device.lock",
                          f"waiting for another run's build of the {device.name} device's library and tools", say):
            if stale(build):
                _build(device, abi, build, verbose)
    check_build(device, build, abi)
    return build
