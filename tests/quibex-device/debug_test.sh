#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs on this machine: debugging on the device of ARCH. run --strace: the
# trace of quibex-client lookup (strace's options of --strace=ARGS) comes on
# standard error, with the socket of AF_QIPCRTR and the name service's
# sendto, and the client's output is that of a run without it; the C
# client's status with no server (7) is its own under strace too.
# gdb in batch mode: a breakpoint in libquibex-ipc.so hit in the C client's
# lookup, the client's own function above it, the lookup's result and the
# client's exit status; a crash under gdb, its signal and its frame. At the
# same time, on the same device, --gdb-port with a gdb-multiarch of the
# test's own, connected by the line it says: a second run at once, on
# another port, does not collide with the first.
# usage: debug_test.sh DEVICE ARCH BUILD C_CLIENT CRASH
set -u
device=$1 arch=$2 build=$3 client=$4 crash=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
out=$tmp/harness.out
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"

PYTHONPATH=$(dirname "$device") python3 -B -m quibex_device.fetch "$arch" >/dev/null
[ $? != 77 ] || exit 77

# on_device NAME ARG...: quibex-device ARGs on the ARCH device with BUILD, its
# output in $tmp/NAME.out and .err (shown), its status in $got.
on_device() {
    name=$1
    shift
    "$device" --arch "$arch" --build "$build" --timeout 240 "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null
    got=$?
    sed "s/^/  $name | /" "$tmp/$name.out" "$tmp/$name.err"
}

# The gdb commands of the tests: the lookup's breakpoint, the frame above
# it, the lookup's result, and on to the end.
lookup_commands="-nx -batch -ex 'break quibex-ipc.cpp:quibex_socket_lookup' -ex continue -ex bt -ex finish \
-ex continue"

echo "== run --strace"
on_device plain run --serve quibex-client lookup
on_device strace run '--strace=-e trace=network' --serve quibex-client lookup
[ "$got" = 0 ] || fail "run --strace quibex-client lookup exited $got, not 0"
cmp -s "$tmp/strace.out" "$tmp/plain.out" || fail "run --strace: not the output of a run without it"
grep -q '^service 7000 instance 1 at node [0-9]* port [0-9]*$' "$tmp/strace.out" || fail "run --strace: no lookup's line"
has "socket(AF_QIPCRTR, SOCK_DGRAM" "$tmp/strace.err"
grep -q '^[0-9]* *sendto(.*{sa_family=AF_QIPCRTR, sq_node=0x[0-9a-f]*, sq_port=QRTR_PORT_CTRL}' "$tmp/strace.err" ||
    fail "run --strace: no sendto to the name service's port"
! grep -q 'openat(' "$tmp/strace.err" || fail "run --strace=-e trace=network: strace did not get its options"
! grep -q 'AF_QIPCRTR' "$tmp/strace.out" || fail "run --strace: the trace on standard output"
on_device status run --strace "$client"
[ "$got" = 7 ] || fail "run --strace c_client with no server exited $got, not 7"
has "c_client: no server listed" "$tmp/status.out"
has "+++ exited with 7 +++" "$tmp/status.err"

echo "== gdb, and --gdb-port at the same time"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$device" --arch "$arch" --build "$build" --timeout 240 gdb --gdb-port "$port" "$client" \
    >"$tmp/port.out" 2>"$tmp/port.err" </dev/null &
port_run=$!
eval "on_device lookup gdb --serve \"\$client\" -- $lookup_commands"
[ "$got" = 0 ] || fail "gdb exited $got, not 0"
has "Breakpoint 1, quibex_socket_lookup (" "$tmp/lookup.out"
grep -q '^#1  .* in find_server (' "$tmp/lookup.out" || fail "gdb: bt names no find_server above the lookup"
has "Value returned is \$1 = 0" "$tmp/lookup.out"
has "exited normally" "$tmp/lookup.out"
has "c_client: hello from C" "$tmp/lookup.out"

on_device crash gdb "$crash" -- -nx -batch -ex continue -ex bt
has "Program received signal SIGSEGV" "$tmp/crash.out"
grep -q '^#0  .*crash_here (' "$tmp/crash.out" || fail "gdb: the crash's frame is not crash_here"

# The line that says how to connect, then the test's own debugger.
tries=0
while ! grep -q 'connect with: ' "$tmp/port.err" && kill -0 $port_run 2>/dev/null && [ $tries -lt 2400 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
connect=$(sed -n 's/^quibex-device: gdbserver waits for a debugger on 127\.0\.0\.1:[0-9]*; connect with: //p' \
    "$tmp/port.err")
if [ -z "$connect" ]; then
    fail "--gdb-port: no line that says how to connect"
    kill $port_run 2>/dev/null
else
    eval "$connect $lookup_commands" >"$tmp/own.out" 2>&1 </dev/null
    got=$?
    sed 's/^/  own gdb | /' "$tmp/own.out"
    [ "$got" = 0 ] || fail "the test's own gdb exited $got, not 0"
    has "Value returned is \$1 = -1" "$tmp/own.out"
    has "exited with code 07" "$tmp/own.out"
fi
wait $port_run
got=$?
sed 's/^/  gdb-port | /' "$tmp/port.out" "$tmp/port.err"
[ "$got" = 0 ] || fail "gdb --gdb-port exited $got, not 0"
has "c_client: no server listed" "$tmp/port.out"

finish "debug test ($arch)"
