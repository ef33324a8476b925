#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the IPC router's tunnel endpoint module, qrtr-tun.ko, for the kernel
# of KERNEL_DIR (fetch.sh's folder of a Debian kernel for ARCH: its uname -r in
# KERNEL_DIR/release, and in KERNEL_DIR/packages the packages of its version
# that the build takes, one PACKAGE[:ARCH]=VERSION a line: the headers of its
# flavour, their common part, this machine's kbuild and the kernel source) and
# puts it there. Debian's kernels leave it out (CONFIG_QRTR_TUN is not set), so
# it is built from net/qrtr/tun.c of exactly that version, kept in SOURCES for
# the other architectures; the packages come through apt's configuration in
# APT_CONFIG (fetch.sh's) and are unpacked in a scratch folder: nothing is
# installed. The compiler is this machine's gcc for the kernel's architecture
# (a kernel's headers may name an older one). A version missing from the
# archive, a failed build, or a module that is not for the kernel's release
# ends it with status 1, a package that apt cannot download with 3.
# QUIBEX_VERBOSE=1 shows apt's and the build's output.
# usage: build-tun.sh ARCH KERNEL_DIR SOURCES
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=device/arch.sh
. "$here/arch.sh"
device_arch "$1"
kernel_dir=$2 sources=$3
release=$(cat "$kernel_dir/release")   # 6.1.0-59-armmp
log=build-tun.log
[ "${QUIBEX_VERBOSE:-}" = 1 ] && log=/dev/stderr

# fail MESSAGE [STATUS]: shows the log and MESSAGE, ends with STATUS (1).
fail() {
    [ "$log" = /dev/stderr ] || [ ! -f "$work/$log" ] || cat "$work/$log" >&2
    echo "quibex-device: $1" >&2
    exit "${2:-1}"
}

child=""
work=$(mktemp -d "${TMPDIR:-/tmp}/quibex-build-tun.XXXXXX")
trap '[ -z "$child" ] || kill "$child" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work"

# The packages, checked: their names go to apt and into file names.
source_package="" packages=""
while IFS= read -r line; do
    case $line in
    [a-z0-9]*=[0-9]*) ;;
    *) fail "not a PACKAGE[:ARCH]=VERSION line in $kernel_dir/packages: '$line'" ;;
    esac
    case $line in
    *[!A-Za-z0-9+.:=~-]*) fail "not a Debian package or version in $kernel_dir/packages: '$line'" ;;
    esac
    case $line in
    linux-source-*) source_package=$line ;;
    *) packages="$packages $line" ;;
    esac
done <"$kernel_dir/packages"
{ [ -n "$source_package" ] && [ -n "$packages" ]; } || fail "no source or headers in $kernel_dir/packages"
version=${source_package#*=}
series=${source_package%%=*}
series=${series#linux-source-}
echo "quibex-device: building the router's tunnel module qrtr-tun.ko for $release (Debian $version)" >&2

# interruptible CMD...: runs CMD in the background and waits for it. sh runs a
# trap only after the foreground command has ended; this way INT and TERM end
# the script at once, and the EXIT trap ends CMD.
interruptible() {
    "$@" &
    child=$!
    wait "$child" || { child=""; return 1; }
    child=""
}

# download PACKAGE...: downloads and unpacks them into ./root.
download() {
    interruptible apt-get download -q "$@" >>"$log" 2>&1 || fail "cannot download $* for the tunnel module" 3
    for deb in ./*.deb; do
        dpkg-deb -x "$deb" root
    done
    rm -f ./*.deb
}

if [ ! -f "$sources/tun.c" ]; then
    download "$source_package"
    mkdir new
    tar -xJf "root/usr/src/linux-source-$series.tar.xz" -C new --strip-components=3 \
        "linux-source-$series/net/qrtr/tun.c" "linux-source-$series/net/qrtr/qrtr.h"
    mkdir -p "$(dirname "$sources")" && rm -rf "$sources.new" && mv new "$sources.new" && mv "$sources.new" "$sources"
fi
# shellcheck disable=SC2086
download $packages
mkdir module
cp "$sources/tun.c" "$sources/qrtr.h" module/
printf 'obj-m := qrtr-tun.o\nqrtr-tun-y := tun.o\n' >module/Kbuild

# The flavour's Makefile includes the common part by its installed path.
headers=$PWD/root/usr/src/linux-headers-$release
sed -i "s|/usr/src/|$PWD/root/usr/src/|" "$headers/Makefile"
# The module's BTF needs pahole; without it the module is built without BTF.
btf=""
command -v pahole >/dev/null || btf="CONFIG_DEBUG_INFO_BTF_MODULES="
# shellcheck disable=SC2086
interruptible make -C "$headers" M="$PWD/module" $arch_kbuild CC="${arch_cross}gcc" $btf modules >>"$log" 2>&1 ||
    fail "qrtr-tun.ko did not build for $release"
vermagic=$(strings module/qrtr-tun.ko | sed -n 's/^vermagic=//p')
case $vermagic in
"$release "*) ;;
*) fail "qrtr-tun.ko was built for '$vermagic', not for $release" ;;
esac
"${arch_cross}strip" --strip-debug module/qrtr-tun.ko
mv module/qrtr-tun.ko "$kernel_dir/qrtr-tun.ko.new"
mv "$kernel_dir/qrtr-tun.ko.new" "$kernel_dir/qrtr-tun.ko"
