# SPDX-License-Identifier: Apache-2.0
"""Fetching what the device boots: Debian's kernel of a series (5.10, 6.1,
6.12) and a static busybox, from Debian's archive into the download cache of
this machine, with the IPC router's tunnel module built for the kernel.

The cache is QUIBEX_CACHE, or quibex-ipc in XDG_CACHE_HOME (~/.cache):
  apt/RELEASE/          apt's configuration, package lists and state for
                        Debian RELEASE (bookworm, bullseye), of amd64, armhf
                        and arm64: the system's own apt and dpkg are left alone
  ARCH/linux-VERSION/   a kernel, by its Debian version (epoch left out):
                        vmlinuz, qrtr.ko, qrtr-tun.ko, virtio/ (the modules of
                        the virtio block device and serial ports, and
                        modules, their list),
                        release (its uname -r), image and packages (the
                        packages it came from)
  ARCH/linux-KERNEL     a link to the version chosen for KERNEL, once complete
  ARCH/linux-VERSION/virtio-console/  the kernel's virtio_console.ko (gdb's
                        port), fetched the first time gdb asks for it; the
                        file "builtin" instead where the kernel has it built in
  ARCH/busybox-VERSION/ and its link ARCH/busybox
  source/qrtr-VERSION/  the router's sources of a kernel version, for all ARCHs
  ARCH/own-KEY/         a kernel of the user's own (--kernel-image), laid out
                        the same way by own_kernel, which says what KEY is
  tools/DPKG/PACKAGE-VERSION/ and its link tools/DPKG/PACKAGE: a debugging
                        tool of Debian's (strace, gdbserver) for Debian's
                        architecture DPKG: bin/NAME, and in lib/ the shared
                        libraries it needs that the cross toolchains lack
  .lock                 held by the run that downloads: one at a time
The version chosen is the newest whose image, headers, their common part,
kbuild and source are all in the archive (a file that has left it moves the
choice down); it stays until its link is removed. Nothing is installed;
several runs at once are safe. A complete kernel is found with a few file
checks, no lock and no process.

Also a command, for the tests: python3 -m quibex_device.fetch ARCH [KERNEL]
prints the kernel's folder and the path of busybox, and exits with 0, with
1 when they could not be fetched, or 77 when Debian's archive no longer has
the kernel (a test counts that as skipped). QUIBEX_VERBOSE=1 shows apt's
own output."""

from __future__ import annotations

import functools
import os
import re
import shutil
import sys
import tempfile
from contextlib import AbstractContextManager
from dataclasses import dataclass
from pathlib import Path

from . import archive as apt_archive
from . import cache as cache_files
from . import tunnel
from .archive import Apt, Ticker, compare_versions, package_name, progress, version_name, without_epoch
from .devices import DEFAULT_KERNEL, KERNELS, Abi, Device, Kernel, device, kernel
from .messages import DeviceError, Failure, Gone, say
from .processes import Interrupted, stop_on_signals

