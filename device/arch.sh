# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh disable=SC2034
# What the emulated device of each architecture is made of; sourced by the
# device's scripts, which set here to this folder. device_arch ARCH sets:
#   arch_dpkg      Debian's name of the architecture of its programs
#   arch_kernel_dpkg and arch_flavour  Debian's architecture and flavour of
#                  its kernel (linux-image-RELEASE ends with -FLAVOUR)
#   arch_preset    the CMake preset that builds for it, and arch_build its folder
#                  in the source tree (the preset's binaryDir)
#   arch_machine   the ELF header's machine, as readelf -h prints it
#   arch_readelf   a readelf for its programs
#   arch_cross     the prefix of the kernel's compiler and binutils, and
#                  arch_kbuild the kernel build's arguments for its modules
#   arch_libdirs   this machine's folders of its shared libraries
#   arch_guest_lib the device's folder of shared libraries (the loader's own)
#   arch_qemu      the emulator and its machine, and arch_console the kernel's console
# and fails on any other ARCH. arm64 is the 32-bit ARM userspace of arm on
# Debian's 64-bit ARM kernel, through the kernel's compat layer.
device_arch() {
    case $1 in
    x86_64)
        arch_dpkg=amd64
        arch_kernel_dpkg=amd64 arch_flavour=amd64
        arch_preset=host
        arch_machine="Advanced Micro Devices X86-64"
        arch_readelf=readelf
        arch_cross="" arch_kbuild=""
        arch_libdirs="/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/android"
        arch_guest_lib=/lib/x86_64-linux-gnu
        arch_qemu="qemu-system-x86_64"
        arch_console=ttyS0 ;;
    arm | arm64)
        arch_dpkg=armhf
        arch_preset=arm
        arch_machine=ARM
        arch_readelf=arm-linux-gnueabihf-readelf
        arch_libdirs="/usr/arm-linux-gnueabihf/lib /usr/lib/arm-linux-gnueabihf/android"
        arch_guest_lib=/lib/arm-linux-gnueabihf
        arch_console=ttyAMA0
        if [ "$1" = arm ]; then
            arch_kernel_dpkg=armhf arch_flavour=armmp
            arch_cross=arm-linux-gnueabihf- arch_kbuild="ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-"
            arch_qemu="qemu-system-arm -M virt -cpu cortex-a15"
        else
            arch_kernel_dpkg=arm64 arch_flavour=arm64
            arch_cross=aarch64-linux-gnu- arch_kbuild="ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-"
            arch_qemu="qemu-system-aarch64 -M virt -cpu cortex-a57"
        fi ;;
    *)
        echo "quibex-device: unknown architecture '$1' (arm, arm64 or x86_64)" >&2
        return 2 ;;
    esac
    arch_build=$(preset_build_dir "$arch_preset")
    if [ -z "$arch_build" ]; then
        echo "quibex-device: CMakePresets.json gives the preset '$arch_preset' no binaryDir in the source tree" >&2
        return 2
    fi
}

# preset_build_dir PRESET: the build folder of the configure preset PRESET,
# its binaryDir in CMakePresets.json less "${sourceDir}/" (only configure
# presets have one); nothing when it has none there.
preset_build_dir() {
    # shellcheck disable=SC2154  # here: set by the script that sources this file
    awk -v want="$1" '
        { line = $0; gsub(/[",]/, "", line); split(line, f, ": *") }
        f[1] ~ /^ *name$/ { name = f[2] }
        f[1] ~ /^ *binaryDir$/ && name == want && sub(/^\$\{sourceDir\}\//, "", f[2]) { print f[2]; exit }
    ' "$here/../CMakePresets.json"
}

# The kernels the device boots, by their series; device_kernel SERIES sets:
#   kernel_suite   the Debian release whose archive has it
#   kernel_abi_re  an extended regular expression of its release (uname -r)
#                  without the flavour: 6.1.0-59, 6.12.57+deb12, 5.10.0-32
# and fails on any other SERIES.
device_kernels="5.10 6.1 6.12"
device_kernel_default=6.1
device_kernel() {
    case $1 in
    5.10) kernel_suite=bullseye kernel_abi_re='5\.10\.0-[0-9]+' ;;
    6.1) kernel_suite=bookworm kernel_abi_re='6\.1\.0-[0-9]+' ;;
    6.12) kernel_suite=bookworm kernel_abi_re='6\.12\.[0-9]+\+deb12' ;;
    *)
        echo "quibex-device: unknown kernel '$1' (5.10, 6.1 or 6.12)" >&2
        return 2 ;;
    esac
}
