#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fetches what the device of ARCH boots with Debian's KERNEL (5.10, 6.1 or
# 6.12; default 6.1) from Debian's archive into the download cache of this
# machine, and prints two lines: the kernel's folder (vmlinuz, the IPC router
# module qrtr.ko, its tunnel endpoint qrtr-tun.ko, built by build-tun.sh,
# virtio/: the modules of the virtio block device that a warm start hands the
# job in on, and release: the kernel's uname -r) and the path of a static busybox.
#
# The cache is QUIBEX_CACHE, or quibex-ipc in XDG_CACHE_HOME (~/.cache):
#   apt/RELEASE/          apt's configuration, package lists and state for
#                         Debian RELEASE (bookworm, bullseye), of amd64, armhf
#                         and arm64: the system's own apt and dpkg are left alone
#   ARCH/linux-VERSION/   a kernel, by its Debian version (epoch left out):
#                         also image and packages, the packages it came from
#   ARCH/linux-KERNEL     a link to the version chosen for KERNEL, once complete
#   ARCH/busybox-VERSION/ and its link ARCH/busybox
#   source/qrtr-VERSION/  the router's sources of a kernel version, for all ARCHs
# The version chosen is the newest whose image, headers and source are all in
# the archive; it stays until its link is removed. Nothing is installed;
# several runs at once are safe. QUIBEX_VERBOSE=1 shows apt's own output;
# QUIBEX_MIRROR is the archive (http://deb.debian.org, with debian/ and
# debian-security/).
# Exit status: 1 the kernel could not be fetched or its module built; 77
# Debian's archive no longer has the kernel (the tests count that as skipped).
# usage: fetch.sh ARCH [KERNEL]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=device/arch.sh
. "$here/arch.sh"
device_arch "$1"
arch=$1 series=${2:-$device_kernel_default}
device_kernel "$series"
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
cache=${QUIBEX_CACHE:-${XDG_CACHE_HOME:-$home/.cache}/quibex-ipc}
mirror=${QUIBEX_MIRROR:-http://deb.debian.org}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
quiet=-qq apt_log=apt.log
[ "${QUIBEX_VERBOSE:-}" = 1 ] && quiet=-q apt_log=/dev/stderr
kernel_link=$cache/$arch/linux-$series
busybox_link=$cache/$arch/busybox

say() {
    echo "quibex-device: $*" >&2
}

# kernel_complete: the kernel's folder has all it needs.
kernel_complete() {
    [ -f "$kernel_link/qrtr-tun.ko" ] && [ -f "$kernel_link/virtio/virtio_blk.ko" ]
}

# Done already: nothing to look up, no lock to wait for.
if kernel_complete && [ -f "$busybox_link/busybox" ]; then
    echo "$kernel_link"
    echo "$busybox_link/busybox"
    exit 0
fi

# interruptible CMD...: runs CMD in the background and waits for it. sh runs a
# trap only after the foreground command has ended; this way INT and TERM end
# the script at once, and the EXIT trap ends CMD.
child=""
interruptible() {
    "$@" &
    child=$!
    wait "$child" || { child=""; return 1; }
    child=""
}

# fail MESSAGE / gone MESSAGE: ends with status 1 / 77, apt's output first.
fail() {
    [ "$apt_log" = /dev/stderr ] || [ ! -s "$work/$apt_log" ] || cat "$work/$apt_log" >&2
    say "$*"
    exit 1
}
gone() {
    say "$*"
    exit 77
}

# Names and versions from apt's metadata go into file names and apt's
# arguments: only Debian's characters pass.
package_name() {
    case $1 in
    [a-z0-9]*) case $1 in *[!a-z0-9+.:-]*) return 1 ;; esac ;;
    *) return 1 ;;
    esac
}
version_name() {
    case $1 in
    [0-9]*) case $1 in *[!A-Za-z0-9.+~:-]*) return 1 ;; esac ;;
    *) return 1 ;;
    esac
}

