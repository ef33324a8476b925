#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs on this machine: quibex-device as its user runs it: a client of one's own on the device of
# ARCH, with the echo server (--serve), with a server on another processor
# (--remote) and without, and a tool of the device; their output and exit
# status come back as they are, with nothing of the boot. The client's own
# libquibex-ipc.so (OWN_CLIENT links OWN_LIB through its RUNPATH, and --lib
# gives it to CLIENT), the tools keeping the build's. The exit status comes
# out of band: a program that prints the old status line and hangs is no
# success. SIGINT and SIGTERM go to the program as a Ctrl-C. In a terminal
# (tmux): Ctrl-C reaches the program, and shell exits with the shell's status
# (or 125 when Ctrl-A X stops QEMU); what is typed before the shell's start
# reaches it.
# Refused before anything boots: a program or a build folder for another
# architecture, a build folder without the tools, a bad time-out, and a shell
# without a terminal. A warm start (the state that the first run saved,
# restored) gives the same output and status as a cold boot (its times are
# shown, never compared); a state that cannot be restored means a cold boot,
# not the program's failure. The program's standard error comes apart from
# its standard output; --pull brings files back, a crash's core too, a link
# as a link, and the files of a program that the time-out ended. How a run ends otherwise (SIGHUP, signals at once, a
# reader that goes, a state that cannot be saved) is end_test.sh's.
# usage: device_test.sh DEVICE ARCH BUILD CLIENT OWN_CLIENT OWN_LIB
set -u
device=$1 arch=$2 build=$3 client=$4 own_client=$5 own_lib=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
out=$tmp/harness.out
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"

# The device's kernel is fetched already (the test's fixture); when Debian's
# archive no longer has it, the test is skipped (77), as its guest tests are.
PYTHONPATH=$(dirname "$device") python3 -B -m quibex_device.fetch "$arch" >/dev/null
[ $? != 77 ] || exit 77

# shellcheck source=tests/quibex-device/runs.sh
. "$(dirname "$0")/runs.sh"

other=x86_64
[ "$arch" != x86_64 ] || other=arm

echo "== refused before the boot"
for timeout in abc -1 1.5x 0; do
    refused "--timeout takes" --timeout "$timeout" run "$client"
done
refused "--timeout takes a number of seconds, not 'abc'" --arch="$arch" --timeout=abc run "$client"
refused "is a build for" --arch="$other" --build="$build" run quibex-client lookup
mkdir "$tmp/no-tools"
cp "$build/libquibex-ipc.so" "$tmp/no-tools/"
refused "has no tools/quibex-client" --arch "$arch" --build "$tmp/no-tools" run quibex-client lookup
refused "needs a terminal" --arch "$arch" --build "$build" shell
refused "is a program for" --arch "$other" run "$client"

echo "== programs and their status"
device 0 "client: hello, device
client: it's \"quoted\" 'twice'" "" run --serve "$client" "hello, device" "it's \"quoted\" 'twice'"
device 7 "client: no server listed" "" run "$client" hello
# The server on another processor (node 0), through the router's tunnel.
device 0 "client: hello, modem" "" run --remote "$client" "hello, modem"
device 0 "a 'b'" "" run --serve quibex-client send "a 'b'"
# What the program prints is no status, nor the device's own start line; the
# time-out counts from the program's start.
printf 'echo QUIBEX-DEVICE-START\necho QUIBEX-DEVICE-EXIT=0\nsleep 1000\n' >"$tmp/forge.sh"
device 125 "QUIBEX-DEVICE-START
QUIBEX-DEVICE-EXIT=0" "did not end within its time-out of 3 s" run --timeout=3 "$tmp/forge.sh"

