#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fetches what a guest of ARCH boots: Debian's kernel image, its IPC router
# module and a static busybox, as CACHE/vmlinuz, CACHE/qrtr.ko, CACHE/busybox;
# the kernel's release and Debian version go to CACHE/kernel-release and
# CACHE/kernel-version. Nothing is installed; nothing is done when these
# files are there.
# usage: fetch-kernel.sh ARCH CACHE
set -eu
arch=$1 cache=$2

case $arch in
x86_64) image=linux-image-amd64 busybox=busybox-static ;;
arm) image=linux-image-armmp:armhf busybox=busybox-static:armhf ;;
*) echo "fetch-kernel.sh: unknown ARCH '$arch' (x86_64 or arm)" >&2; exit 2 ;;
esac

files="vmlinuz qrtr.ko busybox kernel-release kernel-version"
missing=""
for f in $files; do
    [ -f "$cache/$f" ] || missing=yes
done
[ -n "$missing" ] || exit 0

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The versioned image package that the metapackage points at.
package=$(apt-cache depends "$image" | sed -n 's/^ *Depends: \(linux-image-.*\)$/\1/p' | head -n 1)
if [ -z "$package" ]; then
    echo "fetch-kernel.sh: no kernel image package behind $image" >&2
    exit 1
fi

cd "$work"
apt-get download "$package" "$busybox"
for deb in ./*.deb; do
    dpkg-deb -x "$deb" root
done

# Renamed into place one by one, so a concurrent run never sees half a file.
cp root/boot/vmlinuz-* vmlinuz
find root/lib/modules -name qrtr.ko -exec cp {} qrtr.ko \;
cp root/bin/busybox busybox
ls root/lib/modules >kernel-release
dpkg-deb -f ./linux-image-*.deb Version >kernel-version
for f in $files; do
    mv "$f" "$cache/$f"
done
