# SPDX-License-Identifier: Apache-2.0
"""Debugging on the device: `run --strace` (the program under Debian's
strace, its trace on standard error once the program has ended) and
`gdb` (the program under Debian's gdbserver, gdb-multiarch here connected to
it over a virtio-serial port of the device's own).

Each ABI's tools come from Debian's packages of its architecture
(fetch.fetch_tool) and go into the job, in /usr/libexec/quibex-device/TRIPLET
on the device, with the libraries they need that the device lacks."""

from __future__ import annotations

import os
import shlex
import signal
import socket
import subprocess
from pathlib import Path

from .devices import Abi, Device
from .image import DEVICE_TOOLS, OWN_LIBS
from .messages import UsageError, say

# The device's folder of the debugging tools, by the ABI's triplet.
TOOLS_FOLDER = "/usr/libexec/quibex-device"
# Where strace writes its trace on the device.
STRACE_OUT = "/tmp/quibex-device.strace"


def program_abi(device: Device, kind: str, machine: int | None, program: str) -> Abi:
    """The ABI of the program of `run` and `gdb` (image.launch's KIND, its
    ELF MACHINE), whose tools run it: a program's own, a script's that of
    busybox (the device's sh: 32-bit ARM on arm64), a command's that of the
    device's tools (its first ABI), or of busybox for one of its commands.
    A tool decodes the structures of its own ABI's calls only."""
    if kind == "elf":
        return device.abi(machine) or device.primary
    if kind == "command" and program in DEVICE_TOOLS:
        return device.primary
    return next((abi for abi in device.abis if abi.dpkg == device.busybox_dpkg), device.primary)


def tool_path(abi: Abi, package: str) -> str:
    """The path on the device of ABI's tool PACKAGE (strace, gdbserver)."""
    return f"{TOOLS_FOLDER}/{os.path.basename(abi.guest_lib)}/{package}"


def strace_options(text: str) -> list[str]:
    """--strace=ARGS's options, split as sh would split them."""
    try:
        return shlex.split(text)
    except ValueError as error:
        raise ValueError(f"--strace={text}: {error}") from None


def strace_words(abi: Abi, options: list[str]) -> list[str]:
    """The words of sh that run a program under ABI's strace: following
    its forks, the trace in STRACE_OUT, OPTIONS after."""
    return [shlex.quote(word) for word in (tool_path(abi, "strace"), "-f", "-o", STRACE_OUT, *options)]


# The job's lines after the program under strace: the trace on the
# program's standard error (the host's), once the program has ended; the
# status stays the program's.
STRACE_AFTER = f"[ ! -f {STRACE_OUT} ] || cat {STRACE_OUT} >&2\n"


# gdb: the device's side.

# The virtio-serial port of gdb's connection: its name on the device, the id
# of its device and chardev in QEMU.
PORT_NAME = "quibex.gdb"
PORT_ID = "quibex-gdb"
# Where the device's job puts the kernel's virtio_console.ko, and the link to
# the port's device that it makes.
CONSOLE_MODULE = "/lib/modules/virtio_console.ko"
PORT_LINK = "/dev/quibex-gdb"
# How long a debugger that has ended leaves the device to end its program.
DEBUGGER_GRACE_S = 10.0
# gdb's time limit of an answer from gdbserver, which the emulated device on a
# loaded machine may be slow to give.
REMOTE_TIMEOUT_S = 30
# gdb's time limit of the first answer, which comes once the device has
# started gdbserver.
CONNECT_TIMEOUT_S = 120

