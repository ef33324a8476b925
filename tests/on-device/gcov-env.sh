# SPDX-License-Identifier: Apache-2.0
# A device test of a coverage build (tests/coverage-device.sh): runs SCRIPT,
# with its programs writing their counts into /root/gcov (GCOV_PREFIX), with
# the first STRIP components of the build folder's path left off.
# usage: gcov-env.sh STRIP SCRIPT
mkdir -p /root/gcov
export GCOV_PREFIX=/root/gcov GCOV_PREFIX_STRIP="$1"
exec sh "./$2"
