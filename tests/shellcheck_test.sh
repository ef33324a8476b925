#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs shellcheck on every shell script that git tracks: the files named
# *.sh and those whose shebang runs sh, bash, dash or busybox sh. The device's own
# scripts (device/on-device/, tests/on-device/) run under busybox sh: they are checked
# in that dialect where this shellcheck knows it, else as POSIX sh that may
# use the one extension of busybox's sh they need, `local` (SC3043).
# Sourced files are followed from the source folder (-x).
# usage: shellcheck_test.sh SHELLCHECK SOURCE_DIR   (exit 77: not a git checkout, skipped)
set -eu
shellcheck=$1
cd "$2"
if ! files=$(git ls-files 2>/dev/null) || [ -z "$files" ]; then
    echo "not a git checkout (or no git): the shell scripts are not checked"
    exit 77
fi

host="" guest="" count=0
for file in $files; do
    [ -f "$file" ] || continue  # deleted in the working tree
    case $file in
    *.sh) ;;
    *) head -n 1 "$file" | grep -Eq '^#! *(/usr)?/bin/(env +)?(sh|bash|dash|busybox +sh)( |$)' || continue ;;
    esac
    case $file in
    device/on-device/* | tests/on-device/*) guest="$guest $file" ;;
    *) host="$host $file" ;;
    esac
    count=$((count + 1))
done

if "$shellcheck" --help 2>&1 | grep -qw busybox; then
    guest_dialect="--shell=busybox"
else
    guest_dialect="--shell=sh --exclude=SC3043"
fi

status=0
# shellcheck disable=SC2086  # lists of file names without blanks, and options
"$shellcheck" -x $host || status=1
# shellcheck disable=SC2086
"$shellcheck" -x $guest_dialect $guest || status=1
[ $status = 0 ] && echo "shellcheck ok: $count scripts ($guest_dialect for the device's)"
exit $status
