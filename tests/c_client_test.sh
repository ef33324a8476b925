#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The C client (c_client.c, built as C11): it needs exactly the library's six
# exports, by their C++ names, and runs. Here (with EMULATOR in a cross
# build), where the kernel has no IPC router: its open fails with the
# library's log line. On the device of ARCH with BUILD: against the echo
# server (--serve), which answers it, and without a server.
# usage: c_client_test.sh NM LIBRARY CLIENT here [EMULATOR...]
#        c_client_test.sh NM LIBRARY CLIENT device QUIBEX_DEVICE ARCH BUILD
set -u
nm=$1 lib=$2 client=$3 where=$4
shift 4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=$tmp/out
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/harness.sh"

# The client's undefined symbols of the library, and the library's exports.
needs=$("$nm" -D --undefined-only "$client" | awk '$NF ~ /quibex_socket/ {print $NF}' | sort)
exports=$("$nm" -D --defined-only "$lib" | awk '$NF ~ /quibex_socket/ {print $NF}' | sort)
echo "$(basename "$client") needs:"
echo "$needs" | sed 's/^/  /'
[ "$(echo "$needs" | wc -l)" = 6 ] || fail "the client does not need six functions of the library"
[ "$needs" = "$exports" ] || fail "the client's symbols are not the library's exports: $exports"

# version TEXT: TEXT is the client's first line, the header's version.
version() {
    sed -n 1p "$1" | grep -Eqx 'c_client: quibex-ipc [0-9]+\.[0-9]+\.[0-9]+' ||
        fail "no version line first in $1"
}

case $where in
here)
    "$@" "$client" >"$tmp/stdout" 2>"$tmp/stderr" </dev/null
    got=$?
    sed 's/^/  | /' "$tmp/stdout" "$tmp/stderr"
    version "$tmp/stdout"
    if perl -MSocket -e 'socket(my $s, 42, SOCK_DGRAM, 0) or exit 1'; then
        # A kernel with the router, and no server of service 7000 on it.
        [ "$got" = 7 ] || fail "exited $got, not 7 (no server listed)"
    else
        [ "$got" = 3 ] || fail "exited $got, not 3 (no socket)"
        has "c_client: no socket, fd=-1" "$tmp/stdout"
        has "quibex_socket_open - failed to create socket errno=Address family not supported by protocol(97)" \
            "$tmp/stderr"
    fi
    ;;
device)
    device=$1 arch=$2 build=$3
    "$device" --arch "$arch" --build "$build" --timeout 120 run --serve "$client" >"$tmp/stdout" 2>"$tmp/stderr" \
        </dev/null
    got=$?
    sed 's/^/  | /' "$tmp/stdout"
    [ "$got" = 0 ] || { sed 's/^/  | /' "$tmp/stderr"; fail "with the echo server: exited $got, not 0"; }
    version "$tmp/stdout"
    grep -Eq '^c_client: server at [0-9]+:[0-9]+$' "$tmp/stdout" || fail "no server's address"
    has "c_client: hello from C" "$tmp/stdout"
    expect 7 "$device" --arch "$arch" --build "$build" --timeout 120 run "$client"
    has "c_client: no server listed"
    ;;
*)
    echo "usage: c_client_test.sh NM LIBRARY CLIENT here|device ..." >&2
    exit 2
    ;;
esac

finish c_client
