#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Boots the device of ARCH, Debian's kernel of KERNEL_DIR (fetch.sh) with
# INITRD (initramfs.sh), in QEMU with TCG (no KVM), and exits with the status
# that its job reports, or 125 when it reports none (a crash, a panic, the
# time-out, a power-off). The status comes out of band, never through the
# console: on the PC's second serial port, or on the ARM machine in its second
# flash bank, each backed by a file here that is read once QEMU has ended.
# The console is shown as it comes, from the job's start on and without
# carriage returns; --verbose shows all of it: the firmware's output (without
# its terminal escape codes), the kernel's boot messages, and the time from
# QEMU's start to the job's.
# --interactive connects the terminal to the console (a shell). Otherwise the
# console's input is this script's: SIGINT or SIGTERM types a Ctrl-C there,
# which the job's foreground program gets (device_foreground), and the next
# one, or one before the job's start, powers the device off.
# --timeout powers the device off SECONDS after the job's start; a device that
# has not started its job 300 s after QEMU's start is powered off then.
# The job (JOB_TAR, initramfs.sh) goes in on a virtio block device, which the
# init reads once it is ready. With --state DIR the start is warm: the state
# of a device that waits for its job, saved in DIR under a key of QEMU's
# version, the kernel, INITRD and QEMU's command line, is restored, and the
# job handed in; without one, the device boots cold, saves its state there
# while it waits, then goes on. A restore that fails (or that does not start
# the job within 60 s) is said in one line, and the device boots cold.
# usage: boot.sh [--verbose] [--interactive] [--timeout SECONDS] [--state DIR]
#            ARCH KERNEL_DIR INITRD JOB_TAR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=device/arch.sh
. "$here/arch.sh"
usage="usage: boot.sh [--verbose] [--interactive] [--timeout SECONDS] [--state DIR] ARCH KERNEL_DIR INITRD JOB_TAR"
boot_limit=300 restore_limit=60
# The job's block device: its size is part of the saved state; the tar
# starts at 1 MiB, after the line that says its size.
job_image_mb=512
# States kept in a state folder, the last used ones.
states_kept=12
verbose="" interactive="" timeout="" state_dir=""
while [ $# -gt 4 ]; do
    case $1 in
    --verbose) verbose=1 ;;
    --interactive) interactive=1 ;;
    --timeout) timeout=$2; shift ;;
    --state) state_dir=$2; shift ;;
    *) break ;;
    esac
    shift
done
if [ $# -ne 4 ]; then
    echo "$usage" >&2
    exit 2
fi
device_arch "$1"
arch=$1 kernel=$2/vmlinuz initrd=$3 job_tar=$4

# The time-out in milliseconds: SECONDS is a number, with a fraction or not.
timeout_ms=""
case $timeout in
"") ;;
*[!0-9.]* | .* | *.*.* | *.)
    echo "boot.sh: the time-out must be a number of seconds, not '$timeout'" >&2
    exit 2 ;;
*.*)
    fraction=${timeout#*.}000
    fraction=${fraction%"${fraction#???}"}
    timeout_ms=$((${timeout%.*} * 1000 + 1${fraction} - 1000)) ;;
*) timeout_ms=$((timeout * 1000)) ;;
esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quibex-boot.XXXXXX")
monitor_reader=""

# power_off: ends QEMU, if it runs.
power_off() {
    if [ -s "$tmp/qemu.pid" ]; then
        kill -TERM "$(cat "$tmp/qemu.pid")" 2>/dev/null || true
    fi
}

# ended_by REASON: why the device was powered off from here.
ended_by() {
    [ -e "$tmp/ended-by" ] || echo "$1" >"$tmp/ended-by"
    power_off
}

# interrupt: a SIGINT or SIGTERM to this script.
interrupts=0
# shellcheck disable=SC2317
interrupt() {
    interrupts=$((interrupts + 1))
    if [ -n "$interactive" ] || [ ! -e "$tmp/started" ] || [ "$interrupts" -gt 1 ]; then
        echo "quibex-device: interrupted: powering the device off" >&2
        ended_by interrupt
    else
        echo "quibex-device: interrupted: Ctrl-C to the program on the device (again to power it off)" >&2
        printf '\003' >&9
    fi
}

