# SPDX-License-Identifier: Apache-2.0
# In the guest, run by run-guest.sh in /opt: the echo server killed and
# started again under a pinging client (restart_test).
export GTEST_COLOR=no
insmod /qrtr.ko || exit 1
./restart_test
