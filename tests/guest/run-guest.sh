#!/bin/sh
# Boots Debian's kernel for ARCH in QEMU with an initramfs holding busybox,
# the IPC router module (/qrtr.ko, not loaded) and the FILEs in /opt with the
# shared libraries they need; runs SCRIPT there with busybox sh, in /opt,
# and exits with its status.
# usage: run-guest.sh [--cache DIR] ARCH SCRIPT [FILE...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cache=./guest-cache
if [ "${1:-}" = --cache ]; then
    cache=$2
    shift 2
fi
[ $# -ge 2 ] || { echo "usage: run-guest.sh [--cache DIR] ARCH SCRIPT [FILE...]" >&2; exit 2; }
arch=$1 script=$2
shift 2

case $arch in
x86_64)
    qemu="qemu-system-x86_64 -smp 2"
    console=ttyS0
    readelf=readelf
    libdirs="/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/android"
    ;;
arm)
    qemu="qemu-system-arm -M virt -cpu cortex-a15 -smp 2"
    console=ttyAMA0
    readelf=arm-linux-gnueabihf-readelf
    libdirs="/usr/arm-linux-gnueabihf/lib /usr/lib/arm-linux-gnueabihf/android"
    ;;
*) echo "run-guest.sh: unknown ARCH '$arch' (x86_64 or arm)" >&2; exit 2 ;;
esac

sh "$here/fetch-kernel.sh" "$arch" "$cache"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
mkdir -p "$root/bin" "$root/lib" "$root/opt" "$root/proc" "$root/sys" "$root/dev" "$root/tmp"
cp "$cache/busybox" "$root/bin/busybox"
cp "$cache/qrtr.ko" "$root/qrtr.ko"
cp "$script" "$root/opt/guest-script.sh"
for f in "$@"; do
    cp -L "$f" "$root/opt/"
done

# The shared libraries the FILEs need, found by their NEEDED entries.
find_lib() {
    for d in $libdirs; do
        if [ -e "$d/$1" ]; then
            echo "$d/$1"
            return
        fi
    done
    echo "run-guest.sh: $1 not found for $arch in $libdirs" >&2
    exit 1
}
todo="$*"
while [ -n "$todo" ]; do
    set -- $todo
    todo=""
    for f in "$@"; do
        for lib in $("$readelf" -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            [ -e "$root/opt/$lib" ] || [ -e "$root/lib/$lib" ] && continue
            path=$(find_lib "$lib")
            cp -L "$path" "$root/lib/$lib"
            todo="$todo $root/lib/$lib"
        done
        interp=$("$readelf" -l "$f" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
        if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
            mkdir -p "$root$(dirname "$interp")"
            cp -L "$(find_lib "$(basename "$interp")")" "$root$interp"
        fi
    done
done

marker=quibex-guest-exit
cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
export PATH=/bin:/opt LD_LIBRARY_PATH=/opt QUIBEX_GUEST=1 QUIBEX_REQUIRE_ROUTER=1
cd /opt
sh /opt/guest-script.sh
echo "$marker=\$?"
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) > "$tmp/initrd"

# shellcheck disable=SC2086
timeout "${QUIBEX_GUEST_TIMEOUT:-900}" $qemu -m 256 -nographic -no-reboot \
    -kernel "$cache/vmlinuz" -initrd "$tmp/initrd" \
    -append "console=$console quiet panic=-1" </dev/null 2>&1 | tee "$tmp/console" || true

status=$(tr -d '\r' < "$tmp/console" | sed -n "s/^$marker=\([0-9]*\)$/\1/p" | tail -n 1)
if [ -z "$status" ]; then
    echo "run-guest.sh: the $arch guest ended without a result (crash, panic or time-out)" >&2
    exit 1
fi
exit "$status"