trap '[ -e "$tmp/ended" ] || power_off; [ -z "$monitor_reader" ] || kill "$monitor_reader" 2>/dev/null; rm -rf "$tmp"' EXIT
trap interrupt INT TERM

append="console=$arch_console panic=-1"
[ -n "$verbose" ] || append="$append quiet loglevel=1"
# The file that the device's exit status goes to.
case $arch in
x86_64)
    set -- -serial mon:stdio -serial "file:$tmp/status" ;;
*)
    truncate -s 64M "$tmp/status"  # the size of a flash bank; sparse
    set -- -serial mon:stdio -drive "if=pflash,format=raw,unit=1,file=$tmp/status" ;;
esac
# The job's block device.
job_size=$(stat -c %s "$job_tar")
if [ "$job_size" -gt $(((job_image_mb - 1) * 1048576)) ]; then
    echo "quibex-device: the job is $job_size bytes, more than the device takes ($((job_image_mb - 1)) MiB)" >&2
    exit 125
fi
truncate -s "${job_image_mb}M" "$tmp/job.img"
dd if="$job_tar" of="$tmp/job.img" bs=1M seek=1 conv=notrunc 2>/dev/null
case $arch in
x86_64) set -- "$@" -device virtio-blk-pci,drive=job ;;
*) set -- "$@" -device virtio-blk-device,drive=job ;;
esac
# The monitor, which saves the state: a pair of FIFOs, held open here.
mkfifo "$tmp/monitor.in" "$tmp/monitor.out"
exec 7<>"$tmp/monitor.in" 6<>"$tmp/monitor.out"
cat <&6 >"$tmp/monitor.log" &
monitor_reader=$!
exec 6<&-
# shellcheck disable=SC2086
set -- $arch_qemu -smp 2 -accel tcg -m 512 -nic none -nographic -no-reboot "$@" \
    -drive "if=none,format=raw,id=job,file=$tmp/job.img" \
    -chardev "pipe,id=monitor,path=$tmp/monitor" -mon chardev=monitor,mode=readline \
    -pidfile "$tmp/qemu.pid" -kernel "$kernel" -initrd "$initrd" -append "$append"

# The state's key: QEMU's version, the kernel, the initramfs and the command
# line (with this run's files' paths left out).
state="" kind=cold
if [ -n "$state_dir" ]; then
    key=$({
        "${arch_qemu%% *}" --version | head -n 1
        sha256sum <"$kernel"
        sha256sum <"$initrd"
        printf '%s\n' "$@" | sed "s|$tmp/|TMP/|g; s|^$initrd\$|INITRD|"
    } | sha256sum | cut -c 1-32)
    state=$state_dir/$key
    kind=save
    [ ! -f "$state" ] || kind=warm
fi

# go: writes the line that hands the job in, with the host's time.
go() {
    printf 'go %s %s\n' "$job_size" "$(date +%s)" | dd of="$tmp/job.img" conv=notrunc 2>/dev/null
}

# monitor COMMAND: gives the monitor COMMAND.
monitor() {
    printf '%s\n' "$1" >&7
}

# save: saves the state of the device, which waits for its job, into the
# state folder: under a temporary name first, renamed into place once
# complete, so that another run reads a complete state or none. The device
# goes on (QEMU pauses it once the state is saved), and gets its job.
# shellcheck disable=SC2317
save() {
    mkdir -p "$state_dir"
    part=$state_dir/.$key.$$.tmp
    monitor "migrate_set_parameter max-bandwidth 100G"
    monitor "migrate -d \"exec:cat > '$part'\""
    tries=0 result=""
    while [ $tries -lt 600 ]; do
        monitor "info migrate"
        sleep 0.05
        result=$(sed -n 's/^Migration status: *\([a-z]*\).*/\1/p' "$tmp/monitor.log" | tail -n 1 | tr -d '\r')
        case $result in completed | failed | cancelled) break ;; esac
        tries=$((tries + 1))
    done
    monitor cont
    if [ "$result" = completed ] && mv "$part" "$state"; then
        [ -z "$verbose" ] || echo "quibex-device: saved the device's state for the next runs' warm start: $state" >&2
        # The oldest states go, and what a killed run left half written.
        find "$state_dir" -name '.*.tmp' -mmin +10 -delete 2>/dev/null || true
        # shellcheck disable=SC2012
        ls -t "$state_dir" | tail -n +$((states_kept + 1)) | while IFS= read -r old; do
            rm -f "$state_dir/$old"
        done
    else
        rm -f "$part"
        echo "quibex-device: the device's state could not be saved (${result:-no answer}); the next run boots cold too" >&2
    fi
    go
}

