#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# SIGTERM to quibex-device during a first run's download of the kernel, and
# during its tunnel module's build (the download of the kernel's source, the
# compiler's run):
# quibex-device exits with 143 and takes them with it, no process of theirs
# left running and no scratch folder left behind. A private cache, and
# stand-ins for apt-get and apt-cache that serve packages made here, one of
# them as slowly as a large download, and for make.
# usage: fetch_stop_test.sh QUIBEX_DEVICE BUILD (the native build folder)
set -u
device=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=$tmp/out
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"

# The packages of Debian's 6.1 for the x86_64 device, as small stand-ins.
archive=$tmp/archive
mkdir -p "$archive"
# deb NAME PATH=CONTENT...: the package NAME, of files at PATHs.
deb() {
    name=$1
    shift
    root=$tmp/deb/$name
    mkdir -p "$root/DEBIAN"
    printf 'Package: %s\nVersion: 6.1.195-1\nArchitecture: amd64\nMaintainer: test <test@localhost>\nDescription: %s\n' \
        "$name" "stand-in" >"$root/DEBIAN/control"
    for file; do
        mkdir -p "$root/$(dirname "${file%%=*}")"
        printf '%s\n' "${file#*=}" >"$root/${file%%=*}"
    done
    dpkg-deb --root-owner-group -b "$root" "$archive/$name.deb" >/dev/null || fail "cannot make $name.deb"
}
modules=lib/modules/6.1.0-59-amd64/kernel
deb linux-image-6.1.0-59-amd64-unsigned boot/vmlinuz-6.1.0-59-amd64=kernel "$modules/net/qrtr/qrtr.ko=qrtr" \
    "$modules/drivers/virtio/virtio.ko=virtio" "$modules/drivers/block/virtio_blk.ko=virtio_blk"
mkdir -p "$tmp/src/linux-source-6.1/net/qrtr" "$tmp/deb/linux-source-6.1/usr/src"
echo tun >"$tmp/src/linux-source-6.1/net/qrtr/tun.c"
echo qrtr >"$tmp/src/linux-source-6.1/net/qrtr/qrtr.h"
tar -cJf "$tmp/deb/linux-source-6.1/usr/src/linux-source-6.1.tar.xz" -C "$tmp/src" linux-source-6.1
deb linux-source-6.1
deb linux-headers-6.1.0-59-amd64 usr/src/linux-headers-6.1.0-59-amd64/Makefile=headers
deb linux-headers-6.1.0-59-common usr/src/linux-headers-6.1.0-59-common/Makefile=common
deb linux-kbuild-6.1 usr/lib/linux-kbuild-6.1/kbuild=kbuild
for name in linux-headers-6.1.0-59-amd64 linux-headers-6.1.0-59-common linux-kbuild-6.1; do
    printf '%s amd64 6.1.195-1\n' "$name" >>"$archive/madison"
done
printf '%s amd64 6.1.195-1\n' linux-image-6.1.0-59-amd64-unsigned linux-source-6.1 >>"$archive/madison"

mkdir "$tmp/bin"
# apt-get: update writes the release's lists, download copies a package
# here; the package named by SLOW takes ten minutes. Its pids go to STATE/pids.
cat >"$tmp/bin/apt-get" <<'EOF'
#!/bin/sh
dir=$(dirname "$APT_CONFIG")
packages=""
for arg; do
    case $arg in
    -*) ;;
    update | download) command=$arg ;;
    *) package=${arg%%=*} packages="$packages ${package%%:*}" ;;
    esac
done
case $command in
update)
    release=$(sed -n 's/^deb .* \([a-z]*\) main$/\1/p' "$dir/sources.list" | head -n 1)
    for arch in amd64 armhf arm64; do
        : >"$dir/lists/stand-in_dists_${release}_main_binary-${arch}_Packages"
    done ;;
download)
    for package in $packages; do
        if [ "$package" = "$SLOW" ]; then
            sleep 600 &
            printf '%s\n%s\n' $$ $! >>"$STATE/pids"
            wait
        fi
        cp "$ARCHIVE/$package.deb" .
    done ;;