# apt_setup RELEASE: writes the private apt configuration of Debian RELEASE
# (its main component, updates and security) and points APT_CONFIG at it.
apt_setup() {
    dir=$cache/apt/$1
    mkdir -p "$dir/lists/partial" "$dir/archives/partial"
    : >>"$dir/status"
    # bullseye-security has no armhf lists.
    security=""
    [ "$1" != bullseye ] || security="arch=amd64,arm64 "
    host=$(dpkg --print-architecture)
    architectures="\"$host\";"
    for a in amd64 armhf arm64; do
        [ "$a" = "$host" ] || architectures="$architectures \"$a\";"
    done
    cat >"$dir/sources.list.new" <<EOF
deb [signed-by=$keyring] $mirror/debian $1 main
deb [signed-by=$keyring] $mirror/debian $1-updates main
deb [${security}signed-by=$keyring] $mirror/debian-security $1-security main
EOF
    cat >"$dir/apt.conf.new" <<EOF
Dir::State "$dir";
Dir::State::Lists "$dir/lists";
Dir::State::status "$dir/status";
Dir::Cache "$dir";
Dir::Cache::archives "$dir/archives";
Dir::Etc::sourcelist "$dir/sources.list";
Dir::Etc::sourceparts "$dir/sources.list.d";
APT::Architecture "$host";
APT::Architectures { $architectures };
Acquire::Languages "none";
APT::Sandbox::User "$(id -un)";
EOF
    mv "$dir/sources.list.new" "$dir/sources.list"
    mv "$dir/apt.conf.new" "$dir/apt.conf"
    APT_CONFIG=$dir/apt.conf
    export APT_CONFIG
}

# lists RELEASE: the release's main lists for the kernel's architecture are there.
lists() {
    ls "$cache/apt/$1/lists/"*"_dists_$1_main_binary-${arch_kernel_dpkg}_Packages"* >/dev/null 2>&1
}

# update RELEASE: updates the private package lists of RELEASE.
update() {
    apt_setup "$1"
    say "updating the package lists of Debian $1 in $cache/apt/$1"
    interruptible apt-get update $quiet >"$work/update.log" 2>&1 || true
    if [ "$apt_log" = /dev/stderr ]; then cat "$work/update.log" >&2; else cat "$work/update.log" >>"$apt_log"; fi
    lists "$1" && return 0
    if grep -q "$1 Release' does not have a Release file" "$work/update.log"; then
        gone "Debian's archive ($mirror) no longer has $1, whose kernel $series is asked for: skipped"
    fi
    fail "cannot update the package lists of Debian $1"
}

# madison PACKAGE...: "PACKAGE ARCH VERSION" for each version in the lists.
madison() {
    apt-cache madison "$@" 2>/dev/null | awk -F ' [|] ' '{
        sub(/:.*/, "", $1); n = split($3, w, " ")
        gsub(/ /, "", $1); gsub(/ /, "", $2); print $1, w[n - 1], $2 }'
}

