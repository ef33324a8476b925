#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Checks that the library's own object files hold no writable data (.data,
# .bss and their kin: the library keeps no state), and prints the .text size
# of the linked library.
# usage: size_test.sh READELF LIBRARY OBJECT...
set -eu
readelf=$1 lib=$2
shift 2

# Name, size (hex) and flags of each section of $1.
sections() {
    "$readelf" -S --wide "$1" | sed -n 's/^ *\[ *[0-9]*\] *//p' | awk 'NR > 1 {print $1, $5, $7}'
}

status=0
for obj in "$@"; do
    writable=$(sections "$obj" | awk '$3 ~ /W/ && $2 !~ /^0+$/ {printf " %s (0x%s bytes)", $1, $2}')
    if [ -n "$writable" ]; then
        echo "$(basename "$obj") has writable data:$writable"
        status=1
    fi
done
text=$(sections "$lib" | awk '$1 == ".text" {print $2}')
[ -n "$text" ] || { echo "no .text in $lib"; exit 1; }
echo ".text of $(basename "$lib"): $((0x$text)) bytes (goal on 32-bit ARM: under 2048)"
[ $status = 0 ] && echo "no writable data in the library's objects"
exit $status
