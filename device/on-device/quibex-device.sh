# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=dash
# The device's habits, for its init and for the scripts that run on it, which
# source it: . /lib/quibex-device.sh (busybox sh).

# device_load_router: loads the kernel's IPC router (AF_QIPCRTR and its name
# service) and its tunnel endpoint (/dev/qrtr-tun, for quibex-remote-node);
# what is loaded already stays, and a kernel that has them built in has no
# module file of them (a kernel of the user's own). A kernel without the
# router fails here, saying so; one without the tunnel endpoint fails where
# it is used.
device_load_router() {
    { [ -d /sys/module/qrtr ] || [ ! -e /lib/modules/qrtr.ko ] || insmod /lib/modules/qrtr.ko; } &&
        { [ -d /sys/module/qrtr_tun ] || [ ! -e /lib/modules/qrtr-tun.ko ] || insmod /lib/modules/qrtr-tun.ko; } &&
        { grep -q '^QIPCRTR ' /proc/net/protocols ||
            { echo "quibex-device: the kernel has no IPC router (CONFIG_QRTR), built in or in /lib/modules" >&2
                return 1; }; }
}

# device_start LOG READY CMD [ARG...]: starts the service CMD in the
# background with its output in LOG, and waits until LOG has a line with the
# text READY. device_pid is its process id. Fails, showing LOG, when the
# service ends first or is not ready within 10 seconds. The service reads
# its standard input from the file DEVICE_INPUT names (a FIFO, to feed it
# commands), and from /dev/null without one: a service in the background of
# an interactive shell must not read the terminal.
device_start() {
    local log="$1" ready="$2" tries=0
    shift 2
    : >"$log"  # there before the first look, which may come before the service's start
    "$@" >"$log" 2>&1 <"${DEVICE_INPUT:-/dev/null}" 9<&- &
    device_pid=$!
    until grep -qF -- "$ready" "$log"; do
        tries=$((tries + 1))
        case $(cat "/proc/$device_pid/stat" 2>/dev/null) in
        "" | *") Z "*)
            cat "$log"
            echo "quibex-device: $1 ended before it was ready"
            return 1 ;;
        esac
        if [ $tries -gt 100 ]; then
            cat "$log"
            echo "quibex-device: $1 was not ready within 10 s"
            return 1
        fi
        sleep 0.1
    done
}

# device_start_echo_server LOG [ARG...]: device_start for quibex-echo-server,
# the server of service 7000 instance 1.
device_start_echo_server() {
    local log="$1"
    shift
    device_start "$log" "quibex-echo-server: serving service" quibex-echo-server "$@"
}

# device_start_remote_node LOG [ARG...]: device_start for quibex-remote-node,
# another processor's server of service 7000 instance 1 (by default on node
# 0, port 1).
device_start_remote_node() {
    local log="$1"
    shift
    device_start "$log" "quibex-remote-node: serving" quibex-remote-node "$@"
}

# device_stop PID [SIGNAL]: sends SIGNAL (TERM) to PID, a child of this
# shell, and waits for it; returns its exit status.
device_stop() {
    kill -"${2:-TERM}" "$1"
    wait "$1"
}

# device_interrupt DELAY SIGNAL OUT CMD [ARG...]: runs CMD with its output in
# OUT and interrupts it with SIGNAL (INT is Ctrl-C) after DELAY seconds;
# returns its exit status.
device_interrupt() {
    local delay="$1" signal="$2" out="$3" pid
    shift 3
    "$@" >"$out" 2>&1 &
    pid=$!
    sleep "$delay"
    device_stop "$pid" "$signal"
}

# device_foreground CMD [ARG...]: runs CMD in a session of its own with the
# console as its controlling terminal, so that a Ctrl-C on the console (the
# host's interrupt) goes to CMD, and returns its exit status. Its standard
# input, output and error are the console, unless CMD redirects them.
device_foreground() {
    setsid cttyhack "$@" 9<&-
}

# device_start_agent: starts the agent of run's program
# (/bin/quibex-device-agent) in the background, and waits until it has its
# ports (it says "ready" on the FIFO /tmp/quibex-device-agent, where it later
# waits for "go"). device_agent is its process id.
device_start_agent() {
    mkfifo /tmp/quibex-device-agent || return 1
    quibex-device-agent </dev/null >/tmp/quibex-device-agent 9<&- &
    # shellcheck disable=SC2034  # the init's
    device_agent=$!
    read -r _ </tmp/quibex-device-agent
}

# device_pause: a pause of 10 ms, without a program (the init's pause FIFO,
# which nobody writes).
device_pause() {
    # shellcheck disable=SC3045  # busybox sh has it
    read -r -t 0.01 -u 9 _ 2>/dev/null || :
}

# device_pull PATH...: the --pull PATHs (relative to /), in a tar on the
# job's block device from 1 MiB on, and the line "pulled SIZE" at 1 KiB,
# which the host reads once the device is off.
device_pull() {
    local size
    (cd / && tar -c -f /tmp/quibex-device-pull.tar "$@" 2>/dev/null)
    size=$(wc -c </tmp/quibex-device-pull.tar) &&
        dd if=/tmp/quibex-device-pull.tar of=/dev/vda bs=1M seek=1 conv=notrunc,fsync 2>/dev/null &&
        printf 'pulled %s\n' "$size" | dd of=/dev/vda bs=512 seek=2 conv=notrunc,fsync 2>/dev/null
    rm -f /tmp/quibex-device-pull.tar
}

# device_drain: waits until the serial ports have sent what they hold (their
# counts of bytes sent stay the same for 10 ms), at most 1 s.
device_drain() {
    local before after="" line tries=0
    while [ $tries -lt 100 ]; do
        before=$after after=""
        for driver in /proc/tty/driver/*; do
            while read -r line; do after="$after$line"; done <"$driver"
        done
        [ "$after" != "$before" ] || return 0
        device_pause
        tries=$((tries + 1))
    done
}

# device_exit STATUS: carries STATUS out to the host, away from the console
# that programs write to, once the console has sent the program's output, and
# powers the device off, which tells the host that the status is out. The
# status goes to the start of the job's block device, in the line "status
# STATUS" (the device's last close of it writes it through to the host's
# file), by the shell alone, with no program to start but poweroff.
device_exit() {
    echo 0 >/proc/sys/kernel/printk  # no kernel line after the job's output
    device_drain
    echo "status $1" >/dev/vda
    poweroff -f
}