# candidates: lists in ./candidates, newest first, the kernel versions whose
# image (unsigned or signed), headers, their common part, this machine's
# kbuild and source are all in the lists, a line each:
#   VERSION RELEASE IMAGE[,IMAGE] HEADERS COMMON KBUILD SOURCE
# with each package as PACKAGE[:ARCH]=VERSION; fails when there is none.
candidates() {
    apt_setup "$kernel_suite"
    host=$(dpkg --print-architecture)
    headers=$(apt-cache pkgnames "linux-headers-$series." 2>/dev/null |
        grep -E "^linux-headers-$kernel_abi_re-$arch_flavour\$" || true)
    [ -n "$headers" ] || return 1
    # shellcheck disable=SC2086
    madison $headers | grep " $arch_kernel_dpkg " >"$work/headers" || return 1
    : >"$work/complete"
    while read -r name _ version; do
        { package_name "$name" && version_name "$version"; } || continue
        # The headers name their common part and kbuild.
        depends=$(apt-cache show "$name:$arch_kernel_dpkg=$version" 2>/dev/null |
            sed -n 's/^Depends: //p' | tr ',' '\n' | sed 's/^ *//; s/ .*//')
        common=$(echo "$depends" | grep -E '^linux-headers-.*-common$' | head -n 1)
        kbuild=$(echo "$depends" | grep -E '^linux-kbuild-' | head -n 1)
        { package_name "$common" && package_name "$kbuild"; } || continue
        r=${name#linux-headers-}
        madison "linux-image-$r" "linux-image-$r-unsigned" "$common" "$kbuild" "linux-source-$series" >"$work/found"
        # The unsigned image first: it comes from the same source as the headers.
        images=""
        for candidate in "linux-image-$r-unsigned" "linux-image-$r"; do
            if grep -Fqx "$candidate $arch_kernel_dpkg $version" "$work/found"; then
                images="$images${images:+,}$candidate:$arch_kernel_dpkg=$version"
            fi
        done
        if [ -n "$images" ] && grep -Fqx "$common $arch_kernel_dpkg $version" "$work/found" &&
            grep -Fqx "$kbuild $host $version" "$work/found" &&
            grep -Fqx "linux-source-$series $host $version" "$work/found"; then
            echo "$version $r $images $name:$arch_kernel_dpkg=$version $common=$version" \
                "$kbuild:$host=$version linux-source-$series=$version" >>"$work/complete"
        fi
    done <"$work/headers"
    sort -rV -k1,1 "$work/complete" >"$work/candidates"
    [ -s "$work/candidates" ]
}

# download PACKAGE=VERSION PATTERN...: downloads it into the work folder and
# unpacks there, in ./new, the files that match PATTERNs.
download() {
    package=$1
    shift
    rm -rf "$work/new" "$work"/*.deb
    interruptible apt-get download $quiet "$package" >>"$apt_log" 2>&1 &&
        mkdir "$work/new" &&
        dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$work/new" --wildcards "$@"
}

# download_image IMAGES WHAT PATTERN...: downloads the files of PATTERNs from
# the first of IMAGES (IMAGE[,IMAGE...]) that the archive still has, saying
# that it downloads WHAT of it; $image is the one taken.
download_image() {
    image_list=$1 what=$2
    shift 2
    for image in $(echo "$image_list" | tr , ' '); do
        say "downloading $what Debian's ${image%%=*} ${image#*=} for the $arch device"
        download "$image" "$@" && return 0
    done
    return 1
}

# settle FOLDER: moves the work folder's ./new to FOLDER of the cache, renamed
# into place whole so that a run that does not take the lock never sees half.
settle() {
    mkdir -p "$(dirname "$1")" && rm -rf "$1.new" &&
        mv "$work/new" "$1.new" && mv "$1.new" "$1"
}

# link NAME FOLDER: points the link NAME of the cache at FOLDER, in one step.
link() {
    ln -sfn "$(basename "$2")" "$1.new" && mv -T "$1.new" "$1"
}

# The virtio modules that the block device needs, in the order they load; the
# kernel may have some of them built in.
virtio_modules="virtio_ring virtio virtio_mmio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_blk"

# get_virtio KERNEL_DIR IMAGE[,IMAGE]: adds virtio/, the virtio modules of the
# kernel's image (a folder of a cache made before it had them gets them too).
get_virtio() {
    download_image "$2" "the virtio modules of" '*/drivers/virtio/*' '*/drivers/block/virtio_blk.ko*' || return 1
    (
        cd "$work/new" && mkdir virtio &&
            for name in $virtio_modules; do
                module=$(find lib -name "$name.ko*")
                case $module in
                "") ;;
                *.xz) xz -dc "$module" >"virtio/$name.ko" ;;
                *) mv "$module" "virtio/$name.ko" ;;
                esac
            done &&
            [ -f virtio/virtio_blk.ko ] && mv virtio "$1/virtio.new" && rm -rf "$1/virtio" &&
            mv "$1/virtio.new" "$1/virtio"
    )
}

