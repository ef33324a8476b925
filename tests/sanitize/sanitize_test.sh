#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A user's own sanitizer build: a project of its own (this folder) builds the
# library from its source tree with -fsanitize=address, then with
# -fsanitize=thread, in the compiler's and the linkers' flags, as a user asks
# for one. Each configures with the line that says why QUIBEX_STATIC_TOOLS
# is off, builds (the tools with it, none static), and its client and tools
# run with the sanitizer's runtime.
# usage: sanitize_test.sh CMAKE CXX SOURCE_DIR
set -u
cmake=$1 cxx=$2 source=$3
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=tests/harness.sh
. "$here/../harness.sh"
out=$tmp/out

for sanitizer in address thread; do
    echo "== -fsanitize=$sanitizer"
    build=$tmp/$sanitizer
    flag=-fsanitize=$sanitizer
    if ! "$cmake" -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DQUIBEX_SOURCE_DIR="$source" \
        -DCMAKE_CXX_FLAGS="$flag" -DCMAKE_EXE_LINKER_FLAGS="$flag" -DCMAKE_SHARED_LINKER_FLAGS="$flag" \
        >"$tmp/configure.log" 2>&1; then
        cat "$tmp/configure.log"
        fail "$flag: the project does not configure"
        continue
    fi
    has "QUIBEX_STATIC_TOOLS is off: a sanitizer's runtime is shared, and -static cannot link it" "$tmp/configure.log"
    if ! "$cmake" --build "$build" -j 2 >"$tmp/build.log" 2>&1; then
        tail -n 30 "$tmp/build.log"
        fail "$flag: the project does not build"
        continue
    fi
    [ -z "$(find "$build" -name '*-static' -type f)" ] || fail "$flag: static tools built"
    tools=$build/quibex-ipc/tools
    for program in "$build/tiny-client" "$tools/quibex-client" "$tools/quibex-echo-server" "$tools/quibex-remote-node"; do
        readelf -d "$program" | grep -q "(NEEDED).*\[lib[at]san\.so" || fail "$program has no sanitizer runtime"
    done
    # The client runs with the runtime, whatever this kernel has; its output is the install test's.
    expect 0 "$build/tiny-client"
    has "open returned"
    for tool in quibex-client quibex-echo-server quibex-remote-node; do
        expect 0 "$tools/$tool" --help
        has "usage: $tool"
    done
done

finish sanitize
