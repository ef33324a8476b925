#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The device's build folder of each architecture (devices.build_dir of
# quibex-device's Python) is the binaryDir of its CMake preset, as CMake
# itself reads CMakePresets.json; a preset without one is refused.
# usage: arch_test.sh CMAKE TOP (the source tree) PYTHON
set -u
cmake=$1 top=$2 python=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=$tmp/out
# shellcheck source=tests/harness.sh
. "$top/tests/harness.sh"
export PYTHONPATH="$top/device" PYTHONDONTWRITEBYTECODE=1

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

# build_dir ARCH [TOP]: the device's preset and its build folder, relative to TOP.
cat >"$tmp/build_dir.py" <<'PYTHON'
import sys
from pathlib import Path

from quibex_device.devices import build_dir, device
from quibex_device.messages import Failure

top = Path(sys.argv[2])
preset = device(sys.argv[1]).primary.preset
try:
    print(preset, build_dir(preset, top).relative_to(top))
except Failure as failure:
    print(f"quibex-device: {failure}", file=sys.stderr)
    sys.exit(failure.status)
PYTHON

for arch in x86_64 arm arm64; do
    # shellcheck disable=SC2046  # the preset and the folder, split
    set -- $("$python" "$tmp/build_dir.py" "$arch" "$top")
    preset=${1:-} build=${2:-}
    want=$("$cmake" -DPRESETS="$top/CMakePresets.json" -DPRESET="$preset" -P "$tmp/binary-dir.cmake" 2>&1)
    echo "$arch: preset $preset, build folder $build"
    { [ -n "$want" ] && [ "$build" = "$want" ]; } || fail "$arch: not the preset's binaryDir '$want'"
done

# A preset that has no binaryDir in the source tree.
# shellcheck disable=SC2016  # CMake's ${sourceDir}, not the shell's
sed 's|"binaryDir": "${sourceDir}/build-arm",||' "$top/CMakePresets.json" >"$tmp/CMakePresets.json"
expect 2 "$python" "$tmp/build_dir.py" arm "$tmp"
has "gives the preset 'arm' no binaryDir"

finish arch
