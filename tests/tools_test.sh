#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The tools' arguments, help and exit codes on a kernel without an IPC router
# (this machine), the shared ones or the static ones; the exchanges
# themselves are tested in the guests.
# usage: tools_test.sh [EMULATOR...] -- CLIENT ECHO_SERVER REMOTE_NODE
set -u
run=""
while [ "$1" != -- ]; do run="$run $1"; shift; done
client="$run $2" server="$run $3" remote="$run $4"
tag=$(basename "$2")  # liblog's tag for the client's lines: its program name
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/harness.sh"

# expect_of PROGRAM STATUS TEXT ARGS...: PROGRAM with ARGS exits STATUS and
# prints a line holding TEXT (on stdout or stderr).
expect_of() {
    program=$1 status=$2 text=$3
    shift 3
    # shellcheck disable=SC2086  # the emulator's words, then the program
    expect "$status" $program "$@"
    has "$text"
}

# expect_client STATUS TEXT ARGS...: the same for the client.
expect_client() {
    expect_of "$client" "$@"
}

# Help on every command, with the exit codes it can return and no other.
while IFS='|' read -r command codes; do
    expect_client 0 "usage: quibex-client $command" ${command:+"$command"} --help
    listed=$($client ${command:+"$command"} -h | sed -n 's/^  \([0-9]\)  .*/\1/p' | tr '\n' ' ')
    [ "$listed" = "$codes" ] || fail "quibex-client $command -h lists exit codes '$listed', not '$codes'"
done <<'CASES'
|0 1 2 3 4 5 
lookup|0 1 2 3 5 
ping|0 1 2 3 4 5 
send|0 1 2 3 4 5 
CASES
expect_client 0 "quibex-client send -- -hello" send --help

# Bad arguments: the message | the arguments. Every line of the error is the
# tool's own: "quibex-client: ..." and the hint "Try 'quibex-client ...'.".
while IFS='|' read -r text args; do
    # shellcheck disable=SC2086
    expect_client 2 "$text" $args
    if grep -v "^quibex-client: " "$out" | grep -qv "^Try 'quibex-client"; then
        fail "quibex-client $args: a line that is not the tool's"; cat "$out"
    fi
done <<'CASES'
quibex-client: no command given|
quibex-client: unknown command 'status'|status
quibex-client: unknown option '--bogus'|--bogus lookup
quibex-client: unknown option '-z'|-z lookup
quibex-client: lookup takes no arguments|lookup extra
quibex-client: lookup: unknown option '-x'|lookup -x
quibex-client: send takes one PAYLOAD|send
quibex-client: send takes one PAYLOAD|send a b
quibex-client: send: unknown option '-e' (a PAYLOAD that starts with '-' goes after '--')|send -hello
quibex-client: ping: unknown option '-z' (a PAYLOAD that starts with '-' goes after '--')|ping -z
quibex-client: ping: unknown option '--count'|ping --count 3
quibex-client: ping: bad value '0' for -c: COUNT is a whole number from 1 to 2147483647|ping -c 0
quibex-client: ping: bad value '5x' for -c: COUNT is a whole number from 1 to 2147483647|ping -c 5x
quibex-client: ping: bad value '65536' for -s: SIZE is a whole number from 0 to 65535|ping -s 65536
quibex-client: ping: bad value '-1' for -i: INTERVAL is a number of seconds from 0 to 3600|ping -i -1
quibex-client: ping: bad value 'nan' for -i: INTERVAL is a number of seconds from 0 to 3600|ping -i nan
quibex-client: ping takes at most one PAYLOAD|ping a b
quibex-client: ping: option '-c' needs a value|ping -c
CASES

# long_payload STATUS TEXT COMMAND LENGTH: the client's COMMAND (its words)
# with a PAYLOAD of LENGTH bytes exits STATUS and prints a line with TEXT.
long_payload() {
    payload=$(printf "%$4s" '' | tr ' ' x)
    # shellcheck disable=SC2086  # the emulator's words, the program and the command's
    $client $3 "$payload" >"$out" 2>&1 </dev/null
    got=$?
    sed 's/^/  | /' "$out"
    [ "$got" = "$1" ] || fail "quibex-client $3 with a PAYLOAD of $4 bytes exited $got, not $1"
    has "$2"
}

# A PAYLOAD longer than a datagram (ping's after its sequence number): refused
# before any lookup.
long_payload 2 "quibex-client: send: PAYLOAD is longer than 65535 bytes" send 65536
long_payload 2 "quibex-client: ping: PAYLOAD is longer than 65531 bytes" "ping -c 1" 65532

# Whether this kernel has the IPC router, asked without the tools (perl-base).
if perl -MSocket -e 'socket(my $s, 42, SOCK_DGRAM, 0) or exit 1'; then
    echo "this kernel has an IPC router: the checks for its absence are skipped"
    router=yes
else
    # Every command says so, with its own exit code; '--' lets a PAYLOAD
    # that starts with '-' through to the exchange.
    for args in lookup "ping -c 1" "send hello" "send -- -hello" "ping -c 1 -- -x"; do
        # shellcheck disable=SC2086
        expect_client 3 "quibex-client: no IPC router on this kernel" $args
    done
    # The longest PAYLOADs are no bad arguments.
    long_payload 3 "quibex-client: no IPC router on this kernel" send 65535
    long_payload 3 "quibex-client: no IPC router on this kernel" "ping -c 1" 65531
    # The library's line goes to liblog, as any client's, with or without
    # --verbose: Debian's liblog writes it to stderr in its own form, once.
    line="quibex_socket_open - failed to create socket errno="
    for args in lookup "--verbose lookup" "lookup -v"; do
        # shellcheck disable=SC2086
        $client $args >"$out" 2>&1
        [ "$(grep -cF "$line" "$out")" = 1 ] || { fail "quibex-client $args: not one library line"; cat "$out"; }
        grep -F "$line" "$out" | grep -q "^$tag E [0-9][0-9]-[0-9][0-9] [0-9:]\{8\} *[0-9]* *[0-9]* $line" ||
            { fail "quibex-client $args: the library's line did not come through liblog"; cat "$out"; }
    done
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

finish tools
