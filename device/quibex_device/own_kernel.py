# SPDX-License-Identifier: Apache-2.0
"""A kernel of the user's own (--kernel-image FILE, --modules DIR|TAR,
--kernel-build DIR), checked before it boots and laid out as fetch lays out
Debian's, so that the image, the machine and the warm starts take it alike.

The checks read the image's version string ("Linux version RELEASE (...",
in a bzImage at its setup header's kernel_version pointer, elsewhere in the
image or in its compressed payload), the modules' folder lib/modules/RELEASE
(its modules.builtin, and each module's vermagic, from its .modinfo
section): the release of each module the device loads must be the image's.
The device loads the router (qrtr.ko), its tunnel endpoint (qrtr-tun.ko)
and the virtio modules of its block device, where the kernel does not have
them built in. Without --modules the kernel must have them all built in:
only the image is checked then.

The cache (fetch.cache_dir()) keeps, for each image and modules:
  ARCH/own-KEY/         vmlinuz (the image), qrtr.ko, qrtr-tun.ko, virtio/,
                        release, kernel.json (what the checks found), KEY a
                        digest of the image's and the modules' paths, sizes
                        and times
  ARCH/own-tun-KEY/     qrtr-tun.ko built against a --kernel-build DIR, KEY
                        a digest of its release, Module.symvers and tun.c
The states and images beside them are those of Debian's kernels, keyed on
the kernel's and the initramfs's contents."""

from __future__ import annotations

import bz2
import gzip
import hashlib
import json
import lzma
import os
import re
import shutil
import struct
import tarfile
import tempfile
import zlib
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, replace
from pathlib import Path

from . import cache as cache_files
from . import elf, tunnel
from .devices import DEVICES, Device
from .fetch import VIRTIO_MODULES, cache_dir
from .messages import DeviceError, UsageError, say

# The most of an image's payload that is decompressed to find its version.
PAYLOAD_LIMIT = 256 << 20
# The own kernels' folders kept in the cache, the last used ones.
KEPT = 6
# Changes with the layout of an own kernel's folder.
FORMAT = "1"
_BANNER = re.compile(rb"Linux version ([^\s\0]+) \(")
# The starts of the payloads that a zImage (or an Image) may hold: lzma's
# with its size unknown, as the kernel's build writes it.
_PAYLOADS = (("gzip", re.compile(rb"\x1f\x8b\x08")), ("xz", re.compile(rb"\xfd7zXZ\x00")),
             ("lzma", re.compile(rb"\x5d\x00\x00[\x00-\xff]{2}\xff{8}")), ("bzip2", re.compile(rb"BZh[1-9]1AY&SY")))
ZIMAGE_MAGIC = 0x016F2818
ARM64_MAGIC = b"ARM\x64"
# bzImage's setup header: its signature, protocol version, kernel_version
# pointer and xloadflags (XLF_KERNEL_64: a 64-bit kernel).
HDRS_AT, PROTOCOL_AT, KERNEL_VERSION_AT, XLOADFLAGS_AT = 0x202, 0x206, 0x20E, 0x236
XLF_KERNEL_64 = 1
# Module names as the kernel has them ('-' is '_'): the router, its tunnel
# endpoint, and the virtio drivers of the block device.
ROUTER, TUNNEL = "qrtr", "qrtr_tun"
WANTED = (ROUTER, TUNNEL, *VIRTIO_MODULES)


@dataclass(frozen=True)
class KernelImage:
    """What the image file says of itself."""

    kind: str  # zImage, Image, Image.gz, bzImage
    arch: str  # the device it boots on: arm, arm64, x86_64; or another name
    release: str | None  # its uname -r, None when its payload could not be read


def _payload_release(data: bytes) -> str | None:
    """The release in an image's version string, in DATA or in a payload in
    it compressed with gzip, xz, lzma or bzip2."""
    found = _BANNER.search(data)
    if found:
        return found.group(1).decode(errors="replace")
    starts = sorted((found.start(), kind) for kind, magic in _PAYLOADS for found in magic.finditer(data))
    for start, kind in starts:
        text = _decompressed(memoryview(data)[start:], kind)
        found = _BANNER.search(text)
        if found:
            return found.group(1).decode(errors="replace")
    return None


