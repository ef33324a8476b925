#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The emulated device's start, cold (--cold) and warm (its saved state),
# without and with --serve: the time from the command to the program's first
# line ("start") and to quibex-device's exit ("whole"), the medians of RUNS
# runs (default 5) of `run echo started`, for each device of ARCHs (default
# arm arm64 x86_64) on kernel 6.1 (or QUIBEX_KERNEL). A warm run first saves
# the state when there is none. The load of the machine is printed first and
# last: the figures mean little on a busy one.
# usage: tests/bench/device-start.sh [RUNS [ARCH...]]
set -eu
cd "$(dirname "$0")/../.."
runs=${1:-5}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- arm arm64 x86_64
kernel=${QUIBEX_KERNEL:-6.1}

# one_run ARG...: the milliseconds from quibex-device ARGs to the program's
# first line, and to quibex-device's end, on one line.
one_run() {
    begin=$(date +%s%N)
    first=$(device/quibex-device --kernel "$kernel" "$@" run echo started </dev/null 2>/dev/null | {
        read -r _ || true
        echo $((($(date +%s%N) - begin) / 1000000))
        cat >/dev/null
    })
    echo "$first $((($(date +%s%N) - begin) / 1000000))"
}

# medians ARG...: the medians of RUNS one_run ARGs, in seconds: "START WHOLE".
medians() {
    i=0
    while [ $i -lt "$runs" ]; do
        one_run "$@"
        i=$((i + 1))
    done >"$tmp/runs"
    for column in 1 2; do
        cut -d ' ' -f $column "$tmp/runs" | sort -n | sed -n "$(((runs + 1) / 2))p"
    done | awk '{ printf "%s%.2f", (NR > 1 ? " / " : ""), $1 / 1000 } END { print "" }'
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "host: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); QEMU TCG; kernel $kernel; median of $runs"
echo "load: $(uptime | sed 's/.*load average/load average/')"
echo "seconds from the command to the program's first line / to the end of quibex-device"
printf '%-8s %13s %13s %13s %13s\n' device cold warm "cold --serve" "warm --serve"
for arch in "$@"; do
    one_run --arch "$arch" >/dev/null  # builds, fetches, saves the state
    one_run --arch "$arch" --serve >/dev/null  # and the state with the echo server, where there is one
    printf '%-8s %13s %13s %13s %13s\n' "$arch" "$(medians --arch "$arch" --cold)" "$(medians --arch "$arch")" \
        "$(medians --arch "$arch" --cold --serve)" "$(medians --arch "$arch" --serve)"
done
echo "load: $(uptime | sed 's/.*load average/load average/')"
