#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# quibex-device as its user runs it: a client of one's own on the device of
# ARCH, with the echo server (--serve), with a server on another processor
# (--remote) and without, and a tool of the device;
# their output and exit status come back as they are, with nothing of the
# boot. Refused without a boot: a program for another architecture, and a
# shell without a terminal.
# usage: device_test.sh DEVICE ARCH BUILD CLIENT
set -u
device=$1 arch=$2 build=$3 client=$4
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# device STATUS STDOUT STDERR_TEXT ARG...: quibex-device ARGs (on the ARCH
# device, with BUILD) exits STATUS, prints exactly STDOUT, and a line with
# STDERR_TEXT on stderr (when not empty).
device() {
    want=$1 stdout=$2 stderr=$3
    shift 3
    "$device" --arch "$arch" --build "$build" --timeout 240 "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
    got=$?
    [ "$got" = "$want" ] || fail "quibex-device $* exited $got, not $want"
    [ "$(cat "$tmp/out")" = "$stdout" ] || fail "quibex-device $*: not the expected output"
    [ -z "$stderr" ] || grep -qF -- "$stderr" "$tmp/err" || fail "quibex-device $*: no line with '$stderr' on stderr"
    sed 's/^/  | /' "$tmp/out" "$tmp/err"
}

device 0 "client: hello, device
client: it's \"quoted\" 'twice'" "" run --serve "$client" "hello, device" "it's \"quoted\" 'twice'"
device 7 "client: no server listed" "" run "$client" hello
# The server on another processor (node 0), through the router's tunnel.
device 0 "client: hello, modem" "" run --remote "$client" "hello, modem"
device 0 "a 'b'" "" run --serve quibex-client send "a 'b'"

other=x86_64
[ "$arch" != x86_64 ] || other=arm
device 2 "" "is a program for" --arch $other run "$client"
device 2 "" "needs a terminal" shell

if [ $failures -gt 0 ]; then
    echo "device: $failures failure(s)"
    exit 1
fi
echo "device: all passed"
