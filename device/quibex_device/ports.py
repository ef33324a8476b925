# SPDX-License-Identifier: Apache-2.0
"""The ports of run's program: its standard input, output and error and a
control port, each a virtio-serial port of its own (apart from the console,
which keeps the boot's and the device's own lines), and the protocol with
the device's agent (device/agent/quibex-device-agent.cpp) on them.

QEMU is the client of a Unix socket per port that the host listens on, so
that the host is connected before a restored device runs. On the control
port the host sends the job, "job IN OUT ERR ROWS COLS ARGC ENVC SIZE\\n"
and SIZE bytes of NUL-ended strings (the arguments, then the environment),
"int\\n" for each Ctrl-C and "size ROWS COLS\\n" for each change of this
terminal's size; the agent answers with "status STATUS OUT
ERR\\n" once the program has ended, OUT and ERR the bytes it sent on the
output ports (a guest's close of a port gives the host no end of file).

The streams: each of the program's standard streams is a terminal on the
device exactly when it is one here (IN t, OUT t, ERR t: one pseudo-terminal
for them all, of this terminal's size); its standard input is empty (IN n)
without -i; where the standard output and error here are one file, the
program gets one stream for both (ERR s), so that their order is kept."""

from __future__ import annotations

import fcntl
import os
import selectors
import socket
import stat
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

# The ports, by their names on the device, and QEMU's chardev of each.
CONTROL = "quibex.control"
STDIN = "quibex.stdin"
STDOUT = "quibex.stdout"
STDERR = "quibex.stderr"
PORTS = (CONTROL, STDIN, STDOUT, STDERR)
# The program's environment on the device, before -e.
DEFAULT_ENVIRONMENT = ("PATH=/usr/bin:/bin", "HOME=/root")
# TERM where the host has none and a stream is a terminal.
DEFAULT_TERM = "linux"


def chardev(port: str) -> str:
    """QEMU's id of the chardev of PORT."""
    return port.replace(".", "-")


# The ports' virtio-serial bus, which another port may take (gdb's).
BUS = "ports.0"


def machine_args(pci: bool) -> list[str]:
    """QEMU's arguments of the ports (part of the machine, and its state):
    the virtio-serial device (PCI on x86_64, MMIO on the ARM boards) and a
    port for each, on its chardev."""
    args = ["-device", "virtio-serial-pci,id=ports" if pci else "virtio-serial-device,id=ports"]
    for port in PORTS:
        args += ["-device", f"virtserialport,bus={BUS},chardev={chardev(port)},name={port}"]
    return args


@dataclass(frozen=True)
class Streams:
    """What the program's standard streams are on the device."""

    stdin: str = "n"  # n: empty; p: a pipe from the host's input; t: the terminal
    stdout: str = "p"  # p: a pipe; t: the terminal
    stderr: str = "p"  # p: a pipe; t: the terminal; s: the standard output's stream
    rows: int = 24
    cols: int = 80

    @property
    def terminal(self) -> bool:
        return "t" in (self.stdin, self.stdout, self.stderr)


def _writable(fd: int) -> bool:
    try:
        return (fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE) in (os.O_WRONLY, os.O_RDWR)
    except OSError:
        return False


def _same_file(one: int, other: int) -> bool:
    """FDs ONE and OTHER are the same file (2>&1, one terminal, one pipe),
    both open for writing."""
    try:
        a, b = os.fstat(one), os.fstat(other)
    except OSError:
        return False
    if not (_writable(one) and _writable(other)):
        return False
    if stat.S_ISCHR(a.st_mode) and stat.S_ISCHR(b.st_mode) and a.st_rdev == b.st_rdev:
        return True
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def terminal_size() -> tuple[int, int] | None:
    """The rows and columns of this side's terminal (that of the standard
    output, error or input), or None without one."""
    for fd in (1, 2, 0):
        if os.isatty(fd):
            try:
                size = os.get_terminal_size(fd)
                return size.lines, size.columns
            except OSError:
                pass
    return None


def host_streams(interactive: bool) -> Streams:
    """The program's streams after this process's own: INTERACTIVE is -i."""
    out_tty, err_tty = os.isatty(1), os.isatty(2)
    in_tty = interactive and os.isatty(0)
    same = _same_file(1, 2)
    rows, cols = terminal_size() or (24, 80)
    return Streams(stdin="t" if in_tty else "p" if interactive else "n",
                   stdout="t" if out_tty else "p",
                   stderr="t" if err_tty else "s" if same else "p", rows=rows, cols=cols)


def environment(given: Sequence[str], streams: Streams, host: dict[str, str] | None = None) -> list[str]:
    """The program's environment: the default one, TERM when a stream is a
    terminal (this side's, or linux), then each -e NAME=VALUE, or -e NAME
    with this side's value (none when this side has none), a later one in
    an earlier one's place."""
    host = dict(os.environ) if host is None else host
    entries: dict[str, str] = {}
    for entry in DEFAULT_ENVIRONMENT:
        name, _, value = entry.partition("=")
        entries[name] = value
    if streams.terminal:
        entries["TERM"] = host.get("TERM") or DEFAULT_TERM
    for item in given:
        name, equals, value = item.partition("=")
        if equals:
            entries[name] = value
        elif name in host:
            entries[name] = host[name]
        else:
            entries.pop(name, None)
    return [f"{name}={value}" for name, value in entries.items()]


def job_message(argv: Sequence[str], env: Sequence[str], streams: Streams) -> bytes:
    """The job on the control port."""
    blob = b"".join(os.fsencode(word) + b"\0" for word in [*argv, *env])
    return (f"job {streams.stdin} {streams.stdout} {streams.stderr} {streams.rows} {streams.cols}"
            f" {len(argv)} {len(env)} {len(blob)}\n").encode() + blob


