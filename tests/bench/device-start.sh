#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The emulated device's start and output, for each device of ARCHs (default
# arm arm64 x86_64) on kernel 6.1 (or QUIBEX_KERNEL), the medians of RUNS
# runs (default 5):
# - the start, cold (--cold) and warm (its saved state), without and with
#   --serve: the time from the command to the program's first line ("start")
#   and to quibex-device's exit ("whole"), for `run echo started`;
# - the whole warm `run true`, as it is, with PYTHONDONTWRITEBYTECODE=1 in the
#   environment, and with --serve;
# - the output rate of the program's standard output and of its standard
#   error: 50 MiB in writes of 4 KiB (busybox dd), the time of the run less
#   that of `run true`.
# A warm run first saves the state when there is none. The load of the
# machine is printed first and last: the figures mean little on a busy one.
# usage: tests/bench/device-start.sh [RUNS [ARCH...]]
set -eu
cd "$(dirname "$0")/../.."
runs=${1:-5}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- arm arm64 x86_64
kernel=${QUIBEX_KERNEL:-6.1}
# The output of the rate's runs: 50 MiB, so that its time is not lost in that of
# the run around it.
blocks=12800

now_ms() {
    echo $(($(date +%s%N) / 1000000))
}

# one_run ARG...: the milliseconds from quibex-device ARGs to the program's
# first line, and to quibex-device's end, on one line.
one_run() {
    begin=$(now_ms)
    first=$(device/quibex-device --kernel "$kernel" "$@" </dev/null 2>/dev/null | {
        read -r _ || true
        echo $(($(now_ms) - begin))
        cat >/dev/null
    })
    echo "$first $(($(now_ms) - begin))"
}

# medians COLUMNS ARG...: the medians of RUNS one_run ARGs, in seconds, of
# the COLUMNS (1: start, 2: whole; "1 2": both, as "START / WHOLE").
medians() {
    columns=$1
    shift
    i=0
    while [ $i -lt "$runs" ]; do
        one_run "$@"
        i=$((i + 1))
    done >"$tmp/runs"
    for column in $columns; do
        cut -d ' ' -f "$column" "$tmp/runs" | sort -n | sed -n "$(((runs + 1) / 2))p"
    done | awk '{ printf "%s%.2f", (NR > 1 ? " / " : ""), $1 / 1000 } END { print "" }'
}

# rate BASE ARG...: the MB/s of 50 MiB of output, from the median whole time of
# quibex-device ARGs, its standard output and error in files of their own (so
# that the program has a stream for each, as a pipe would give it, and
# nothing here reads them a byte at a time), and BASE, the median whole time
# of `run true`.
rate() {
    base=$1
    shift
    i=0
    while [ $i -lt "$runs" ]; do
        begin=$(now_ms)
        device/quibex-device --kernel "$kernel" "$@" </dev/null >"$tmp/out" 2>"$tmp/err"
        echo $(($(now_ms) - begin))
        i=$((i + 1))
    done | sort -n | sed -n "$(((runs + 1) / 2))p" >"$tmp/whole"
    awk -v whole="$(cat "$tmp/whole")" -v base="$base" -v bytes=$((blocks * 4096)) \
        'BEGIN { whole /= 1000; if (whole > base) printf "%.0f", bytes / 1e6 / (whole - base); else print "-" }'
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
    one_run --arch "$arch" run echo started >/dev/null  # builds, fetches, saves the state
    one_run --arch "$arch" --serve run echo started >/dev/null  # and the state with the echo server
    printf '%-8s %13s %13s %13s %13s\n' "$arch" "$(medians "1 2" --arch "$arch" --cold run echo started)" \
        "$(medians "1 2" --arch "$arch" run echo started)" \
        "$(medians "1 2" --arch "$arch" --cold --serve run echo started)" \
        "$(medians "1 2" --arch "$arch" --serve run echo started)"
done
echo "the whole warm run true, in seconds; the program's output in MB/s (50 MiB in writes of 4 KiB)"
printf '%-8s %9s %24s %9s %9s %9s\n' device "run true" "PYTHONDONTWRITEBYTECODE=1" "--serve" stdout stderr
for arch in "$@"; do
    true_s=$(medians 2 --arch "$arch" run true)
    nobytecode_s=$(export PYTHONDONTWRITEBYTECODE=1 && medians 2 --arch "$arch" run true)
    serve_s=$(medians 2 --arch "$arch" --serve run true)
    stdout_rate=$(rate "$true_s" --arch "$arch" run dd if=/dev/zero bs=4096 count=$blocks)
    stderr_rate=$(rate "$true_s" --arch "$arch" run sh -c "dd if=/dev/zero bs=4096 count=$blocks 3>&2 2>/dev/null >&3")
    printf '%-8s %9s %24s %9s %9s %9s\n' "$arch" "$true_s" "$nobytecode_s" "$serve_s" "$stdout_rate" "$stderr_rate"
done
echo "load: $(uptime | sed 's/.*load average/load average/')"
