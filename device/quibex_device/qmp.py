# SPDX-License-Identifier: Apache-2.0
"""QEMU's monitor over QMP: the client of a socket that QEMU connected to,
its commands and their answers, and the events that come between. It knows
nothing of the device: the run's loop (loop.py) and the save of a state
(states.py) use it."""

from __future__ import annotations

import json
import socket
import time
from typing import Any

# The longest wait for the monitor's answer.
MONITOR_LIMIT_S = 10


class MonitorError(Exception):
    """The monitor said no (REFUSED: the message is QEMU's own words), or did
    not answer (the message says so, naming the monitor)."""

    def __init__(self, message: str, refused: bool = False) -> None:
        super().__init__(message)
        self.refused = refused

    @property
    def line(self) -> str:
        """The message as one line of quibex-device's, naming the monitor once."""
        return f"QEMU's monitor: {self}" if self.refused else str(self)


class Monitor:
    """QEMU's monitor over QMP, on a socket that QEMU connected to: commands
    and their answers, and the events that come between."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.buffer = b""
        self.events: list[dict[str, Any]] = []
        self.next_id = 0
        self.closed = False

    def _messages(self) -> list[dict[str, Any]]:
        messages = []
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            if line.strip():
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                if isinstance(message, dict):
                    messages.append(message)
        return messages

    def _receive(self, timeout: float) -> list[dict[str, Any]]:
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except TimeoutError:
            raise MonitorError("no answer from QEMU's monitor") from None
        except OSError as error:
            raise MonitorError(f"QEMU's monitor: {error.strerror}") from None
        if not data:
            self.closed = True
            raise MonitorError("QEMU's monitor closed")
        self.buffer += data
        return self._messages()

    def greet(self) -> None:
        """Takes QEMU's greeting and leaves the negotiation mode."""
        deadline = time.monotonic() + MONITOR_LIMIT_S
        while not any("QMP" in message for message in self._messages_until(deadline)):
            pass
        self.command("qmp_capabilities")

    def _messages_until(self, deadline: float) -> list[dict[str, Any]]:
        return self._receive(max(0.01, deadline - time.monotonic()))

    def command(self, name: str, arguments: dict[str, Any] | None = None,
                fds: tuple[int, ...] = ()) -> Any:
        """Runs the command NAME and returns its answer; the events that came
        before it are kept in events."""
        self.next_id += 1
        request: dict[str, Any] = {"execute": name, "id": self.next_id}
        if arguments is not None:
            request["arguments"] = arguments
        data = json.dumps(request).encode() + b"\n"
        self.sock.settimeout(MONITOR_LIMIT_S)
        try:
            if fds:
                self.sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, bytes(memoryview(
                    bytearray(b"".join(fd.to_bytes(4, "little", signed=True) for fd in fds)))))])
            else:
                self.sock.sendall(data)
        except OSError as error:
            raise MonitorError(f"QEMU's monitor: {error.strerror}") from None
        deadline = time.monotonic() + MONITOR_LIMIT_S
        while True:
            messages = self._messages() or self._messages_until(deadline)
            for index, message in enumerate(messages):
                if message.get("id") == self.next_id:
                    # The events read with the answer (a migration's end
                    # right after its "migrate") are kept too.
                    self.events += [later for later in messages[index + 1:] if "event" in later]
                    if "error" in message:
                        raise MonitorError(str(message["error"].get("desc", message["error"])), refused=True)
                    return message.get("return")
                if "event" in message:
                    self.events.append(message)

    def send_fd(self, name: str, fd: int) -> None:
        """Hands QEMU the file descriptor FD under NAME (for fd:NAME)."""
        self.command("getfd", {"fdname": name}, fds=(fd,))

    def read_events(self) -> list[dict[str, Any]]:
        """The events that have come, without waiting."""
        self.sock.settimeout(0.0)
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            data = None
        except OSError:
            data = b""
        if data == b"":
            self.closed = True
        elif data:
            self.buffer += data
        for message in self._messages():
            if "event" in message:
                self.events.append(message)
        events, self.events = self.events, []
        return events