def _decompressed(data: bytes | memoryview, kind: str) -> bytes:
    """As much of DATA as decompresses as KIND, up to PAYLOAD_LIMIT; b"" for
    none."""
    try:
        if kind == "gzip":
            return zlib.decompressobj(wbits=31).decompress(data, PAYLOAD_LIMIT)
        if kind == "bzip2":
            return bz2.BZ2Decompressor().decompress(data, PAYLOAD_LIMIT)
        form = lzma.FORMAT_XZ if kind == "xz" else lzma.FORMAT_ALONE
        return lzma.LZMADecompressor(format=form).decompress(data, PAYLOAD_LIMIT)
    except (zlib.error, lzma.LZMAError, OSError, EOFError, ValueError):
        return b""


def read_image(path: Path) -> KernelImage:
    """The kind, architecture and release of the image PATH. Raises
    UsageError for a file that is no kernel image of a kind QEMU boots."""
    try:
        data = path.read_bytes()
    except OSError as error:
        raise UsageError(f"cannot read {path}: {error.strerror}") from None
    if data[:2] == b"\x1f\x8b":
        inner = _decompressed(data, "gzip")
        if inner[0x38:0x3C] == ARM64_MAGIC:
            return KernelImage("Image.gz", "arm64", _payload_release(inner))
    elif len(data) > XLOADFLAGS_AT + 2 and data[0x1FE:0x200] == b"\x55\xaa" \
            and data[HDRS_AT:HDRS_AT + 4] == b"HdrS":
        protocol, = struct.unpack_from("<H", data, PROTOCOL_AT)
        wide = protocol >= 0x20C and struct.unpack_from("<H", data, XLOADFLAGS_AT)[0] & XLF_KERNEL_64
        pointer, = struct.unpack_from("<H", data, KERNEL_VERSION_AT)
        words = data[pointer + 0x200:pointer + 0x400].split(b"\0", 1)[0].split() if pointer else []
        release = words[0].decode(errors="replace") if words else None
        return KernelImage("bzImage", "x86_64" if wide else "32-bit x86", release)
    elif data[0x38:0x3C] == ARM64_MAGIC:
        return KernelImage("Image", "arm64", _payload_release(data))
    elif len(data) > 0x30 and struct.unpack_from("<I", data, 0x24)[0] == ZIMAGE_MAGIC:
        return KernelImage("zImage", "arm", _payload_release(data))
    hint = (": an ELF vmlinux, whose boot image is in arch/ARCH/boot of its build" if data[:4] == elf.ELF_MAGIC
            else "")
    raise UsageError(f"--kernel-image {path} is no kernel image (a zImage, Image, Image.gz or bzImage){hint}")


def check_image(path: Path, device: Device) -> KernelImage:
    """The image PATH, which must be one for DEVICE."""
    if not path.is_file():
        raise UsageError(f"--kernel-image: no file '{path}'")
    image = read_image(path)
    if image.arch != device.name:
        hint = f"; for the {image.arch} device: --arch {image.arch}" if image.arch in DEVICES else ""
        raise UsageError(f"--kernel-image {path} is {_a(image.kind)} for {image.arch}, not for the"
                         f" {device.name} device ({_a(device.kernel_image)}){hint}")
    return image


def _a(kind: str) -> str:
    """KIND with its article: a zImage, an Image."""
    return ("an " if kind[0] in "AEIOU" else "a ") + kind


# The modules.

def _module_name(file_name: str) -> str | None:
    """The module name of a file of the modules' folder (qrtr-tun.ko.xz:
    qrtr_tun), or None for a file that is no module."""
    for suffix in (".ko", ".ko.xz", ".ko.gz", ".ko.zst"):
        if file_name.endswith(suffix):
            return file_name[:-len(suffix)].replace("-", "_")
    return None


@dataclass(frozen=True)
class Modules:
    """A release's modules, as modules_install lays them out (or a tar of
    that): the files of WANTED, and modules.builtin's names."""

    source: Path  # --modules DIR or TAR
    release: str  # the name of its lib/modules/RELEASE
    builtin: frozenset[str] | None  # None: no modules.builtin
    files: dict[str, str]  # module name: its path in DIR, or its member in TAR
    identity: tuple[object, ...]  # what the cache's key takes of them


def _releases(names: list[str]) -> dict[str, str]:
    """The releases of a modules' folder (its paths NAMES, relative to it,
    with / between parts), each with its folder's path: lib/modules/R, R
    itself at the top (a lib/modules folder given), or the top (the
    release's own folder)."""
    found: dict[str, str] = {}
    for name in names:
        parts = name.split("/")
        for at in range(len(parts)):
            if parts[at] in ("modules.builtin", "modules.order", "kernel") and at >= 1:
                prefix = parts[:at]
                found.setdefault(prefix[-1], "/".join(prefix))
                break
            if parts[at] in ("modules.builtin", "modules.order", "kernel") and at == 0:
                found.setdefault("", "")
                break
    return found


