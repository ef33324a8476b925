#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A test on the emulated device: quibex-device --arch ARCH --kernel KERNEL
# ARG..., with its exit status. When Debian's archive no longer has the
# kernel, the device's fetch says so and this exits with 77, which CTest
# counts as skipped; no other failure skips.
# usage: run-on-device.sh QUIBEX_DEVICE ARCH KERNEL ARG...
set -u
device=$1 arch=$2 kernel=$3
shift 3
# The kernel is fetched already (the test's fixture): this finds it, or
# says that Debian's archive no longer has it.
PYTHONPATH=$(dirname "$device")${PYTHONPATH:+:$PYTHONPATH} python3 -B -m quibex_device.fetch "$arch" "$kernel" >/dev/null
status=$?
[ $status = 0 ] || exit $status
"$device" --arch "$arch" --kernel "$kernel" "$@"
status=$?
[ $status != 77 ] || status=1  # the program's own 77 is a failure
exit $status
