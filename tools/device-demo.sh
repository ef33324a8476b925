#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The main job: sets up this machine, builds the library and the tools for
# 32-bit ARM (or x86_64), boots the emulated device on Debian's kernel with its
# IPC router, starts the echo server there and pings it with quibex-client.
# usage: tools/device-demo.sh [arm|x86_64]
set -eu
cd "$(dirname "$0")/.."
arch=${1:-arm}
case $arch in
arm) preset=arm build=build-arm ;;
x86_64) preset=host build=build ;;
*)
    echo "usage: $0 [arm|x86_64]" >&2
    exit 2
    ;;
esac
./setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target quibex-client quibex-echo-server >/dev/null
echo "booting the emulated $arch device (QEMU)..."
exec sh tests/guest/run-guest.sh --cache "$build/guest-cache" "$arch" tools/device-demo-guest.sh \
    "$build/tools/quibex-client" "$build/tools/quibex-echo-server" "$build/libquibex-ipc.so"
