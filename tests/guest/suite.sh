# SPDX-License-Identifier: Apache-2.0
# The test suite in the guest, run by run-guest.sh in /opt: first the check of
# a kernel without the IPC router family, then, with the qrtr module loaded,
# every test program.
export GTEST_COLOR=no
status=0
router_test --gtest_filter='NoRouterFamily.*' || status=1
insmod /qrtr.ko || exit 1
for test in /opt/*_test; do
    if ! "$test" --gtest_filter='-NoRouterFamily.*'; then
        echo "suite.sh: $test failed"
        status=1
    fi
done
exit $status