def _listing(source: Path, tar: tarfile.TarFile | None) -> list[str]:
    """The paths of the files of the modules' folder SOURCE, or of its TAR,
    relative to it."""
    if tar is not None:
        return [member.name.removeprefix("./") for member in tar.getmembers() if member.isfile()]
    names = []
    for folder, _dirs, files in os.walk(source):
        relative = os.path.relpath(folder, source)
        names += [name if relative == "." else f"{relative}/{name}" for name in files]
    return names


def read_modules(source: Path, release: str | None) -> Modules:
    """The modules of SOURCE for the kernel of RELEASE (or of its only
    release when the image's could not be read). Raises UsageError when it
    has no modules of that release."""
    if not source.exists():
        raise UsageError(f"--modules: no folder or file '{source}'")
    with _opened(source) as tar:
        names = _listing(source, tar)
        releases = _releases(names)
        if not releases:
            raise UsageError(f"--modules {source} has no modules folder (lib/modules/RELEASE, with its"
                             " modules.builtin, as make modules_install INSTALL_MOD_PATH= leaves it)")
        if "" in releases:
            # The release's own folder, whatever its name: each module's
            # vermagic says whether it is the kernel's.
            releases = {release if release is not None else os.path.basename(os.path.abspath(source)): ""}
        if release is None and len(releases) == 1:
            release = next(iter(releases))
        if release is None or release not in releases:
            raise UsageError(f"--modules {source} has the modules of {', '.join(sorted(releases))}, not of"
                             f" the kernel's release {release or '(unread)'}")
        prefix = releases[release] + "/" if releases[release] else ""
        files: dict[str, str] = {}
        builtin: set[str] | None = None
        for name in sorted(names):
            if not name.startswith(prefix):
                continue
            rest = name[len(prefix):]
            if rest == "modules.builtin":
                text = _read(source, tar, name).decode(errors="replace")
                builtin = {module for line in text.splitlines()
                           if (module := _module_name(line.rsplit("/", 1)[-1])) is not None}
            module = _module_name(rest.rsplit("/", 1)[-1])
            if module in WANTED and module not in files:
                files[module] = name
        identity: tuple[object, ...]
        if tar is None:
            identity = tuple((name, *_stat(source / name)) for name in sorted(files.values()))
        else:
            identity = (str(source.resolve()), *_stat(source))
        if builtin is None:
            say(f"--modules {source} has no modules.builtin: the modules it lacks are taken as built in")
        return Modules(source, release, frozenset(builtin) if builtin is not None else None, files, identity)


@contextmanager
def _opened(source: Path) -> Iterator[tarfile.TarFile | None]:
    """The tar SOURCE, open; None for a folder."""
    if source.is_dir():
        yield None
        return
    try:
        tar = tarfile.open(source)
    except (tarfile.TarError, OSError) as error:
        raise UsageError(f"--modules {source} is neither a folder nor a tar of one ({error})") from None
    with tar:
        yield tar


def _stat(path: Path) -> tuple[int, int]:
    info = path.stat()
    return info.st_size, info.st_mtime_ns


def _read(source: Path, tar: tarfile.TarFile | None, name: str) -> bytes:
    """The file NAME of the modules' folder or tar, decompressed."""
    try:
        if tar is None:
            data = (source / name).read_bytes()
        else:
            member = tar.extractfile(name if name in tar.getnames() else "./" + name)
            if member is None:
                raise UsageError(f"--modules {source}: cannot read {name}")
            with member:
                data = member.read()
        if name.endswith(".xz"):
            return lzma.decompress(data)
        if name.endswith(".gz"):
            return gzip.decompress(data)
    except (OSError, tarfile.TarError, lzma.LZMAError, EOFError) as error:
        raise UsageError(f"--modules {source}: cannot read {name} ({error})") from None
    if name.endswith(".zst"):
        raise UsageError(f"--modules {source}: {name} is compressed with zstd, which is not read here"
                         " (modules_install without CONFIG_MODULE_COMPRESS_ZSTD)")
    return data


# The checks.

@dataclass(frozen=True)
class Found:
    """What the checks found: each of the router and its tunnel endpoint is
    a module (its bytes), built in, or missing."""

    image: KernelImage
    modules: Modules | None
    router: str  # module, built-in, missing, unknown (no --modules or no modules.builtin)
    tunnel: str  # the same, or build (against --kernel-build DIR)


def vermagic_release(data: bytes, name: str) -> str:
    """The release in a module's vermagic (its first word)."""
    try:
        vermagic = elf.modinfo(data).get("vermagic", "")
    except elf.ElfError as error:
        raise UsageError(f"{name} is no kernel module ({error})") from None
    return vermagic.split(" ", 1)[0]


