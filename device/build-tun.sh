#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the IPC router's tunnel endpoint module, qrtr-tun.ko, for the guest
# kernel that fetch-kernel.sh put in CACHE. Debian's kernels leave it out
# (CONFIG_QRTR_TUN is not set), so it is built from Debian's packages of
# exactly that kernel's version: the kernel source (net/qrtr/tun.c), the
# headers of its flavour and their common part, and this machine's kbuild,
# unpacked in a scratch folder; nothing is installed.
#
# Writes CACHE/qrtr-tun.ko and CACHE/qrtr-tun.version (the Debian version it was
# built for); does nothing when those match the kernel in CACHE. A version
# missing from the archive, a failed build or a module that is not for the
# kernel's release ends it with status 1.
# usage: build-tun.sh ARCH CACHE
set -eu
arch=$1 cache=$2

case $arch in
x86_64) host_arch="" make_arch="" ;;
arm) host_arch=:armhf make_arch="ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-" ;;
*) echo "build-tun.sh: unknown ARCH '$arch' (x86_64 or arm)" >&2; exit 2 ;;
esac

fail() {
    echo "build-tun.sh: $*" >&2
    exit 1
}

[ -f "$cache/kernel-version" ] && [ -f "$cache/kernel-release" ] ||
    fail "no kernel in $cache (run fetch-kernel.sh first)"
version=$(cat "$cache/kernel-version")   # Debian's, e.g. 6.1.195-1
release=$(cat "$cache/kernel-release")   # the kernel's, e.g. 6.1.0-59-amd64
# One build at a time in a cache; a run that waited finds the module built.
exec 9>"$cache/build-tun.lock"
flock 9
if [ -f "$cache/qrtr-tun.ko" ] && [ "$(cat "$cache/qrtr-tun.version" 2>/dev/null)" = "$version" ]; then
    exit 0
fi

abi=${release%-*}                         # 6.1.0-59
series=$(echo "$release" | cut -d. -f1-2) # 6.1
cache=$(cd "$cache" && pwd)
work=$(mktemp -d "$cache/build-tun.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
start=$(date +%s)

# Downloaded into a folder of root's: no sandbox user for apt to fall back from.
apt-get -q -o APT::Sandbox::User=root download "linux-source-$series=$version" \
    "linux-headers-$release$host_arch=$version" "linux-headers-$abi-common=$version" \
    "linux-kbuild-$series=$version" >download.log 2>&1 ||
    { cat download.log >&2; fail "cannot download the packages of kernel $release, Debian $version"; }
for deb in ./*.deb; do
    dpkg-deb -x "$deb" root
done
src=$PWD/root/usr/src
mkdir module
tar -xJf "$src/linux-source-$series.tar.xz" -C module --strip-components=3 \
    "linux-source-$series/net/qrtr/tun.c" "linux-source-$series/net/qrtr/qrtr.h"
printf 'obj-m := qrtr-tun.o\nqrtr-tun-y := tun.o\n' >module/Kbuild

# The flavour's Makefile includes the common part by its installed path.
headers=$src/linux-headers-$release
sed -i "s|/usr/src/|$src/|" "$headers/Makefile"
# shellcheck disable=SC2086
make -s -C "$headers" M="$PWD/module" $make_arch modules >build.log 2>&1 ||
    { cat build.log >&2; fail "qrtr-tun.ko did not build for $release"; }

vermagic=$(strings module/qrtr-tun.ko | sed -n 's/^vermagic=//p')
case $vermagic in
"$release "*) ;;
*) fail "qrtr-tun.ko was built for '$vermagic', not for $release" ;;
esac
strip=strip
[ "$arch" = arm ] && strip=arm-linux-gnueabihf-strip
"$strip" --strip-debug module/qrtr-tun.ko

mv module/qrtr-tun.ko "$cache/qrtr-tun.ko"
echo "$version" >"$cache/qrtr-tun.version"
echo "build-tun.sh: qrtr-tun.ko for $release (Debian $version) in $(($(date +%s) - start)) s" >&2
