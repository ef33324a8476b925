# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=dash
# The device's habits, for its init and for the scripts that run on it, which
# source it: . /lib/quibex-device.sh (busybox sh).

# device_load_router: loads the kernel's IPC router (AF_QIPCRTR and its name
# service) and its tunnel endpoint (/dev/qrtr-tun, for quibex-remote-node);
# what is loaded already stays.
device_load_router() {
    { [ -d /sys/module/qrtr ] || insmod /lib/modules/qrtr.ko; } &&
        { [ -d /sys/module/qrtr_tun ] || insmod /lib/modules/qrtr-tun.ko; }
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
    "$@" >"$log" 2>&1 <"${DEVICE_INPUT:-/dev/null}" &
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
    setsid cttyhack "$@"
}

# device_exit STATUS: carries STATUS out to the host, away from the console
# that programs write to, and powers the device off. The PC has a second
# serial port for it, which the host writes to a file; the ARM machine has
# none, so the status goes into the first word of its second flash bank,
# whose image is the host's file: 0x5158 and the status in the low half.
device_exit() {
    case $(uname -m) in
    x86_64) echo "$1" >/dev/ttyS1 ;;
    *) devmem 0x04000000 32 0x40 && devmem 0x04000000 32 $((0x51580000 + $1)) ;;
    esac
    echo 0 >/proc/sys/kernel/printk  # no kernel line after the job's output
    poweroff -f
}