# The virtio modules that the block device and the serial ports need, in the
# order they load; the kernel may have some of them built in.
VIRTIO_MODULES = ("virtio_ring", "virtio", "virtio_mmio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                  "virtio_pci", "virtio_blk", "virtio_console")
# The file of a kernel's folder that lists the virtio modules taken from its
# image (a folder made before it took the serial ports' lacks it).
VIRTIO_LIST = "virtio/modules"
# The release whose static busybox the device's programs run with.
BUSYBOX_RELEASE = "bookworm"
# Debian's debugging tools that a run puts on the device (fetch_tool), from
# the same release, by package: the program's path in it.
TOOLS = {"strace": "./usr/bin/strace", "gdbserver": "./usr/bin/gdbserver"}
# The packages whose libraries this machine's folders of each architecture
# have already (the cross toolchains', Abi.libdirs): a tool's
# dependencies that are fetched are the others.
TOOLCHAIN_PACKAGES = ("libc6", "libgcc-s1", "libstdc++6", "gcc-12-base")


@dataclass(frozen=True)
class Fetched:
    """What the device boots with."""

    kernel_dir: Path  # vmlinuz, qrtr.ko, qrtr-tun.ko, virtio/*.ko, release
    busybox: Path  # a static busybox of the device's architecture


def cache_dir(env: dict[str, str] | None = None) -> Path:
    """The download cache of this machine."""
    env = dict(os.environ) if env is None else env
    if env.get("QUIBEX_CACHE"):
        return Path(env["QUIBEX_CACHE"])
    if env.get("XDG_CACHE_HOME"):
        return Path(env["XDG_CACHE_HOME"]) / "quibex-ipc"
    return Path.home() / ".cache" / "quibex-ipc"


def _kernel_complete(folder: Path) -> bool:
    """The kernel's folder has all the device needs."""
    return (folder / "qrtr-tun.ko").is_file() and _virtio_complete(folder)


def _virtio_complete(folder: Path) -> bool:
    """The kernel's folder has the virtio modules of its image."""
    return (folder / VIRTIO_LIST).is_file() and (folder / "virtio" / "virtio_blk.ko").is_file()


@dataclass(frozen=True)
class Candidate:
    """A version of the kernel whose packages the lists have, each as
    PACKAGE[:ARCH]=VERSION."""

    version: str  # Debian's version (6.1.195-1)
    release: str  # its uname -r (6.1.0-59-armmp)
    images: tuple[str, ...]  # the image, unsigned first (it comes from the same source as the headers)
    packages: tuple[str, ...]  # what its tunnel module is built with: headers, common part, kbuild, source


def madison_rows(text: str) -> set[tuple[str, str, str]]:
    """(PACKAGE, ARCH, VERSION) of each line of apt-cache madison's output
    whose name and version are Debian's."""
    rows = set()
    for line in text.splitlines():
        fields = [field.strip() for field in line.split(" | ")]
        if len(fields) != 3:
            continue
        name, version, where = fields[0].partition(":")[0], fields[1], fields[2].split()
        if len(where) >= 2 and package_name(name) and version_name(version):
            rows.add((name, where[-2], version))
    return rows


def depends(text: str) -> dict[tuple[str, str], list[str]]:
    """The packages that each package of apt-cache show's output depends on,
    by (PACKAGE, VERSION)."""
    found: dict[tuple[str, str], list[str]] = {}
    for stanza in text.split("\n\n"):
        fields = {}
        for line in stanza.splitlines():
            key, colon, value = line.partition(": ")
            if colon and not line.startswith(" "):
                fields[key] = value
        if "Package" in fields and "Version" in fields:
            names = [part.split()[0] for part in fields.get("Depends", "").split(",") if part.split()]
            found[(fields["Package"], fields["Version"])] = names
    return found


def choose(dev: Device, kern: Kernel, host: str, headers: set[tuple[str, str, str]],
           needs: dict[tuple[str, str], list[str]], rows: set[tuple[str, str, str]]) -> list[Candidate]:
    """The candidates, newest first: the versions of HEADERS (madison rows
    of the flavour's headers) whose image, common headers and kbuild (which
    NEEDS, their Depends, names), and source are all among ROWS."""
    found = []
    for name, arch, version in headers:
        if arch != dev.kernel_dpkg:
            continue
        common = next((n for n in needs.get((name, version), []) if n.startswith("linux-headers-")
                       and n.endswith("-common")), "")
        kbuild = next((n for n in needs.get((name, version), []) if n.startswith("linux-kbuild-")), "")
        if not (package_name(common) and package_name(kbuild)):
            continue
        release = name.removeprefix("linux-headers-")
        images = tuple(f"{image}:{arch}={version}"
                       for image in (f"linux-image-{release}-unsigned", f"linux-image-{release}")
                       if (image, arch, version) in rows)
        source = f"linux-source-{kern.series}"
        if (images and (common, arch, version) in rows and (kbuild, host, version) in rows
                and (source, host, version) in rows):
            found.append(Candidate(version, release, images, (
                f"{name}:{arch}={version}", f"{common}={version}", f"{kbuild}:{host}={version}",
                f"{source}={version}")))
    unique = {c.version: c for c in sorted(found, key=lambda c: c.images)}

    def newer_first(a: Candidate, b: Candidate) -> int:
        return compare_versions(b.version, a.version)
    return sorted(unique.values(), key=functools.cmp_to_key(newer_first))


class _Fetch:
    """One fetch of a device's kernel and busybox, in the scratch folder WORK."""

    def __init__(self, dev: Device, kern: Kernel, cache: Path, work: Path, verbose: bool) -> None:
        self.dev = dev
        self.kern = kern
        self.cache = cache
        self.work = work
        self.verbose = verbose
        self.log = work / "apt.log"
        self.archive = apt_archive.archive()
        self.kernel_link = cache / dev.name / f"linux-{kern.series}"
        self.busybox_link = cache / dev.name / "busybox"

    def apt(self, release: str) -> Apt:
        apt = Apt(self.cache / "apt" / release, release, self.archive, self.verbose)
        apt.configure()
        return apt

    def fail(self, message: str) -> DeviceError:
        """The failure MESSAGE, with apt's output first."""
        if not self.verbose and self.log.is_file():
            sys.stderr.write(self.log.read_text(errors="replace"))
        return DeviceError(message)

    def update(self, release: str) -> Apt:
        """Updates the private package lists of RELEASE."""
        apt = self.apt(release)
        progress(f"updating the package lists of Debian {release} in {apt.folder}")
        update_log = self.work / "update.log"
        update_log.unlink(missing_ok=True)
        lists = apt.folder / "lists"
        apt.run(["update"], Ticker(f"updating the package lists of Debian {release}",
                                   lambda: f"{sum(1 for p in lists.iterdir() if p.is_file())} lists"), update_log)
        text = update_log.read_text(errors="replace") if update_log.is_file() else ""
        if self.verbose:
            sys.stderr.write(text)
        else:
            with open(self.log, "a") as log:
                log.write(text)
        if apt.has_lists(self.dev.kernel_dpkg):
            return apt
        if f"{release} Release' does not have a Release file" in text:
            raise Gone(f"Debian's archive ({self.archive.debian}) no longer has {release}, whose kernel "
                       f"{self.kern.series} is asked for: skipped")
        raise self.fail(f"cannot update the package lists of Debian {release}")

    def candidates(self, apt: Apt) -> list[Candidate]:
        """The kernel's versions that the lists have whole, newest first."""
        dev, kern = self.dev, self.kern
        what = (f"looking for Debian's {kern.series} kernel for the {dev.name} device in the package lists "
                f"of Debian {apt.release}")
        progress(what)
        looking = Ticker(what)
        pattern = re.compile(f"linux-headers-{kern.abi_re}-{dev.flavour}")
        names = sorted(n for n in apt.query(["pkgnames", f"linux-headers-{kern.series}."], looking).split()
                       if pattern.fullmatch(n))
        if not names:
            return []
        headers = {row for row in madison_rows(apt.query(["madison", *names], looking)) if row[1] == dev.kernel_dpkg}
        if not headers:
            return []
        needs = depends(apt.query(["show", *sorted(f"{n}:{a}={v}" for n, a, v in headers)], looking))
        wanted = {f"linux-source-{kern.series}"}
        for name, _, version in headers:
            release = name.removeprefix("linux-headers-")
            wanted |= {f"linux-image-{release}", f"linux-image-{release}-unsigned"}
            wanted |= {n for n in needs.get((name, version), []) if package_name(n)
                       and (n.endswith("-common") or n.startswith("linux-kbuild-"))}
        rows = madison_rows(apt.query(["madison", *sorted(wanted)], looking))
        return choose(dev, kern, apt_archive.host_arch(), headers, needs, rows)

    def download(self, apt: Apt, package: str) -> Path | None:
        """Downloads PACKAGE into the scratch folder's downloads/; its file,
        or None (with a line that says why) when the archive does not give it."""
        into = self.work / "downloads"
        shutil.rmtree(into, ignore_errors=True)
        into.mkdir()
        start = self.log.stat().st_size if self.log.is_file() else 0
        if apt.download(package, into, self.log):
            return next(into.glob("*.deb"))
        with open(self.log, "rb") as log:
            log.seek(start)
            errors = [line for line in log.read().decode(errors="replace").splitlines() if line.startswith("E:")]
        why = "the archive no longer has it (404 Not Found)" if any(" 404 " in e for e in errors) else (
            errors[0] if errors else "apt-get failed")
        progress(f"cannot download Debian's {package}: {why}")
        return None

    def settle(self, new: Path, folder: Path) -> None:
        """Moves NEW to FOLDER of the cache, renamed into place whole so that
        a run that does not take the lock never sees half."""
        folder.parent.mkdir(parents=True, exist_ok=True)
        staged = folder.with_name(folder.name + ".new")
        shutil.rmtree(staged, ignore_errors=True)
        shutil.move(str(new), str(staged))
        if folder.exists():
            old = folder.with_name(folder.name + ".old")
            shutil.rmtree(old, ignore_errors=True)
            folder.rename(old)
            shutil.rmtree(old)
        staged.rename(folder)

    def link(self, link: Path, folder: Path) -> None:
        """Points the cache's LINK at FOLDER, in one step."""
        new = link.with_name(link.name + ".new")
        new.unlink(missing_ok=True)
        new.symlink_to(folder.name)
        new.replace(link)

    def unpack_image(self, deb: Path, image: str, new: Path, kernel_too: bool) -> None:
        """Writes into NEW the virtio modules of the image DEB, and with
        KERNEL_TOO its vmlinuz and qrtr.ko."""
        def wanted(name: str) -> Path | None:
            base = name.rsplit("/", 1)[-1]
            module = base.removesuffix(".xz").removesuffix(".ko")
            if kernel_too and name.startswith("./boot/vmlinuz-"):
                return new / "vmlinuz"
            if kernel_too and module == "qrtr" and "/lib/modules/" in name:
                return new / "qrtr.ko"
            if module in VIRTIO_MODULES and any(f"/drivers/{part}/" in name for part in ("virtio", "block", "char")):
                return new / "virtio" / f"{module}.ko"
            return None
        apt_archive.unpack(deb, wanted, f"unpacking {image.partition('=')[0]}")

    def get_image(self, apt: Apt, candidate: Candidate, kernel_dir: Path, kernel_too: bool) -> bool:
        """Puts the image's files (all, or the virtio modules of a folder of
        a cache made before it had them) into KERNEL_DIR from the first of the
        candidate's images that the archive still has."""
        for n, image in enumerate(candidate.images):
            name, _, version = image.partition("=")
            what = "the kernel" if kernel_too else "the virtio modules"
            progress(f"downloading {what} of Debian's {name} {version} for the {self.dev.name} device")
            deb = self.download(apt, image)
            if deb is None:
                if n + 1 < len(candidate.images):
                    progress(f"trying its other image, {candidate.images[n + 1].partition('=')[0]}")
                continue
            new = self.work / "new"
            shutil.rmtree(new, ignore_errors=True)
            new.mkdir()
            self.unpack_image(deb, image, new, kernel_too)
            deb.unlink()
            if not (new / "virtio" / "virtio_blk.ko").is_file():
                shutil.rmtree(new / "virtio", ignore_errors=True)
            else:
                (new / VIRTIO_LIST).write_text("".join(f"{name}\n" for name in sorted(os.listdir(new / "virtio"))))
            if kernel_too:
                if not ((new / "vmlinuz").is_file() and (new / "qrtr.ko").is_file()):
                    raise self.fail(f"{name} {version} has no vmlinuz or no qrtr.ko")
                (new / "release").write_text(candidate.release + "\n")
                (new / "image").write_text(image + "\n")
                (new / "packages").write_text("".join(p + "\n" for p in candidate.packages))
                self.settle(new, kernel_dir)
            elif (new / "virtio").is_dir():
                self.settle(new / "virtio", kernel_dir / "virtio")
            return True
        return False

    def get_kernel(self, apt: Apt, candidates: list[Candidate]) -> bool:
        """Fetches the newest candidate whose files the archive has (the
        lists may name a file that has left it), builds its tunnel module and
        links it; false when none could be fetched."""
        for n, candidate in enumerate(candidates):
            version = without_epoch(candidate.version)
            kernel_dir = self.cache / self.dev.name / f"linux-{version}"
            newest = "the newest" if n == 0 else "the next"
            progress(f"trying Debian's {self.kern.series} kernel {candidate.version} ({candidate.release}), {newest} "
                     "whose image, headers and source the package lists name")
            later = (f": trying the next version down, {candidates[n + 1].version}" if n + 1 < len(candidates)
                     else "")
            if not (kernel_dir / "release").is_file():
                if not self.get_image(apt, candidate, kernel_dir, kernel_too=True):
                    progress(f"the archive gives no image of {candidate.version}{later}")
                    continue
            if not (kernel_dir / "qrtr-tun.ko").is_file():
                try:
                    tunnel.build_module(self.dev, kernel_dir, self.cache / "source" / f"qrtr-{version}",
                                        apt, self.work, self.verbose)
                except tunnel.Unavailable as gone:
                    progress(f"{gone}{later}")
                    continue
            if not _virtio_complete(kernel_dir):
                if not self.get_image(apt, candidate, kernel_dir, kernel_too=False) \
                        or not _virtio_complete(kernel_dir):
                    progress(f"no virtio modules for {candidate.version}{later}")
                    continue
            self.link(self.kernel_link, kernel_dir)
            return True
        return False

    def kernel(self) -> None:
        """The kernel's link, made. With lists that are missing or out of
        date (a version that has left the archive), the lists are updated
        once and the lookup done again."""
        apt = self.apt(self.kern.suite)
        if apt.has_lists(self.dev.kernel_dpkg):
            candidates = self.candidates(apt)
            if candidates and self.get_kernel(apt, candidates):
                return
            progress(f"the package lists of Debian {apt.release} are out of date")
        apt = self.update(self.kern.suite)
        candidates = self.candidates(apt)
        if not candidates:
            raise Gone(f"no version of Debian's {self.kern.series} kernel for the {self.dev.name} device has its "
                       "image, headers and source in Debian's archive: skipped")
        if not self.get_kernel(apt, candidates):
            raise self.fail(f"cannot download Debian's {self.kern.series} kernel for the {self.dev.name} device "
                            f"(none of: {' '.join(c.version for c in candidates)})")

    def get_busybox(self, apt: Apt) -> bool:
        """Fetches bookworm's static busybox and links it; false when apt cannot."""
        package = f"busybox-static:{self.dev.busybox_dpkg}"
        pinned = self.pin(apt, package)
        if pinned is None:
            return False
        version = pinned.partition("=")[2]
        folder = self.cache / self.dev.name / f"busybox-{without_epoch(version)}"
        if not (folder / "busybox").is_file():
            progress(f"downloading Debian's busybox-static {version} for the {self.dev.name} device")
            deb = self.download(apt, f"{package}={version}")
            if deb is None:
                return False
            new = self.work / "new"
            shutil.rmtree(new, ignore_errors=True)
            new.mkdir()
            apt_archive.unpack(deb, lambda name: new / "busybox" if name == "./bin/busybox" else None,
                               "unpacking busybox-static")
            if not (new / "busybox").is_file():
                return False
            (new / "busybox").chmod(0o755)
            self.settle(new, folder)
        self.link(self.busybox_link, folder)
        return True

    def busybox(self) -> None:
        """The busybox link, made."""
        apt = self.apt(BUSYBOX_RELEASE)
        if apt.has_lists(self.dev.busybox_dpkg) and self.get_busybox(apt):
            return
        if not self.get_busybox(self.update(BUSYBOX_RELEASE)):
            raise self.fail(f"cannot download Debian's busybox-static for the {self.dev.name} device")

    def get_tool(self, apt: Apt, dpkg: str, package: str) -> Path | None:
        """Fetches Debian's PACKAGE of the architecture DPKG (one of TOOLS)
        with the libraries it needs that the toolchains lack, and links it;
        its folder, or None when apt cannot."""
        pinned = self.pin(apt, f"{package}:{dpkg}")
        if pinned is None:
            return None
        folder = self.cache / "tools" / dpkg / f"{package}-{without_epoch(pinned.partition('=')[2])}"
        if not (folder / "bin" / os.path.basename(TOOLS[package])).is_file():
            ticker = Ticker(f"looking for what {package}:{dpkg} depends on")
            listed = apt.query(["depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
                                "--no-breaks", "--no-replaces", "--no-enhances", f"{package}:{dpkg}"], ticker)
            needs = sorted({line.strip().partition(":")[0] for line in listed.splitlines()
                            if line and not line.startswith(" ") and package_name(line.strip())}
                           - {package, *TOOLCHAIN_PACKAGES})
            new = self.work / "new"
            shutil.rmtree(new, ignore_errors=True)
            (new / "bin").mkdir(parents=True)
            (new / "lib").mkdir()
            for name in [package, *needs]:
                pin = pinned if name == package else self.pin(apt, f"{name}:{dpkg}")
                if pin is None:
                    return None
                progress(f"downloading Debian's {pin.partition('=')[0]} {pin.partition('=')[2]}")
                deb = self.download(apt, pin)
                if deb is None:
                    return None
                tree = self.work / "unpacked"
                shutil.rmtree(tree, ignore_errors=True)
                apt_archive.watch(["dpkg-deb", "-x", str(deb), str(tree)], Ticker(f"unpacking {name}"))
                deb.unlink()
                if name == package:
                    program = tree / TOOLS[package]
                    if not program.is_file():
                        return None
                    shutil.copy(program, new / "bin" / program.name)
                for lib in sorted(tree.glob("**/lib/**/*.so*")):
                    if lib.is_file() and not (new / "lib" / lib.name).exists():
                        shutil.copy(lib, new / "lib" / lib.name)  # a link's target under the link's name
            self.settle(new, folder)
        link = self.cache / "tools" / dpkg / package
        self.link(link, folder)
        return link

    def pin(self, apt: Apt, package: str) -> str | None:
        """PACKAGE[:ARCH]=VERSION of the version of PACKAGE[:ARCH] that the
        lists give, or None."""
        show = apt.query(["show", "--no-all-versions", package], Ticker(f"looking for {package} in the package lists"))
        version = next((line.removeprefix("Version: ") for line in show.splitlines()
                        if line.startswith("Version: ")), "")
        return f"{package}={version}" if version_name(version) else None


def _locked(cache: Path) -> AbstractContextManager[None]:
    """Holds the cache's lock: one fetch at a time on this machine, apt's
    updates included."""
    return cache_files.locked(cache / ".lock", f"waiting for another run's download into {cache}", progress)


def fetch(dev: Device, kern: Kernel, verbose: bool = False) -> Fetched:
    """The kernel's folder and busybox of DEV, fetched into the cache when
    they are not there yet. Raises Gone when Debian's archive no longer has
    the kernel, DeviceError when it cannot be fetched or its module built."""
    cache = cache_dir()
    kernel_link = cache / dev.name / f"linux-{kern.series}"
    busybox = cache / dev.name / "busybox" / "busybox"
    fetched = Fetched(kernel_link, busybox)
    if _kernel_complete(kernel_link) and busybox.is_file():
        return fetched
    try:
        (cache / dev.name).mkdir(parents=True, exist_ok=True)
        (cache / ".lock").open("a").close()
    except OSError as error:
        raise DeviceError(f"the download cache {cache} cannot be written ({error.strerror}), and the"
                          f" {dev.name} device's kernel {kern.series} or busybox is not in it yet"
                          " (QUIBEX_CACHE names another cache)") from None
    work = Path(tempfile.mkdtemp(prefix="quibex-fetch."))
    try:
        with _locked(cache):
            run = _Fetch(dev, kern, cache, work, verbose)
            if not _kernel_complete(kernel_link):
                run.kernel()
            if not busybox.is_file():
                run.busybox()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return fetched


def fetch_busybox(dev: Device, verbose: bool = False) -> Path:
    """The busybox of DEV alone (a kernel of the user's own boots with it),
    fetched into the cache when it is not there yet."""
    cache = cache_dir()
    busybox = cache / dev.name / "busybox" / "busybox"
    if busybox.is_file():
        return busybox
    (cache / dev.name).mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="quibex-fetch."))
    try:
        with _locked(cache):
            if not busybox.is_file():
                _Fetch(dev, kernel(DEFAULT_KERNEL), cache, work, verbose).busybox()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return busybox