def check(device: Device, image_path: Path, modules_path: Path | None) -> Found:
    """The image and modules for DEVICE, checked: raises UsageError for an
    image of another device, modules of another release, or no file."""
    image = check_image(image_path, device)
    if modules_path is None:
        return Found(image, None, "unknown", "unknown")
    modules = read_modules(modules_path, image.release)
    with _opened(modules_path) as tar:
        for _module, name in sorted(modules.files.items()):
            data = _read(modules_path, tar, name)
            base = name.rsplit('/', 1)[-1]
            release = vermagic_release(data, name)
            if release != modules.release:
                raise UsageError(f"{base} of --modules {modules_path} is for the release {release or '(none)'},"
                                 f" the kernel {image_path} is {modules.release}")
            # The device loads only the modules of WANTED, in their order:
            # another that one of them needs must be built in (the router
            # itself is the refusal's, by what the run asks).
            for needed in elf.modinfo(data).get("depends", "").split(","):
                needed = needed.replace("-", "_")
                if needed and needed not in WANTED and modules.builtin is not None and needed not in modules.builtin:
                    raise UsageError(f"{base} of --modules {modules_path} needs the module {needed}, which the"
                                     " device does not load (only the router's, its tunnel endpoint's and the"
                                     f" virtio ones): build {needed} into the kernel")

    def has(module: str) -> str:
        if module in modules.files:
            return "module"
        if modules.builtin is None:
            return "unknown"
        return "built-in" if module in modules.builtin else "missing"
    return Found(image, modules, has(ROUTER), has(TUNNEL))


def with_build(found: Found, build: Path) -> Found:
    """FOUND with the kernel build folder BUILD checked: the tunnel module
    that the modules lack is built against it."""
    check_build(build, found.image.release or (found.modules.release if found.modules is not None else None))
    return replace(found, tunnel="build") if found.tunnel == "missing" else found


def refusal(found: Found, image_path: Path, router: bool, tunnel_needed: bool) -> str | None:
    """Why the kernel cannot do what the run asks of it (ROUTER: the IPC
    router; TUNNEL_NEEDED: its tunnel endpoint, for --remote), or None."""
    if router and found.router == "missing":
        return (f"the kernel {image_path} has no IPC router: neither qrtr.ko in its modules nor in their"
                " modules.builtin; build it with CONFIG_QRTR=m (or y), or boot it anyway with --no-router")
    if tunnel_needed and found.tunnel == "missing":
        return no_tunnel(image_path, "--remote")
    return None


def no_tunnel(image_path: Path | str, what: str) -> str:
    """The line that refuses WHAT for want of the tunnel endpoint."""
    return (f"the kernel {image_path} has no tunnel endpoint of the IPC router for {what}: no qrtr-tun.ko in its"
            " modules nor in their modules.builtin; build it with CONFIG_QRTR_TUN=m (or y), or give its build"
            " folder with --kernel-build DIR to build qrtr-tun.ko")


def demo_args(found: Found | None, image_path: str | None) -> list[str]:
    """The demo's arguments (on-device/demo.sh): with a kernel that has no
    tunnel endpoint, --no-remote and the line that refuses its second half
    (the server on another processor), which then ends it with 2."""
    if found is None or image_path is None or found.tunnel != "missing":
        return []
    return ["--no-remote", no_tunnel(image_path, "demo's second half (the server on another processor)")]


# The kernel's folder in the cache.

def _key(*parts: object) -> str:
    return hashlib.sha256(json.dumps([FORMAT, *parts], default=str).encode("utf-8", "surrogateescape")) \
        .hexdigest()[:24]


def check_build(folder: Path, release: str | None) -> Path:
    """--kernel-build DIR's folder of net/qrtr/tun.c (in DIR or in its
    source link, as an O= build has it); raises UsageError when DIR is no
    kernel build, or one of another release than RELEASE."""
    if not (folder / "Module.symvers").is_file():
        raise UsageError(f"--kernel-build {folder} has no Module.symvers: it is not a built kernel's folder")
    # The release that its modules' vermagic takes.
    try:
        found = re.search(r'#define UTS_RELEASE "([^"]*)"',
                          (folder / "include" / "generated" / "utsrelease.h").read_text(errors="replace"))
    except OSError:
        found = None
    if found is None:
        raise UsageError(f"--kernel-build {folder} has no include/generated/utsrelease.h: it is not a built"
                         " kernel's folder")
    built = found.group(1)
    if release is not None and built != release:
        raise UsageError(f"--kernel-build {folder} is the build of {built}, the kernel's release is {release}")
    for tree in (folder, folder / "source"):
        if (tree / "net" / "qrtr" / "tun.c").is_file() and (tree / "net" / "qrtr" / "qrtr.h").is_file():
            return tree / "net" / "qrtr"
    raise UsageError(f"--kernel-build {folder} has no net/qrtr/tun.c, in it or in its source link")


