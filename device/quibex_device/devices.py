# SPDX-License-Identifier: Apache-2.0
"""The devices and the kernels: what the emulated device of each
architecture is made of, and which of Debian's kernels it boots."""

from __future__ import annotations

import json
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path

from .messages import UsageError

# The source tree: device/quibex_device/ is two folders below it.
TOP = Path(__file__).resolve().parent.parent.parent

# ELF machines (e_machine), as the ELF header gives them.
EM_ARM = 40
EM_X86_64 = 62
EM_AARCH64 = 183
MACHINE_NAMES = {EM_ARM: "ARM", EM_X86_64: "Advanced Micro Devices X86-64", EM_AARCH64: "AArch64"}


@dataclass(frozen=True)
class Abi:
    """One ABI of a device: its programs' architecture and where their
    libraries are, here and there."""

    dpkg: str  # Debian's architecture of its programs (armhf, arm64, amd64)
    preset: str  # the CMake preset that builds its programs
    machine: int  # the ELF machine of its programs (EM_ARM, EM_AARCH64, EM_X86_64)
    libdirs: tuple[str, ...]  # this machine's folders of its programs' shared libraries
    guest_lib: str  # the device's folder of its shared libraries (the loader's own)
    own_lib: str = "/usr/local/lib"  # the device's folder of a job's own libraries of this ABI

    @property
    def machine_name(self) -> str:
        """The machine of its programs, as readelf -h names it."""
        return MACHINE_NAMES.get(self.machine, f"machine {self.machine}")


def machine_names(abis: Iterable[Abi]) -> str:
    """The machines of the programs of ABIS: ARM, or AArch64 or ARM."""
    return " or ".join(abi.machine_name for abi in abis)


@dataclass(frozen=True)
class Device:
    """One emulated device (--arch)."""

    name: str  # arm, arm64, x86_64
    kernel_dpkg: str  # Debian's architecture of its kernel (armhf, arm64, amd64)
    flavour: str  # linux-image-RELEASE ends with -FLAVOUR (armmp, arm64, amd64)
    cross: str  # the prefix of the kernel's compiler and binutils ("" for this machine's)
    kbuild: tuple[str, ...]  # the kernel build's arguments for its modules
    qemu: tuple[str, ...]  # the emulator and its machine
    console: str  # the kernel's console
    virtio_pci: bool  # its virtio devices on PCI (x86_64's pc), not on MMIO (ARM's virt)
    kernel_image: str  # the kind of its kernel's image, as --kernel-image takes it
    # Its ABIs: the first one's tools on PATH, the others' beside them.
    abis: tuple[Abi, ...]
    busybox_dpkg: str  # Debian's architecture of its busybox (its sh and commands)

    @property
    def machine_names(self) -> str:
        """The machines of its ABIs' programs: ARM, or AArch64 or ARM."""
        return machine_names(self.abis)

    @property
    def primary(self) -> Abi:
        """Its first ABI, whose tools are on PATH."""
        return self.abis[0]

    def abi(self, machine: int | None) -> Abi | None:
        """Its ABI of the ELF machine MACHINE, if it runs its programs."""
        return next((abi for abi in self.abis if abi.machine == machine), None)


_ARM = Abi(dpkg="armhf", preset="arm", machine=EM_ARM,
           libdirs=("/usr/arm-linux-gnueabihf/lib", "/usr/lib/arm-linux-gnueabihf",
                    "/lib/arm-linux-gnueabihf", "/usr/lib/arm-linux-gnueabihf/android"),
           guest_lib="/lib/arm-linux-gnueabihf")

_AARCH64 = Abi(dpkg="arm64", preset="aarch64", machine=EM_AARCH64,
               libdirs=("/usr/aarch64-linux-gnu/lib", "/usr/lib/aarch64-linux-gnu",
                        "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu/android"),
               guest_lib="/lib/aarch64-linux-gnu", own_lib="/usr/local/lib64")

_X86_64 = Abi(dpkg="amd64", preset="host", machine=EM_X86_64,
              libdirs=("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu/android"),
              guest_lib="/lib/x86_64-linux-gnu")

DEVICES = {
    "arm": Device(
        name="arm", kernel_dpkg="armhf", flavour="armmp", cross="arm-linux-gnueabihf-",
        kbuild=("ARCH=arm", "CROSS_COMPILE=arm-linux-gnueabihf-"),
        qemu=("qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15"), console="ttyAMA0",
        virtio_pci=False, kernel_image="zImage", abis=(_ARM,), busybox_dpkg="armhf"),
    # Debian's 64-bit ARM kernel with both ABIs, as a 64-bit Android device:
    # AArch64 first (its tools on PATH), and 32-bit ARM beside it, through
    # the kernel's compat layer. busybox stays arm's 32-bit one.
    "arm64": Device(
        name="arm64", kernel_dpkg="arm64", flavour="arm64", cross="aarch64-linux-gnu-",
        kbuild=("ARCH=arm64", "CROSS_COMPILE=aarch64-linux-gnu-"),
        qemu=("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57"), console="ttyAMA0",
        virtio_pci=False, kernel_image="Image or Image.gz", abis=(_AARCH64, _ARM), busybox_dpkg="armhf"),
    "x86_64": Device(
        name="x86_64", kernel_dpkg="amd64", flavour="amd64", cross="", kbuild=(),
        qemu=("qemu-system-x86_64",), console="ttyS0",
        virtio_pci=True, kernel_image="bzImage", abis=(_X86_64,), busybox_dpkg="amd64"),
}
DEFAULT_DEVICE = "arm"


@dataclass(frozen=True)
class Kernel:
    """One generation of Debian's kernel (--kernel)."""

    series: str  # 5.10, 6.1, 6.12
    suite: str  # the Debian release whose archive has it
    abi_re: str  # a regular expression of its release (uname -r) without the flavour


KERNELS = {
    "5.10": Kernel("5.10", "bullseye", r"5\.10\.0-[0-9]+"),
    "6.1": Kernel("6.1", "bookworm", r"6\.1\.0-[0-9]+"),
    "6.12": Kernel("6.12", "bookworm", r"6\.12\.[0-9]+\+deb12"),
}
DEFAULT_KERNEL = "6.1"


def device(name: str) -> Device:
    """The device of --arch NAME."""
    try:
        return DEVICES[name]
    except KeyError:
        raise UsageError(f"unknown architecture '{name}' (arm, arm64 or x86_64)") from None


def kernel(series: str) -> Kernel:
    """The kernel of --kernel SERIES."""
    try:
        return KERNELS[series]
    except KeyError:
        raise UsageError(f"unknown kernel '{series}' (5.10, 6.1 or 6.12)") from None


def build_dir(preset: str, top: Path = TOP) -> Path:
    """The build folder of the configure preset PRESET: its binaryDir in
    CMakePresets.json, which must lie in the source tree."""
    presets = json.loads((top / "CMakePresets.json").read_text())
    for entry in presets.get("configurePresets", []):
        if entry.get("name") == preset:
            binary_dir = entry.get("binaryDir", "")
            prefix = "${sourceDir}/"
            if isinstance(binary_dir, str) and binary_dir.startswith(prefix):
                return top / binary_dir[len(prefix):]
    raise UsageError(f"CMakePresets.json gives the preset '{preset}' no binaryDir in the source tree")
