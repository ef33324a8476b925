#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs on this machine: what quibex-device puts into the device's job, on
# the device of ARCH. Every argument reaches the program byte for byte (a
# backslash, a tab, a trailing newline, the empty one, a byte that is no
# UTF-8); a program in a folder whose name has a space, & or | gets its own
# libquibex-ipc.so through its RUNPATH; --lib reaches every program of the
# job (a device command, a script's commands), and one for another
# architecture is refused; a library found nowhere is the user's error (2,
# naming it), and so is a --lib that is a program; a --file in the
# program's place, a folder as the program and a --pull of the device's /
# are refused; '--' ends the options; --timeout is a decimal number (08,
# 010); quibex-device runs through a symbolic link to it.
# usage: job_test.sh DEVICE ARCH BUILD CLIENT OWN_CLIENT OWN_LIB
set -u
device=$1 arch=$2 build=$3 client=$4 own_client=$5 own_lib=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
out=$tmp/harness.out
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"

# device STATUS ARG...: quibex-device ARGs (on the ARCH device, with BUILD)
# exits STATUS; its output is in $tmp/out, its standard error in $tmp/err.
device() {
    want=$1
    shift
    "$device" --arch "$arch" --build "$build" --timeout 240 "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
    got=$?
    sed 's/^/  | /' "$tmp/out" "$tmp/err"
    [ "$got" = "$want" ] || fail "quibex-device $* exited $got, not $want"
}

# The libraries of the other architecture: its C library.
other_libc=/usr/arm-linux-gnueabihf/lib/libc.so.6
[ "$arch" != arm ] && [ "$arch" != arm64 ] || other_libc=/lib/x86_64-linux-gnu/libc.so.6

echo "== arguments, byte for byte"
# printf's own escapes are in its format only; the words come back as given.
byte=$(printf '\377')
# shellcheck disable=SC2016  # the words as they are
device 0 run printf '[%s]\n' 'a\tb' 'c\\d' 'e\cf' 'g
' '' "it's" "$byte" '$(id) `id` *'
# shellcheck disable=SC2016
printf '[%s]\n' 'a\tb' 'c\\d' 'e\cf' 'g
' '' "it's" "$byte" '$(id) `id` *' >"$tmp/want"
cmp -s "$tmp/out" "$tmp/want" || fail "run printf: the arguments changed on their way"

echo "== a program in a folder whose name has a space, & and |"
folder="$tmp/my client & co | ltd"
mkdir -p "$folder/own"
cp "$own_client" "$folder/"
cp "$own_lib" "$folder/own/"
device 0 --verbose run --serve "$folder/$(basename "$own_client")" hello
grep -qx "libquibex-ipc.so: the client's own" "$tmp/out" || fail "$folder: the program did not get its own library"
grep -qx "client: hello" "$tmp/out" || fail "$folder: no answer"
grep -qF "gets libquibex-ipc.so: $folder/own/libquibex-ipc.so, in /usr/local/lib" "$tmp/err" ||
    fail "$folder: --verbose does not name the library's file"

echo "== --lib for every program of the job"
# A command of the device, and a script's command, get it.
device 0 --lib "$own_lib" run --serve quibex-client send "to the server"
[ "$(cat "$tmp/out")" = "libquibex-ipc.so: the client's own
to the server" ] || fail "--lib, a device command: not its output with the own library"
# The services keep the build's: the echo server's log, shown last, does not
# say it.
printf '%s\n' 'quibex-client send "from a script"' 'cat /tmp/quibex-echo-server.log' >"$tmp/script.sh"
device 0 --lib "$own_lib" run --serve "$tmp/script.sh"
[ "$(sed -n 1,2p "$tmp/out")" = "libquibex-ipc.so: the client's own
from a script" ] || fail "--lib, a script: not its output with the own library"
grep -q "^quibex-echo-server: serving" "$tmp/out" || fail "--lib, a script: no echo server's log"
[ "$(grep -c "the client's own" "$tmp/out")" = 1 ] || fail "--lib: not exactly one program with it (the client, not the echo server)"

echo "== refused before the boot"
# refused TEXT ARG...: quibex-device ARGs exits 2 with TEXT on standard
# error and nothing on standard output, before anything boots.
refused() {
    text=$1
    shift
    "$device" --arch "$arch" --build "$build" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
    got=$?
    sed 's/^/  | /' "$tmp/err"
    [ "$got" = 2 ] || fail "quibex-device $* exited $got, not 2"
    [ ! -s "$tmp/out" ] || fail "quibex-device $*: output on stdout"
    grep -qF -- "$text" "$tmp/err" || fail "quibex-device $*: no line with '$text' on stderr"
}
refused "is a library for" --lib "$other_libc" run "$client"
refused "is a program, not a shared library" --lib "$client" run true
mkdir "$tmp/other"
cp "$own_client" "$tmp/other/"
refused "would take the place of the program" --file "$tmp/other/$(basename "$own_client")" run "$own_client"
refused "'$tmp' is a folder, not a program" run "$tmp"
refused "--pull .. is the device's /" --pull .. run true
refused "--pull / is the device's /" --pull=/ run true
# A library found nowhere: the client, made to need one of another name.
LC_ALL=C sed 's/libquibex-ipc\.so/libquibex-nop.so/g' "$client" >"$tmp/needs-nop"
chmod +x "$tmp/needs-nop"
refused "needs libquibex-nop.so" run "$tmp/needs-nop"

echo "== '--' ends the options"
# shellcheck disable=SC2016  # the script's own words
printf 'echo "a script named $0: $*"\n' >"$tmp/-gen"
(cd "$tmp" && device 0 run -- -gen --serve)
[ "$(cat "$tmp/out")" = "a script named ./-gen: --serve" ] || fail "run -- -gen: not the script's output"

echo "== --timeout, a decimal number"
# 010 is ten seconds, not eight.
device 0 --timeout 010 run sh -c 'sleep 9; echo slept'
[ "$(cat "$tmp/out")" = slept ] || fail "--timeout 010: the program did not run for 9 s"

echo "== through a symbolic link (and --timeout 08)"
mkdir "$tmp/bin"
ln -s "$device" "$tmp/bin/qd"
"$tmp/bin/qd" --arch "$arch" --build "$build" --timeout 08 run sh -c 'echo linked; exit 4' \
    >"$tmp/out" 2>"$tmp/err" </dev/null
got=$?
sed 's/^/  | /' "$tmp/out" "$tmp/err"
[ "$got" = 4 ] || fail "through a link: exited $got, not 4"
[ "$(cat "$tmp/out")" = linked ] || fail "through a link: not the program's output"

finish job
