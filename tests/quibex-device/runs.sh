# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh disable=SC2154,SC2034  # its variables: the sourcing test's
# What the tests of quibex-device that boot the device share (device_test.sh,
# end_test.sh, own_kernel_test.sh), sourced after tests/harness.sh, with
# device, arch, build and tmp set: a run and its output, a run refused, a run
# interrupted by signals, the wait for a background run's line, what a run
# left behind, and a download cache of the test's own.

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

# await_line LINE: waits until $tmp/out has the line LINE (a background
# run's; empty the file before the run starts, for the shell empties it only
# once the job has started), 240 s at the most.
await_line() {
    tries=0
    until grep -qxF -- "$1" "$tmp/out" || [ $tries -gt 1200 ]; do
        sleep 0.2
        tries=$((tries + 1))
    done
}

# refused STDERR_TEXT ARG...: quibex-device ARGs exits 2 with one line on
# stderr that has STDERR_TEXT (and a pointer to --help at most), before
# anything boots (nothing on stdout, which the console is).
refused() {
    text=$1
    shift
    "$device" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
    got=$?
    [ "$got" = 2 ] || fail "quibex-device $* exited $got, not 2"
    [ ! -s "$tmp/out" ] || fail "quibex-device $*: output on stdout"
    grep -qF -- "$text" "$tmp/err" || fail "quibex-device $*: no line with '$text' on stderr"
    [ "$(grep -vc "^Try 'quibex-device --help'.$" "$tmp/err")" = 1 ] || fail "quibex-device $*: not one line"
    sed 's/^/  | /' "$tmp/err"
}

# interrupted SIGNAL...: starts quibex-device run on the script of stdin in a
# process group of its own, and once the script's output has the line ready,
# sends the group each SIGNAL in turn (as a terminal or timeout(1) does), the
# next when the output has the line "got INT"; with at_once=1, all of them at
# once. With background=1 it runs in the background of a script, which
# ignores SIGINT for it. The run must end within 60 s of the last signal (it
# ends at once). Its status is in $got, its output in $tmp/out, its
# temporary folders in $tmp/scratch. The script must trap SIGINT.
interrupted() {
    cat >"$tmp/interrupted.sh"
    rm -rf "$tmp/scratch"
    mkdir -p "$tmp/scratch"
    # Empty before the run starts: the last run's ready line is no signal.
    : >"$tmp/out"
    if [ "${background:-}" = 1 ]; then
        # shellcheck disable=SC2016  # the script's words
        TMPDIR=$tmp/scratch setsid sh -c 'trap : INT; "$@" & pid=$!
            while :; do wait $pid; status=$?; kill -0 $pid 2>/dev/null || exit $status; done' sh \
            "$device" --arch "$arch" --build "$build" --timeout 240 run "$tmp/interrupted.sh" \
            >"$tmp/out" 2>"$tmp/err" </dev/null &
    else
        # A background command of sh ignores SIGINT, unless told otherwise.
        TMPDIR=$tmp/scratch setsid env --default-signal=INT "$device" --arch "$arch" --build "$build" \
            --timeout 240 run "$tmp/interrupted.sh" >"$tmp/out" 2>"$tmp/err" </dev/null &
    fi
    pid=$!
    line=ready
    for signal in "$@"; do
        await_line "$line"
        kill -"$signal" -$pid
        [ "${at_once:-}" = 1 ] || line="got INT"
    done
    # It ends at once: the bound is for a run that would not.
    tries=0
    while kill -0 $pid 2>/dev/null && [ $tries -lt 300 ]; do
        sleep 0.2
        tries=$((tries + 1))
    done
    if kill -0 $pid 2>/dev/null; then
        fail "$*: still running 60 s after the signals"
        kill -KILL -$pid 2>/dev/null
    fi
    wait $pid
    got=$?
    sed 's/^/  | /' "$tmp/out" "$tmp/err"
}

# left_behind WHAT: fails when a process still runs whose command line names
# $tmp/scratch (QEMU's names its files there), or a temporary folder is left
# there.
left_behind() {
    for cmdline in /proc/[0-9]*/cmdline; do
        line=$({ tr '\0' ' ' <"$cmdline"; } 2>/dev/null)
        case $line in
        *"$tmp/scratch/"*) fail "$1: still running: $line" ;;
        esac
    done
    [ -z "$(ls -A "$tmp/scratch")" ] || fail "$1: temporary folders left: $(ls "$tmp/scratch")"
}

# private_cache FOLDER: a download cache of its own in FOLDER, with the kernel
# (6.1) and busybox of the machine's cache for the ARCH device, so that its
# states start from none and a broken one harms no other run. $fetched is
# what the machine's cache gave: the kernel's folder and busybox, a line each.
private_cache() {
    fetched=$(PYTHONPATH=$(dirname "$device") python3 -B -m quibex_device.fetch "$arch") ||
        fail "no kernel for the $arch device"
    mkdir -p "$1/$arch"
    ln -s "$(readlink -f "$(echo "$fetched" | sed -n 1p)")" "$1/$arch/linux-6.1"
    ln -s "$(dirname "$(readlink -f "$(echo "$fetched" | sed -n 2p)")")" "$1/$arch/busybox"
}
