# SPDX-License-Identifier: Apache-2.0
# The demo, on the device: loads the IPC router, starts the echo server of
# service 7000 and pings it with quibex-client.
. /lib/quibex-device.sh

# show CMD...: prints the command line, then runs it.
show() {
    echo "device# $*"
    "$@"
}

echo "device: $(uname -sr) on $(uname -m)"
echo "device: loading the kernel's IPC router"
device_load_router || exit 1
echo "device# quibex-echo-server --verbose &"
device_start_echo_server server.log --verbose || exit 1
cat server.log
show quibex-client --verbose lookup
show quibex-client ping -c 5
status=$?
echo "device# kill -TERM $device_pid"
device_stop $device_pid
echo "device: the echo server's log:"
cat server.log
exit $status
