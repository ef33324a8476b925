#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The device's download cache without the network: a kernel whose Debian
# release has left the archive (an empty mirror) is said to be gone and its
# guest test skipped (77); the tunnel module's build refuses a package list
# with characters that are not Debian's before it runs apt; a fetch waiting
# for another run's lock ends at once on TERM and removes its scratch folder.
# usage: fetch_test.sh TOP (the source tree)
set -u
top=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QUIBEX_CACHE="$tmp/cache" QUIBEX_MIRROR="file://$tmp/no-mirror" TMPDIR="$tmp/scratch"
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
    sh "$top/device/fetch.sh" arm64 5.10
expect_line 77 "no longer has bookworm, whose kernel 6.12 is asked for: skipped" \
    sh "$top/tests/run-on-device.sh" "$top/device/quibex-device" x86_64 6.12 --build "$tmp" run true
[ ! -e "$QUIBEX_CACHE/x86_64/linux-6.12" ] || fail "a link to a kernel that was not fetched"

echo "== package lists that are not Debian's"
mkdir "$tmp/kernel"
echo 6.1.0-59-amd64 >"$tmp/kernel/release"
cd "$tmp" || exit 1  # where a text that ran would leave its file
# shellcheck disable=SC2016
for line in 'linux-source-6.1=6.1.195-1;touch${IFS}pwned' 'linux-source-6.1=$(touch pwned)' \
    '-olinux-source-6.1=6.1.195-1' 'linux-source-6.1=6.1 195'; do
    printf '%s\nlinux-headers-6.1.0-59-amd64=6.1.195-1\n' "$line" >"$tmp/kernel/packages"
    expect_line 1 "in $tmp/kernel/packages: '$line'" \
        sh "$top/device/build-tun.sh" x86_64 "$tmp/kernel" "$tmp/sources"
    [ ! -e "$tmp/pwned" ] || fail "build-tun.sh ran a package list's text"
done
[ ! -e "$tmp/kernel/qrtr-tun.ko" ] || fail "a module from a refused package list"

echo "== TERM while waiting for another run's download"
mkdir -p "$QUIBEX_CACHE"
exec 9>"$QUIBEX_CACHE/.lock"
flock 9
sh "$top/device/fetch.sh" x86_64 6.1 >"$tmp/out" 2>&1 &
fetch=$!
tries=0
until grep -qF "waiting for another run's download" "$tmp/out"; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || { fail "fetch.sh did not say that it waits"; break; }
    sleep 0.1
done
[ -n "$(ls "$TMPDIR")" ] || fail "no scratch folder while fetch.sh waits"
kill -TERM $fetch
tries=0
while kill -0 $fetch 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -le 50 ] || { fail "fetch.sh still waits 5 s after TERM"; kill -KILL $fetch; break; }
    sleep 0.1
done
wait $fetch
got=$?
cat "$tmp/out"
[ $got = 143 ] || fail "fetch.sh ended by TERM exited $got, not 143"
[ -z "$(ls "$TMPDIR")" ] || fail "fetch.sh left its scratch folder: $(ls "$TMPDIR")"
exec 9>&-

finish fetch
