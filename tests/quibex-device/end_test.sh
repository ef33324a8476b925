#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs on this machine: how a run of quibex-device on the device of ARCH ends,
# whatever comes: SIGHUP and SIGQUIT, any number of signals at any moment,
# SIGINT in a script's background, a reader that goes (| head -n 1), a state
# folder that cannot be written, a signal during the save of the state, a
# standard output closed or full, a SIGINT in the first 0.3 s, SIGKILL and
# SIGUSR1, a comma in the cache's path, a full TMPDIR (where the test may
# mount a tmpfs). Each ends with the program's status
# or 125 (141 for the reader, as for a local program), and leaves no process
# and no temporary folder (SIGKILL: no QEMU).
# usage: end_test.sh DEVICE ARCH BUILD CLIENT
set -u
device=$1 arch=$2 build=$3 client=$4
tmp=$(mktemp -d)
trap 'umount "$tmp/small" 2>/dev/null; rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
out=$tmp/harness.out
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"

# shellcheck source=tests/quibex-device/runs.sh
. "$(dirname "$0")/runs.sh"

echo "== a state folder that cannot be written, and a signal during the save"
private_cache "$tmp/cache"
# A state folder that cannot be written (a read-only shared cache; here a
# file where the folder would be, which root cannot write into either): one
# line, and the run goes on with the program's status. The time limit is for
# a run that would hold.
mkdir -p "$tmp/read-only/$arch"
cp -P "$tmp/cache/$arch/linux-6.1" "$tmp/cache/$arch/busybox" "$tmp/read-only/$arch/"
: >"$tmp/read-only/$arch/states"
QUIBEX_CACHE=$tmp/read-only timeout -k 10 240 "$device" --arch "$arch" --build "$build" --timeout 240 \
    run "$client" hello >"$tmp/out" 2>"$tmp/err" </dev/null
got=$?
sed 's/^/  | /' "$tmp/err"
[ "$got" = 7 ] || fail "a read-only state folder: exited $got, not the program's 7"
[ "$(cat "$tmp/out")" = "client: no server listed" ] || fail "a read-only state folder: not the program's output"
[ "$(grep -c "state could not be saved" "$tmp/err")" = 1 ] ||
    fail "a read-only state folder: not one line that says the state could not be saved"
# A signal as the device is ready (its state about to be saved), and one
# during the save (its part of a state written): the run ends at once, and
# leaves no part of a state. saving WHEN: a first run with a cache of its own,
# signalled when WHEN (ready or part) is seen; $saw says whether it was.
saving() {
    rm -rf "$tmp/fresh" "$tmp/scratch"
    mkdir -p "$tmp/fresh/$arch" "$tmp/scratch"
    : >"$tmp/out"
    : >"$tmp/err"
    cp -P "$tmp/cache/$arch/linux-6.1" "$tmp/cache/$arch/busybox" "$tmp/fresh/$arch/"
    QUIBEX_CACHE=$tmp/fresh TMPDIR=$tmp/scratch setsid "$device" --arch "$arch" --build "$build" \
        --timeout 240 --verbose run "$client" hello >"$tmp/out" 2>"$tmp/err" </dev/null &
    pid=$!
    tries=0 saw=""
    while [ -z "$saw" ] && [ $tries -lt 12000 ] && kill -0 $pid 2>/dev/null; do
        case $1 in
        ready) grep -q QUIBEX-DEVICE-READY "$tmp/out" "$tmp/err" && saw=1 ;;
        part) [ -z "$(find "$tmp/fresh/$arch/states" -name '.*.tmp' 2>/dev/null)" ] || saw=1 ;;
        esac
        [ -n "$saw" ] || sleep 0.01
        tries=$((tries + 1))
    done
    kill -TERM -$pid
    # Bounded, for a run that would hold: it ends at once.
    tries=0
    while kill -0 $pid 2>/dev/null && [ $tries -lt 100 ]; do
        sleep 0.2
        tries=$((tries + 1))
    done
    kill -0 $pid 2>/dev/null && fail "a signal during the save ($1): the run still runs 20 s after it"
    kill -KILL -$pid 2>/dev/null
    wait $pid
    got=$?
}
saving ready
[ -n "$saw" ] || fail "no ready device seen"
[ "$got" = 125 ] || fail "a signal as the device is ready: exited $got, not 125"
[ -z "$(ls -A "$tmp/fresh/$arch/states" 2>/dev/null)" ] ||
    fail "a signal as the device is ready: a state or a part of one left: $(ls -A "$tmp/fresh/$arch/states")"