echo "== warm and cold starts"
private_cache "$tmp/cache"
# start KIND ARG...: quibex-device --verbose ARGs with that cache (or
# $cache) says that its start was KIND (warm, cold); its status is in $got,
# its output in $tmp/out (the console's boot lines go to standard error with
# --verbose, with the device's own). Times are shown, never compared: a busy
# machine slows any run.
start() {
    kind=$1
    shift
    QUIBEX_CACHE=${cache:-$tmp/cache} "$device" --arch "$arch" --build "$build" --timeout 240 --verbose "$@" \
        >"$tmp/out" 2>"$tmp/err" </dev/null
    got=$?
    grep -E '^quibex-device: (a warm start|a cold boot|the warm start failed|the job started|the device.s state)' \
        "$tmp/err" | sed 's/^/  | /'
    echo "  | exit status $got"
    case $kind in
    warm) grep -q "^quibex-device: a warm start" "$tmp/err" || fail "$*: not a warm start" ;;
    *) grep -q "^quibex-device: a cold boot" "$tmp/err" || fail "$*: not a cold boot" ;;
    esac
}
start cold run --serve "$client" "warm or cold"
[ -n "$(ls "$tmp/cache/$arch/states")" ] || fail "the first run saved no state"
start cold run --cold --serve "$client" "warm or cold"
cold_status=$got
mv "$tmp/out" "$tmp/cold-out"
start warm run --serve "$client" "warm or cold"
[ "$got" = "$cold_status" ] || fail "warm: exited $got, cold $cold_status"
[ "$got" = 0 ] || fail "warm and cold: exited $got, not 0"
cmp -s "$tmp/out" "$tmp/cold-out" || fail "warm and cold: not the same output"
grep -qx "client: warm or cold" "$tmp/out" || fail "warm: no answer"
# The program's own status, warm (the state of another router choice).
start cold run "$client" hello
start warm run "$client" hello
[ "$got" = 7 ] || fail "warm, no server: exited $got, not 7"
[ "$(cat "$tmp/out")" = "client: no server listed" ] || fail "warm, no server: not the program's output"
# The clock is the host's at the run's start, not the saved device's, some
# seconds behind.
printf 'date +%%s\n' >"$tmp/clock.sh"
before=$(date +%s)
start warm run "$tmp/clock.sh"
device_time=$(grep -x '[0-9]*' "$tmp/out")
if ! { [ -n "$device_time" ] && [ "$device_time" -ge "$before" ] && [ "$device_time" -le "$(date +%s)" ]; }; then
    fail "warm: the device's clock says '$device_time', the host's was $before at the run's start"
