#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Checks that each static tool needs nothing beside it: an executable with no
# interpreter (no INTERP program header) and no dynamic section, so no NEEDED
# entry; its program headers and dynamic section are shown.
# usage: static_tools_test.sh READELF TOOL...
set -u
readelf=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/harness.sh"

for tool in "$@"; do
    name=$(basename "$tool")
    echo "== $name"
    expect 0 "$readelf" -l -d "$tool"
    has "Elf file type is EXEC (Executable file)"
    ! grep -q "INTERP" "$out" || fail "$name has an interpreter"
    ! grep -q "(NEEDED)" "$out" || fail "$name has NEEDED entries"
    ! grep -q "^ *DYNAMIC " "$out" || fail "$name has a dynamic section"
    has "There is no dynamic section in this file."
done
finish static-tools
