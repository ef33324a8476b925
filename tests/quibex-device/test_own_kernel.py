# SPDX-License-Identifier: Apache-2.0
"""--kernel-image, --modules and --kernel-build, checked before anything
boots: the image's kind, architecture and release (its version string,
plain or in a compressed payload), the modules' release and vermagic, the
router and its tunnel endpoint as modules or built in, and what is refused
without them. The images and modules are small files of the test's own,
with only the parts that the checks read."""

from __future__ import annotations

import gzip
import lzma
import struct
import tarfile
from pathlib import Path
from types import SimpleNamespace
from typing import cast

import pytest

from quibex_device import boot, cli, devices, elf, machine, own_kernel
from quibex_device.loop import BOOT_LIMIT_S, Attempt, End, Loop
from quibex_device.processes import Signals
from quibex_device.messages import UsageError

RELEASE = "6.6.50-android15-8"
OTHER = "5.15.0-generic"


def banner(release: str) -> bytes:
    return f"Linux version {release} (builder@host) (clang version 18) #1 SMP PREEMPT\n".encode()


def bzimage(release: str, wide: bool = True) -> bytes:
    """A bzImage's setup header, with its kernel_version pointer."""
    data = bytearray(0x1000)
    data[0x1FE:0x200] = b"\x55\xaa"
    data[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", data, 0x206, 0x20F)
    struct.pack_into("<H", data, 0x236, 1 if wide else 0)
    struct.pack_into("<H", data, 0x20E, 0x400 - 0x200)
    version = f"{release} (builder@host) #1 SMP".encode() + b"\0"
    data[0x400:0x400 + len(version)] = version
    return bytes(data)


def arm64_image(release: str) -> bytes:
    data = bytearray(0x40)
    data[0x38:0x3C] = b"ARM\x64"
    return bytes(data) + b"\0" * 100 + banner(release)


def zimage(release: str, compress: str = "xz") -> bytes:
    """A zImage: its magic, then its payload (the kernel's code and its
    version string, compressed)."""
    head = bytearray(0x200)
    struct.pack_into("<I", head, 0x24, 0x016F2818)
    plain = b"\x00" * 4096 + banner(release) + b"\x00" * 4096
    payload = lzma.compress(plain, format=lzma.FORMAT_XZ) if compress == "xz" else gzip.compress(plain)
    return bytes(head) + payload


def module(name: str, vermagic: str, wide: bool = True, depends: str = "") -> bytes:
    """A kernel module: an ELF relocatable file whose .modinfo section has
    its name, the modules it needs and its vermagic."""
    modinfo = f"license=GPL\0depends={depends}\0name={name}\0vermagic={vermagic} SMP mod_unload modversions \0" \
        .encode()
    names = b"\0.modinfo\0.shstrtab\0"
    header_size, entry_size = (64, 64) if wide else (52, 40)
    contents_at = header_size
    names_at = contents_at + len(modinfo)
    table_at = names_at + len(names)
    head = bytearray(header_size)
    head[:6] = b"\x7fELF" + bytes([2 if wide else 1, 1])
    head[6] = 1
    if wide:
        struct.pack_into("<HHIQQQIHHHHHH", head, 16, 1, 183, 1, 0, 0, table_at, 0, header_size, 0, 0,
                         entry_size, 3, 2)
    else:
        struct.pack_into("<HHIIIIIHHHHHH", head, 16, 1, 40, 1, 0, 0, table_at, 0, header_size, 0, 0,
                         entry_size, 3, 2)
    table = bytearray(entry_size * 3)
    sections = ((1, contents_at, len(modinfo)), (10, names_at, len(names)))
    for index, (name_at, at, size) in enumerate(sections, start=1):
        if wide:
            struct.pack_into("<IIQQQQ", table, index * entry_size, name_at, 1, 0, 0, at, size)
        else:
            struct.pack_into("<IIIIII", table, index * entry_size, name_at, 1, 0, 0, at, size)
    return bytes(head) + modinfo + names + bytes(table)


def modules(root: Path, release: str = RELEASE, vermagic: str | None = None, router: bool = True,
            tunnel: bool = True, builtin: tuple[str, ...] = (), depends: str = "") -> Path:
    """ROOT/lib/modules/RELEASE as modules_install leaves it; ROOT."""
    folder = root / "lib" / "modules" / release
    (folder / "kernel" / "net" / "qrtr").mkdir(parents=True)
    (folder / "kernel" / "drivers" / "block").mkdir(parents=True)
    magic = vermagic or release
    if router:
        (folder / "kernel" / "net" / "qrtr" / "qrtr.ko").write_bytes(module("qrtr", magic, depends=depends))
    if tunnel:
        tun = module("qrtr_tun", magic, depends="qrtr")
        (folder / "kernel" / "net" / "qrtr" / "qrtr-tun.ko.xz").write_bytes(lzma.compress(tun))
    blk = module("virtio_blk", release, depends="virtio")
    (folder / "kernel" / "drivers" / "block" / "virtio_blk.ko").write_bytes(blk)
    lines = ("kernel/drivers/virtio/virtio.ko", *builtin)
    (folder / "modules.builtin").write_text("".join(f"{name}\n" for name in lines))
    return root


def plan(argv: list[str]) -> cli.Plan:
    return cli.plan(cli.parse(argv), False)


@pytest.mark.parametrize("maker, kind, arch", [
    (lambda: bzimage(RELEASE), "bzImage", "x86_64"),
    (lambda: bzimage(RELEASE, wide=False), "bzImage", "32-bit x86"),
    (lambda: arm64_image(RELEASE), "Image", "arm64"),
    (lambda: gzip.compress(arm64_image(RELEASE)), "Image.gz", "arm64"),
    (lambda: zimage(RELEASE, "xz"), "zImage", "arm"),
    (lambda: zimage(RELEASE, "gzip"), "zImage", "arm"),
])
def test_image_kind_and_release(tmp_path: Path, maker: object, kind: str, arch: str) -> None:
    path = tmp_path / "image"
    assert callable(maker)
    path.write_bytes(maker())
    image = own_kernel.read_image(path)
    assert (image.kind, image.arch) == (kind, arch)
    assert image.release == RELEASE


@pytest.mark.parametrize("data, hint", [
    (b"just some text\n" * 100, ""),
    (b"\x7fELF" + b"\0" * 100, "an ELF vmlinux"),
    (gzip.compress(b"not a kernel" * 100), ""),
])
def test_no_kernel(tmp_path: Path, data: bytes, hint: str) -> None:
    path = tmp_path / "file"
    path.write_bytes(data)
    with pytest.raises(UsageError) as error:
        plan(["--arch", "x86_64", "--kernel-image", str(path), "run", "true"])
    assert error.value.status == 2 and "is no kernel image" in str(error.value) and hint in str(error.value)


@pytest.mark.parametrize("arch, maker, says", [
    ("x86_64", lambda: zimage(RELEASE), "a zImage for arm, not for the x86_64 device (a bzImage); for the arm"
     " device: --arch arm"),
    ("arm", lambda: arm64_image(RELEASE), "an Image for arm64, not for the arm device (a zImage)"),
    ("arm64", lambda: bzimage(RELEASE), "a bzImage for x86_64, not for the arm64 device (an Image or Image.gz)"),
    ("x86_64", lambda: bzimage(RELEASE, wide=False), "a bzImage for 32-bit x86, not for the x86_64 device"),
])
def test_image_of_another_architecture(tmp_path: Path, arch: str, maker: object, says: str) -> None:
    path = tmp_path / "image"
    assert callable(maker)
    path.write_bytes(maker())
    with pytest.raises(UsageError) as error:
        plan(["--arch", arch, "--kernel-image", str(path), "run", "true"])
    assert error.value.status == 2 and says in str(error.value)


@pytest.fixture
def image(tmp_path: Path) -> Path:
    path = tmp_path / "bzImage"
    path.write_bytes(bzimage(RELEASE))
    return path


def tarred(root: Path) -> Path:
    path = root.with_name(root.name + ".tar.gz") if root.name else root.parent / "modules.tar.gz"
    with tarfile.open(path, "w:gz") as tar:
        tar.add(root, arcname=".")
    return path


@pytest.mark.parametrize("as_tar", [False, True])
@pytest.mark.parametrize("level", ["", "lib/modules", f"lib/modules/{RELEASE}"])
def test_modules_found(tmp_path: Path, image: Path, as_tar: bool, level: str) -> None:
    """The folder that modules_install fills, its lib/modules, or the
    release's own folder; each as a folder or a tar."""
    given = modules(tmp_path / "mods") / level
    checked = plan(["--arch", "x86_64", "--kernel-image", str(image), "--modules",
                    str(tarred(given) if as_tar else given), "--remote", "run", "true"])
    assert checked.own is not None and checked.own.modules is not None
    assert (checked.own.router, checked.own.tunnel) == ("module", "module")
    assert checked.own.modules.release == RELEASE
    assert set(checked.own.modules.files) == {"qrtr", "qrtr_tun", "virtio_blk"}
    assert checked.own.modules.builtin == frozenset({"virtio"})


@pytest.mark.parametrize("as_tar", [False, True])
@pytest.mark.parametrize("fields, argv, says", [
    # No router: refused, and booted with --no-router.
    ({"router": False}, ["run", "true"], "has no IPC router"),
    ({"router": False}, ["--no-router", "run", "true"], None),
    ({"router": False}, ["--no-router", "--serve", "run", "true"], "has no IPC router"),
    ({"router": False}, ["--remote", "run", "true"], "has no IPC router"),
    ({"router": False, "builtin": ("kernel/net/qrtr/qrtr.ko",)}, ["run", "true"], None),
    # No tunnel endpoint: --remote and demo refused, run works.
    ({"tunnel": False}, ["--remote", "run", "true"], "CONFIG_QRTR_TUN=m"),
    ({"tunnel": False}, ["demo"], None),
    ({"tunnel": False}, ["--serve", "run", "true"], None),
    ({"tunnel": False, "builtin": ("kernel/net/qrtr/qrtr-tun.ko",)}, ["--remote", "run", "true"], None),
    # A module that needs one that the device does not load, unless it is built in.
    ({"depends": "mhi"}, ["run", "true"], "qrtr.ko of --modules MODS needs the module mhi, which the device does"
     " not load"),
    ({"depends": "mhi", "builtin": ("kernel/drivers/bus/mhi/mhi.ko",)}, ["run", "true"], None),
    # Modules of another release.
    ({"release": OTHER}, ["run", "true"], f"has the modules of {OTHER}, not of the kernel's release {RELEASE}"),
    ({"vermagic": OTHER}, ["run", "true"], f"qrtr.ko of --modules MODS is for the release {OTHER}, the kernel"
     f" IMAGE is {RELEASE}"),
])
def test_modules_checked(tmp_path: Path, image: Path, as_tar: bool, fields: dict[str, object], argv: list[str],
                         says: str | None) -> None:
    given = modules(tmp_path / "mods", **fields)  # type: ignore[arg-type]
    path = tarred(given) if as_tar else given
    command = ["--arch", "x86_64", "--kernel-image", str(image), "--modules", str(path), *argv]
    if says is None:
        assert plan(command).own is not None
        return
    with pytest.raises(UsageError) as error:
        plan(command)
    assert error.value.status == 2
    assert says.replace("MODS", str(path)).replace("IMAGE", str(image)) in str(error.value)
    if "IPC router" in says:
        assert "CONFIG_QRTR=m" in str(error.value) and "--no-router" in str(error.value)


def test_vermagic_read_from_modinfo() -> None:
    for wide in (True, False):
        data = module("qrtr", RELEASE, wide=wide)
        assert elf.modinfo(data)["vermagic"].split()[0] == RELEASE
        assert own_kernel.vermagic_release(data, "qrtr.ko") == RELEASE
    with pytest.raises(UsageError):
        own_kernel.vermagic_release(b"not an ELF file" * 10, "qrtr.ko")


@pytest.mark.parametrize("argv, message", [
    (["--kernel", "6.1", "--kernel-image", "IMAGE"], "--kernel-image and --kernel both say which kernel"),
    (["--kernel-image", "IMAGE", "--kernel=5.10"], "--kernel-image and --kernel both say which kernel"),
    (["--modules", "mods"], "--modules goes with --kernel-image"),
    (["--kernel-build", "build"], "--kernel-build goes with --kernel-image"),
])
def test_refused_arguments(image: Path, argv: list[str], message: str) -> None:
    with pytest.raises(cli.ArgumentError) as error:
        plan(["--arch", "x86_64", *[str(image) if word == "IMAGE" else word for word in argv], "run", "true"])
    assert message in str(error.value) and error.value.status == 2


def test_kernel_build_checked(tmp_path: Path, image: Path) -> None:
    given = modules(tmp_path / "mods", tunnel=False)
    build = tmp_path / "build"
    command = ["--arch", "x86_64", "--kernel-image", str(image), "--modules", str(given), "--kernel-build",
               str(build), "--remote", "run", "true"]
    build.mkdir()
    with pytest.raises(UsageError, match="has no Module.symvers"):
        plan(command)
    (build / "Module.symvers").write_text("")
    (build / "include" / "generated").mkdir(parents=True)
    utsrelease = build / "include" / "generated" / "utsrelease.h"
    utsrelease.write_text(f'#define UTS_RELEASE "{OTHER}"\n')
    with pytest.raises(UsageError, match=f"is the build of {OTHER}, the kernel's release is {RELEASE}"):
        plan(command)
    utsrelease.write_text(f'#define UTS_RELEASE "{RELEASE}"\n')
    with pytest.raises(UsageError, match="has no net/qrtr/tun.c"):
        plan(command)
    source = tmp_path / "linux"
    (source / "net" / "qrtr").mkdir(parents=True)
    (source / "net" / "qrtr" / "tun.c").write_text("")
    (source / "net" / "qrtr" / "qrtr.h").write_text("")
    (build / "source").symlink_to(source)
    checked = plan(command)
    assert checked.own is not None and checked.own.tunnel == "build"


@pytest.mark.parametrize("fields, has_half", [({"tunnel": False}, True), ({}, False),
                                              ({"tunnel": False, "builtin": ("kernel/net/qrtr/qrtr-tun.ko",)}, False)])
def test_demo_without_the_tunnel_endpoint(tmp_path: Path, image: Path, fields: dict[str, bool], has_half: bool) -> None:
    """demo's second half: refused on the device, after the first."""
    given = modules(tmp_path / "mods", **fields)  # type: ignore[arg-type]
    argv = plan(["--arch", "x86_64", "--kernel-image", str(image), "--modules", str(given), "demo"]).argv
    assert (argv[1:3] == ("./demo.sh", "--no-remote")) == has_half
    assert any("CONFIG_QRTR_TUN=m" in arg for arg in argv) == has_half


@pytest.mark.parametrize("tail, own, says", [
    (["Booting Linux", "Run /init as init process", "Kernel panic - not syncing: Attempted to kill init!"], True,
     "did not start the program within 300 s: it was powered off; its console's last lines:"),
    ([], True, "its console said nothing: the kernel needs its console on the board's UART (ttyS0)"),
    ([], False, "within 300 s: it was powered off; its console said nothing"),
])
def test_boot_limit_says_the_console(tmp_path: Path, capfd: pytest.CaptureFixture[str], tail: list[str],
                                     own: bool, says: str) -> None:
    settings = machine.Boot(device=devices.DEVICES["x86_64"], kernel_dir=tmp_path, initrd=tmp_path / "initrd",
                            job_tar=tmp_path / "job.tar", interactive=False, timeout=None, state_dir=None,
                            verbose=False, router=True, serve=False, remote=False, own_kernel=own)
    status = boot._outcome(settings, Attempt(ended_by=End.BOOT_LIMIT, console_tail=tail))
    lines = capfd.readouterr().err.splitlines()
    assert status == 125
    assert says in lines[0] and lines[0].startswith("quibex-device: ")
    assert lines[1:1 + len(tail)] == tail
    assert lines[1 + len(tail):] == ["quibex-device: the device reported no exit status"]


@pytest.mark.parametrize("own, timeout, limited", [(True, None, True), (False, None, False), (False, 5.0, True)])
def test_boot_limit_without_a_time_out(tmp_path: Path, own: bool, timeout: float | None, limited: bool) -> None:
    """A kernel of one's own is powered off at the boot's limit even when
    the run has no --timeout (Debian's only with one)."""
    settings = machine.Boot(device=devices.DEVICES["x86_64"], kernel_dir=tmp_path, initrd=tmp_path / "initrd",
                            job_tar=tmp_path / "job.tar", interactive=False, timeout=timeout, state_dir=None,
                            verbose=False, router=True, serve=False, remote=False, own_kernel=own)
    stub = SimpleNamespace(settings=settings, nonce="0" * 16)
    loop = Loop(cast(machine.Machine, stub), None, None, cast(Signals, None))
    try:
        assert loop.deadline() == (loop.begin + BOOT_LIMIT_S if limited else None)
    finally:
        loop.selector.close()


def test_modules_unreadable(tmp_path: Path, image: Path) -> None:
    """A --modules file that is no tar, a module that does not decompress,
    a folder without modules: each one line, exit 2."""
    command = ["--arch", "x86_64", "--kernel-image", str(image), "--modules"]
    text = tmp_path / "modules.txt"
    text.write_text("no tar\n")
    with pytest.raises(UsageError, match="is neither a folder nor a tar of one"):
        plan([*command, str(text), "run", "true"])
    given = modules(tmp_path / "mods")
    (given / "lib" / "modules" / RELEASE / "kernel" / "net" / "qrtr" / "qrtr-tun.ko.xz").write_bytes(b"not xz")
    with pytest.raises(UsageError, match="cannot read .*qrtr-tun.ko.xz"):
        plan([*command, str(given), "run", "true"])
    (tmp_path / "empty").mkdir()
    with pytest.raises(UsageError, match="has no modules folder"):
        plan([*command, str(tmp_path / "empty"), "run", "true"])


def test_modules_without_builtin(tmp_path: Path, image: Path, capfd: pytest.CaptureFixture[str]) -> None:
    """Without modules.builtin, what the modules lack may be built in: not
    refused, and said."""
    given = modules(tmp_path / "mods", router=False)
    (given / "lib" / "modules" / RELEASE / "modules.builtin").unlink()
    checked = plan(["--arch", "x86_64", "--kernel-image", str(image), "--modules", str(given), "run", "true"])
    assert checked.own is not None and checked.own.router == "unknown"
    assert "has no modules.builtin: the modules it lacks are taken as built in" in capfd.readouterr().err
