#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmark for ARCH (x86_64, arm, arm64: the 32-bit ARM build on
# the 64-bit ARM kernel, or aarch64: the AArch64 build there; default arm) and
# runs it on the emulated device, Debian's kernel (6.1, or QUIBEX_KERNEL) with
# its IPC router; prints its table.
# usage: tests/bench/run-bench.sh [x86_64|arm|arm64|aarch64] [ROUND_TRIPS [LOOKUPS]]
set -eu
cd "$(dirname "$0")/../.."
arch=${1:-arm}
[ $# -gt 0 ] && shift
case $arch in
x86_64 | arm | arm64 | aarch64) ;;
*)
    echo "usage: run-bench.sh [x86_64|arm|arm64|aarch64] [ROUND_TRIPS [LOOKUPS]]" >&2
    exit 2
    ;;
esac

# Set-up and build output is shown only when they fail. The device's preset
# and its build folder are quibex-device's own (python3 comes with setup.sh).
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The arm64 device runs both ABIs: arm64 is its 32-bit one, aarch64 its own.
device=$arch abi=EM_ARM
case $arch in
arm64) ;;
aarch64) device=arm64 abi=EM_AARCH64 ;;
*) abi= ;;
esac
device_preset='import sys
from quibex_device import devices
device = devices.device(sys.argv[1])
abi = device.abi(getattr(devices, sys.argv[2])) if sys.argv[2] else device.primary
assert abi is not None
print(abi.preset, devices.build_dir(abi.preset))'
if ! { ./setup.sh && preset=$(PYTHONPATH=device python3 -B -c "$device_preset" "$device" "$abi") &&
    arch_preset=${preset%% *} arch_build=${preset#* } &&
    cmake --preset "$arch_preset" && cmake --build --preset "$arch_preset" --target quibex_bench quibex-ipc \
        quibex-client quibex-echo-server quibex-remote-node; } \
    >"$log" 2>&1; then
    cat "$log"
    exit 1
fi
echo "host: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); guest: QEMU TCG, no KVM"
exec device/quibex-device --arch "$device" --kernel "${QUIBEX_KERNEL:-6.1}" --build "$arch_build" \
    run "$arch_build/tests/quibex_bench" "$@"
