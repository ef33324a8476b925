# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh disable=SC2034
# What the emulated device of each architecture is made of; sourced by the
# device's scripts. device_arch ARCH sets:
#   arch_dpkg      Debian's name of the architecture
#   arch_image     the kernel image metapackage (its Depends names the kernel)
#   arch_preset    the CMake preset that builds for it, and arch_build its folder
#   arch_machine   the ELF header's machine, as readelf -h prints it
#   arch_readelf   a readelf for its programs
#   arch_cross     the prefix of its binutils' names, and arch_kbuild the
#                  kernel build's arguments for its modules
#   arch_libdirs   this machine's folders of its shared libraries
#   arch_guest_lib the device's folder of shared libraries (the loader's own)
#   arch_qemu      the emulator and its machine, and arch_console the kernel's console
# and fails on any other ARCH.
device_arch() {
    case $1 in
    x86_64)
        arch_dpkg=amd64
        arch_image=linux-image-amd64
        arch_preset=host arch_build=build
        arch_machine="Advanced Micro Devices X86-64"
        arch_readelf=readelf
        arch_cross="" arch_kbuild=""
        arch_libdirs="/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/android"
        arch_guest_lib=/lib/x86_64-linux-gnu
        arch_qemu="qemu-system-x86_64"
        arch_console=ttyS0 ;;
    arm)
        arch_dpkg=armhf
        arch_image=linux-image-armmp
        arch_preset=arm arch_build=build-arm
        arch_machine=ARM
        arch_readelf=arm-linux-gnueabihf-readelf
        arch_cross=arm-linux-gnueabihf- arch_kbuild="ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-"
        arch_libdirs="/usr/arm-linux-gnueabihf/lib /usr/lib/arm-linux-gnueabihf/android"
        arch_guest_lib=/lib/arm-linux-gnueabihf
        arch_qemu="qemu-system-arm -M virt -cpu cortex-a15"
        arch_console=ttyAMA0 ;;
    *)
        echo "quibex-device: unknown architecture '$1' (arm or x86_64)" >&2
        return 2 ;;
    esac
}
