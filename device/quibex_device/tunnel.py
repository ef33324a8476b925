# SPDX-License-Identifier: Apache-2.0
"""The IPC router's tunnel endpoint module, qrtr-tun.ko, built for a kernel
of the download cache. Debian's kernels leave it out (CONFIG_QRTR_TUN is not
set), so it is built from net/qrtr/tun.c of exactly the kernel's version,
kept in the cache's source/ for the other architectures. The packages come
through the kernel release's private apt configuration and are unpacked in
a scratch folder: nothing is installed. The compiler is this machine's gcc
for the kernel's architecture (a kernel's headers may name an older one)."""

from __future__ import annotations

import re
import shutil
import sys
from pathlib import Path

from .archive import Apt, Ticker, package_pin, progress, unpack, watch
from .devices import Device
from .messages import DeviceError
from .processes import run


class Unavailable(Exception):
    """A package of the build has left Debian's archive: the next version
    down may still have all of its own."""


def read_packages(path: Path) -> tuple[str, list[str]]:
    """The source package and the others (headers, their common part,
    kbuild) of a kernel's packages file, one PACKAGE[:ARCH]=VERSION a line;
    a line that is not that, in Debian's characters, is refused before
    anything runs."""
    source = ""
    others = []
    for line in path.read_text(errors="replace").splitlines():
        if not package_pin(line):
            raise DeviceError(f"not a Debian PACKAGE[:ARCH]=VERSION line in {path}: '{line}'")
        if line.startswith("linux-source-"):
            source = line
        else:
            others.append(line)
    if not source or not others:
        raise DeviceError(f"no source or headers in {path}")
    return source, others


def _vermagic(module: Path) -> str:
    """The module's vermagic string."""
    found = re.search(rb"vermagic=([^\0]*)", module.read_bytes())
    return found.group(1).decode(errors="replace") if found else ""


def build_module(dev: Device, kernel_dir: Path, sources: Path, apt: Apt, work: Path, verbose: bool) -> None:
    """Builds qrtr-tun.ko for the kernel of KERNEL_DIR (its uname -r in
    release, the packages of its version in packages) and puts it there;
    SOURCES is the folder of the router's sources of that version. Scratch
    files go to WORK/tunnel. Raises Unavailable when a package cannot be
    downloaded, DeviceError when the module does not build or is not for the
    kernel's release."""
    release = (kernel_dir / "release").read_text().strip()
    source_package, packages = read_packages(kernel_dir / "packages")
    series_name, _, version = source_package.partition("=")
    series = series_name.removeprefix("linux-source-")
    progress(f"building the router's tunnel module qrtr-tun.ko for {release} (Debian {version})")
    scratch = work / "tunnel"
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir()
    log = scratch / "build.log"

    def fail(message: str) -> DeviceError:
        if not verbose and log.is_file():
            sys.stderr.write(log.read_text(errors="replace"))
        return DeviceError(message)

    def download(package: str) -> Path:
        into = scratch / "downloads"
        shutil.rmtree(into, ignore_errors=True)
        into.mkdir()
        name, _, version = package.partition("=")
        progress(f"downloading Debian's {name} {version} for the tunnel module")
        if not apt.download(package, into, log):
            raise Unavailable(f"cannot download Debian's {package} for the tunnel module: it has left the archive")
        return next(into.glob("*.deb"))

    if not (sources / "tun.c").is_file():
        deb = download(source_package)
        new = scratch / "sources"
        new.mkdir()
        wanted = {f"linux-source-{series}/net/qrtr/{name}": new / name for name in ("tun.c", "qrtr.h")}
        progress(f"unpacking the router's sources from {series_name} {version}")
        unpack(deb, wanted.get, f"unpacking the router's sources from {series_name}",
               nested=lambda name: name == f"./usr/src/linux-source-{series}.tar.xz",
               done=lambda: all(path.is_file() for path in wanted.values()))
        deb.unlink()
        if not all(path.is_file() for path in wanted.values()):
            raise fail(f"{series_name} {version} has no net/qrtr/tun.c")
        sources.parent.mkdir(parents=True, exist_ok=True)
        staged = sources.with_name(sources.name + ".new")
        shutil.rmtree(staged, ignore_errors=True)
        shutil.move(str(new), str(staged))
        shutil.rmtree(sources, ignore_errors=True)
        staged.rename(sources)

    root = scratch / "root"
    for package in packages:
        deb = download(package)
        with open(log, "ab") as out:
            if watch(["dpkg-deb", "-x", str(deb), str(root)], Ticker(f"unpacking {deb.name}"), log=out) != 0:
                raise fail(f"cannot unpack {deb.name}")
        deb.unlink()

    # The flavour's Makefile includes the common part by its installed path.
    headers = root / "usr" / "src" / f"linux-headers-{release}"
    makefile = headers / "Makefile"
    if not makefile.is_file():
        raise fail(f"the headers of {release} have no Makefile")
    makefile.write_text(makefile.read_text().replace("/usr/src/", f"{root}/usr/src/"))
    built = compile_module(dev, headers, sources, release, scratch, verbose, log)
    staged = kernel_dir / "qrtr-tun.ko.new"
    shutil.move(str(built), str(staged))
    staged.rename(kernel_dir / "qrtr-tun.ko")


def compile_module(dev: Device, headers: Path, sources: Path, release: str, scratch: Path, verbose: bool,
                   log: Path | None = None) -> Path:
    """Compiles qrtr-tun.ko from SOURCES (the router's tun.c and qrtr.h)
    against the kernel build HEADERS (its headers, or its O= folder) of
    RELEASE, in SCRATCH/module; the module, stripped of its debugging
    sections. Raises DeviceError when it does not build or is not for
    RELEASE, with the build's output (LOG) first."""
    if log is None:
        log = scratch / "build.log"
    output = log

    def fail(message: str) -> DeviceError:
        if not verbose and output.is_file():
            sys.stderr.write(output.read_text(errors="replace"))
        return DeviceError(message)

    module = scratch / "module"
    module.mkdir()
    for name in ("tun.c", "qrtr.h"):
        shutil.copy(sources / name, module / name)
    (module / "Kbuild").write_text("obj-m := qrtr-tun.o\nqrtr-tun-y := tun.o\n")
    # The module's BTF needs pahole; without it the module is built without BTF.
    btf = [] if shutil.which("pahole") else ["CONFIG_DEBUG_INFO_BTF_MODULES="]
    progress(f"compiling qrtr-tun.ko for {release}")
    with open(log, "ab") as out:
        status = watch(["make", "-C", str(headers), f"M={module}", *dev.kbuild, f"CC={dev.cross}gcc", *btf,
                        "modules"], Ticker(f"compiling qrtr-tun.ko for {release}"), log=None if verbose else out)
    built = module / "qrtr-tun.ko"
    if status != 0 or not built.is_file():
        raise fail(f"qrtr-tun.ko did not build for {release}")
    vermagic = _vermagic(built)
    if not vermagic.startswith(release + " "):
        raise fail(f"qrtr-tun.ko was built for '{vermagic}', not for {release}")
    with open(log, "ab") as out:
        if run([f"{dev.cross}strip", "--strip-debug", str(built)], log=out) != 0:
            raise fail("cannot strip qrtr-tun.ko")
    return built