left_behind "a signal as the device is ready"
saving part
if [ -n "$saw" ]; then
    [ "$got" = 125 ] || fail "a signal during the save: exited $got, not 125"
    [ -z "$(ls -A "$tmp/fresh/$arch/states" 2>/dev/null)" ] ||
        fail "a signal during the save: a state or a part of one left: $(ls -A "$tmp/fresh/$arch/states")"
else
    echo "  | the save was too quick to be seen: no signal during it"
fi
left_behind "a signal during the save"

echo "== signals: SIGHUP, SIGQUIT, at once, in a script's background"
# A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) power the device off.
for signal in HUP QUIT; do
    interrupted $signal <<'EOF'
trap 'echo "got INT"' INT
echo ready
while :; do sleep 1; done
EOF
    [ $got = 125 ] || fail "SIG$signal: exited $got, not 125"
    left_behind "SIG$signal"
done
# Signals at once, however many: the program's status or 125, nothing left;
# after the program's start, and during the boot.
at_once=1 interrupted TERM TERM TERM TERM TERM INT INT HUP <<'EOF'
trap 'echo "got INT"; exit 42' INT
echo ready
while :; do sleep 1; done
EOF
case $got in 42 | 125) ;; *) fail "signals at once: exited $got, not the program's 42 or 125" ;; esac
left_behind "signals at once"
rm -rf "$tmp/scratch"
mkdir -p "$tmp/scratch"
TMPDIR=$tmp/scratch setsid "$device" --arch "$arch" --build "$build" --timeout 240 run true \
    >"$tmp/out" 2>"$tmp/err" </dev/null &
pid=$!
sleep 1
for signal in TERM TERM INT TERM; do kill -$signal -$pid; done
wait $pid
got=$?
sed 's/^/  | /' "$tmp/err"
case $got in 0 | 125 | 130 | 143) ;; *) fail "signals at once during the boot: exited $got" ;; esac
left_behind "signals at once during the boot"
# In the background of a script, which ignores SIGINT for it: SIGINT is a
# Ctrl-C to the program all the same.
background=1 interrupted INT <<'EOF'
trap 'echo "interrupted"; exit 42' INT
echo ready
while :; do sleep 1; done
EOF
[ $got = 42 ] || fail "SIGINT in a script's background: exited $got, not the program's 42"
grep -qx interrupted "$tmp/out" || fail "SIGINT in a script's background: the program's handler did not run"

echo "== a reader that goes: the run ends at once, as a local program's, and leaves nothing"
# closed ARG...: quibex-device run ARGs | head -n 1; its status in $got
# (timeout's 124 when it would not end), the line in $tmp/out.
closed() {
    rm -rf "$tmp/scratch"
    mkdir -p "$tmp/scratch"
    { TMPDIR=$tmp/scratch timeout -k 10 240 "$device" --arch "$arch" --build "$build" --timeout 240 run "$@" \
        2>"$tmp/err" </dev/null; echo $? >"$tmp/status"; } | head -n 1 >"$tmp/out"
    got=$(cat "$tmp/status")
    sed 's/^/  | /' "$tmp/out" "$tmp/err"
    echo "  | exit status $got"
}
closed sh -c 'echo one; echo two; exit 3'
[ "$(cat "$tmp/out")" = one ] || fail "| head -n 1: not the first line"
case $got in 3 | 141) ;; *) fail "| head -n 1: exited $got, not the program's 3 or SIGPIPE's 141" ;; esac
left_behind "| head -n 1"
# A program that goes on writing: the write after the reader has gone ends
# the run, with SIGPIPE's status.
closed sh -c 'echo one; sleep 2; echo two; sleep 600'
[ "$(cat "$tmp/out")" = one ] || fail "| head -n 1, a program that goes on: not the first line"
[ "$got" = 141 ] || fail "| head -n 1, a program that goes on: exited $got, not 141"
left_behind "| head -n 1, a program that goes on"

