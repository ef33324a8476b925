#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The device's build folder of each architecture (device/arch.sh) is the
# binaryDir of its CMake preset, as CMake itself reads CMakePresets.json; a
# preset without one is refused.
# usage: arch_test.sh CMAKE TOP (the source tree)
set -u
cmake=$1 top=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=$tmp/out
# shellcheck source=tests/harness.sh
. "$top/tests/harness.sh"

# CMake's binaryDir of configure preset $PRESET in $PRESETS, less ${sourceDir}/.
cat >"$tmp/binary-dir.cmake" <<'CMAKE'
file(READ ${PRESETS} json)
string(JSON count LENGTH "${json}" configurePresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
    string(JSON name GET "${json}" configurePresets ${i} name)
    if(name STREQUAL PRESET)
        string(JSON dir GET "${json}" configurePresets ${i} binaryDir)
        string(REPLACE "\${sourceDir}/" "" dir "${dir}")
        message("${dir}")
    endif()
endforeach()
CMAKE

for arch in x86_64 arm arm64; do
    (
        here=$top/device
        # shellcheck source=device/arch.sh
        . "$here/arch.sh"
        device_arch "$arch" || exit 1
        want=$("$cmake" -DPRESETS="$top/CMakePresets.json" -DPRESET="$arch_preset" -P "$tmp/binary-dir.cmake" 2>&1)
        echo "$arch: preset $arch_preset, build folder $arch_build"
        [ -n "$want" ] && [ "$arch_build" = "$want" ] || { echo "FAIL: $arch: not the preset's binaryDir '$want'"; exit 1; }
    ) || fail "$arch"
done

# A preset that has no binaryDir in the source tree.
mkdir "$tmp/device"
cp "$top/device/arch.sh" "$tmp/device/"
# shellcheck disable=SC2016  # CMake's ${sourceDir}, not the shell's
sed 's|"binaryDir": "${sourceDir}/build-arm",||' "$top/CMakePresets.json" >"$tmp/CMakePresets.json"
here=$tmp/device
# shellcheck source=device/arch.sh
. "$here/arch.sh"
expect 2 device_arch arm
has "gives the preset 'arm' no binaryDir"

finish arch