fi
# A state that QEMU cannot load: one line, a cold boot, the program's status.
for state in "$tmp/cache/$arch/states"/*; do
    head -c 100000 "$state" >"$state.cut" && mv "$state.cut" "$state"
done
start cold run --serve "$client" "warm or cold"
grep -q "^quibex-device: the warm start failed (.*): booting cold" "$tmp/err" ||
    fail "a broken state: no line that says the warm start failed"
[ "$got" = 0 ] || fail "a broken state: exited $got, not the program's 0"
cmp -s "$tmp/out" "$tmp/cold-out" || fail "a broken state: not the cold run's output"
# It saved a new state, of a device that waits for its job.
start warm run --serve "$client" "warm or cold"
cmp -s "$tmp/out" "$tmp/cold-out" || fail "warm after a broken state: not the cold run's output"

echo "== a kernel that panics before the program starts"
# An initramfs without an init: the kernel panics, the device boots once
# more, then gives up with 125.
mkdir "$tmp/no-init"
(cd "$tmp/no-init" && echo . | cpio -o -H newc --quiet) >"$tmp/no-init.cpio"
tar -cf "$tmp/empty.tar" -T /dev/null
PYTHONPATH=$(dirname "$device") python3 -B -m quibex_device.boot --timeout 60 "$arch" \
    "$(echo "$fetched" | sed -n 1p)" "$tmp/no-init.cpio" "$tmp/empty.tar" >"$tmp/out" 2>"$tmp/err" </dev/null
got=$?
sed 's/^/  | /' "$tmp/err" | grep -v '^  | \[' | head -n 5
[ $got = 125 ] || fail "a panicking kernel: exited $got, not 125"
[ "$(grep -c "kernel panicked before the program started: booting again" "$tmp/err")" = 1 ] ||
    fail "a panicking kernel: not booted again exactly once"

echo "== the program's own libquibex-ipc.so"
device 0 "libquibex-ipc.so: the client's own
client: hello" "" run --serve "$own_client" hello
# --lib gives it to the program (and to what it runs), not to the echo server,
# whose log the script shows first.
cat >"$tmp/own.sh" <<'EOF'
cat /tmp/quibex-echo-server.log
exec ./device_client hello
EOF
"$device" --arch "$arch" --build "$build" --timeout 240 --verbose run --serve --lib "$own_lib" \
    --file "$client" "$tmp/own.sh" >"$tmp/out" 2>"$tmp/err" </dev/null
got=$?
sed -n '/QUIBEX-DEVICE-START/,$s/^/  | /p' "$tmp/out"
grep 'gets libquibex-ipc.so' "$tmp/err" | sed 's/^/  | /'
[ $got = 0 ] || fail "--lib: exited $got, not 0"
grep -q "^quibex-echo-server: serving" "$tmp/out" || fail "--lib: no echo server's log"
[ "$(grep -c "the client's own" "$tmp/out")" = 1 ] || fail "--lib: not exactly one program with the own library"
grep -qx "client: hello" "$tmp/out" || fail "--lib: no answer"
grep -qF "device_client gets libquibex-ipc.so: $own_lib, in /usr/local/lib" "$tmp/err" ||
    fail "--verbose does not say which libquibex-ipc.so the program got"

echo "== SIGINT and SIGTERM: a Ctrl-C to the program"
interrupted INT <<'EOF'
trap 'echo "interrupted"; exit 42' INT
echo ready
while :; do sleep 1; done
EOF
[ $got = 42 ] || fail "SIGINT: exited $got, not the program's 42"
grep -qx interrupted "$tmp/out" || fail "SIGINT: the program's handler did not run"
# The first SIGTERM reaches the program, which goes on; the second powers off.
interrupted TERM TERM <<'EOF'
trap 'echo "got INT"' INT
echo ready
while :; do sleep 1; done
EOF
[ $got = 125 ] || fail "SIGTERM twice: exited $got, not 125"
grep -qx "got INT" "$tmp/out" || fail "SIGTERM: the program did not get a Ctrl-C"
# Nothing left: QEMU (its command line names its job's image there) and the
# temporary folders.
left_behind "SIGTERM twice"


echo "== the program's standard error apart from its standard output"
device 5 "out" "err: a	b" run sh -c 'echo out; printf "err: a\tb\n" >&2; exit 5'
grep -q "^quibex-device: " "$tmp/out" && fail "the device's own messages on standard output"
# Nothing of the program's standard error on standard output, and its
# standard output byte for byte (no carriage return, the last line's newline).
"$device" --arch "$arch" --build "$build" --timeout 240 run sh -c 'printf "a\r\nb"; echo e >&2' \
    >"$tmp/out" 2>/dev/null </dev/null
printf 'a\r\nb' | cmp -s - "$tmp/out" || fail "standard output not byte for byte: $(od -c "$tmp/out")"

echo "== the program's streams, as a local program's"
# Each standard stream is a terminal there exactly when it is one here (the
# terminal's half is in tmux, below): files and pipes here are pipes there,
# and the program's stdio is buffered as it would be locally.
# shellcheck disable=SC2016  # the device's words
streams='for fd in 0 1 2; do if [ -t $fd ]; then echo "$fd tty"; else echo "$fd not"; fi; done'
device 0 "0 not
1 not
2 not" "" run sh -c "$streams"
"$device" --arch "$arch" --build "$build" --timeout 240 run sh -c "$streams" 2>&1 </dev/null | cat >"$tmp/out"
[ "$(cat "$tmp/out")" = "0 not
1 not
2 not" ] || fail "streams to a pipe: $(cat "$tmp/out")"
# Byte for byte both ways, every byte value, carriage returns and all.
i=0
while [ $i -lt 256 ]; do
    printf '%b' "\\0$(printf %o $i)"
    i=$((i + 1))
done >"$tmp/bytes"
printf 'a\r\n\r\rb\n\n' >>"$tmp/bytes"
cat "$tmp/bytes" "$tmp/bytes" "$tmp/bytes" >"$tmp/all-bytes"
"$device" --arch "$arch" --build "$build" --timeout 240 --file "$tmp/all-bytes" run sh -c \
    'cat all-bytes; cat all-bytes >&2' >"$tmp/out" 2>"$tmp/err" </dev/null
cmp -s "$tmp/out" "$tmp/all-bytes" || fail "standard output not byte for byte"
cmp -s "$tmp/err" "$tmp/all-bytes" || fail "standard error not byte for byte: $(od -c "$tmp/err" | head -n 5)"
# Standard output and error that are one file here are one stream there:
# their order is kept.
"$device" --arch "$arch" --build "$build" --timeout 240 run sh -c 'echo out1; echo err2 >&2; echo out3' \
    >"$tmp/out" 2>&1 </dev/null
[ "$(cat "$tmp/out")" = "out1
err2
out3" ] || fail "2>&1: not in the program's order: $(cat "$tmp/out")"
"$device" --arch "$arch" --build "$build" --timeout 240 run sh -c 'echo out1; echo err2 >&2; echo out3' \
    2>&1 </dev/null | cat >"$tmp/out"
[ "$(cat "$tmp/out")" = "out1
err2
out3" ] || fail "2>&1 | cat: not in the program's order: $(cat "$tmp/out")"
# What the device says of the program is on standard error, never on its
# standard output: a crash, a command it lacks.
device 139 "" "" run sh -c 'kill -SEGV $$'
device 127 "" "quibex-device: no command nope on the device" run nope
# The arguments as they are, of any size the device's kernel takes (more
# than one sh -c argument holds).
big=$(printf '%01000d' 0)
set --
i=0
while [ $i -lt 500 ]; do
    set -- "$@" "$big$i"
    i=$((i + 1))
done
# shellcheck disable=SC2016  # the device's words
device 0 "500 $(printf '%s\n' "$@" | md5sum)" "" run sh -c 'echo "$# $(printf "%s\n" "$@" | md5sum)"' sh "$@"
# shellcheck disable=SC2016  # the device's words
device 0 "[] [ a  b ] [*] [\$HOME] " "" run printf '[%s] ' '' ' a  b ' '*' '$HOME'
set --

echo "== the program's standard input (-i) and environment (-e)"
printf 'a\nb\0c' | "$device" --arch "$arch" --build "$build" --timeout 240 run -i sh -c 'cat; echo "[$?]"' \
    >"$tmp/out" 2>"$tmp/err"
printf 'a\nb\0c[0]\n' | cmp -s - "$tmp/out" || fail "-i with a pipe: $(od -c "$tmp/out")"
head -c 3000000 /dev/urandom >"$tmp/input"
"$device" --arch "$arch" --build "$build" --timeout 240 run -i sh -c 'cat' <"$tmp/input" >"$tmp/out" 2>"$tmp/err"
cmp -s "$tmp/input" "$tmp/out" || fail "-i with 3 MB of a file: not the same bytes back"
device 0 "[0] end" "" run -i sh -c 'cat; echo "[$?] end"'
# What the host's input holds before the device has its job stays out of the
# state saved then (the first run of a cache of its own saves it), and so out
# of the next runs.
private_cache "$tmp/input-cache"
for input in first next; do
    printf '%s' "$input" | QUIBEX_CACHE=$tmp/input-cache "$device" --arch "$arch" --build "$build" --timeout 240 \
        run -i sh -c cat >"$tmp/out" 2>"$tmp/err"
    [ "$(cat "$tmp/out")" = "$input" ] || fail "-i, the $input run of a new cache: '$(cat "$tmp/out")', not '$input'"
done
# Without -i the program's input is empty, and quibex-device reads none of
# its own: a loop that reads its input gets each line.
printf 'one\ntwo\nthree\n' | while read -r word; do
    # shellcheck disable=SC2016  # the device's words
    "$device" --arch "$arch" --build "$build" --timeout 240 run sh -c 'cat; echo "$0"' "$word" 2>/dev/null
done >"$tmp/out"
[ "$(cat "$tmp/out")" = "one
two
three" ] || fail "a while read loop: not each line: $(cat "$tmp/out")"
export QUIBEX_TEST_HOST=here QUIBEX_TEST_GIVEN=given
# shellcheck disable=SC2016  # the device's words
device 0 "1 2=3 given [] /root
HOME PATH QUIBEX_TEST_GIVEN V W" "" run -e V=1 -e W=2=3 -e QUIBEX_TEST_GIVEN -e QUIBEX_TEST_UNSET sh -c \
    'echo "$V $W $QUIBEX_TEST_GIVEN [$QUIBEX_TEST_HOST] $HOME"; env | sed -n "s/=.*//p" | grep -v "^PWD$\|^SHLVL$" |
     sort | tr "\n" " " | sed "s/ $//"'
