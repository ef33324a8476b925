# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh
# The checks of the shell tests, on this machine and on the device (busybox
# sh, which gets this file beside the test with --file): each failed check is
# said and counted in $failures, and finish ends the test with their verdict.
# A command's output goes to the file $out: ./out unless the test sets out
# before it sources this file.
failures=0
out=${out:-out}

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect STATUS CMD...: runs CMD (with no standard input) with its output in
# $out, shows the output and checks the exit status.
expect() {
    want=$1
    shift
    "$@" >"$out" 2>&1 </dev/null
    got=$?
    sed 's/^/  | /' "$out"
    [ "$got" = "$want" ] || fail "$* exited $got, not $want"
}

# has TEXT [FILE]: FILE ($out) holds a line with TEXT.
has() {
    grep -qF -- "$1" "${2:-$out}" || fail "no line with '$1' in ${2:-$out}"
}

# finish NAME: says how the checks went; exits 1 when one failed.
finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$1: $failures failure(s)"
        exit 1
    fi
    echo "$1: all passed"
}
