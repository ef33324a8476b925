#!/bin/sh
# Puts Debian's kernel for ARCH (vmlinuz and its IPC router module qrtr.ko)
# and a static busybox into CACHE, from Debian's packages, installing nothing.
# usage: fetch-kernel.sh ARCH CACHE
set -eu
arch=$1 cache=$2

case $arch in
x86_64) meta=linux-image-amd64 deb_arch=amd64 ;;
arm) meta=linux-image-armmp:armhf deb_arch=armhf ;;
*) echo "fetch-kernel.sh: unknown ARCH '$arch' (x86_64 or arm)" >&2; exit 2 ;;
esac

[ -f "$cache/vmlinuz" ] && [ -f "$cache/qrtr.ko" ] && [ -f "$cache/busybox" ] && exit 0

mkdir -p "$cache"
tmp=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

image=$(apt-cache depends "$meta" | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
[ -n "$image" ] || { echo "fetch-kernel.sh: no kernel image package behind $meta" >&2; exit 1; }
(cd "$tmp" && apt-get download -q "$image" "busybox-static:$deb_arch")
for deb in "$tmp"/*.deb; do
    dpkg-deb -x "$deb" "$tmp/root"
done
cp "$tmp"/root/boot/vmlinuz-* "$tmp/vmlinuz"
find "$tmp/root/lib/modules" -name qrtr.ko -exec cp {} "$tmp/qrtr.ko" \;
cp "$tmp/root/bin/busybox" "$tmp/busybox"
for f in vmlinuz qrtr.ko busybox; do
    [ -f "$tmp/$f" ] || { echo "fetch-kernel.sh: $f not found in $image" >&2; exit 1; }
    mv "$tmp/$f" "$cache/$f"
done
echo "fetch-kernel.sh: $image for $arch in $cache"
