# SPDX-License-Identifier: Apache-2.0
# On the device, in the folder of restart_test and quibex-echo-server: the
# echo server killed and started again under a pinging client.
# shellcheck source=device/on-device/quibex-device.sh
. /lib/quibex-device.sh
export GTEST_COLOR=no QUIBEX_GUEST=1 QUIBEX_REQUIRE_ROUTER=1
device_load_router || exit 1
./restart_test
