# SPDX-License-Identifier: Apache-2.0
# On the device, in the folder of remote_test and checks.sh: the server on
# another processor. quibex-remote-node's failures before the router and its
# tunnel are there; then, with both loaded, the library against remote nodes
# (remote_test) and quibex-client lookup and ping against quibex-remote-node
# on node 0, through a restart and a stall.
set -u
# shellcheck source=device/guest/device.sh
. /lib/quibex-device.sh
# shellcheck source=tests/guest/checks.sh
. ./checks.sh
export GTEST_COLOR=no QUIBEX_GUEST=1 QUIBEX_REQUIRE_ROUTER=1

# wait_line TEXT FILE: waits up to 10 s for a line with TEXT in FILE.
wait_line() {
    tries=0
    until grep -qF -- "$1" "$2"; do
        tries=$((tries + 1))
        [ $tries -le 100 ] || { cat "$2"; fail "no line with '$1' in $2"; return 1; }
        sleep 0.1
    done
}

echo "== quibex-remote-node without the router, then without its tunnel"
expect 3 quibex-remote-node
has "no IPC router on this kernel"
insmod /lib/modules/qrtr.ko || exit 1
expect 4 quibex-remote-node --echo
has "cannot open /dev/qrtr-tun: No such file or directory"
device_load_router || { echo "FAIL: the router's tunnel did not load"; exit 1; }
expect 2 quibex-remote-node --node 1
has "node 1 is this kernel's own node"

echo "== remote_test"
./remote_test || fail "remote_test"

echo "== quibex-client against node 0"
# Its commands come through a FIFO: a background job's input is /dev/null
# unless redirected on the job itself.
mkfifo commands
exec 3<>commands  # open both ways: the node's open for reading does not wait
quibex-remote-node --node 0 --port 1 --echo <commands >node.log 2>&1 &
node=$!
wait_line "serving service 7000 instance 1 at node 0 port 1" node.log || exit 1
expect 0 quibex-client lookup
has "service 7000 instance 1 at node 0 port 1"
expect 0 quibex-client ping -c 5 -i 0.2
[ "$(grep -c "^56 bytes from node 0 port 1: seq=[1-5] time=[0-9.]* ms$" out)" = 5 ] || fail "not 5 answers"
summary 5 5

echo "== the remote's subsystem restarts: down, then up at the next port"
echo down >&3
wait_line "link down" node.log
expect 1 quibex-client lookup
has "no server listed for service 7000 instance 1"
echo up >&3
wait_line "serving service 7000 instance 1 at node 0 port 2" node.log
expect 0 quibex-client ping -c 2 -i 0
summary 2 2
has "56 bytes from node 0 port 2: seq=2"

# The router holds at most 10 unconfirmed datagrams to a server, from all its
# senders together: the 2 pings above count, so 8 more pass.
echo "== the remote stalls: 8 more answers, then the send blocks until Ctrl-C"
echo stall >&3
wait_line "stalling" node.log
device_interrupt 2 INT out quibex-client --verbose ping -c 20 -i 0
got=$?
cat out
[ $got = 0 ] || fail "ping interrupted in its send exited $got, not 0"
summary 8 8
has_log E "quibex_socket_sendto - failed to sendto socket ret=-1 errno=Interrupted system call(4)"

echo quit >&3
wait $node
got=$?
cat node.log
[ $got = 0 ] || fail "quibex-remote-node exited $got, not 0"
finish remote
