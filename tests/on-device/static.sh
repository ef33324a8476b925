#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# On the device, in the folder of the static tools (quibex-*-static) and
# checks.sh: each static tool runs in a chroot that holds nothing but the
# executable (the remote node's also its tunnel's device node), so that no
# library and no loader of the device can be found. There, lookup, ping and
# send run against the static echo server and the static remote node.
set -u
# shellcheck source=device/on-device/quibex-device.sh
. /lib/quibex-device.sh
# shellcheck source=tests/on-device/checks.sh
. ./checks.sh

# jail TOOL FILE: a new folder /tmp/jail-TOOL that holds FILE as /TOOL and
# nothing else.
jail() {
    rm -rf "/tmp/jail-$1"
    mkdir "/tmp/jail-$1"
    cp "$2" "/tmp/jail-$1/$1"
}
for tool in quibex-client quibex-echo-server quibex-remote-node; do
    jail $tool "./$tool-static"
done
client=/tmp/jail-quibex-client server=/tmp/jail-quibex-echo-server node=/tmp/jail-quibex-remote-node
echo "== on $(uname -m), $(uname -r)"
find /tmp/jail-* | sed "s/^/  jail: /"

echo "== the shared client in a chroot of its own: its loader is missing"
jail shared /usr/bin/quibex-client
expect 127 chroot /tmp/jail-shared /shared lookup

echo "== before the module: no IPC router, said through the static log writer"
expect 3 chroot $client /quibex-client lookup
has "quibex-client: no IPC router on this kernel"
has_log E "quibex_socket_open - failed to create socket errno=Address family not supported by protocol(97)"
expect 3 chroot $server /quibex-echo-server
has "no IPC router on this kernel"
expect 3 chroot $node /quibex-remote-node
has "no IPC router on this kernel"

device_load_router || { echo "FAIL: the IPC router did not load"; exit 1; }

echo "== no server listed"
expect 1 chroot $client /quibex-client lookup
has "no server listed for service 7000 instance 1"

echo "== the echo server in its chroot"
device_start server.out "quibex-echo-server: serving service" chroot $server /quibex-echo-server --verbose ||
    { echo "FAIL: the server did not get ready"; exit 1; }
pid=$device_pid
cat server.out
at=$(sed -n 's/.*instance 1 at \(node [0-9]* port [0-9]*\)$/\1/p' server.out)
[ -n "$at" ] || fail "no address in the server's ready line"

echo "== lookup, ping and send in the client's chroot"
expect 0 chroot $client /quibex-client lookup
has "service 7000 instance 1 at $at"
expect 0 chroot $client /quibex-client --verbose lookup
has_log D "quibex_socket_lookup - found service: [7000:1]@["
expect 0 chroot $client /quibex-client ping -c 3 -i 0.2
[ "$(grep -c "^56 bytes from $at: seq=[1-3] time=[0-9.]* ms$" out)" = 3 ] || fail "not 3 matching answers"
summary 3 3
expect 0 chroot $client /quibex-client send "hello, static"
[ "$(cat out)" = "hello, static" ] || fail "send did not print the answer"
device_stop $pid
stopped=$?
cat server.out
[ $stopped = 0 ] || fail "the echo server exited $stopped, not 0"
has "stopped by Terminated" server.out

echo "== the remote node: in a bare chroot it finds no tunnel; with the tunnel's node, it serves"
expect 4 chroot $node /quibex-remote-node --echo
has "cannot open /dev/qrtr-tun: No such file or directory"
mkdir $node/dev
numbers=$(cat /sys/class/misc/qrtr-tun/dev)
mknod $node/dev/qrtr-tun c "${numbers%:*}" "${numbers#*:}"
find $node | sed 's/^/  jail: /'
device_start node.out "quibex-remote-node: serving service" chroot $node /quibex-remote-node --echo ||
    { echo "FAIL: the remote node did not get ready"; exit 1; }
pid=$device_pid
expect 0 chroot $client /quibex-client lookup
has "service 7000 instance 1 at node 0 port 1"
expect 0 chroot $client /quibex-client ping -c 3 -i 0.2
summary 3 3
expect 0 chroot $client /quibex-client send "hello, node 0"
[ "$(cat out)" = "hello, node 0" ] || fail "send did not print the node's answer"
device_stop $pid
stopped=$?
cat node.out
[ $stopped = 0 ] || fail "the remote node exited $stopped, not 0"
has "stopped by Terminated" node.out

finish static
