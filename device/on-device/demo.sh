# SPDX-License-Identifier: Apache-2.0
# The demo, on the device: loads the IPC router, starts the echo server of
# service 7000 and pings it with quibex-client; then the realistic topology,
# the same service on another processor (quibex-remote-node plays it, on
# node 0 through the router's tunnel endpoint) and the client on the device.
# usage: demo.sh [--no-remote LINE]: the first half alone, then LINE on
# standard error and exit 2 (a kernel without the tunnel endpoint).
# shellcheck source=device/on-device/quibex-device.sh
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
device_stop "$device_pid"
echo "device: the echo server's log:"
cat server.log

echo
# A kernel of the user's own without the tunnel endpoint: its line instead.
if [ "${1:-}" = --no-remote ]; then
    echo "quibex-device: $2" >&2
    exit 2
fi
echo "device: now the service runs on another processor, as on a phone's modem: node 0"
echo "device# quibex-remote-node --node 0 --echo --verbose &"
device_start_remote_node node.log --node 0 --echo --verbose || exit 1
cat node.log
show quibex-client --verbose lookup
show quibex-client ping -c 5
remote_status=$?
echo "device# kill -TERM $device_pid"
device_stop "$device_pid"
echo "device: the remote node's log (the router asks it to confirm every 5th datagram):"
cat node.log
[ $status != 0 ] || status=$remote_status
exit $status