echo "== standard output closed or full: the program's write error, and its status stands"
# quiet_streams REDIRECT...: the run of a program with much output and a
# status of its own, its streams as REDIRECTs say; $got, $tmp/err.
quiet_streams() {
    rm -rf "$tmp/scratch"
    mkdir -p "$tmp/scratch"
    # shellcheck disable=SC2016  # the device's words
    TMPDIR=$tmp/scratch timeout -k 10 240 sh -c '"$@" '"$*" sh "$device" --arch "$arch" --build "$build" \
        --timeout 240 run sh -c 'echo hi; yes | head -c 300000; echo oops >&2; exit 3' </dev/null
    got=$?
    sed 's/^/  | /' "$tmp/err" 2>/dev/null
}
for redirect in ">&- 2>$tmp/err" ">/dev/full 2>$tmp/err"; do
    quiet_streams "$redirect"
    [ "$got" = 3 ] || fail "$redirect: exited $got, not the program's 3"
    [ "$(grep -c "standard output could not be written" "$tmp/err")" = 1 ] ||
        fail "$redirect: not one line that says the program's output could not be written"
    ! grep -q "Traceback" "$tmp/err" || fail "$redirect: a traceback"
    left_behind "$redirect"
done
for redirect in "2>/dev/full >/dev/null" "2>&- >/dev/null"; do
    quiet_streams "$redirect"
    [ "$got" = 3 ] || fail "$redirect: exited $got, not the program's 3"
done

echo "== an early signal: SIGINT 0 to 0.3 s after the start, in the foreground and with SIGINT ignored"
# Ends with 130 or 125, never a traceback; where SIGINT was ignored at the
# start, one before quibex-device has taken it is ignored (the program runs
# through, as the manual says). The program lasts a second, so that the
# signal comes before its end however fast the device starts (a warm run
# of `true` is over in 0.3 s): one after its start is its Ctrl-C (130).
for when in 0 0.01 0.02 0.05 0.1 0.2 0.3; do
    for how in foreground ignored; do
        rm -rf "$tmp/scratch"
        mkdir -p "$tmp/scratch"
        if [ $how = foreground ]; then
            # A background command of sh ignores SIGINT, unless told otherwise;
            # the start is once it no longer does (env, as it starts
            # quibex-device).
            TMPDIR=$tmp/scratch env --default-signal=INT "$device" --arch "$arch" --build "$build" \
                --timeout 240 run sleep 1 >"$tmp/out" 2>"$tmp/err" </dev/null &
            pid=$!
            while grep -q '^SigIgn:.*[2367abef]$' "/proc/$pid/status" 2>/dev/null; do :; done
        else
            TMPDIR=$tmp/scratch "$device" --arch "$arch" --build "$build" --timeout 240 run sleep 1 \
                >"$tmp/out" 2>"$tmp/err" </dev/null &
            pid=$!
        fi
        sleep $when
        kill -INT $pid
        wait $pid
        got=$?
        echo "  | SIGINT at $when s, $how: exit $got"
        sed 's/^/  | /' "$tmp/err"
        case $how.$got in foreground.130 | foreground.125 | ignored.0 | ignored.130 | ignored.125) ;;
        *) fail "SIGINT at $when s, $how: exited $got" ;;
        esac
        ! grep -q "Traceback\|Fatal Python error\|KeyboardInterrupt" "$tmp/err" ||
            fail "SIGINT at $when s, $how: Python's own words"
        left_behind "SIGINT at $when s, $how"
    done
