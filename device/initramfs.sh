#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the device's initramfs for ARCH into OUT: busybox, the init and its
# library (guest/), the kernel modules in /lib/modules, the tools in /usr/bin,
# the libraries in the loader's own folder, the job's FILEs in /root, and
# every shared library that an ELF file among them needs, looked up in its
# RUNPATH, in the LIBPATH folders, then in this machine's folders for ARCH.
# usage: initramfs.sh ARCH OUT --busybox FILE --job SCRIPT [--module FILE]...
#            [--tool FILE]... [--lib FILE]... [--file FILE]... [--libpath DIR]...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=device/arch.sh
. "$here/arch.sh"
device_arch "$1"
out=$2
shift 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quibex-initramfs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
libdir=$root$arch_guest_lib
mkdir -p "$root/bin" "$root/usr/bin" "$root/lib/modules" "$libdir" "$root/root" \
    "$root/proc" "$root/sys" "$root/dev" "$root/tmp"
cp "$here/guest/init" "$root/init"
chmod +x "$root/init"
cp "$here/guest/device.sh" "$root/lib/quibex-device.sh"

# add FOLDER FILE: copies FILE (followed if a link) into FOLDER of the device.
add() {
    cp -L "$2" "$root$1/"
    elves="$elves$1/$(basename "$2")$nl"
}

nl='
'
elves="" libpath=""
while [ $# -gt 0 ]; do
    case $1 in
    --busybox) cp "$2" "$root/bin/busybox" ;;
    --job) cp "$2" "$root/job.sh" ;;
    --module) cp "$2" "$root/lib/modules/" ;;
    --tool) add /usr/bin "$2" ;;
    --lib) add "$arch_guest_lib" "$2" ;;
    --file) add /root "$2" ;;
    --libpath) libpath="$libpath $2" ;;
    *) echo "initramfs.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
    shift 2
done

# find_lib NAME FOLDER...: the first FOLDER/NAME.
find_lib() {
    name=$1
    shift
    for dir in "$@"; do
        [ -e "$dir/$name" ] && { echo "$dir/$name"; return; }
    done
    return 1
}

# add_needed FILE: copies the shared libraries that the ELF file FILE needs,
# and theirs, and its program interpreter.
add_needed() {
    dynamic=$("$arch_readelf" -d "$1" 2>/dev/null) || return 0  # not an ELF file
    runpath=$(echo "$dynamic" | sed -n 's/.*(R.*PATH).*\[\(.*\)\]$/\1/p' |
        sed "s|\$ORIGIN|$(dirname "$1")|g" | tr : ' ')
    for lib in $(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        [ -e "$libdir/$lib" ] && continue
        # shellcheck disable=SC2086
        if ! path=$(find_lib "$lib" $runpath $libpath $arch_libdirs); then
            echo "quibex-device: $1 needs $lib, which is in none of:$runpath$libpath $arch_libdirs" >&2
            exit 1
        fi
        cp -L "$path" "$libdir/$lib"
        add_needed "$path"
    done
    interp=$("$arch_readelf" -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
    if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
        mkdir -p "$root$(dirname "$interp")"
        # shellcheck disable=SC2086
        cp -L "$(find_lib "$(basename "$interp")" $arch_libdirs)" "$root$interp"
    fi
}

while IFS= read -r elf; do
    if [ -n "$elf" ]; then add_needed "$root$elf"; fi
done <<EOF
$elves
EOF
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet) >"$out"
