#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Boots the device of ARCH, Debian's kernel of KERNEL_DIR (fetch.sh) with
# INITRD (initramfs.sh), in QEMU with TCG (no KVM), and exits with the status
# that its job reports, or 125 when it reports none (a crash, a panic, the
# time-out). The console is shown as it comes, from the job's start on and
# without carriage returns; --verbose shows all of it: the firmware's output,
# the kernel's boot messages, and the time from QEMU's start to the job's.
# --interactive connects the terminal to the console (a shell: no exit
# status). --timeout ends the device after SECONDS.
# usage: boot.sh [--verbose] [--interactive] [--timeout SECONDS] ARCH KERNEL_DIR INITRD
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=device/arch.sh
. "$here/arch.sh"
verbose="" interactive="" timeout=""
while [ $# -gt 3 ]; do
    case $1 in
    --verbose) verbose=1 ;;
    --interactive) interactive=1 ;;
    --timeout) timeout=$2; shift ;;
    *) break ;;
    esac
    shift
done
if [ $# -ne 3 ]; then
    echo "usage: boot.sh [--verbose] [--interactive] [--timeout SECONDS] ARCH KERNEL_DIR INITRD" >&2
    exit 2
fi
device_arch "$1"
kernel=$2/vmlinuz initrd=$3

append="console=$arch_console panic=-1"
[ -n "$verbose" ] || append="$append quiet loglevel=1"
# shellcheck disable=SC2086
set -- $arch_qemu -smp 2 -accel tcg -m 512 -nic none -nographic -no-reboot \
    -kernel "$kernel" -initrd "$initrd" -append "$append"
# In the foreground: QEMU gets the terminal, and its Ctrl-C.
[ -z "$timeout" ] || set -- timeout --foreground -k 10 "$timeout" "$@"

if [ -n "$interactive" ]; then
    # The console from the job's start, byte by byte (a prompt has no newline).
    "$@" | {
        while IFS= read -r line; do
            [ -n "$verbose" ] && printf '%s\n' "$line"
            case $line in *QUIBEX-DEVICE-START*) break ;; esac
        done
        exec cat
    }
    exit 0
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quibex-boot.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cr=$(printf '\r')
start=$(date +%s%N)
{ "$@" </dev/null || echo $? >"$tmp/qemu-status"; } | {
    shown=$verbose
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%"$cr"}
        printf '%s\n' "$line" >&3
        case $line in
        *QUIBEX-DEVICE-START*)
            if [ -n "$verbose" ]; then
                elapsed=$((($(date +%s%N) - start) / 1000000))
                printf '%s\n' "$line"
                printf 'quibex-device: the job started %d.%03d s after QEMU\n' $((elapsed / 1000)) $((elapsed % 1000)) >&2
            fi
            shown=1
            continue ;;
        *QUIBEX-DEVICE-EXIT=*)
            echo "${line##*QUIBEX-DEVICE-EXIT=}" >"$tmp/status"
            [ -n "$verbose" ] || line=${line%QUIBEX-DEVICE-EXIT=*}
            [ -n "$line" ] && printf '%s\n' "$line"
            shown=$verbose
            continue ;;
        esac
        [ -z "$shown" ] || printf '%s\n' "$line"
    done
} 3>"$tmp/console"

if [ ! -s "$tmp/status" ]; then
    if [ -z "$verbose" ]; then
        echo "quibex-device: the device's console ended with:" >&2
        tail -n 20 "$tmp/console" >&2
    fi
    echo "quibex-device: the device reported no exit status (QEMU's status: $(cat "$tmp/qemu-status" 2>/dev/null || echo 0), 124 is the time-out)" >&2
    exit 125
fi
exit "$(cat "$tmp/status")"