# status: the exit status that the device reported, or nothing.
status() {
    case $arch in
    x86_64) sed -n '1s/^\([0-9]\{1,3\}\)\r*$/\1/p' "$tmp/status" 2>/dev/null ;;
    *)
        word=$(od -An -tx4 -N4 "$tmp/status" | tr -d ' ')
        case $word in 5158????) echo $((0x${word#5158})) ;; esac ;;
    esac
}

esc=$(printf '\033') cr=$(printf '\r')
# show LINE: prints LINE without terminal escape codes (a reset, a mode).
show() {
    case $1 in
    *"$esc"*) printf '%s\n' "$1" | plain ;;
    *) printf '%s\n' "$1" ;;
    esac
}
# plain: its input without terminal escape codes.
plain() {
    sed "s/${esc}\\[[0-9;?]*[A-Za-z]//g; s/${esc}[c78]//g"
}

# started: the job has started; its time, in milliseconds.
started() {
    echo $(($(date +%s%N) / 1000000)) >"$tmp/started.new"
    mv "$tmp/started.new" "$tmp/started"
}

# on_ready: the device waits for its job.
# shellcheck disable=SC2317
on_ready() {
    [ "$kind" != save ] || save
}

# boot: runs QEMU, as kind says (warm: restoring the state; save: booting
# cold and saving the state; cold), until the device has ended.
boot() {
rm -f "$tmp/started" "$tmp/ended" "$tmp/ended-by" "$tmp/qemu-status" "$tmp/qemu.pid"
# No job yet: a device booted to save its state must wait for it.
dd if=/dev/zero of="$tmp/job.img" bs=512 count=1 conv=notrunc 2>/dev/null
: >"$tmp/monitor.log"
case $arch in
x86_64) : >"$tmp/status" ;;
*) rm -f "$tmp/status"; truncate -s 64M "$tmp/status" ;;
esac
case $kind in
warm)
    touch -c "$state"  # the last used states stay
    [ -z "$verbose" ] || echo "quibex-device: a warm start: restoring the device's state $state" >&2
    go
    set -- "$@" -incoming "exec:cat '$state'" ;;
save) [ -z "$verbose" ] || echo "quibex-device: a cold boot: no saved state of this device yet" >&2 ;;
*)
    [ -z "$verbose" ] || echo "quibex-device: a cold boot" >&2
    go ;;
esac
start=$(($(date +%s%N) / 1000000))
if [ -n "$interactive" ]; then
    exec 8<&0
    # The console from the job's start, byte by byte (a prompt has no newline).
    {
        "$@" <&8 8<&- | {
            while IFS= read -r line; do
                [ -z "$verbose" ] || show "$line"
                case $line in
                *QUIBEX-DEVICE-READY*) on_ready ;;
                *QUIBEX-DEVICE-START*) started; break ;;
                esac
            done
            exec cat
        }
        : >"$tmp/ended"
    } &
