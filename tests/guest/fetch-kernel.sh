#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fetches what a guest of ARCH boots: Debian's kernel image, its IPC router
# module and a static busybox, as CACHE/vmlinuz, CACHE/qrtr.ko, CACHE/busybox.
# Nothing is installed; nothing is done when the three files are there.
# usage: fetch-kernel.sh ARCH CACHE
set -eu
arch=$1 cache=$2

case $arch in
x86_64) image=linux-image-amd64 busybox=busybox-static ;;
arm) image=linux-image-armmp:armhf busybox=busybox-static:armhf ;;
*) echo "fetch-kernel.sh: unknown ARCH '$arch' (x86_64 or arm)" >&2; exit 2 ;;
esac

if [ -f "$cache/vmlinuz" ] && [ -f "$cache/qrtr.ko" ] && [ -f "$cache/busybox" ]; then
    exit 0
fi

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
for f in vmlinuz qrtr.ko busybox; do
    mv "$f" "$cache/$f"
done