esac
EOF
# make: a module's build (M=...) that takes ten minutes when SLOW is make and
# then fails; any other, this machine's make.
cat >"$tmp/bin/make" <<'EOF'
#!/bin/sh
case " $* " in
*" M="*)
    if [ "$SLOW" = make ]; then
        sleep 600 &
        printf '%s\n%s\n' $$ $! >>"$STATE/pids"
        wait
    fi
    exit 1 ;;
esac
PATH=${PATH#*:} exec make "$@"
EOF
cat >"$tmp/bin/apt-cache" <<'EOF'
#!/bin/sh
case $1 in
pkgnames) awk '{print $1}' "$ARCHIVE/madison" ;;
madison)
    shift
    for name; do
        awk -v name="$name" '$1 == name {print $1 " | " $3 " | file:/stand-in bookworm/main " $2 " Packages"}' \
            "$ARCHIVE/madison"
    done ;;
show)
    case $* in
    *busybox*) printf 'Package: busybox-static\nVersion: 1:1.35.0-4\n' ;;
    *) printf 'Package: linux-headers-6.1.0-59-amd64\nVersion: 6.1.195-1\nDepends: %s, %s\n' \
        'linux-headers-6.1.0-59-common (= 6.1.195-1)' 'linux-kbuild-6.1 (>= 6.1.195-1)' ;;
    esac ;;
esac
EOF
chmod +x "$tmp/bin/"*

# alive PIDS...: prints those still running (an ended one whose parent has
# gone may wait a while as a zombie for its new parent to reap it).
alive() {
    for pid; do
        case $(ps -o stat= -p "$pid") in
        "" | Z*) ;;
        *) printf '%s,' "$pid" ;;
        esac
    done
}

# stopped SLOW WHEN: TERM to quibex-device while it downloads SLOW.
stopped() {
    echo "== TERM $2"
    state=$tmp/state-$1
    mkdir -p "$state" "$tmp/scratch-$1"
    : >"$state/pids"
    PATH="$tmp/bin:$PATH" QUIBEX_CACHE="$tmp/cache-$1" QUIBEX_MIRROR="file://$tmp/no-mirror" \
        TMPDIR="$tmp/scratch-$1" ARCHIVE="$archive" STATE="$state" SLOW="$1" \
        "$device" --arch x86_64 --kernel 6.1 --build "$build" run true >"$tmp/out" 2>&1 </dev/null &
    run=$!
    tries=0
    until [ "$(wc -l <"$state/pids")" = 2 ]; do
        tries=$((tries + 1))
        if [ $tries -gt 600 ] || ! kill -0 $run 2>/dev/null; then
            cat "$tmp/out"
            fail "quibex-device did not reach $1"
            kill -KILL $run 2>/dev/null
            return
        fi
        sleep 0.1
    done
    [ -n "$(ls "$tmp/scratch-$1")" ] || fail "no scratch folder during the download"
    kill -TERM $run
    tries=0
    while kill -0 $run 2>/dev/null; do
        tries=$((tries + 1))
        [ $tries -le 50 ] || { fail "quibex-device still runs 5 s after TERM"; kill -KILL $run; break; }
        sleep 0.1
    done
    wait $run
    got=$?
    cat "$tmp/out"
    [ $got = 143 ] || fail "quibex-device ended by TERM exited $got, not 143"
    # A second to let anything that was ended go.
    pids=$(cat "$state/pids")
    tries=0
    # shellcheck disable=SC2086  # the pids, split
    while [ -n "$(alive $pids)" ] && [ $tries -lt 10 ]; do
        tries=$((tries + 1))
        sleep 0.1
    done
    # shellcheck disable=SC2086
    left=$(alive $pids)
    [ -z "$left" ] || fail "the download goes on after quibex-device has ended: $(ps -o pid=,args= -p "${left%,}")"
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null
    [ -z "$(ls "$tmp/scratch-$1")" ] || fail "scratch folders left: $(ls "$tmp/scratch-$1")"
    [ ! -e "$tmp/cache-$1/x86_64/linux-6.1" ] || fail "a link to a kernel that was not fetched"
}

stopped linux-image-6.1.0-59-amd64-unsigned "during the kernel's download"
stopped linux-source-6.1 "during the tunnel module's build: its source's download"
stopped make "during the tunnel module's build: the compiler's run"
finish fetch-stop
