#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Boots Debian's kernel for ARCH in QEMU (no KVM) with an initramfs holding
# busybox, /qrtr.ko and /qrtr-tun.ko with /qrtr-tun.version (not loaded; see
# device/build-tun.sh) and the FILEs in /opt with the shared
# libraries they need, runs SCRIPT there with busybox sh in /opt, and exits
# with SCRIPT's status. A guest that ends without reporting one (crash, panic,
# time-out) is a failure. The console is streamed to stdout.
# usage: run-guest.sh [--cache DIR] ARCH SCRIPT [FILE...]
# QUIBEX_GUEST_TIMEOUT bounds the whole run, in seconds (default 900).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cache=./guest-cache
if [ "${1:-}" = --cache ]; then
    cache=$2
    shift 2
fi
if [ $# -lt 2 ]; then
    echo "usage: run-guest.sh [--cache DIR] ARCH SCRIPT [FILE...]" >&2
    exit 2
fi
arch=$1 script=$2
shift 2

case $arch in
x86_64)
    readelf=readelf
    libdirs="/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/android"
    qemu="qemu-system-x86_64 -smp 2"
    console=ttyS0 ;;
arm)
    readelf=arm-linux-gnueabihf-readelf
    libdirs="/usr/arm-linux-gnueabihf/lib /usr/lib/arm-linux-gnueabihf/android"
    qemu="qemu-system-arm -M virt -cpu cortex-a15 -smp 2"
    console=ttyAMA0 ;;
*)
    echo "run-guest.sh: unknown ARCH '$arch' (x86_64 or arm)" >&2
    exit 2 ;;
esac
marker=QUIBEX-GUEST-EXIT

sh "$here/fetch-kernel.sh" "$arch" "$cache"
sh "$here/../../device/build-tun.sh" "$arch" "$cache"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quibex-guest.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
mkdir -p "$root/bin" "$root/opt" "$root/proc" "$root/sys" "$root/dev" "$root/tmp"

# Finds the library NAME in the ARCH's library folders.
find_lib() {
    for dir in $libdirs; do
        if [ -e "$dir/$1" ]; then
            echo "$dir/$1"
            return
        fi
    done
    echo "run-guest.sh: $1 not found in $libdirs" >&2
    exit 1
}

# Copies the libraries that ELF file $1 needs, and theirs, into /opt.
add_needed() {
    for lib in $("$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        [ -e "$root/opt/$lib" ] && continue
        path=$(find_lib "$lib")
        cp -L "$path" "$root/opt/$lib"
        add_needed "$path"
    done
}

for file in "$@"; do
    cp -L "$file" "$root/opt/"
done
for file in "$@"; do
    add_needed "$file"
    interp=$("$readelf" -l "$file" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
    if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
        mkdir -p "$root$(dirname "$interp")"
        cp -L "$(find_lib "$(basename "$interp")")" "$root$interp"
    fi
done
cp "$cache/busybox" "$root/bin/busybox"
cp "$cache/qrtr.ko" "$cache/qrtr-tun.ko" "$cache/qrtr-tun.version" "$root/"
cp "$script" "$root/guest-script.sh"

cat >"$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
export PATH=/bin:/opt LD_LIBRARY_PATH=/opt QUIBEX_GUEST=1 QUIBEX_REQUIRE_ROUTER=1
cd /opt
sh /guest-script.sh
echo "$marker=\$?"
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet) >"$tmp/initrd"

{
    timeout -k 10 "${QUIBEX_GUEST_TIMEOUT:-900}" $qemu -accel tcg -m 256 -nic none -nographic -no-reboot \
        -kernel "$cache/vmlinuz" -initrd "$tmp/initrd" \
        -append "console=$console quiet panic=-1" </dev/null || echo $? >"$tmp/qemu-status"
} | tee "$tmp/console"

status=$(tr -d '\r' <"$tmp/console" | sed -n "s/^$marker=\([0-9]*\)$/\1/p" | tail -n 1)
if [ -z "$status" ]; then
    echo "run-guest.sh: the guest reported no exit status (qemu's status: $(cat "$tmp/qemu-status" 2>/dev/null || echo 0), 124 is the time-out)" >&2
    exit 1
fi
exit "$status"
