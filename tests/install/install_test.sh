#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a temporary prefix, builds the tiny client against the
# installed tree with pkg-config and with find_package, as a user of the
# package does, and runs both. The installed library's run path must be
# RUNPATH (or none). A cross build (TOOLCHAIN given) builds the clients with
# that toolchain file and the cross compiler CXX, and runs them with EMULATOR.
# usage: [QUIBEX_STATIC_TOOLS=0|1] install_test.sh CMAKE BUILD_DIR CXX RUNPATH|none [TOOLCHAIN EMULATOR...]
set -eu
cmake=$1 build=$2 cxx=$3 want_runpath=$4
shift 4
toolchain=${1-}
[ $# = 0 ] || shift
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
# shellcheck source=tests/harness.sh
. "$here/../harness.sh"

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

# Both ways of building against the installed tree. A cross build looks in the
# installed tree only (PKG_CONFIG_LIBDIR), so that no .pc file of this machine's
# own architecture is taken.
pc_dir=$(dirname "$(find "$prefix" -name quibex-ipc.pc)")
if [ -n "$toolchain" ]; then
    export PKG_CONFIG_LIBDIR="$pc_dir"
    tiny_args="-DCMAKE_TOOLCHAIN_FILE=$toolchain"
else
    export PKG_CONFIG_PATH="$pc_dir"
    tiny_args="-DCMAKE_CXX_COMPILER=$cxx"
fi
# shellcheck disable=SC2046
"$cxx" "$here/tiny-client.cpp" $(pkg-config --cflags --libs quibex-ipc) \
    -Wl,-rpath,"$(pkg-config --variable=libdir quibex-ipc)" -o "$tmp/tiny-pkg-config" ||
    fail "the tiny client does not build with pkg-config"
if ! { "$cmake" -S "$here" -B "$tmp/tiny" -DCMAKE_PREFIX_PATH="$prefix" "$tiny_args" &&
    "$cmake" --build "$tmp/tiny"; } >"$tmp/tiny.log" 2>&1; then
    cat "$tmp/tiny.log"
    fail "the tiny client does not build with find_package"
fi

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
# Each client is built for the library's architecture and needs the library
# by its SONAME.
machine() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
lib_machine=$(machine "$lib")
for client in "$tmp/tiny-pkg-config" "$tmp/tiny/tiny-client"; do
    [ -f "$client" ] || continue
    [ "$(machine "$client")" = "$lib_machine" ] ||
        fail "$client is for $(machine "$client"), the library for $lib_machine"
    readelf -d "$client" | grep -q '(NEEDED).*\[libquibex-ipc\.so\]$' ||
        fail "$client does not need libquibex-ipc.so"
    "$@" "$client" >"$tmp/out" 2>"$tmp/err" || fail "$client exited $?"
    echo "${client#"$tmp"/}:"
    cat "$tmp/out" "$tmp/err"
    # shellcheck disable=SC2254
    case "$(cat "$tmp/out")" in
    $expected) ;;
    *) fail "$client did not print: $expected" ;;
    esac
    [ -z "$expected_log" ] || grep -qF "$expected_log" "$tmp/err" || fail "$client: no log line"
done

"$@" "$prefix/bin/quibex-client" --help >/dev/null || fail "the installed quibex-client does not run"

# The static tools, under names that say so, with no interpreter to find
# (QUIBEX_STATIC_TOOLS=1, as the build makes them); none without them.
if [ "${QUIBEX_STATIC_TOOLS-1}" != 1 ]; then
    [ -z "$(find "$prefix" -name '*-static')" ] || fail "static tools installed, though the build has none"
    finish install
    exit
fi
for name in quibex-client quibex-echo-server quibex-remote-node; do
    file=$prefix/bin/$name-static
    if [ ! -f "$file" ]; then
        fail "$name-static is not installed"
    elif readelf -l "$file" | grep -q INTERP; then
        fail "the installed $name-static has an interpreter"
    fi
done
"$@" "$prefix/bin/quibex-client-static" --help >/dev/null || fail "the installed quibex-client-static does not run"

finish install