done

echo "== SIGKILL and SIGUSR1 during a run: no QEMU left, and nothing after the one that can be caught"
# mid_run: quibex-device runs a program that waits; $pid is its process,
# $qemu its QEMU, once the program has started.
mid_run() {
    rm -rf "$tmp/scratch"
    mkdir -p "$tmp/scratch"
    # Empty before the run starts (the shell empties it only once the
    # background job has started): the last run's ready line is no signal.
    : >"$tmp/out"
    TMPDIR=$tmp/scratch "$device" --arch "$arch" --build "$build" --timeout 240 \
        run sh -c 'echo ready; sleep 1000' >"$tmp/out" 2>"$tmp/err" </dev/null &
    pid=$!
    await_line ready
    # shellcheck disable=SC2046  # its words: the pids of its children
    set -- $(cat "/proc/$pid/task/$pid/children")
    qemu=${1:-none}
    case $({ tr '\0' ' ' <"/proc/$qemu/cmdline"; } 2>/dev/null) in
    qemu-system-*) ;;
    *) fail "no QEMU of the run's found" ;;
    esac
}
# gone PID: the process PID has ended (a zombie has), within 20 s.
gone() {
    tries=0
    while [ -e "/proc/$1" ] && [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ]; do
        [ $tries -lt 100 ] || return 1
        sleep 0.2
        tries=$((tries + 1))
    done
}
mid_run
kill -KILL $pid
wait $pid
gone "$qemu" || fail "SIGKILL: its QEMU ($qemu) still runs"
rm -rf "$tmp/scratch"
mkdir -p "$tmp/scratch"
mid_run
kill -USR1 $pid
wait $pid
got=$?
sed 's/^/  | /' "$tmp/err"
[ "$got" = 125 ] || fail "SIGUSR1: exited $got, not 125"
gone "$qemu" || fail "SIGUSR1: its QEMU ($qemu) still runs"
left_behind "SIGUSR1"

echo "== a comma in the cache's path: the cold boot and the warm start"
ln -s "$tmp/cache" "$tmp/ca,che"
for start in cold warm; do
    QUIBEX_CACHE=$tmp/ca,che timeout -k 10 240 "$device" --arch "$arch" --build "$build" --timeout 240 \
        run sh -c 'exit 4' >"$tmp/out" 2>"$tmp/err" </dev/null
    got=$?
    sed 's/^/  | /' "$tmp/err"
    [ "$got" = 4 ] || fail "a comma in the cache's path, $start: exited $got, not the program's 4"
    [ ! -s "$tmp/err" ] || fail "a comma in the cache's path, $start: words on standard error"
done

echo "== a nearly full TMPDIR: QEMU pauses the device, and the run ends with one line"
mkdir -p "$tmp/small"
if mount -t tmpfs -o size=3m tmpfs "$tmp/small" 2>/dev/null; then
    (cd "$tmp" && TMPDIR=$tmp/small timeout -k 10 240 "$device" --arch "$arch" --build "$build" --timeout 240 \
        --pull big.bin run sh -c 'head -c 5000000 /dev/zero >big.bin' >"$tmp/out" 2>"$tmp/err" </dev/null)
    got=$?
    sed 's/^/  | /' "$tmp/err"
    [ "$got" = 125 ] || fail "a full TMPDIR: exited $got, not 125"
    if [ "$(grep -c "QEMU paused the device: it could not write the job's image" "$tmp/err")" != 1 ] ||
        [ "$(wc -l <"$tmp/err")" != 1 ]; then
        fail "a full TMPDIR: not one line that says QEMU paused the device"
    fi
    [ -z "$(ls -A "$tmp/small")" ] || fail "a full TMPDIR: temporary folders left: $(ls "$tmp/small")"
    umount "$tmp/small"
else
    echo "  | no tmpfs of the test's own (mount needs root): not tried"
fi

finish end