else
    # The console's input: held open here, so that QEMU never reads its end.
    [ -p "$tmp/input" ] || mkfifo "$tmp/input"
    exec 9<>"$tmp/input"
    {
        { setsid -w "$@" <&9 9>&- 2>"$tmp/qemu.err" || echo $? >"$tmp/qemu-status"; } | {
            # Up to the job's first line of output, the firmware's and the
            # kernel's (shown with --verbose); then the job's, as it is.
            job=""
            while IFS= read -r line || [ -n "$line" ]; do
                line=${line%"$cr"}
                printf '%s\n' "$line" >&3
                if [ -n "$job" ]; then
                    printf '%s\n' "$line"
                    continue
                fi
                case $line in
                *QUIBEX-DEVICE-START*)
                    started
                    job=1
                    [ -n "$verbose" ] || continue
                    show "$line"
                    elapsed=$(($(cat "$tmp/started") - start))
                    printf 'quibex-device: the job started %d.%03d s after QEMU\n' \
                        $((elapsed / 1000)) $((elapsed % 1000)) >&2 ;;
                *QUIBEX-DEVICE-READY*)
                    [ -z "$verbose" ] || show "$line"
                    on_ready ;;
                *) [ -z "$verbose" ] || show "$line" ;;
                esac
            done
        } 3>"$tmp/console" 9>&-
        : >"$tmp/ended"
    } &
fi
device=$!

# Waits for the device's end, ending it at the time-out; a signal's trap runs
# between two looks. A power-off is repeated until QEMU has ended (it may not
# have written its process id yet).
while [ ! -e "$tmp/ended" ]; do
    now=$(($(date +%s%N) / 1000000))
    if [ -e "$tmp/ended-by" ]; then
        power_off
    elif [ -e "$tmp/started" ]; then
        if [ -n "$timeout_ms" ] && [ $((now - $(cat "$tmp/started"))) -ge "$timeout_ms" ]; then
            ended_by time-out
        fi
    elif [ -n "$timeout_ms" ] && [ $((now - start)) -ge $((boot_limit * 1000)) ]; then
        ended_by boot-limit
    elif [ "$kind" = warm ] && [ $((now - start)) -ge $((restore_limit * 1000)) ]; then
        ended_by restore-limit
    fi
    sleep 0.1
done
wait "$device" || true
}

boot "$@"
# A warm start that did not start the job (a state that QEMU could not load,
# or a device that did not take its job) is no program's failure: the device
# boots cold, and saves a new state.
if [ "$kind" = warm ] && [ ! -e "$tmp/started" ] && [ -z "$(status)" ] &&
    [ "$(cat "$tmp/ended-by" 2>/dev/null)" != interrupt ]; then
    reason=$(grep -v '^$' "$tmp/qemu.err" 2>/dev/null | tail -n 1)
    echo "quibex-device: the warm start failed (${reason:-the device did not start its job}): booting cold" >&2
    rm -f "$state"
    : >"$tmp/qemu.err"
    kind=save
    boot "$@"
fi
# A kernel that panicked before the job started is no program's failure
# either: x86_64's does so now and then under TCG (an int3 oops as it patches
# its own code while the second CPU starts, about one boot in fifty here). The
# device boots once more.
if [ ! -e "$tmp/started" ] && [ -z "$(status)" ] && [ ! -e "$tmp/ended-by" ] &&
    grep -q 'Kernel panic' "$tmp/console" 2>/dev/null; then
    echo "quibex-device: the device's kernel panicked before the program started: booting again" >&2
    : >"$tmp/qemu.err"
    boot "$@"
fi

status=$(status)
if [ -n "$status" ]; then
    exit "$status"
fi
case $(cat "$tmp/ended-by" 2>/dev/null) in
time-out)
    echo "quibex-device: the program did not end within its time-out of $timeout s: the device was powered off" >&2 ;;
boot-limit)
    echo "quibex-device: the device did not start the program within $boot_limit s: it was powered off" >&2 ;;
interrupt) ;;
*)
    if [ -z "$verbose" ] && [ -z "$interactive" ]; then
        echo "quibex-device: the device's console ended with:" >&2
        tail -n 20 "$tmp/console" | plain >&2
    fi ;;
esac
if [ -e "$tmp/ended-by" ]; then
    echo "quibex-device: the device reported no exit status" >&2
else
    [ ! -s "$tmp/qemu.err" ] || cat "$tmp/qemu.err" >&2
    echo "quibex-device: the device reported no exit status (QEMU's status: $(cat "$tmp/qemu-status" 2>/dev/null || echo 0))" >&2
fi
exit 125