# The job's lines before gdbserver: the port's driver loaded, and the link to
# the port, once its device is there (10 s at most).
GDB_BEFORE = f"""[ ! -f {CONSOLE_MODULE} ] || [ -d /sys/module/virtio_console ] || insmod {CONSOLE_MODULE}
tries=0
until name=$(grep -lx {PORT_NAME} /sys/class/virtio-ports/*/name 2>/dev/null); do
    tries=$((tries + 1))
    [ $tries -le 100 ] || {{ echo "quibex-device: no virtio-serial port {PORT_NAME} on the device" >&2; exit 125; }}
    sleep 0.1
done
name=${{name%/name}}
name=${{name##*/}}
ln -sf "/dev/$name" {PORT_LINK}
# gdbserver reads its port's end (and ends) while no debugger is connected
# to it here: the debugger first.
[ -d /sys/kernel/debug/virtio-ports ] || mount -t debugfs debugfs /sys/kernel/debug
until grep -qx 'host_connected: 1' "/sys/kernel/debug/virtio-ports/$name"; do sleep 0.1; done
"""


def gdbserver_words(abi: Abi) -> list[str]:
    """The words of sh that run a program under ABI's gdbserver, stopped
    before its first instruction, on the port; it ends with the debugger's
    connection."""
    return [shlex.quote(word) for word in (tool_path(abi, "gdbserver"), "--once", "--no-startup-with-shell",
                                           PORT_LINK)]


def check_port(port: int) -> None:
    """--gdb-port PORT must be free on 127.0.0.1 here (QEMU's listening
    socket would fail there, as QEMU starts)."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as QEMU's
        try:
            probe.bind(("127.0.0.1", port))
        except OSError as error:
            raise UsageError(f"--gdb-port {port}: 127.0.0.1:{port} cannot be listened on here"
                             f" ({error.strerror})") from None


def qemu_devices(pci: bool, bus: str | None = None) -> list[str]:
    """QEMU's devices of the port (part of the machine, and so of its
    state): on the virtio-serial bus BUS, or on a virtio-serial device of
    its own (on PCI with PCI)."""
    port = ["-device", f"virtserialport,chardev={PORT_ID},name={PORT_NAME},id={PORT_ID}"
            + (f",bus={bus}" if bus is not None else "")]
    if bus is not None:
        return port
    return ["-device", "virtio-serial-pci" if pci else "virtio-serial-device", *port]


def qemu_chardev(endpoint: str) -> list[str]:
    """QEMU's socket that the port is connected to here: ENDPOINT is a path
    (a Unix socket of the run's own) or 127.0.0.1:PORT; QEMU listens, and
    takes one debugger at a time."""
    host, colon, port = endpoint.rpartition(":")
    where = f"host={host},port={port}" if colon and host == "127.0.0.1" else "path=" + endpoint.replace(",", ",,")
    return ["-chardev", f"socket,id={PORT_ID},server=on,wait=off,{where}"]


# gdb: this machine's side.

class Session:
    """gdb's side of a run under gdbserver: the socket that QEMU connects
    the port to here (ENDPOINT), and gdb-multiarch's command line (ARGS), or
    None with --gdb-port, where the line CONNECT says how to connect one's
    own debugger. The event loop calls start() as the job starts; the job
    waits until a debugger is connected to the port before it starts
    gdbserver, and what the debugger sends waits in QEMU until then."""

    def __init__(self, endpoint: str, args: list[str] | None, connect: str) -> None:
        self.endpoint = endpoint
        self.args = args
        self.connect = connect
        self.process: subprocess.Popen[bytes] | None = None
        self.terminal: int | None = None  # the terminal that gdb has as its foreground, given back at the end
        self.started = False

    def start(self) -> int | None:
        """The job starts: gdb starts, connected to the port, in the
        terminal's foreground (its Ctrl-C is gdb's, which interrupts the
        program); returns its pidfd, which the loop watches. With --gdb-port
        the line CONNECT is said instead (None)."""
        if self.started:
            return None
        self.started = True
        if self.args is None:
            say(self.connect)
            return None
        try:
            foreground = os.isatty(0) and os.tcgetpgrp(0) == os.getpgrp()
        except OSError:  # a terminal that is not quibex-device's own
            foreground = False
        self.process = subprocess.Popen(self.args, process_group=0 if foreground else None)
        if foreground:
            self.terminal = 0
            os.tcsetpgrp(0, self.process.pid)
        return os.pidfd_open(self.process.pid)

    def finish(self) -> int | None:
        """gdb's exit status, once it has ended (None when it did not
        start); the terminal's foreground is quibex-device's again."""
        if self.process is None:
            return None
        try:
            status = self.process.wait()
        finally:
            self.give_back_terminal()
        return status if status >= 0 else 128 - status

    def give_back_terminal(self) -> None:
        if self.terminal is None:
            return
        old = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        try:
            os.tcsetpgrp(self.terminal, os.getpgrp())
        except OSError:
            pass
        finally:
            signal.signal(signal.SIGTTOU, old)
            self.terminal = None


def sysroot(files: dict[str, Path], folder: Path) -> Path:
    """FOLDER as the device's file tree for gdb (set sysroot): a link to
    each of the device's files here, at its path there."""
    for guest, host in files.items():
        link = folder / guest
        link.parent.mkdir(parents=True, exist_ok=True)
        if not link.is_symlink():
            link.symlink_to(host.resolve())
    return folder