def _tunnel_module(device: Device, build: Path, release: str, cache: Path, verbose: bool) -> Path:
    """qrtr-tun.ko built against the kernel build BUILD, kept in the cache
    under its identity."""
    sources = check_build(build, release)
    key = _key(device.name, release, hashlib.sha256((build / "Module.symvers").read_bytes()).hexdigest(),
               hashlib.sha256((sources / "tun.c").read_bytes()).hexdigest())
    kept = cache / device.name / f"own-tun-{key}" / "qrtr-tun.ko"
    if kept.is_file():
        return kept
    work = Path(tempfile.mkdtemp(prefix="quibex-tun."))
    try:
        built = tunnel.compile_module(device, build, sources, release, work, verbose)
        kept.parent.mkdir(parents=True, exist_ok=True)
        part = kept.with_name(f".qrtr-tun.ko.{os.getpid()}")
        shutil.move(str(built), str(part))
        part.rename(kept)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return kept


def kernel_dir(device: Device, image_path: Path, found: Found, build: Path | None, verbose: bool) -> Path:
    """The cache's folder of the image and its modules (made when it is not
    there yet): vmlinuz, qrtr.ko, qrtr-tun.ko, virtio/, release."""
    cache = cache_dir()
    modules = found.modules
    release = found.image.release or (modules.release if modules is not None else "")
    build_identity = _stat(build / "Module.symvers") if build is not None else None
    key = _key(device.name, str(image_path.resolve()), _stat(image_path),
               modules.identity if modules is not None else None, str(build), build_identity)
    folder = cache / device.name / f"own-{key}"
    if verbose:
        said = {"module": "a module", "built-in": "built in", "missing": "missing", "build": f"built against {build}",
                "unknown": "not known before the boot"}
        origin = f", modules from {modules.source}" if modules is not None else ""
        say(f"the kernel {image_path}: {_a(found.image.kind)} of {release}, the router {said[found.router]}, its"
            f" tunnel endpoint {said[found.tunnel]}{origin}; kept in {folder}")
    if (folder / "kernel.json").is_file():
        try:
            os.utime(folder)  # the last used folders stay
        except OSError:
            pass
        return folder
    (cache / device.name).mkdir(parents=True, exist_ok=True)
    new = Path(tempfile.mkdtemp(prefix=f".own-{key}.", dir=cache / device.name))
    try:
        shutil.copyfile(image_path, new / "vmlinuz")
        (new / "virtio").mkdir()
        if modules is not None:
            with _opened(modules.source) as tar:
                for module, name in modules.files.items():
                    target = new / ("qrtr.ko" if module == ROUTER else "qrtr-tun.ko" if module == TUNNEL
                                    else f"virtio/{module}.ko")
                    target.write_bytes(_read(modules.source, tar, name))
        if build is not None and found.tunnel == "build":
            shutil.copyfile(_tunnel_module(device, build, release, cache, verbose), new / "qrtr-tun.ko")
        (new / "release").write_text(release + "\n")
        (new / "kernel.json").write_text(json.dumps({
            "image": str(image_path), "kind": found.image.kind, "release": release,
            "modules": str(modules.source) if modules is not None else None,
            "router": found.router, "tunnel": found.tunnel}) + "\n")
        new.chmod(0o755)
        try:
            new.rename(folder)
        except OSError:
            if not (folder / "kernel.json").is_file():  # not another run's, the same
                raise
    except OSError as error:
        raise DeviceError(f"cannot keep the kernel {image_path} in {folder}: {error.strerror}") from None
    finally:
        shutil.rmtree(new, ignore_errors=True)
    _forget_old(cache / device.name)
    return folder


def _forget_old(folder: Path) -> None:
    """The own kernels' folders used least lately, past KEPT, go."""
    try:
        cache_files.keep_last_used(folder, KEPT, _own_kernel_folder,
                                   lambda path: shutil.rmtree(path, ignore_errors=True))
    except OSError:
        pass


def _own_kernel_folder(entry: os.DirEntry[str]) -> bool:
    return entry.name.startswith("own-") and not entry.name.startswith("own-tun-") and entry.is_dir()
