#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# On the emulated device: starts the echo server of service 7000 and pings it
# with quibex-client, over the kernel's IPC router.
set -u

# show CMD...: prints the command line, then runs it.
show() {
    echo "device# $*"
    "$@"
}

echo "device: $(uname -sr) on $(uname -m)"
show insmod /qrtr.ko || exit 1
echo "device# quibex-echo-server --verbose &"
quibex-echo-server --verbose >server.log 2>&1 &
server=$!
tries=0
until grep -q "serving service" server.log; do
    tries=$((tries + 1))
    [ $tries -le 50 ] || { cat server.log; echo "device: the echo server did not start"; exit 1; }
    sleep 0.1
done
cat server.log
show quibex-client --verbose lookup
show quibex-client ping -c 5
status=$?
echo "device# kill -TERM $server"
kill -TERM $server
wait $server
echo "device: the echo server's log:"
cat server.log
exit $status
