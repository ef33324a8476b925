#!/bin/sh
# The tools' arguments, help and exit codes on a kernel without an IPC router
# (this machine); the exchanges themselves are tested in the guests.
# usage: tools_test.sh [EMULATOR...] -- CLIENT ECHO_SERVER REMOTE_NODE
set -u
run=""
while [ "$1" != -- ]; do run="$run $1"; shift; done
client="$run $2" server="$run $3" remote="$run $4"
failures=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect_of PROGRAM STATUS TEXT ARGS...: PROGRAM with ARGS exits STATUS and
# prints a line holding TEXT (on stdout or stderr).
expect_of() {
    program=$1 want=$2 text=$3
    shift 3
    $program "$@" >"$out" 2>&1 </dev/null
    got=$?
    [ "$got" = "$want" ] || fail "$program $* exited $got, not $want"
    grep -qF -- "$text" "$out" || { fail "$program $*: no line with '$text'"; cat "$out"; }
}

# expect STATUS TEXT ARGS...: the same for the client.
expect() {
    expect_of "$client" "$@"
}

# Help on every command, with the exit codes.
for command in "" lookup ping send; do
    expect 0 "usage: quibex-client $command" $command --help
    expect 0 "3  no IPC router on this kernel" $command -h
done

# Bad arguments: the message | the arguments.
while IFS='|' read -r text args; do
    # shellcheck disable=SC2086
    expect 2 "$text" $args
done <<'CASES'
no command given|
unknown command 'status'|status
unrecognized option|--bogus lookup
takes no arguments|lookup extra
send takes one PAYLOAD|send
send takes one PAYLOAD|send a b
bad value '0' for -c|ping -c 0
bad value '5x' for -c|ping -c 5x
bad value '65536' for -s|ping -s 65536
bad value '-1' for -i|ping -i -1
bad value 'nan' for -i|ping -i nan
at most one PAYLOAD|ping a b
requires an argument|ping -c
CASES

# Whether this kernel has the IPC router, asked without the tools (perl-base).
if perl -MSocket -e 'socket(my $s, 42, SOCK_DGRAM, 0) or exit 1'; then
    echo "this kernel has an IPC router: the checks for its absence are skipped"
    router=yes
else
    # Every command says so, with its own exit code.
    for args in lookup "ping -c 1" "send hello"; do
        # shellcheck disable=SC2086
        expect 3 "quibex-client: no IPC router on this kernel" $args
    done
    # The library's own line shows with --verbose only.
    line="quibex_socket_open - failed to create socket errno="
    expect 3 "log E: $line" --verbose lookup
    expect 3 "log E: $line" lookup -v
    $client lookup >"$out" 2>&1
    ! grep -qF "$line" "$out" || fail "the library's log line shows without --verbose"
    router=no
fi

$server --help >"$out" 2>&1 || fail "quibex-echo-server --help failed"
grep -qF "usage: quibex-echo-server" "$out" || fail "quibex-echo-server --help: no usage"
$server --bogus >"$out" 2>&1
[ $? = 2 ] || fail "quibex-echo-server --bogus: not exit 2"
if [ $router = no ]; then
    $server >"$out" 2>&1
    [ $? = 3 ] || fail "quibex-echo-server on this kernel: not exit 3"
    grep -qF "no IPC router on this kernel" "$out" || fail "quibex-echo-server: no 'no IPC router' line"
fi

# quibex-remote-node: its help, and bad numbers (the message | the arguments).
expect_of "$remote" 0 "usage: quibex-remote-node" --help
expect_of "$remote" 0 "4 no /dev/qrtr-tun" -h
while IFS='|' read -r text args; do
    # shellcheck disable=SC2086
    expect_of "$remote" 2 "$text" $args
done <<'CASES'
bad node '4294967295' (0 to 4294967294)|--node 4294967295
bad node '-1'|-n -1
bad node '0x5'|--node 0x5
bad port '0' (1 to 4294967293)|--port 0
bad port '4294967294'|-p 4294967294
bad port '99999999999999999999'|-p 99999999999999999999
bad port ''|--port=
unexpected argument 'extra'|extra
unrecognized option|--bogus
requires an argument|--node
CASES
if [ $router = no ]; then
    expect_of "$remote" 3 "quibex-remote-node: no IPC router on this kernel" --echo
fi

[ $failures = 0 ] && echo "tools ok"
exit $((failures > 0))