def gdb_commands(root: Path, target: str, remote_program: str | None, args: list[str]) -> list[str]:
    """gdb's commands that connect it to the device's gdbserver at TARGET,
    with the device's files in ROOT, and `run` that starts REMOTE_PROGRAM
    with ARGS again."""
    search = ":".join(str(root / folder.lstrip("/")) for folder in OWN_LIBS)
    # The first answer waits for gdbserver's start.
    # A breakpoint in a library (break quibex-ipc.cpp:quibex_socket_lookup)
    # waits for its load: at the program's first instruction none is loaded.
    commands = [f"set sysroot {root}", f"set solib-search-path {search}", "set breakpoint pending on",
                f"set remotetimeout {CONNECT_TIMEOUT_S}", f"target extended-remote {target}",
                f"set remotetimeout {REMOTE_TIMEOUT_S}"]
    if remote_program is not None:
        commands.append(f"set remote exec-file {remote_program}")
    commands.append("set args " + " ".join(shlex.quote(arg) for arg in args) if args else "set args")
    return commands


def gdb_args(commands: list[str], program: Path | None, user: list[str]) -> list[str]:
    """gdb-multiarch's command line: COMMANDS, then the USER's options (after
    `--` on quibex-device's), and the program's file here."""
    words = ["gdb-multiarch", "-q"]
    for command in commands:
        words += ["-ex", command]
    return words + user + ([str(program)] if program is not None else [])


def program_files(program: str, files: dict[str, Path]) -> tuple[Path | None, str | None]:
    """PROGRAM's file here and its path on the device: a file's, in /root;
    a command's, the device's tool of that name (None, None for another)."""
    if os.path.isfile(program):
        return Path(program), f"/root/{os.path.basename(program)}"
    for guest in sorted(files):
        folder, _, name = guest.rpartition("/")
        if name == program and (folder == "usr/bin" or (folder.startswith("usr/") and folder.endswith("/bin"))):
            return files[guest], f"/{guest}"
    return None, None


def session(program: str, args: list[str], port: str | None, user: list[str], files: dict[str, Path],
            tmp: Path) -> Session:
    """The gdb session of PROGRAM with ARGS, whose device has FILES (in the
    run's temporary folder TMP: the sysroot, and the socket of gdb's port,
    or 127.0.0.1:PORT with --gdb-port)."""
    root = sysroot(files, tmp / "sysroot")
    host, remote = program_files(program, files)
    endpoint = f"127.0.0.1:{port}" if port is not None else str(tmp / "gdb.sock")
    commands = gdb_commands(root, endpoint, remote, args)
    if port is None:
        return Session(endpoint, gdb_args(commands, host, user), "")
    return Session(endpoint, None, f"gdbserver waits for a debugger on 127.0.0.1:{port}; connect with: "
                   + shlex.join(gdb_args(commands, host, [])))
