# SPDX-License-Identifier: Apache-2.0
# On the device, in the folder of remote_test and checks.sh: the server on
# another processor. quibex-remote-node's failures before the router and its
# tunnel are there; then, with both loaded, the library against remote nodes
# (remote_test) and quibex-client lookup and ping against quibex-remote-node
# on node 0, through a restart and a stall.
set -u
# shellcheck source=device/on-device/quibex-device.sh
. /lib/quibex-device.sh
# shellcheck source=tests/on-device/checks.sh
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

# ping_ends STATUS WHAT: the ping in the background ($ping) ends with STATUS;
# its output, ping.out, is shown.
ping_ends() {
    wait "$ping"
    got=$?
    sed 's/^/  | /' ping.out
    [ $got = "$1" ] || fail "ping $2 exited $got, not $1"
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

# The send fails with ECONNRESET while the node is down (or the answer never
# comes, and the name service no longer lists the server): ping says so, looks
# the service up before each request until it is listed again, and goes on
# with the new port.
echo "== ping rides through a restart: down after 3 answers, up at port 5 two seconds later (ping -c 12 -i 1)"
: >ping.out  # emptied here, before wait_line reads it
quibex-client ping -c 12 -i 1 >ping.out 2>&1 &
ping=$!
wait_line "seq=3 time=" ping.out
echo down >&3
wait_line "link down" node.log
sleep 2
echo "up 5" >&3
wait_line "serving service 7000 instance 1 at node 0 port 5" node.log
ping_ends 4 "through a restart"
grep -q "^seq=[3-6]: the server at node 0 port 2 is gone (.*): looking the service up again$" ping.out ||
    fail "ping did not say that the server went away"
has "service 7000 instance 1 is at node 0 port 5 now" ping.out
grep -Eq "^56 bytes from node 0 port 5: seq=12 time=[0-9.]* ms$" ping.out || fail "the last request not answered from port 5"
received=$(sed -n 's/^12 sent, \([0-9]*\) received, 0 late, \([0-9]*\) lost .*, 0 mismatched$/\1 \2/p' ping.out)
# shellcheck disable=SC2086  # the two numbers, as arguments
set -- $received
if [ $# != 2 ] || [ $(($1 + $2)) != 12 ] || [ "$2" -lt 1 ] || [ "$1" -lt 4 ]; then
    fail "no summary of 12 requests, the 3 before the restart and one after it received, the rest lost"
fi

echo "== a command line too long is refused whole: its tail is no command"
long=$(printf '%255s' '' | tr ' ' x)
echo "${long}down" >&3
wait_line "a command line longer than 254 bytes" node.log
echo confirm >&3
wait_line "confirming" node.log
[ "$(grep -c "link down" node.log)" = 2 ] || fail "the tail of the long line was taken as a command"
expect 0 quibex-client lookup
has "service 7000 instance 1 at node 0 port 5"

# The name service lists servers in ascending node order and the lookup takes
# the last: a local server of the same service wins over node 0's.
echo "== who wins a lookup: a local echo server on this node, over node 0's"
device_start_echo_server server.out || exit 1
local_at=$(sed -n 's/.*instance 1 at \(node [0-9]* port [0-9]*\)$/\1/p' server.out)
expect 0 quibex-client --verbose lookup
has "service 7000 instance 1 at $local_at"
local_node=$(echo "$local_at" | cut -d' ' -f2)
[ "$(grep -o "found service: \[7000:1\]@\[[0-9]*:" out | tr '\n' ' ')" = \
    "found service: [7000:1]@[0: found service: [7000:1]@[$local_node: " ] ||
    fail "the name service did not list node 0 first, then node $local_node"
device_stop "$device_pid" || fail "the echo server did not stop"

# The router holds at most 10 unconfirmed datagrams to a server, from all its
# senders together: the next send blocks. A fresh link starts with none.
echo "== the remote stalls: ping's sends are cut off after 1000 ms, and it ends by itself"
echo down >&3
wait_line "link down" node.log
echo "up 3" >&3
wait_line "serving service 7000 instance 1 at node 0 port 3" node.log
echo stall >&3
wait_line "stalling" node.log
expect 4 timeout 30 quibex-client --verbose ping -c 15 -i 0.2
has "15 sent, 10 received, 0 late, 5 lost (33%), 0 mismatched"
[ "$(grep -c "^56 bytes from node 0 port 3: seq=[0-9]* time=[0-9.]* ms$" out)" = 10 ] || fail "not 10 answers"
[ "$(grep -c "^seq=1[1-5]: the send blocked for 1000 ms: the server's processor takes no more datagrams$" out)" = 5 ] ||
    fail "not 5 sends cut off (seq=11 to 15)"
has_log E "quibex_socket_sendto - failed to sendto socket ret=-1 errno=Interrupted system call(4)"
expect 4 timeout 10 quibex-client send hello
has "quibex-client: the send blocked for 1000 ms: the server's processor takes no more datagrams"

# Every send blocks now: the signal comes during the first or second, after
# one or two were cut off.
echo "== SIGTERM and Ctrl-C to ping while its sends block: the summary"
for signal in TERM INT; do
    device_interrupt 2.5 $signal out timeout 30 quibex-client ping -i 0.2
    got=$?
    sed 's/^/  | /' out
    [ $got = 4 ] || fail "ping stopped by SIG$signal exited $got, not 4"
    grep -Eq "^[12] sent, 0 received, 0 late, [12] lost \(100%\), 0 mismatched$" out ||
        fail "no summary of 1 or 2 lost requests after SIG$signal"
done

# ends_within SECONDS PID: PID, a child of this shell, has ended (or is a
# zombie) within SECONDS.
ends_within() {
    tries=0
    until case $(cat "/proc/$2/stat" 2>/dev/null) in "" | *") Z "*) true ;; *) false ;; esac; do
        tries=$((tries + 1))
        [ $tries -le $(($1 * 10)) ] || return 1
        sleep 0.1
    done
}

echo "== the echo server's answer to the stalled node blocks: SIGTERM ends it, unregistered"
echo withdraw >&3
wait_line "withdrawn service 7000 instance 1 at node 0 port 3" node.log
device_start_echo_server server.out --verbose || exit 1
server=$device_pid
port=$(sed -n 's/.*instance 1 at node [0-9]* port \([0-9]*\)$/\1/p' server.out)
echo "send $port" >&3
wait_line "sent 1 datagram to node" node.log
sleep 1  # its answer goes to node 0 port 3, whose window the pings filled
! grep -q "echoed" server.out || fail "the echo server's answer to the stalled node did not block"
kill -TERM "$server"
if ends_within 5 "$server"; then
    wait "$server"
    stopped_unregistered $? server.out
    has "stopped by Terminated" server.out
else
    fail "SIGTERM did not end the echo server within 5 s while its answer blocked"
    kill -KILL "$server"
    wait "$server"
fi

echo quit >&3
wait $node
got=$?
cat node.log
[ $got = 0 ] || fail "quibex-remote-node exited $got, not 0"

# start_node OPTION...: quibex-remote-node on node 0 port 1, its commands
# from the FIFO, its output in node.log; $node its process.
start_node() {
    : >node.log  # here, before the node's own redirection: no line of the last node's is waited for
    quibex-remote-node --node 0 --port 1 "$@" <commands >node.log 2>&1 &
    node=$!
    wait_line "serving service 7000 instance 1 at node 0 port 1" node.log
}

# ping's next request goes to the port the server had: the node drops it (it
# is not its own), and once the answer is late the name service lists the
# server elsewhere. ping is stopped while the node goes down and up.
echo "== the server gone after a time-out: back at another port between two requests (ping -c 3 -i 3)"
start_node --echo --verbose || exit 1
: >ping.out  # emptied here, before wait_line reads it
quibex-client ping -c 3 -i 3 >ping.out 2>&1 &
ping=$!
wait_line "seq=1 time=" ping.out
kill -STOP $ping
echo down >&3
wait_line "link down" node.log
echo "up 7" >&3
wait_line "serving service 7000 instance 1 at node 0 port 7" node.log
kill -CONT $ping
ping_ends 4 "with the server gone after a time-out"
has "seq=2: no answer within 1000 ms" ping.out
has "seq=2: the server at node 0 port 1 is gone (no answer, and no longer listed): looking the service up again" ping.out
has "service 7000 instance 1 is at node 0 port 7 now" ping.out
grep -q "^56 bytes from node 0 port 7: seq=3 time=[0-9.]* ms$" ping.out || fail "seq=3 not answered from port 7"
has "3 sent, 2 received, 0 late, 1 lost (33%), 0 mismatched" ping.out
has "no server at port 1: 56 bytes dropped" node.log
echo quit >&3
wait $node

# A node without --echo answers nothing; its send aimed at ping's port (its
# line for ping's first request says which) is an answer with bytes of no
# request, in that request's wait or between the two.
echo "== an answer with other bytes: the node's send to ping's port (ping -c 2 -i 2, no --echo)"
start_node --verbose || exit 1
: >ping.out  # emptied here, before wait_line reads it
quibex-client ping -c 2 -i 2 >ping.out 2>&1 &
ping=$!
wait_line "56 bytes from node " node.log
ping_port=$(sed -n 's/.* 56 bytes from node [0-9]* port \([0-9]*\) to port 1.*/\1/p' node.log | head -n 1)
echo "send $ping_port" >&3
wait_line "sent 1 datagram to node" node.log
ping_ends 5 "with an answer of other bytes"
grep -Eq "^5 bytes from node 0 port 1: (seq=1 time=[0-9.]* ms \(other bytes\)|no request has these bytes \(other bytes\))$" ping.out ||
    fail "no line of an answer with other bytes"
grep -Eq "^2 sent, [01] received, 0 late, [12] lost \([0-9]*%\), 1 mismatched$" ping.out ||
    fail "no summary of 2 requests with 1 answer mismatched"
! grep -q "echoed" node.log || fail "the node without --echo answered"

# reply COMMAND TEXT: sends COMMAND to the node and waits for one more line
# with TEXT.
reply() {
    before=$(grep -cF -- "$2" node.log)
    echo "$1" >&3
    tries=0
    until [ "$(grep -cF -- "$2" node.log)" -gt "$before" ]; do
        tries=$((tries + 1))
        [ $tries -le 100 ] || { fail "no line with '$2' after '$1'"; return 1; }
        sleep 0.1
    done
}

echo "== the node's commands: bad ones, up while up, those of an up link while down"
while IFS='|' read -r command text; do
    reply "$command" "$text"
done <<'CASES'
send|usage: send PORT [COUNT] (PORT 1 to 4294967293, COUNT 1 to 1000)
send 0|usage: send PORT [COUNT]
send x|usage: send PORT [COUNT]
send 5 0|usage: send PORT [COUNT]
send 5 1001|usage: send PORT [COUNT]
up|the link is up already
up 4|the link is up already
reboot|unknown command 'reboot' (see --help)
down|link down
down|the link is down
withdraw|the link is down
announce|the link is down
send 5|the link is down
up 0|bad port '0' (1 to 4294967293)
up x|bad port 'x' (1 to 4294967293)
up 8|serving service 7000 instance 1 at node 0 port 8
CASES
kill -0 $node || fail "a command ended the node"

echo "== command lines of 254 bytes (taken) and of 604 (refused whole, over three reads)"
x254=$(printf '%254s' '' | tr ' ' x)
reply "$x254" "unknown command '$x254' (see --help)"
long=$(grep -c "a command line longer than 254 bytes" node.log)
downs=$(grep -c "link down" node.log)
unknown=$(grep -c "unknown command" node.log)
reply "$(printf '%600s' '' | tr ' ' x)down
confirm" "confirming"
[ "$(grep -c "a command line longer than 254 bytes" node.log)" = $((long + 1)) ] || fail "the 604-byte line not refused once"
[ "$(grep -c "link down" node.log)" = "$downs" ] || fail "the tail of the 604-byte line was taken as a command"
[ "$(grep -c "unknown command" node.log)" = "$unknown" ] || fail "a part of the 604-byte line was taken as a command"

echo quit >&3
wait $node
got=$?
cat node.log
[ $got = 0 ] || fail "quibex-remote-node exited $got, not 0"
finish remote
