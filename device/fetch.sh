#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fetches what the device of ARCH boots from Debian's archive into the download
# cache of this machine, and prints two lines: the kernel's folder (vmlinuz,
# the IPC router module qrtr.ko, its tunnel endpoint qrtr-tun.ko, built by
# build-tun.sh, and release: the kernel's uname -r) and the path of a static
# busybox. The cache is QUIBEX_CACHE, or quibex-ipc in
# XDG_CACHE_HOME (~/.cache); each package has a folder of its own named by its
# Debian version, e.g. arm/linux-6.1.195-1/ and arm/busybox-1.35.0-4+deb12u1+b1/.
# What is there already is not fetched again; several runs at once are safe.
# Nothing is installed. QUIBEX_VERBOSE=1 shows apt's own output.
# usage: fetch.sh ARCH
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=device/arch.sh
. "$here/arch.sh"
device_arch "$1"
arch=$1
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
cache=${QUIBEX_CACHE:-${XDG_CACHE_HOME:-$home/.cache}/quibex-ipc}
quiet=-qq apt_log=apt.log
[ "${QUIBEX_VERBOSE:-}" = 1 ] && quiet=-q apt_log=/dev/stderr
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo

# Sets kernel (the versioned image package), kernel_version and
# busybox_version from apt's lists; fails when they name no kernel.
resolve() {
    kernel="" kernel_version="" busybox_version=""
    eval "$(apt-cache show --no-all-versions "$arch_image:$arch_dpkg" "busybox-static:$arch_dpkg" 2>/dev/null |
        awk '/^Package:/ { package = $2 }
             package ~ /^linux-image/ && /^Depends:/ {
                 if (match($0, /linux-image-[^ ,]* \(= [^)]*\)/)) {
                     split(substr($0, RSTART, RLENGTH), d, /[ ()=]+/)
                     printf "kernel=\047%s\047 kernel_version=\047%s\047\n", d[1], d[2]
                 }
             }
             package == "busybox-static" && /^Version:/ { printf "busybox_version=\047%s\047\n", $2 }')"
    [ -n "$kernel" ] && [ -n "$busybox_version" ]
}

# The folders of the cache: a version's epoch (1:) is left out of its name.
folders() {
    kernel_dir=$cache/$arch/linux-$kernel_version
    busybox_dir=$cache/$arch/busybox-${busybox_version#*:}
}

# Downloads PACKAGE=VERSION into the work folder and unpacks there, in ./new,
# the files that match PATTERNs.
download() {
    package=$1
    shift
    rm -rf "$work/new" "$work"/*.deb
    # As root, apt downloads as its own user, _apt, where that user may write.
    [ -z "$sudo" ] && id -u _apt >/dev/null 2>&1 && chown _apt "$work"
    (cd "$work" && apt-get download $quiet "$package" >>"$apt_log" 2>&1) &&
        mkdir "$work/new" &&
        dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$work/new" --wildcards "$@"
}

# Moves the work folder's ./new to FOLDER of the cache: renamed into place
# whole, so that a run that does not wait for the lock never sees half of it.
settle() {
    mkdir -p "$(dirname "$1")" && rm -rf "$1.new" &&
        mv "$work/new" "$1.new" && mv "$1.new" "$1"
}

# Fetches what is missing.
fetch() {
    folders
    if [ ! -d "$kernel_dir" ]; then
        echo "quibex-device: downloading Debian's $kernel $kernel_version for the $arch device into $cache" >&2
        download "$kernel:$arch_dpkg=$kernel_version" './boot/vmlinuz-*' '*/qrtr.ko' || return 1
        (
            cd "$work/new" &&
                mv boot/vmlinuz-* vmlinuz &&
                mv "$(find lib -name qrtr.ko)" qrtr.ko &&
                echo "${kernel#linux-image-}" >release &&
                rm -rf boot lib
        ) && settle "$kernel_dir" || return 1
    fi
    if [ ! -d "$busybox_dir" ]; then
        download "busybox-static:$arch_dpkg=$busybox_version" './bin/busybox' &&
            mv "$work/new/bin/busybox" "$work/new/busybox" && rmdir "$work/new/bin" &&
            settle "$busybox_dir" || return 1
    fi
}

mkdir -p "$cache"
work=$(mktemp -d "${TMPDIR:-/tmp}/quibex-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! { resolve && folders && [ -f "$kernel_dir/qrtr-tun.ko" ] && [ -d "$busybox_dir" ]; }; then
    exec 9>"$cache/.lock"
    flock 9  # one fetch at a time on this machine, apt-get update included
    if ! { resolve && fetch; }; then
        echo "quibex-device: no kernel for the $arch device in apt's package lists (missing or out of date): updating them with apt-get update" >&2
        $sudo apt-get update $quiet >&2 || echo "quibex-device: apt-get update failed" >&2
        if ! { resolve && fetch; }; then
            [ -f "$work/apt.log" ] && cat "$work/apt.log" >&2
            echo "quibex-device: cannot fetch the kernel for the $arch device (package $arch_image:$arch_dpkg)" >&2
            exit 1
        fi
    fi
    # The source is the same for both architectures: kept once.
    [ -f "$kernel_dir/qrtr-tun.ko" ] ||
        "$here/build-tun.sh" "$arch" "$kernel_version" "$kernel_dir" "$cache/source/qrtr-$kernel_version"
fi
echo "$kernel_dir"
echo "$busybox_dir/busybox"
