#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmark for ARCH (x86_64, arm or arm64: the 32-bit ARM build on
# the 64-bit ARM kernel; default arm) and runs it on the emulated device,
# Debian's kernel (6.1, or QUIBEX_KERNEL) with its IPC router; prints its table.
# usage: tests/bench/run-bench.sh [x86_64|arm|arm64] [ROUND_TRIPS [LOOKUPS]]
set -eu
cd "$(dirname "$0")/../.."
arch=${1:-arm}
[ $# -gt 0 ] && shift
case $arch in
x86_64 | arm | arm64) ;;
*)
    echo "usage: run-bench.sh [x86_64|arm|arm64] [ROUND_TRIPS [LOOKUPS]]" >&2
    exit 2
    ;;
esac

# Set-up and build output is shown only when they fail. The device's preset
# and its build folder are quibex-device's own (python3 comes with setup.sh).
log=$(mktemp)
trap 'rm -f "$log"' EXIT
device_preset='import sys
from quibex_device.devices import build_dir, device
preset = device(sys.argv[1]).preset
print(preset, build_dir(preset))'
if ! { ./setup.sh && preset=$(PYTHONPATH=device python3 -B -c "$device_preset" "$arch") &&
    arch_preset=${preset%% *} arch_build=${preset#* } &&
    cmake --preset "$arch_preset" && cmake --build --preset "$arch_preset" --target quibex_bench; } \
    >"$log" 2>&1; then
    cat "$log"
    exit 1
fi
echo "host: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); guest: QEMU TCG, no KVM"
exec device/quibex-device --arch "$arch" --kernel "${QUIBEX_KERNEL:-6.1}" run "$arch_build/tests/quibex_bench" "$@"
