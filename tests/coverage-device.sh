#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A device test of a coverage build: tests/run-on-device.sh with the script
# run under on-device/gcov-env.sh, which has the programs write their counts
# into /root/gcov on the device, and with quibex-device --pull gcov, which
# copies them back into DIR/gcov once the script has ended, whatever its
# status. STRIP is the number of components of the build folder's path, which
# the device leaves off the counts' paths (GCOV_PREFIX_STRIP).
# tests/coverage-report.sh reads DIR/gcov. While quibex-device has no --pull,
# the test is skipped (77).
# usage: coverage-device.sh DIR STRIP QUIBEX_DEVICE ARCH KERNEL [OPTION...] run [--file FILE...] SCRIPT
set -u
dir=$1 strip=$2 device=$3
shift 2
if ! "$device" --help | grep -q -- --pull; then
    echo "coverage-device.sh: quibex-device has no --pull: the device's counts cannot come back, so this coverage run is skipped"
    exit 77
fi
# The arguments, with SCRIPT run by gcov-env.sh.
count=$# i=0
for arg; do
    shift
    i=$((i + 1))
    [ $i = "$count" ] || set -- "$@" "$arg"
done
script=$arg
arch=$2 kernel=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir" && cd "$dir" || exit 1
rm -rf gcov
sh "$here/run-on-device.sh" "$device" "$arch" "$kernel" --pull gcov "$@" --file "$script" "$here/on-device/gcov-env.sh" "$strip" "$(basename "$script")"
