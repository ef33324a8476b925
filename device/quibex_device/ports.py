# SPDX-License-Identifier: Apache-2.0
"""The ports of run's program: its standard input, output and error and a
control port, each a virtio-serial port of its own (apart from the console,
which keeps the boot's and the device's own lines), and the protocol with
the device's agent (device/agent/quibex-device-agent.cpp) on them.

QEMU is the client of a Unix socket per port that the host listens on, so
that the host is connected before a restored device runs. On the control
port the host sends the job, "job IN OUT ERR ROWS COLS ARGC ENVC SIZE\\n"
and SIZE bytes of NUL-ended strings (the arguments, then the environment),
and "int\\n" for each Ctrl-C; the agent answers with "status STATUS OUT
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
import stat
from collections.abc import Sequence
from dataclasses import dataclass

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


def host_streams(interactive: bool) -> Streams:
    """The program's streams after this process's own: INTERACTIVE is -i."""
    out_tty, err_tty = os.isatty(1), os.isatty(2)
    in_tty = interactive and os.isatty(0)
    same = _same_file(1, 2)
    rows, cols = 24, 80
    for fd in (1, 2, 0):
        if os.isatty(fd):
            try:
                size = os.get_terminal_size(fd)
                rows, cols = size.lines, size.columns
                break
            except OSError:
                pass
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
