#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The emulated device's start, cold (--cold) and warm (its saved state): the
# time from the command to the program's first line, the median of RUNS runs
# (default 5), for each device of ARCHs (default arm arm64 x86_64) on kernel
# 6.1 (or QUIBEX_KERNEL). A warm run first saves the state when there is none.
# usage: tests/bench/device-start.sh [RUNS [ARCH...]]
set -eu
cd "$(dirname "$0")/../.."
runs=${1:-5}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- arm arm64 x86_64
kernel=${QUIBEX_KERNEL:-6.1}

# first_line ARG...: milliseconds from quibex-device ARGs to its first line.
first_line() {
    begin=$(date +%s%N)
    device/quibex-device --kernel "$kernel" "$@" run echo started </dev/null 2>/dev/null | {
        read -r _ || true
        echo $((($(date +%s%N) - begin) / 1000000))
        cat >/dev/null
    }
}

# median ARG...: the median of RUNS first_line ARGs, in seconds.
median() {
    i=0
    while [ $i -lt "$runs" ]; do
        first_line "$@"
        i=$((i + 1))
    done | sort -n | sed -n "$(((runs + 1) / 2))p" | awk '{ printf "%.2f s", $1 / 1000 }'
}

echo "host: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); QEMU TCG; kernel $kernel; median of $runs"
printf '%-8s %8s %8s\n' device cold warm
for arch in "$@"; do
    first_line --arch "$arch" >/dev/null  # builds, fetches, saves the state
    printf '%-8s %8s %8s\n' "$arch" "$(median --arch "$arch" --cold)" "$(median --arch "$arch")"
done
