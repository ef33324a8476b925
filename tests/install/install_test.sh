#!/bin/sh
# Installs the build into a temporary prefix, builds the tiny client against the
# installed tree with pkg-config and with find_package, and runs both.
# usage: install_test.sh CMAKE BUILD_DIR CXX
set -eu
cmake=$1 build=$2 cxx=$3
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

# Nothing installed refers to the build tree: package files, run paths.
if grep -rlF "$build" "$prefix" --include='*.pc' --include='*.cmake'; then
    fail "package files refer to the build tree"
fi
for file in $(find "$prefix" -name libquibex-ipc.so) "$prefix"/bin/*; do
    if readelf -d "$file" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
        fail "the run path of $file is in the build tree"
    fi
done

# Both ways of building against the installed tree.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name quibex-ipc.pc)")
# shellcheck disable=SC2046
"$cxx" "$here/tiny-client.cpp" $(pkg-config --cflags --libs quibex-ipc) \
    -Wl,-rpath,"$(pkg-config --variable=libdir quibex-ipc)" -o "$tmp/tiny-pkg-config"
"$cmake" -S "$here" -B "$tmp/tiny" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/tiny.log"
"$cmake" --build "$tmp/tiny" >>"$tmp/tiny.log"

# What the tiny client must print on this kernel (perl-base asks it): open
# fails without the IPC router, and liblog writes the library's line to stderr.
if perl -MSocket -e 'socket(my $s, 42, SOCK_DGRAM, 0) or exit 1'; then
    expected="open returned 0 fd=*
lookup returned *
close returned 0"
    expected_log=""
else
    expected="open returned 1 fd=-1"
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
