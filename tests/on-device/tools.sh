#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# On the device, in the folder of checks.sh: quibex-client against
# quibex-echo-server over the kernel's IPC router and name service.
set -u
# shellcheck source=device/on-device/quibex-device.sh
. /lib/quibex-device.sh
# shellcheck source=tests/on-device/checks.sh
. ./checks.sh

echo "== before the module: no IPC router"
expect 3 quibex-client lookup
has "no IPC router on this kernel"
expect 3 quibex-echo-server
has "no IPC router on this kernel"

device_load_router || { echo "FAIL: the IPC router did not load"; exit 1; }

echo "== no server listed"
expect 1 quibex-client lookup
has "no server listed for service 7000 instance 1"

echo "== echo server"
device_start_echo_server server.out --verbose || { echo "FAIL: the server did not get ready"; exit 1; }
server=$device_pid
cat server.out
at=$(sed -n 's/.*instance 1 at \(node [0-9]* port [0-9]*\)$/\1/p' server.out)
[ -n "$at" ] || fail "no address in the server's ready line"

echo "== lookup finds it"
expect 0 quibex-client lookup
has "service 7000 instance 1 at $at"
expect 0 quibex-client --verbose lookup
has_log D "quibex_socket_lookup - found service: [7000:1]@["
expect 0 quibex-client lookup
! grep -qF "found service" out || fail "the library's debug line shows without --verbose"

echo "== ping -c 5"
expect 0 quibex-client ping -c 5 -i 0.2
[ "$(grep -c "^56 bytes from $at: seq=[1-5] time=[0-9.]* ms$" out)" = 5 ] || fail "not 5 matching answers"
summary 5 5
has "rtt min/avg/max/mdev = "
has "echoed 56 bytes to" server.out

echo "== ping: largest datagram with a text payload, and empty ones"
expect 0 quibex-client ping -c 3 -i 0 -s 65535 abc
summary 3 3
expect 0 quibex-client ping -c 2 -i 0 -s 0
summary 2 2

echo "== send"
expect 0 quibex-client send "hello, device"
[ "$(cat out)" = "hello, device" ] || fail "send did not print the answer"
expect 0 quibex-client send "$(printf 'a\001\377')"
[ "$(cat out)" = "hex: 61 01 ff" ] || fail "send did not print the answer in hex"
expect 0 quibex-client send -- -hello
[ "$(cat out)" = "-hello" ] || fail "send -- -hello did not send -hello"
# --verbose: the library's lines, and the answer's length, sender and time on stderr.
expect 0 quibex-client --verbose send hi
grep -qx hi out || fail "send --verbose did not print the answer"
grep -q "^2 bytes from $at in [0-9.]* ms$" out || fail "send --verbose did not say where the answer came from"
has_log D "quibex_socket_lookup - found service: [7000:1]@["

echo "== Ctrl-C during ping prints the summary"
device_interrupt 1.5 INT out quibex-client ping -i 0.2
got=$?
cat out
sent=$(sed -n 's/^\([0-9]*\) sent, .*/\1/p' out)
received=$(sed -n 's/^[0-9]* sent, \([0-9]*\) received.*/\1/p' out)
if [ -z "$sent" ] || [ "$sent" -lt 3 ]; then
    fail "no summary of 3 or more requests after Ctrl-C"
elif [ "$received" = "$sent" ]; then
    [ $got = 0 ] || fail "interrupted ping exited $got, not 0"
else  # interrupted while waiting for an answer: that one is lost
    if [ "$received" != $((sent - 1)) ] || [ $got != 4 ]; then
        fail "interrupted ping: $received of $sent, status $got"
    fi
fi

