# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh
# The tools' checks of the shell tests on the device, which source this file,
# over the shared harness (tests/harness.sh, given to the device beside it).
# shellcheck source=tests/harness.sh
. ./harness.sh

# summary SENT RECEIVED: the ping statistics line of ./out, with no late answers.
summary() {
    has "$1 sent, $2 received, 0 late, $(($1 - $2)) lost ($((($1 - $2) * 100 / $1))%), 0 mismatched"
}

# has_log PRIO TEXT: ./out holds a line with TEXT that came through liblog at PRIO.
has_log() {
    grep -F -- "$2" out | grep -q "^quibex-client $1 " || fail "no $1 log line with '$2' in out"
}

# stopped_unregistered STATUS LOG: the echo server, stopped by a signal with
# exit status STATUS and its output in LOG, ended well and unregistered.
stopped_unregistered() {
    cat "$2"
    [ "$1" = 0 ] || fail "the echo server exited $1, not 0"
    has "stopped by" "$2"
    expect 1 quibex-client lookup
    has "no server listed for service 7000 instance 1"
}
