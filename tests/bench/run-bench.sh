#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmark for ARCH (x86_64 or arm; default arm) and runs it in
# the QEMU guest on Debian's kernel with its IPC router; prints its table.
# usage: tests/bench/run-bench.sh [x86_64|arm] [ROUND_TRIPS [LOOKUPS]]
set -eu
cd "$(dirname "$0")/../.."
arch=${1:-arm}
[ $# -gt 0 ] && shift
case $arch in
x86_64) preset=host build=build ;;
arm) preset=arm build=build-arm ;;
*) echo "usage: run-bench.sh [x86_64|arm] [ROUND_TRIPS [LOOKUPS]]" >&2; exit 2 ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Set-up and build output is shown only when they fail.
if ! { ./setup.sh && cmake --preset "$preset" && cmake --build --preset "$preset" --target quibex_bench quibex-remote-node; } \
    > "$tmp/build" 2>&1; then
    cat "$tmp/build"
    exit 1
fi
printf 'insmod /qrtr.ko && insmod /qrtr-tun.ko || exit 1\n./quibex_bench %s\n' "$*" > "$tmp/script"

# The guest's console is shown whole only when the run fails.
if ! sh tests/guest/run-guest.sh --cache "$build/guest-cache" "$arch" "$tmp/script" \
    "$build/tests/quibex_bench" "$build/tools/quibex-remote-node" "$build/libquibex-ipc.so" > "$tmp/console" 2>&1; then
    cat "$tmp/console"
    exit 1
fi
echo "host: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); guest: QEMU TCG, no KVM"
# The benchmark's lines, from its first (after the firmware's escape codes) to its last.
tr -d '\r' < "$tmp/console" | sed -n 's/.*\(quibex_bench on \)/\1/; /^quibex_bench on /,/^the benchmark ran for /p'
