# SPDX-License-Identifier: Apache-2.0
# In the guest, run by run-guest.sh in /opt: the server on another processor.
# quibex-remote-node's failures before the router and its tunnel are there;
# then, with both loaded, the library against remote nodes (remote_test) and
# quibex-client lookup and ping against quibex-remote-node on node 0.
set -u
export GTEST_COLOR=no
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect STATUS CMD...: runs CMD with its output in ./out, checks its status.
expect() {
    want=$1
    shift
    "$@" >out 2>&1
    got=$?
    sed 's/^/  | /' out
    [ "$got" = "$want" ] || fail "$* exited $got, not $want"
}

# has TEXT [FILE]: FILE (./out) holds a line with TEXT.
has() {
    grep -qF -- "$1" "${2:-out}" || fail "no line with '$1' in ${2:-out}"
}

# wait_line TEXT FILE: waits up to 10 s for a line with TEXT in FILE.
wait_line() {
    tries=0
    until grep -qF -- "$1" "$2"; do
        tries=$((tries + 1))
        [ $tries -le 100 ] || { cat "$2"; fail "no line with '$1' in $2"; return 1; }
        sleep 0.1
    done
}

# Loads the tunnel module, which must have been built for this very kernel.
load_tunnel() {
    built=$(cat /qrtr-tun.version)
    case "$(uname -v)" in
    *" Debian $built "*) ;;
    *) echo "FAIL: qrtr-tun.ko was built for Debian $built, this kernel is $(uname -v)"; return 1 ;;
    esac
    insmod /qrtr-tun.ko
}

echo "== quibex-remote-node without the router, then without its tunnel"
expect 3 quibex-remote-node
has "no IPC router on this kernel"
insmod /qrtr.ko || exit 1
expect 4 quibex-remote-node --echo
has "cannot open /dev/qrtr-tun: No such file or directory"
load_tunnel || exit 1
expect 2 quibex-remote-node --node 1
has "node 1 is this kernel's own node"

echo "== remote_test"
./remote_test || fail "remote_test"

echo "== quibex-client against node 0"
mkfifo commands
quibex-remote-node --node 0 --port 1 --echo <commands >node.out 2>&1 &
node=$!
exec 3>commands
wait_line "serving service 7000 instance 1 at node 0 port 1" node.out
expect 0 quibex-client lookup
has "service 7000 instance 1 at node 0 port 1"
expect 0 quibex-client ping -c 5 -i 0.2
[ "$(grep -c "^56 bytes from node 0 port 1: seq=[1-5] time=[0-9.]* ms$" out)" = 5 ] || fail "not 5 answers"
has "5 sent, 5 received, 0 late, 0 lost (0%), 0 mismatched"

echo "== the remote's subsystem restarts: down, then up at the next port"
echo down >&3
wait_line "link down" node.out
expect 1 quibex-client lookup
has "no server listed for service 7000 instance 1"
echo up >&3
wait_line "serving service 7000 instance 1 at node 0 port 2" node.out
expect 0 quibex-client ping -c 2 -i 0
has "2 sent, 2 received, 0 late, 0 lost (0%), 0 mismatched"
has "56 bytes from node 0 port 2: seq=2"

# The router holds at most 10 unconfirmed datagrams to a server, from all its
# senders together: the 2 pings above count, so 8 more pass.
echo "== the remote stalls: 8 more answers, then the send blocks until Ctrl-C"
echo stall >&3
wait_line "stalling" node.out
quibex-client --verbose ping -c 20 -i 0 >out 2>&1 &
ping=$!
sleep 2
kill -INT $ping
wait $ping
got=$?
cat out
[ $got = 0 ] || fail "ping interrupted in its send exited $got, not 0"
has "8 sent, 8 received, 0 late, 0 lost (0%), 0 mismatched"
has "quibex_socket_sendto - failed to sendto socket ret=-1 errno=Interrupted system call(4)"

echo quit >&3
wait $node
got=$?
cat node.out
[ $got = 0 ] || fail "quibex-remote-node exited $got, not 0"

if [ $failures -gt 0 ]; then
    echo "remote: $failures failure(s)"
    exit 1
fi
echo "remote: all passed"
