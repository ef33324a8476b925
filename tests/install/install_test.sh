#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a temporary prefix, builds the tiny client against the
# installed tree with pkg-config and with find_package, and runs both. The
# installed library's run path must be RUNPATH (or none).
# usage: install_test.sh CMAKE BUILD_DIR CXX RUNPATH|none
set -eu
cmake=$1 build=$2 cxx=$3 want_runpath=$4
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log"
for name in libquibex-ipc.so quibex-ipc.h quibex-client quibex-echo-server quibex-ipc.pc \
    quibex-ipc-config.cmake quibex-ipc-config-version.cmake quibex-ipc-targets.cmake; do
    [ -n "$(find "$prefix" -name "$name")" ] || fail "$name is not installed"
done
for name in LICENSE CHANGELOG.md; do
    [ -f "$prefix/share/doc/quibex-ipc/$name" ] || fail "$name is not in share/doc/quibex-ipc"
done

# Nothing installed refers to the build tree: package files, run paths.
if grep -rlF "$build" "$prefix" --include='*.pc' --include='*.cmake'; then
    fail "package files refer to the build tree"
fi
lib=$(find "$prefix" -name libquibex-ipc.so)
for file in "$lib" "$prefix"/bin/*; do
    path=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
    case $path in
    *"$build"*) fail "the run path of $file is in the build tree: $path" ;;
    :* | *: | *::*) fail "the run path of $file has an empty entry (the current folder): $path" ;;
    esac
    [ "$file" != "$lib" ] || [ "${path:-none}" = "$want_runpath" ] ||
        fail "the installed library's run path is '${path:-none}', not '$want_runpath'"
done

# Both ways of building against the installed tree.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name quibex-ipc.pc)")
# shellcheck disable=SC2046
"$cxx" "$here/tiny-client.cpp" $(pkg-config --cflags --libs quibex-ipc) \
    -Wl,-rpath,"$(pkg-config --variable=libdir quibex-ipc)" -o "$tmp/tiny-pkg-config"
"$cmake" -S "$here" -B "$tmp/tiny" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/tiny.log"
"$cmake" --build "$tmp/tiny" >>"$tmp/tiny.log"

# The header's version, as the tiny client prints it, is the package's.
version=$(pkg-config --modversion quibex-ipc)

# What the tiny client must print on this kernel (perl-base asks it): open
# fails without the IPC router, and liblog writes the library's line to stderr.
if perl -MSocket -e 'socket(my $s, 42, SOCK_DGRAM, 0) or exit 1'; then
    expected="quibex-ipc $version
open returned 0 fd=*
lookup returned *
close returned 0"
    expected_log=""
else
    expected="quibex-ipc $version
open returned 1 fd=-1"
    expected_log="quibex_socket_open - failed to create socket errno="
fi
for client in "$tmp/tiny-pkg-config" "$tmp/tiny/tiny-client"; do
    "$client" >"$tmp/out" 2>"$tmp/err" || fail "$client exited $?"
    echo "${client#"$tmp"/}:"
    cat "$tmp/out" "$tmp/err"
    # shellcheck disable=SC2254
    case "$(cat "$tmp/out")" in
    $expected) ;;
    *) fail "$client did not print: $expected" ;;
    esac
    [ -z "$expected_log" ] || grep -qF "$expected_log" "$tmp/err" || fail "$client: no log line"
done

"$prefix/bin/quibex-client" --help >/dev/null || fail "the installed quibex-client does not run"

[ $failures = 0 ] && echo "install ok"
exit $((failures > 0))