echo "== time-out: the server is stopped"
kill -STOP "$server"
expect 4 quibex-client send ping
has "no answer within 1000 ms"
expect 4 quibex-client ping -c 2 -i 0
has "seq=2: no answer within 1000 ms"
summary 2 0
# Ctrl-C in the library's wait for an answer: the wait fails with EINTR.
device_interrupt 0.5 INT out quibex-client ping -c 3
got=$?
cat out
[ $got = 4 ] || fail "ping interrupted in its wait exited $got, not 4"
summary 1 0
# Resumed, the server answers the 4 requests of clients that are gone; wait for
# that, or the next client, on the same port, would get those answers.
kill -CONT "$server"
tries=0
until [ "$(grep -c "^quibex-echo-server: answer to node" server.out)" = 4 ]; do
    tries=$((tries + 1))
    [ $tries -le 50 ] || { fail "the server did not answer the 4 stale requests"; break; }
    sleep 0.1
done
expect 0 quibex-client send again
[ "$(cat out)" = "again" ] || fail "the server does not answer after the time-out"

# slow_ping PAUSE ARGS...: ping ARGS with the server paused for PAUSE seconds
# from the first request; the output in ./out, the status in $got.
slow_ping() {
    pause=$1
    shift
    kill -STOP "$server"
    quibex-client ping "$@" >out 2>&1 &
    ping=$!
    tries=0
    until grep -q "^PING " out; do  # the first request follows this line
        tries=$((tries + 1))
        [ $tries -le 100 ] || { fail "ping printed no PING line"; break; }
        sleep 0.05
    done
    sleep "$pause"
    kill -CONT "$server"
    wait "$ping"
    got=$?
    sed 's/^/  | /' out
}

echo "== a slow server: the late answer comes between requests (ping -c 3 -i 1.5, paused 1.4 s)"
slow_ping 1.4 -c 3 -i 1.5
[ $got = 4 ] || fail "ping with a slow server exited $got, not 4"
has "seq=1: no answer within 1000 ms"
grep -q "^56 bytes from $at: seq=1 time=[0-9.]* ms (late)$" out || fail "no late answer to seq=1"
[ "$(grep -c "^56 bytes from $at: seq=[23] time=[0-9.]* ms$" out)" = 2 ] || fail "seq=2 and 3 not answered in time"
has "3 sent, 2 received, 1 late, 0 lost (0%), 0 mismatched"

echo "== a slow server: the late answer comes in the next request's wait (ping -c 2 -i 0, paused 1.5 s)"
slow_ping 1.5 -c 2 -i 0
[ $got = 4 ] || fail "ping with a slow server exited $got, not 4"
grep -q "^56 bytes from $at: seq=1 time=[0-9.]* ms (late)$" out || fail "no late answer to seq=1"
grep -q "^56 bytes from $at: seq=2 time=[0-9.]* ms$" out || fail "seq=2 not answered in time"
has "2 sent, 1 received, 1 late, 0 lost (0%), 0 mismatched"

echo "== SIGTERM: the server unregisters"
device_stop "$server"
stopped_unregistered $? server.out

echo "== the device library's services read no standard input unless asked"
# quibex-remote-node carries out commands from its standard input: a withdraw
# there, which it must not take from the script's. With job control, as in an
# interactive shell, a background command keeps the shell's standard input.
set -m
device_start_remote_node node.out --echo <<EOF || fail "the remote node did not get ready"
withdraw
EOF
node=$device_pid
set +m
sleep 1  # time enough for a command read
cat node.out
! grep -q withdrawn node.out || fail "the remote node read the script's standard input"
expect 0 quibex-client lookup
has "service 7000 instance 1 at node 0 port 1"
device_stop $node
# With DEVICE_INPUT, it reads its commands there.
echo withdraw >commands
DEVICE_INPUT=commands device_start_remote_node node.out --echo || fail "the remote node did not get ready"
node=$device_pid
tries=0
until grep -q "withdrawn service 7000" node.out || [ $tries -gt 50 ]; do
    tries=$((tries + 1))
    sleep 0.1
done
cat node.out
expect 1 quibex-client lookup
has "no server listed for service 7000 instance 1"
device_stop $node

finish tools