# get_kernel: downloads the newest of the candidates whose files the archive
# has (the lists may name a file that has left it), builds its tunnel module
# and links it; fails when none could be downloaded, ends the run when the
# module does not build.
get_kernel() {
    while read -r kernel_version release images build_packages; do
        kernel_dir=$cache/$arch/linux-${kernel_version#*:}
        if [ ! -f "$kernel_dir/release" ]; then
            download_image "$images" "the kernel of" './boot/vmlinuz-*' '*/qrtr.ko*' || continue
            (
                cd "$work/new" &&
                    mv boot/vmlinuz-* vmlinuz &&
                    module=$(find lib -name 'qrtr.ko*') &&
                    case $module in
                    *.xz) xz -dc "$module" >qrtr.ko ;;
                    *) mv "$module" qrtr.ko ;;
                    esac &&
                    echo "$release" >release &&
                    echo "$image" >image &&
                    echo "$build_packages" | tr ' ' '\n' >packages &&
                    rm -rf boot lib
            ) && settle "$kernel_dir" || return 1
        fi
        if [ ! -f "$kernel_dir/qrtr-tun.ko" ]; then
            status=0
            "$here/build-tun.sh" "$arch" "$kernel_dir" "$cache/source/qrtr-${kernel_version#*:}" || status=$?
            [ $status = 3 ] && continue  # its packages have left the archive
            [ $status = 0 ] || exit 1
        fi
        if [ ! -f "$kernel_dir/virtio/virtio_blk.ko" ]; then
            get_virtio "$kernel_dir" "$images" || continue
        fi
        link "$kernel_link" "$kernel_dir"
        return 0
    done <"$work/candidates"
    return 1
}

# get_busybox: downloads bookworm's static busybox for the device's programs
# and links it; fails when apt cannot.
get_busybox() {
    apt_setup bookworm
    busybox_version=$(apt-cache show --no-all-versions "busybox-static:$arch_dpkg" 2>/dev/null |
        sed -n 's/^Version: //p' | head -n 1)
    version_name "$busybox_version" || return 1
    busybox_dir=$cache/$arch/busybox-${busybox_version#*:}
    if [ ! -f "$busybox_dir/busybox" ]; then
        say "downloading Debian's busybox-static $busybox_version for the $arch device"
        download "busybox-static:$arch_dpkg=$busybox_version" './bin/busybox' &&
            mv "$work/new/bin/busybox" "$work/new/busybox" && rmdir "$work/new/bin" &&
            settle "$busybox_dir" || return 1
    fi
    link "$busybox_link" "$busybox_dir"
}

mkdir -p "$cache/$arch"
work=$(mktemp -d "${TMPDIR:-/tmp}/quibex-fetch.XXXXXX")
trap '[ -z "$child" ] || kill "$child" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work"
exec 9>"$cache/.lock"
if ! flock -n 9; then
    say "waiting for another run's download into $cache"
    interruptible flock 9  # one fetch at a time on this machine, apt-get update included
fi

# With lists that are missing or out of date (a version that has left the
# archive), the lists are updated once and the lookup done again.
if ! kernel_complete; then
    if ! { lists "$kernel_suite" && candidates && get_kernel; }; then
        update "$kernel_suite"
        candidates || gone "no version of Debian's $series kernel for the $arch device has its image, headers and source in Debian's archive: skipped"
        get_kernel || fail "cannot download Debian's $series kernel for the $arch device (none of: $(cut -d' ' -f1 "$work/candidates" | tr '\n' ' '))"
    fi
fi
if [ ! -f "$busybox_link/busybox" ]; then
    if ! { lists bookworm && get_busybox; }; then
        update bookworm
        get_busybox || fail "cannot download Debian's busybox-static for the $arch device"
    fi
fi
echo "$kernel_link"
echo "$busybox_link/busybox"