INTERRUPT = b"int\n"


def resize_message(rows: int, cols: int) -> bytes:
    """The terminal's new size on the control port (this side's SIGWINCH)."""
    return f"size {rows} {cols}\n".encode()


@dataclass(frozen=True)
class Program:
    """run's program: its exact argument vector and environment on the
    device, and its streams."""

    argv: tuple[str, ...]
    env: tuple[str, ...]
    streams: Streams

    def message(self) -> bytes:
        return job_message(self.argv, self.env, self.streams)


@dataclass(frozen=True)
class Status:
    """The agent's status line: the program's status and the bytes it sent
    on the output ports."""

    status: int
    stdout: int
    stderr: int


def parse_status(line: bytes) -> Status | None:
    """The status line LINE (without its newline), or None."""
    words = line.split()
    if len(words) != 4 or words[0] != b"status" or not all(word.isdigit() for word in words[1:]):
        return None
    status, out, err = (int(word) for word in words[1:])
    return Status(status, out, err) if status <= 255 else None


# How much of the host's input waits for the device before more is read.
INPUT_QUEUE = 1 << 18


def socket_path(folder: Path, port: str) -> Path:
    """The socket in FOLDER that the host listens on for PORT."""
    return folder / f"{port}.sock"


class Ports:
    """The host's side of run's program's ports (PORTS): their sockets in a
    folder, listened on before QEMU starts, each taken once QEMU has connected; what goes to the
    control and input ports waits in a queue of its own, written as the
    device takes it, so that the loop never blocks on the device."""

    def __init__(self, folder: Path, selector: selectors.BaseSelector) -> None:
        self.folder = folder
        self.selector = selector
        self.listeners: dict[str, socket.socket] = {}
        self.socks: dict[str, socket.socket] = {}
        self.queues: dict[str, bytearray] = {CONTROL: bytearray(), STDIN: bytearray()}
        self.input_ended = False  # the host's input has ended: shut down once its queue is out
        # The host's input goes once the device has its job: what the port
        # took before would be in a state saved then, and in each run of it.
        self.input_released = False
        self.counts = {STDOUT: 0, STDERR: 0}
        self.control_in = b""
        self.status: Status | None = None
        self.on_data: Callable[[str, bytes], None] = lambda _port, _data: None

    def listen(self) -> None:
        for port in PORTS:
            path = socket_path(self.folder, port)
            if path.exists():
                path.unlink()  # the last attempt's
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(str(path))
            listener.listen(1)
            self.listeners[port] = listener
            self.selector.register(listener, selectors.EVENT_READ, lambda port=port: self.accept(port))

    def accept(self, port: str) -> None:
        listener = self.listeners.pop(port)
        sock, _ = listener.accept()
        self.selector.unregister(listener)
        listener.close()
        sock.setblocking(False)
        self.socks[port] = sock
        self.selector.register(sock, selectors.EVENT_READ, lambda: self.on_ready(port))
        self.flush(port)

    def update(self, port: str) -> None:
        """What the loop waits for on PORT's socket: its data, and room for
        its queue."""
        sock = self.socks.get(port)
        if sock is None:
            return
        events = selectors.EVENT_READ
        if self.queues.get(port) and (port != STDIN or self.input_released):
            events |= selectors.EVENT_WRITE
        self.selector.modify(sock, events, lambda: self.on_ready(port))

    def send(self, port: str, data: bytes) -> None:
        self.queues[port] += data
        self.update(port)

    def end_input(self) -> None:
        """The host's input has ended: the device's end of file, once what
        waits has gone."""
        self.input_ended = True
        self.flush(STDIN)

    def input_room(self) -> bool:
        return len(self.queues[STDIN]) < INPUT_QUEUE

    def release_input(self) -> None:
        """The device has its job: the host's input may go."""
        self.input_released = True
        self.flush(STDIN)

    def flush(self, port: str) -> None:
        sock = self.socks.get(port)
        queue = self.queues.get(port)
        if sock is None or queue is None or (port == STDIN and not self.input_released):
            return
        while queue:
            try:
                sent = sock.send(queue)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                queue.clear()
                break
            del queue[:sent]
        if port == STDIN and self.input_ended and not queue:
            # Shut down, not closed: QEMU closes its end once the device has
            # all of it (a close here can lose the last of it).
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self.input_ended = False
        self.update(port)

    def on_ready(self, port: str) -> None:
        sock = self.socks[port]
        if self.queues.get(port):
            self.flush(port)
        try:
            data = sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.close(port)
            return
        if port == CONTROL:
            self.control_in += data
            while b"\n" in self.control_in:
                line, self.control_in = self.control_in.split(b"\n", 1)
                status = parse_status(line)
                if status is not None:
                    self.status = status
        elif port in self.counts:
            self.counts[port] += len(data)
            self.on_data(port, data)

    def close(self, port: str) -> None:
        sock = self.socks.pop(port, None)
        if sock is None:
            return
        self.selector.unregister(sock)
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()

    def complete(self) -> bool:
        """The agent's status is in, and all the output it counted."""
        status = self.status
        return (status is not None and self.counts[STDOUT] >= status.stdout
                and self.counts[STDERR] >= status.stderr)

    def output_open(self) -> bool:
        return STDOUT in self.socks or STDERR in self.socks

    def close_all(self) -> None:
        for port in list(self.socks):
            self.close(port)
        for listener in self.listeners.values():
            listener.close()
        self.listeners.clear()