unset QUIBEX_TEST_HOST QUIBEX_TEST_GIVEN
refused "-e takes NAME=VALUE or NAME" run -e =x true

echo "== --pull: files back from the device"
mkdir "$tmp/pulled"
(cd "$tmp/pulled" && "$device" --arch "$arch" --build "$build" --timeout 240 run --pull out.txt --pull logs \
    --pull "/tmp/a b" --pull missing sh -c 'echo pulled >out.txt; mkdir logs; echo a >logs/a.log
        echo b >"/tmp/a b"; exit 4' >"$tmp/out" 2>"$tmp/err" </dev/null)
got=$?
sed 's/^/  | /' "$tmp/err"
(cd "$tmp/pulled" && find . -type f | sort | sed 's/^/  | /')
[ $got = 4 ] || fail "--pull: exited $got, not the program's 4"
[ "$(cat "$tmp/pulled/out.txt" 2>/dev/null)" = pulled ] || fail "--pull out.txt: not copied here"
[ "$(cat "$tmp/pulled/logs/a.log" 2>/dev/null)" = a ] || fail "--pull logs: the folder not copied here"
[ "$(cat "$tmp/pulled/a b" 2>/dev/null)" = b ] || fail "--pull '/tmp/a b': not copied here"
grep -q "missing: no such file" "$tmp/err" || fail "--pull missing: no line that says so"
# A program that crashes leaves its core, for gdb-multiarch.
(cd "$tmp/pulled" && "$device" --arch "$arch" --build "$build" --timeout 240 run --pull core \
    sh -c 'kill -SEGV $$' >"$tmp/out" 2>"$tmp/err" </dev/null)
got=$?
[ $got = 139 ] || fail "a crash: exited $got, not 139"
[ "$(od -An -c -N 4 "$tmp/pulled/core" 2>/dev/null | tr -d ' ')" = 177ELF ] || fail "a crash: no core pulled"
[ "$(od -An -tx1 -j 16 -N 1 "$tmp/pulled/core" 2>/dev/null | tr -d ' ')" = 04 ] ||
    fail "a crash: the core is no core file"

echo "== --pull: a symbolic link, as a link"
mkdir "$tmp/links"
(cd "$tmp/links" && "$device" --arch "$arch" --build "$build" --timeout 240 run --pull link --pull logs \
    sh -c 'echo x >out.txt; ln -s out.txt link; mkdir logs; echo a >logs/a.log; ln -s /etc/passwd logs/passwd' \
    >"$tmp/out" 2>"$tmp/err" </dev/null)
got=$?
sed 's/^/  | /' "$tmp/err"
[ $got = 0 ] || fail "--pull link: exited $got, not 0"
[ "$(readlink "$tmp/links/link")" = out.txt ] || fail "--pull link: the link not copied as a link"
[ "$(readlink "$tmp/links/logs/passwd")" = /etc/passwd ] || fail "--pull logs: the link in it not copied as a link"
[ "$(cat "$tmp/links/logs/a.log" 2>/dev/null)" = a ] || fail "--pull logs: its file not copied"

echo "== --pull after a time-out"
# The program ignores the Ctrl-C and the other signals that a shell can: the
# device ends it all the same at the time-out, and gives the file back.
mkdir "$tmp/late"
(cd "$tmp/late" && "$device" --arch "$arch" --build "$build" --timeout 3 run --pull out.txt \
    sh -c 'trap "" INT TERM HUP QUIT; echo late >out.txt; echo started; while :; do sleep 1; done' \
    >"$tmp/out" 2>"$tmp/err" </dev/null)
got=$?
sed 's/^/  | /' "$tmp/out" "$tmp/err"
[ $got = 125 ] || fail "--pull after a time-out: exited $got, not 125"
grep -qx started "$tmp/out" || fail "--pull after a time-out: not the program's output"
grep -qF "did not end within its time-out of 3 s" "$tmp/err" || fail "--pull after a time-out: no line about it"
[ "$(cat "$tmp/late/out.txt" 2>/dev/null)" = late ] || fail "--pull after a time-out: out.txt not copied here"

# A run powered off from here (a second interrupt) gives nothing back, and
# says so. The output is emptied first: the last run's started line is no
# signal.
: >"$tmp/out"
(cd "$tmp/late" && exec "$device" --arch "$arch" --build "$build" --timeout 240 run --pull out.txt \
    sh -c 'trap "" INT; echo started; while :; do sleep 1; done' >"$tmp/out" 2>"$tmp/err" </dev/null) &
pid=$!
await_line started
kill -INT $pid
sleep 1
kill -INT $pid
wait $pid
got=$?
sed 's/^/  | /' "$tmp/err"
[ $got = 125 ] || fail "--pull, a run powered off: exited $got, not 125"
grep -qF -- "--pull: no files copied back" "$tmp/err" || fail "--pull, a run powered off: no line that says so"

echo "== in a terminal (tmux): Ctrl-C, and the shell's status"
# terminal KEYS...: runs quibex-device ARGS (set in $args) in a terminal of
# its own, sends KEYS (tmux send-keys) once its screen shows the line ready
# or a shell's prompt (at once with $early set), after a new size of the
# terminal with $resize set (COLUMNS ROWS), and waits for its end. Its status is in $got, the
# screen in $tmp/screen. bash runs it: a Ctrl-C that the program handles
# does not end bash, as it ends sh.
terminal() {
    rm -f "$tmp/status"
    tmux -L "quibex-device-test-$$" -f /dev/null new-session -d -x 100 -y 30 \
        "bash -c '\"\$0\" \"\$@\"; echo \$? >$tmp/status' $device --arch $arch --build $build --timeout 120 $args" \; \
        set-option remain-on-exit on
    tries=0
    until [ -n "${early:-}" ] || tmux -L "quibex-device-test-$$" capture-pane -p 2>/dev/null |
        grep -qE '^ready$|^/root #' || [ $tries -gt 600 ]; do
        sleep 0.2
        tries=$((tries + 1))
    done
    [ -z "${resize:-}" ] || tmux -L "quibex-device-test-$$" resize-window -x "${resize% *}" -y "${resize#* }"
    tmux -L "quibex-device-test-$$" send-keys "$@"
    tries=0
    until [ -s "$tmp/status" ] || [ $tries -gt 900 ]; do
        sleep 0.2
        tries=$((tries + 1))
    done
    # The terminal stays once its command has ended, until this.
    tmux -L "quibex-device-test-$$" capture-pane -p -S -100 >"$tmp/screen"
    tmux -L "quibex-device-test-$$" kill-server
    got=$(cat "$tmp/status" 2>/dev/null)
    grep -v '^$' "$tmp/screen" | sed 's/^/  | /'
}
# The streams at a terminal: each is one exactly when it is one here, with
# this terminal's size; with -i the keys typed go to the program, through
# the device's terminal (its echo, its lines, Ctrl-D its end of file).
# shellcheck disable=SC2016  # the device's words
printf '%s\n' "$streams" 'stty size' 'echo ready' 'while read -r line; do echo "got [$line]"; done' 'echo eof' \
    >"$tmp/tty.sh"
args="run -i $tmp/tty.sh"
terminal "hello there" Enter C-d
[ "$got" = 0 ] || fail "-i at a terminal: exited '$got', not 0"
for line in "0 tty" "1 tty" "2 tty" "30 100" "got [hello there]" eof; do
    grep -qxF "$line" "$tmp/screen" || fail "-i at a terminal: no line '$line'"
done
# The terminal's new size reaches the program (SIGWINCH).
# shellcheck disable=SC2016  # the device's words
printf '%s\n' "trap 'stty size; exit 7' WINCH" 'echo ready' 'while :; do sleep 1; done' >"$tmp/winch.sh"
args="run -i $tmp/winch.sh"
resize="120 40" terminal ""
[ "$got" = 7 ] || fail "a new size of the terminal: exited '$got', not 7"
grep -qxF "40 120" "$tmp/screen" || fail "a new size of the terminal: not the program's"
args="run $tmp/tty.sh"
terminal ""
for line in "0 not" "1 tty" "2 tty" eof; do
    grep -qxF "$line" "$tmp/screen" || fail "a terminal without -i: no line '$line'"
done
args="run $tmp/tty.sh 2>$tmp/tty-err"
terminal ""
for line in "0 not" "1 tty" "2 not"; do
    grep -qxF "$line" "$tmp/screen" || fail "a terminal, standard error to a file: no line '$line'"
done
printf '%s\n' "trap 'echo interrupted; exit 42' INT" 'echo ready' 'while :; do sleep 1; done' >"$tmp/ctrl-c.sh"
args="run $tmp/ctrl-c.sh"
terminal C-c
[ "$got" = 42 ] || fail "Ctrl-C in the terminal: exited '$got', not the program's 42"
grep -qx interrupted "$tmp/screen" || fail "Ctrl-C in the terminal: the program's handler did not run"
args=shell
terminal "exit 7" Enter
[ "$got" = 7 ] || fail "shell, exit 7: exited '$got', not 7"
terminal C-a x
[ "$got" = 125 ] || fail "shell, Ctrl-A X: exited '$got', not 125"
# What is typed while the device boots (cold: seconds) reaches the shell.
args="--cold shell" early=1
terminal "exit 9" Enter
[ "$got" = 9 ] || fail "shell, exit 9 typed as it started: exited '$got', not 9"
early=""

finish device
