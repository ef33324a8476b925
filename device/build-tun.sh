#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the IPC router's tunnel endpoint module, qrtr-tun.ko, for the kernel
# of KERNEL_DIR (fetch.sh's folder of Debian's kernel VERSION for ARCH, with
# its uname -r in KERNEL_DIR/release) and puts it there. Debian's kernels leave
# it out (CONFIG_QRTR_TUN is not set), so it is built from Debian's packages
# of exactly that version: the kernel source (net/qrtr/tun.c, kept in SOURCES
# for the other architecture), the headers of the kernel's flavour and their
# common part, and this machine's kbuild, unpacked in a scratch folder;
# nothing is installed. A version missing from the archive, a failed build, or
# a module that is not for the kernel's release ends it with status 1.
# QUIBEX_VERBOSE=1 shows apt's and the build's output.
# usage: build-tun.sh ARCH VERSION KERNEL_DIR SOURCES
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=device/arch.sh
. "$here/arch.sh"
device_arch "$1"
version=$2 kernel_dir=$3 sources=$4
release=$(cat "$kernel_dir/release")   # 6.1.0-59-armmp
abi=${release%-*}                       # 6.1.0-59
series=$(echo "$release" | cut -d. -f1-2)
log=build-tun.log
[ "${QUIBEX_VERBOSE:-}" = 1 ] && log=/dev/stderr

fail() {
    [ "$log" = /dev/stderr ] || cat "$work/$log" >&2
    echo "quibex-device: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/quibex-build-tun.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
start=$(date +%s)
echo "quibex-device: building the router's tunnel module qrtr-tun.ko for $release (Debian $version)" >&2

# download PACKAGE...: downloads and unpacks them into ./root.
download() {
    # As root, apt downloads as its own user, _apt, where that user may write.
    [ "$(id -u)" != 0 ] || ! id -u _apt >/dev/null 2>&1 || chown _apt .
    apt-get download -q "$@" >>"$log" 2>&1 || fail "cannot download $* for the tunnel module"
    for deb in ./*.deb; do
        dpkg-deb -x "$deb" root
    done
    rm -f ./*.deb
}

if [ ! -f "$sources/tun.c" ]; then
    download "linux-source-$series=$version"
    mkdir new
    tar -xJf "root/usr/src/linux-source-$series.tar.xz" -C new --strip-components=3 \
        "linux-source-$series/net/qrtr/tun.c" "linux-source-$series/net/qrtr/qrtr.h"
    mkdir -p "$(dirname "$sources")" && rm -rf "$sources.new" && mv new "$sources.new" && mv "$sources.new" "$sources"
fi
download "linux-headers-$release:$arch_dpkg=$version" "linux-headers-$abi-common=$version" \
    "linux-kbuild-$series=$version"
mkdir module
cp "$sources/tun.c" "$sources/qrtr.h" module/
printf 'obj-m := qrtr-tun.o\nqrtr-tun-y := tun.o\n' >module/Kbuild

# The flavour's Makefile includes the common part by its installed path.
headers=$PWD/root/usr/src/linux-headers-$release
sed -i "s|/usr/src/|$PWD/root/usr/src/|" "$headers/Makefile"
# shellcheck disable=SC2086
make -C "$headers" M="$PWD/module" $arch_kbuild modules >>"$log" 2>&1 ||
    fail "qrtr-tun.ko did not build for $release"
vermagic=$(strings module/qrtr-tun.ko | sed -n 's/^vermagic=//p')
case $vermagic in
"$release "*) ;;
*) fail "qrtr-tun.ko was built for '$vermagic', not for $release" ;;
esac
"${arch_cross}strip" --strip-debug module/qrtr-tun.ko
mv module/qrtr-tun.ko "$kernel_dir/qrtr-tun.ko.new"
mv "$kernel_dir/qrtr-tun.ko.new" "$kernel_dir/qrtr-tun.ko"
echo "quibex-device: qrtr-tun.ko built in $(($(date +%s) - start)) s" >&2
