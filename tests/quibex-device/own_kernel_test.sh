#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs on this machine: quibex-device --kernel-image with a user's kernel,
# stood in for by Debian's of the download cache given as files
# (own_kernel_files.py): OLD's image and NEW's, each with its modules as a
# folder (modules) and as a tar (modules.tar.gz), and without the router's
# module (no-router) or its tunnel endpoint's (no-tunnel). Refused before
# anything boots, with exit 2 and one line: a kernel without the router (it
# names CONFIG_QRTR and --no-router), NEW's modules beside OLD's image (both
# releases named), --remote without the tunnel endpoint (CONFIG_QRTR_TUN;
# demo runs its first half, then refuses its second so), an image of another architecture, a file that is no
# kernel, --kernel beside --kernel-image, OLD's build folder (kernel-build)
# beside NEW's image. Booted: run without the tunnel endpoint (the router is
# there), --remote with the tunnel endpoint that --kernel-build OLD's build
# folder builds, --no-router without the router, and each
# image and its modules a second time from the state that the first saved
# (a warm start, with -v). The guest suites with these kernels are tests of their own
# (cmake/guest-test.cmake).
# usage: own_kernel_test.sh DEVICE ARCH BUILD OLD NEW
set -u
device=$1 arch=$2 build=$3 old=$4 new=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
out=$tmp/harness.out
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"

# The files are made by the test's fixture, from the kernels of the cache;
# when Debian's archive no longer has one, there are none, and the test is
# skipped.
[ -f "$old/vmlinuz" ] && [ -f "$new/vmlinuz" ] || exit 77
old_release=$(ls "$old/modules/lib/modules")
new_release=$(ls "$new/modules/lib/modules")

# shellcheck source=tests/quibex-device/runs.sh
. "$(dirname "$0")/runs.sh"

other=arm
[ "$arch" != arm ] || other=x86_64
router_count='grep -c "^QIPCRTR " /proc/net/protocols || :'

echo "== refused before the boot"
refused "CONFIG_QRTR=m" --arch "$arch" --kernel-image "$old/vmlinuz" --modules "$old/no-router" run true
refused "or boot it anyway with --no-router" --arch "$arch" --kernel-image "$old/vmlinuz" --modules "$old/no-router" --serve run true
refused "has the modules of $new_release, not of the kernel's release $old_release" --arch "$arch" \
    --kernel-image "$old/vmlinuz" --modules "$new/modules" run true
refused "has the modules of $new_release, not of the kernel's release $old_release" --arch "$arch" \
    --kernel-image "$old/vmlinuz" --modules "$new/modules.tar.gz" run true
refused "CONFIG_QRTR_TUN=m" --arch "$arch" --kernel-image "$old/vmlinuz" --modules "$old/no-tunnel" --remote run true
cp "$old/vmlinuz" "$tmp/vmlinuz"
refused "for $arch, not for the $other device" --arch "$other" --kernel-image "$tmp/vmlinuz" run true
refused "is no kernel image" --arch "$arch" --kernel-image "$build/libquibex-ipc.so" run true
refused "is no kernel image" --arch "$arch" --kernel-image "$old/modules/lib/modules/$old_release/modules.order" run true
refused "--kernel-image and --kernel both say" --arch "$arch" --kernel 5.10 --kernel-image "$old/vmlinuz" run true

echo "== without the tunnel endpoint, run works; without the router, --no-router"
device 0 1 "" --kernel-image "$old/vmlinuz" --modules "$old/no-tunnel" run sh -c "$router_count"
device 0 0 "" --kernel-image "$old/vmlinuz" --modules "$old/no-router" --no-router run sh -c "$router_count"

echo "== without --modules the kernel must have the router built in, or the device says so"
"$device" --arch "$arch" --build "$build" --timeout 240 --kernel-image "$old/vmlinuz" run true \
    >"$tmp/out" 2>"$tmp/err" </dev/null
got=$?
sed 's/^/  | /' "$tmp/out" "$tmp/err"
[ "$got" = 125 ] || fail "a kernel without its modules exited $got, not 125"
grep -qF "the kernel has no IPC router (CONFIG_QRTR), built in or in /lib/modules" "$tmp/out" "$tmp/err" ||
    fail "a kernel without its modules: no line saying that it has no IPC router"

echo "== demo without the tunnel endpoint: its first half, then its second refused"
"$device" --arch "$arch" --build "$build" --timeout 240 --kernel-image "$new/vmlinuz" --modules "$new/no-tunnel" \
    demo >"$tmp/out" 2>"$tmp/err" </dev/null
got=$?
sed 's/^/  | /' "$tmp/out" "$tmp/err"
[ "$got" = 2 ] || fail "demo without the tunnel endpoint exited $got, not 2"
grep -q "^5 sent, 5 received" "$tmp/out" || fail "demo without the tunnel endpoint: no first half"
grep -q "another processor" "$tmp/out" && fail "demo without the tunnel endpoint: a second half"
grep -F "for demo's second half (the server on another processor): no qrtr-tun.ko" "$tmp/err" |
    grep -qF "CONFIG_QRTR_TUN=m" || fail "demo without the tunnel endpoint: no line naming CONFIG_QRTR_TUN"

echo "== --kernel-build: the tunnel endpoint built against the kernel's build folder"
# Its messages say that it is built, once; the remote node serves on it.
device 0 "qrtr_tun" "" --kernel-image "$old/vmlinuz" --modules "$old/no-tunnel" --kernel-build "$old/kernel-build" \
    --remote run sh -c 'lsmod | grep -o "^qrtr_tun"; grep -q "serving service 7000" /tmp/quibex-remote-node.log'
refused "is the build of $old_release, the kernel's release is $new_release" --arch "$arch" --kernel-image "$new/vmlinuz" \
    --modules "$new/no-tunnel" --kernel-build "$old/kernel-build" --remote run true

echo "== the second start is warm"
# Each run with -v, whose state is that of -v runs, and which says how it
# started; the program's line comes last on the console.
series='uname -r | cut -d. -f1,2 | sed "s/-.*//"'
for kernel in "$old/vmlinuz $old/modules" "$new/vmlinuz $new/modules.tar.gz"; do
    # shellcheck disable=SC2086  # the image and its modules
    set -- $kernel
    want=$(basename "$(dirname "$1")")
    for run in first second; do
        "$device" --arch "$arch" --build "$build" --timeout 240 -v --kernel-image "$1" --modules "$2" \
            run sh -c "$series" >"$tmp/out" 2>"$tmp/err" </dev/null
        got=$?
        [ "$got" = 0 ] || fail "the $run run of $1 exited $got, not 0"
        [ "$(tail -n 1 "$tmp/out")" = "$want" ] || fail "the $run run of $1 did not print $want last"
        grep "^quibex-device: a \(warm start\|cold boot\)" "$tmp/err" | sed 's/^/  | /'
    done
    grep -q "^quibex-device: a warm start" "$tmp/err" || fail "the second start of $1 was not warm"
done

finish own-kernel