@dataclass(frozen=True)
class Tool:
    """A debugging tool of Debian's for one ABI."""

    program: Path  # the tool
    libs: Path  # the folder of the libraries it needs that Abi.libdirs lack


def fetch_tool(dev: Device, abi: Abi, package: str, verbose: bool = False) -> Tool:
    """Debian's PACKAGE (one of TOOLS) for DEV's ABI, fetched into the cache
    when it is not there yet. Raises DeviceError when it cannot be fetched."""
    cache = cache_dir()
    dpkg = abi.dpkg
    link = cache / "tools" / dpkg / package
    tool = Tool(link / "bin" / os.path.basename(TOOLS[package]), link / "lib")
    if tool.program.is_file():
        return tool
    (cache / "tools" / dpkg).mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="quibex-fetch."))
    try:
        with _locked(cache):
            if tool.program.is_file():
                return tool
            run = _Fetch(dev, kernel(DEFAULT_KERNEL), cache, work, verbose)
            apt = run.apt(BUSYBOX_RELEASE)
            if not (apt.has_lists(dpkg) and run.get_tool(apt, dpkg, package)) \
                    and not run.get_tool(run.update(BUSYBOX_RELEASE), dpkg, package):
                raise run.fail(f"cannot download Debian's {package} for {dpkg}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tool


def fetch_virtio_console(dev: Device, kernel_dir: Path, verbose: bool = False) -> Path | None:
    """The kernel's virtio_console.ko (that of KERNEL_DIR, fetch()'s folder),
    from the kernel's image, fetched when it is not there yet; None when the
    kernel has it built in. Raises DeviceError when it cannot be fetched."""
    folder = kernel_dir.resolve() / "virtio-console"
    module = folder / "virtio_console.ko"
    if module.is_file():
        return module
    if (folder / "builtin").is_file():
        return None
    cache = cache_dir()
    work = Path(tempfile.mkdtemp(prefix="quibex-fetch."))
    try:
        with _locked(cache):
            if not module.is_file() and not (folder / "builtin").is_file():
                run = _Fetch(dev, kernel(DEFAULT_KERNEL), cache, work, verbose)
                image = (kernel_dir / "image").read_text().strip()
                if not apt_archive.package_pin(image):
                    raise DeviceError(f"{kernel_dir}/image names no package")
                release = (kernel_dir / "release").read_text().strip()
                suite = next(kern.suite for kern in KERNELS.values() if re.fullmatch(
                    f"{kern.abi_re}-{dev.flavour}", release))
                apt = run.apt(suite)
                progress(f"downloading the kernel's image {image} for its virtio_console module")
                deb = run.download(apt, image) or run.download(run.update(suite), image)
                if deb is None:
                    raise run.fail(f"cannot download Debian's {image} for its virtio_console module")
                new = work / "new"
                new.mkdir()
                apt_archive.unpack(deb, apt_archive.matcher({"*/drivers/char/virtio_console.ko*":
                                                             lambda _name: new / "virtio_console.ko"}),
                                   "unpacking virtio_console")
                if not (new / "virtio_console.ko").is_file():
                    (new / "builtin").write_text("")
                run.settle(new, folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return module if module.is_file() else None


def main(argv: list[str]) -> int:
    """python3 -m quibex_device.fetch ARCH [KERNEL]."""
    stop_on_signals()
    if not 1 <= len(argv) <= 2:
        say("usage: python3 -m quibex_device.fetch ARCH [KERNEL]")
        return 2
    try:
        fetched = fetch(device(argv[0]), kernel(argv[1] if len(argv) > 1 else DEFAULT_KERNEL),
                        os.environ.get("QUIBEX_VERBOSE") == "1")
    except Gone as gone:
        say(str(gone))
        return 77
    except Failure as failure:
        say(str(failure))
        return 2 if failure.status == 2 else 1
    except Interrupted as interrupted:
        return interrupted.status
    print(fetched.kernel_dir)
    print(fetched.busybox)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
