#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the device's initramfs for ARCH into OUT: busybox, the init and its
# library (on-device/), the kernel modules in /lib/modules (the --virtio ones in
# /lib/modules/virtio), the tools in /usr/bin, the libraries in the loader's
# own folder, and every shared library that an ELF file among them needs,
# looked up in its RUNPATH (where $ORIGIN is the file's folder here), in the
# LIBPATH folders, then in this machine's folders for ARCH. The same files
# give the same OUT, byte for byte (a warm start's state is keyed on it).
# The job goes into the tar JOB_TAR, which the init unpacks into / on the
# device: the SCRIPT as /job.sh, the FILEs in /root, and the libraries they
# need that OUT does not have.
# The FILEs run with the libraries they link: a --file-lib FILE of the
# library's name first, then the one that their lookup finds. Where the
# device's folder has another file of that name (the build's library, which
# the tools keep), theirs goes to their own folder, /usr/local/lib, for their
# LD_LIBRARY_PATH. --verbose names the file that each of their libraries
# comes from.
# usage: initramfs.sh [--verbose] ARCH OUT JOB_TAR --busybox FILE --job SCRIPT
#            [--module FILE]... [--virtio FILE]... [--tool FILE]... [--lib FILE]... [--file FILE]...
#            [--file-lib FILE]... [--libpath DIR]...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=device/arch.sh
. "$here/arch.sh"
verbose=""
if [ "${1:-}" = --verbose ]; then
    verbose=1
    shift
fi
device_arch "$1"
out=$2 job_tar=$3
shift 3

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quibex-initramfs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
root=$tmp/root
libdir=$root$arch_guest_lib
own_lib=/usr/local/lib
mkdir -p "$root/bin" "$root/usr/bin" "$root/lib/modules/virtio" "$libdir" "$root/root" \
    "$root/proc" "$root/sys" "$root/dev" "$root/tmp"
cp "$here/on-device/init" "$root/init"
chmod +x "$root/init"
cp "$here/on-device/quibex-device.sh" "$root/lib/quibex-device.sh"

nl='
'
# The ELF files' paths here, one a line: the device's (tools, libraries)
# and the job's (its files).
device_elves="" job_elves="" file_libs="" libpath="" job_script=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || { echo "initramfs.sh: $1 needs a value" >&2; exit 2; }
    case $1 in
    --busybox) cp "$2" "$root/bin/busybox" ;;
    --job) job_script=$2 ;;
    --module) cp "$2" "$root/lib/modules/" ;;
    --virtio) cp "$2" "$root/lib/modules/virtio/" ;;
    --tool) cp -L "$2" "$root/usr/bin/"; device_elves="$device_elves$2$nl" ;;
    --lib) cp -L "$2" "$libdir/"; device_elves="$device_elves$2$nl" ;;
    --file) job_elves="$job_elves$2$nl" ;;
    --file-lib) file_libs="$file_libs$2$nl" ;;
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

# file_lib NAME: the --file-lib of that name.
file_lib() {
    found=""
    while IFS= read -r lib; do
        if [ -n "$lib" ] && [ "$(basename "$lib")" = "$1" ]; then found=$lib; fi
    done <<EOF
$file_libs
EOF
    [ -n "$found" ] && echo "$found"
}

# add_needed FILE [JOB]: copies the shared libraries that the ELF file FILE
# needs, and theirs, and its program interpreter; for a file of the job (JOB
# not empty), as the header says. A subshell: the recursion keeps each
# file's own variables.
add_needed() (
    file=$1 job=${2:-}
    dynamic=$("$arch_readelf" -d "$file" 2>/dev/null) || exit 0  # not an ELF file
    origin=$(dirname "$file")
    runpath=$(echo "$dynamic" | sed -n 's/.*(R.*PATH).*\[\(.*\)\]$/\1/p' |
        sed "s|\\\$ORIGIN|$origin|g; s|\\\${ORIGIN}|$origin|g" | tr : ' ')
    for lib in $(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        [ -z "$job" ] || [ ! -e "$root$own_lib/$lib" ] || continue
        [ -n "$job" ] || [ ! -e "$libdir/$lib" ] || continue
        # shellcheck disable=SC2086
        if [ -n "$job" ] && path=$(file_lib "$lib"); then
            : >"$tmp/used-$lib"
        elif ! path=$(find_lib "$lib" $runpath $libpath $arch_libdirs); then
            echo "quibex-device: $file needs $lib, which is in none of:$runpath$libpath $arch_libdirs" >&2
            exit 1
        fi
        to=$arch_guest_lib
        if [ -e "$libdir/$lib" ]; then
            if cmp -s "$path" "$libdir/$lib"; then
                [ -z "$verbose" ] || echo "quibex-device: $(basename "$file") gets $lib: the device's $arch_guest_lib/$lib, the same as $path" >&2
                continue
            fi
            to=$own_lib
            mkdir -p "$root$to"
        fi
        [ -z "$job" ] || [ -z "$verbose" ] || echo "quibex-device: $(basename "$file") gets $lib: $path, in $to on the device" >&2
        cp -L "$path" "$root$to/$lib"
        add_needed "$path" "$job" || exit 1
    done
    interp=$("$arch_readelf" -l "$file" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
    if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
        mkdir -p "$root$(dirname "$interp")"
        # shellcheck disable=SC2086
        cp -L "$(find_lib "$(basename "$interp")" $arch_libdirs)" "$root$interp"
    fi
)

# The device's files first, so that the job's files find its libraries there.
while IFS= read -r elf; do
    [ -z "$elf" ] || add_needed "$elf" || exit 1
done <<EOF
$device_elves
EOF
# The device's part, with every file's time and owner the same each time.
(
    cd "$root" && find . -exec touch -h -d @0 {} + &&
        find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --reproducible --quiet
) >"$out"
(cd "$root" && find . | LC_ALL=C sort) >"$tmp/device-files"

# The job's part: what it adds to the device's.
cp "$job_script" "$root/job.sh"
while IFS= read -r elf; do
    [ -z "$elf" ] || cp -L "$elf" "$root/root/"
done <<EOF
$job_elves
EOF
while IFS= read -r elf; do
    [ -z "$elf" ] || add_needed "$elf" job || exit 1
done <<EOF
$job_elves
EOF
while IFS= read -r lib; do
    [ -z "$lib" ] || [ -e "$tmp/used-$(basename "$lib")" ] ||
        echo "quibex-device: warning: no file of the job links $(basename "$lib") (--lib $lib)" >&2
done <<EOF
$file_libs
EOF
(cd "$root" && find . | LC_ALL=C sort) >"$tmp/all-files"
LC_ALL=C comm -13 "$tmp/device-files" "$tmp/all-files" >"$tmp/job-files"
(cd "$root" && tar -c -f - --owner=0 --group=0 --numeric-owner --no-recursion -T "$tmp/job-files") >"$job_tar"
