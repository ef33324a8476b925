#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A guest test with a kernel of the user's own: quibex-device ARG..., with
# its exit status; skipped (77) when IMAGE is not there (its fixture found
# that Debian's archive no longer has the kernel it stands for).
# usage: own_kernel_run.sh QUIBEX_DEVICE IMAGE ARG...
set -u
device=$1 image=$2
shift 2
[ -f "$image" ] || exit 77
"$device" "$@"
status=$?
[ $status != 77 ] || status=1  # the program's own 77 is a failure
exit $status
