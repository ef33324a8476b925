#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Sets up the machine, then builds and runs every test: on this machine
# (x86_64, with its guest kernel), for 32-bit ARM (under qemu-user and in
# the ARM guest kernel), for 64-bit ARM (AArch64, under qemu-user), and
# again with AddressSanitizer and UBSan and with ThreadSanitizer (x86_64
# only: it has no 32-bit ARM runtime).
set -eu
cd "$(dirname "$0")/.."
./setup.sh

status=0
for preset in host arm aarch64 asan tsan; do
    cmake --preset "$preset"
    cmake --build --preset "$preset"
    ctest --preset "$preset" || status=1
done
exit $status
