# SPDX-License-Identifier: Apache-2.0
# Every script in tests/on-device/ runs on the device under busybox sh, started
# from this machine by quibex_add_guest_test (cmake/guest-test.cmake).
# The test suite on the device, run in the folder of the test programs: first
# the check of a kernel without the IPC router family, then, with the router
# loaded, every test program.
# shellcheck source=device/on-device/quibex-device.sh
. /lib/quibex-device.sh
export GTEST_COLOR=no QUIBEX_GUEST=1 QUIBEX_REQUIRE_ROUTER=1
status=0
./router_test --gtest_filter='NoRouterFamily.*' || status=1
device_load_router || exit 1
for test in ./*_test; do
    if ! "$test" --gtest_filter='-NoRouterFamily.*'; then
        echo "suite.sh: $test failed"
        status=1
    fi
done
exit $status
