#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The device's download cache without the network, through the fetch's own
# command (python3 -m quibex_device.fetch): a kernel whose Debian release has
# left the archive (an empty mirror) is said to be gone and its guest test
# skipped (77); a fetch waiting for another run's lock ends at once on TERM
# and removes its scratch folder. (The tunnel module's refusal of a package
# list that is not Debian's is a unit test, test_fetch.py.)
# usage: fetch_test.sh TOP (the source tree) PYTHON
set -u
top=$1 python=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QUIBEX_CACHE="$tmp/cache" QUIBEX_MIRROR="file://$tmp/no-mirror" TMPDIR="$tmp/scratch"
export PYTHONPATH="$top/device" PYTHONDONTWRITEBYTECODE=1
mkdir -p "$TMPDIR"

out=$tmp/out
# shellcheck source=tests/harness.sh
. "$top/tests/harness.sh"

# expect_line STATUS TEXT CMD...: CMD exits STATUS with a line with TEXT in its output.
expect_line() {
    status=$1 text=$2
    shift 2
    expect "$status" "$@"
    has "$text"
}

echo "== a release that has left the archive"
expect_line 77 "no longer has bullseye, whose kernel 5.10 is asked for: skipped" \
    "$python" -m quibex_device.fetch arm64 5.10
expect_line 77 "no longer has bookworm, whose kernel 6.12 is asked for: skipped" \
    sh "$top/tests/run-on-device.sh" "$top/device/quibex-device" x86_64 6.12 --build "$tmp" run true
[ ! -e "$QUIBEX_CACHE/x86_64/linux-6.12" ] || fail "a link to a kernel that was not fetched"

echo "== TERM while waiting for another run's download"
mkdir -p "$QUIBEX_CACHE"
exec 9>"$QUIBEX_CACHE/.lock"
flock 9
"$python" -m quibex_device.fetch x86_64 6.1 >"$tmp/out" 2>&1 &
fetch=$!
tries=0
until grep -qF "waiting for another run's download" "$tmp/out"; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || { fail "the fetch did not say that it waits"; break; }
    sleep 0.1
done
[ -n "$(ls "$TMPDIR")" ] || fail "no scratch folder while the fetch waits"
kill -TERM $fetch
tries=0
while kill -0 $fetch 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -le 50 ] || { fail "the fetch still waits 5 s after TERM"; kill -KILL $fetch; break; }
    sleep 0.1
done
wait $fetch
got=$?
cat "$tmp/out"
[ $got = 143 ] || fail "the fetch ended by TERM exited $got, not 143"
[ -z "$(ls "$TMPDIR")" ] || fail "the fetch left its scratch folder: $(ls "$TMPDIR")"
exec 9>&-

finish fetch
