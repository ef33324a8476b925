# SPDX-License-Identifier: Apache-2.0
"""The console, the ports and the status: one event loop over QEMU's
console, its monitor (QMP), run's program's ports, the signals and the time
limits, while QEMU runs.

Up to the program's start (the line QUIBEX-DEVICE-START) the console is the
firmware's and the kernel's, shown on standard error with --verbose; from
there on, for run, it has only the device's own lines, on standard error.
The program's standard output and error come on ports of their own
(Ports), to this standard output and error byte for byte, and its standard
input goes on one with -i. With interactive (shell) the terminal, in raw mode, is the
console's input from the shell's start on, what was typed before going in
then (QEMU takes Ctrl-A X there), and the console goes to standard output as
it is.

The device waits for its job's line on the console (Machine.go_line),
which this loop types there, and run's program on the control port.
SIGINT or SIGTERM is a Ctrl-C to the program: a SIGINT to its process group
(the agent's, for run), a Ctrl-C on the console in a shell; the next one,
one before the program's start, one in a shell, SIGHUP, SIGQUIT and the
other stop signals (SIGUSR1, ...) power the device off. A closed standard
output (its reader gone) powers it off at once; one that cannot be written
otherwise (a full disk) is the program's write error, and the rest of it is
dropped. The agent's status, once all the output it counted is here, or
the device's power-off (the monitor's SHUTDOWN event) means that the status
is out: QEMU is ended then. A device that QEMU has paused (BLOCK_IO_ERROR, a
full disk under the job's image) is powered off. QEMU gets SIGKILL from the
kernel when quibex-device ends.
"""

from __future__ import annotations

import errno
import functools
import json
import os
import re
import selectors
import signal
import socket
import subprocess
import termios
import tty
import time
from collections import deque
from collections.abc import Callable
from types import FrameType, TracebackType
from typing import TYPE_CHECKING, Any

from . import ports
from .debug import DEBUGGER_GRACE_S
from .messages import say
from .processes import INTERRUPT_SIGNALS, STOP_SIGNALS, ends_with_parent

if TYPE_CHECKING:
    from .machine import Attempt, Machine, Saver

# A device that has not started its program this long after QEMU's start is
# powered off (with a time-out, or a kernel of the user's own); a warm start
# that has not, boots cold.
BOOT_LIMIT_S = 300
RESTORE_LIMIT_S = 60
# How long a device that is ready is left before its state is saved: work
# that the kernel does in the first seconds after its boot (left in the
# state, it holds the start of each restored device by about 0.5 s on ARM).
SETTLE_S = 1.0
# The longest a save of the state may take, and a monitor's answer.
SAVE_LIMIT_S = 60
MONITOR_LIMIT_S = 10
# How long QEMU has to end once its console has ended.
QEMU_END_S = 5

READY = b"QUIBEX-DEVICE-READY"
START = b"QUIBEX-DEVICE-START"
CTRL_C = b"\x03"


def write_all(fd: int, data: bytes) -> None:
    """Writes all of DATA to FD (a pipe or a terminal may take it in parts)."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_err(text: str) -> None:
    """TEXT on standard error, whoever reads it (or nobody)."""
    try:
        write_all(2, text.encode("utf-8", "replace"))
    except OSError:
        pass


_ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[c78]")


def plain(line: str) -> str:
    """LINE without terminal escape codes (a reset, a mode), which the
    firmware prints and which would reset the user's terminal."""
    return _ESCAPES.sub("", line)


class SignalDuringWrite(Exception):
    """A stop signal came while a write to standard output or error waited
    for its reader."""


def _ignore(_signum: int, _frame: FrameType | None) -> None:
    pass


class Signals:
    """The stop signals, from the boot's start on: each is kept for the
    event loop, which a byte on a socket wakes (signal.set_wakeup_fd).
    SIGINT is taken too where the shell that started quibex-device ignored
    it (a script's background job). On the way out, once the device has
    ended, the stop signals are ignored: the status stands, and nothing cuts
    the clean-up short."""

    def __init__(self) -> None:
        self.pending: list[int] = []
        self.in_write = False
        self._reader, self._writer = socket.socketpair()
        self._old: dict[int, Any] = {}
        self._old_wakeup = -1

    def __enter__(self) -> Signals:
        self._reader.setblocking(False)
        self._writer.setblocking(False)
        self._old_wakeup = signal.set_wakeup_fd(self._writer.fileno(), warn_on_full_buffer=False)
        for signum in STOP_SIGNALS:
            self._old[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        for signum in self._old:
            signal.signal(signum, _ignore)
        signal.set_wakeup_fd(self._old_wakeup)
        self._reader.close()
        self._writer.close()

    def _handle(self, signum: int, _frame: FrameType | None) -> None:
        self.pending.append(signum)
        if self.in_write:
            self.in_write = False
            raise SignalDuringWrite()

    def fileno(self) -> int:
        return self._reader.fileno()

    def take(self) -> list[int]:
        """The signals that came since the last take."""
        try:
            while self._reader.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass
        taken, self.pending = self.pending, []
        return taken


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


# How much of the host's input waits for the device before more is read.
INPUT_QUEUE = 1 << 18


class Ports:
    """The sockets of run's program's ports (ports.PORTS): listened on
    before QEMU starts, each taken once QEMU has connected; what goes to the
    control and input ports waits in a queue of its own, written as the
    device takes it, so that the loop never blocks on the device."""

    def __init__(self, machine: Machine, selector: selectors.BaseSelector) -> None:
        self.machine = machine
        self.selector = selector
        self.listeners: dict[str, socket.socket] = {}
        self.socks: dict[str, socket.socket] = {}
        self.queues: dict[str, bytearray] = {ports.CONTROL: bytearray(), ports.STDIN: bytearray()}
        self.input_ended = False  # the host's input has ended: shut down once its queue is out
        # The host's input goes once the device has its job: what the port
        # took before would be in a state saved then, and in each run of it.
        self.input_released = False
        self.counts = {ports.STDOUT: 0, ports.STDERR: 0}
        self.control_in = b""
        self.status: ports.Status | None = None
        self.on_data: Callable[[str, bytes], None] = lambda _port, _data: None

    def listen(self) -> None:
        for port in ports.PORTS:
            path = self.machine.port_socket(port)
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
        if self.queues.get(port) and (port != ports.STDIN or self.input_released):
            events |= selectors.EVENT_WRITE
        self.selector.modify(sock, events, lambda: self.on_ready(port))

    def send(self, port: str, data: bytes) -> None:
        self.queues[port] += data
        self.update(port)

    def end_input(self) -> None:
        """The host's input has ended: the device's end of file, once what
        waits has gone."""
        self.input_ended = True
        self.flush(ports.STDIN)

    def input_room(self) -> bool:
        return len(self.queues[ports.STDIN]) < INPUT_QUEUE

    def release_input(self) -> None:
        """The device has its job: the host's input may go."""
        self.input_released = True
        self.flush(ports.STDIN)

    def flush(self, port: str) -> None:
        sock = self.socks.get(port)
        queue = self.queues.get(port)
        if sock is None or queue is None or (port == ports.STDIN and not self.input_released):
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
        if port == ports.STDIN and self.input_ended and not queue:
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
        if port == ports.CONTROL:
            self.control_in += data
            while b"\n" in self.control_in:
                line, self.control_in = self.control_in.split(b"\n", 1)
                status = ports.parse_status(line)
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
        return (status is not None and self.counts[ports.STDOUT] >= status.stdout
                and self.counts[ports.STDERR] >= status.stderr)

    def output_open(self) -> bool:
        return ports.STDOUT in self.socks or ports.STDERR in self.socks

    def close_all(self) -> None:
        for port in list(self.socks):
            self.close(port)
        for listener in self.listeners.values():
            listener.close()
        self.listeners.clear()


# The longest wait of the event loop: a time limit further off (--timeout
# takes any number) is waited for in steps of it.
LONGEST_WAIT_S = 3600.0


def wait_time(deadline: float | None, now: float) -> float | None:
    """How long the event loop waits at NOW for DEADLINE (None: no limit)."""
    if deadline is None:
        return None
    return min(max(0.0, deadline - now), LONGEST_WAIT_S)


class Loop:
    """The event loop of one run of QEMU."""

    def __init__(self, machine: Machine, incoming: int | None, saver: Saver | None, signals: Signals) -> None:
        from .machine import Attempt
        self.machine = machine
        self.settings = machine.settings
        self.incoming = incoming
        self.saver = saver
        self.signals = signals
        self.attempt: Attempt = Attempt()
        self.selector = selectors.DefaultSelector()
        self.qemu: subprocess.Popen[bytes] | None = None
        self.monitor: Monitor | None = None
        self.listener: socket.socket | None = None
        self.line = b""
        self.program = self.settings.program if not self.settings.interactive else None
        self.ports = Ports(machine, self.selector) if self.program is not None else None
        self.input_open = False  # the host's input goes to the program (-i), and has not ended
        self.input_file = False  # the host's input is a file: read whenever the device has room
        self.begin = time.monotonic()
        self.started_at = 0.0
        self.save_began: float | None = None
        self.save_at: float | None = None  # when the device's state is to be saved
        self.ready_pending = False
        self.go_sent = False
        self.shut_down = False  # the monitor's SHUTDOWN came
        self.interrupts = 0
        self.typeahead = b""  # what the terminal gave before the shell's start
        self.ending = False  # QEMU has been told to end: the console is read to its end
        self.debugger_ended: float | None = None  # when gdb ended (quibex-device gdb)
        self.console_open = True
        self.lost_streams: set[int] = set()  # the program's streams that could not be written

    # -- QEMU --------------------------------------------------------------
    def start(self) -> None:
        tmp = self.machine.tmp
        path = tmp / "monitor.sock"
        if path.exists():
            path.unlink()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(path))
        self.listener.listen(1)
        if self.ports is not None:
            self.ports.on_data = self.port_output
            self.ports.listen()
        args = self.machine.qemu_args(path, self.incoming)
        with (tmp / "qemu.err").open("wb") as err:
            self.qemu = subprocess.Popen(
                args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=err, pass_fds=(self.incoming,) if self.incoming is not None else (),
                start_new_session=True, preexec_fn=ends_with_parent())
        self.begin = time.monotonic()
        assert self.qemu.stdout is not None
        os.set_blocking(self.qemu.stdout.fileno(), False)
        self.selector.register(self.qemu.stdout.fileno(), selectors.EVENT_READ, self.on_console)
        self.selector.register(self.listener, selectors.EVENT_READ, self.on_connect)
        self.selector.register(self.signals.fileno(), selectors.EVENT_READ, self.on_signals)
        if self.settings.interactive:
            self.selector.register(0, selectors.EVENT_READ, self.on_terminal)
        elif self.program is not None and self.program.streams.stdin != "n":
            self.input_open = True
            self.watch_input()

    def end(self, reason: str | None) -> None:
        """Powers the device off: QEMU ends at once (nothing of it is kept
        but the status file, which QEMU writes as the device does)."""
        if reason is not None and self.attempt.ended_by is None:
            self.attempt.ended_by = reason
        self.ending = True
        if self.qemu is not None and self.qemu.poll() is None:
            try:
                os.killpg(self.qemu.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.saver is not None:
            self.saver.discard()
            self.saver = None

    # -- the event handlers ---------------------------------------------------
    def on_connect(self) -> None:
        assert self.listener is not None
        sock, _ = self.listener.accept()
        self.selector.unregister(self.listener)
        self.listener.close()
        self.listener = None
        self.monitor = Monitor(sock)
        try:
            self.monitor.greet()
        except MonitorError as error:
            say(error.line)
            self.monitor = None
            sock.close()
            return
        self.selector.register(sock, selectors.EVENT_READ, self.on_monitor)
        if self.ready_pending:
            self.ready()

    def on_monitor(self) -> None:
        assert self.monitor is not None
        events = self.monitor.read_events()
        if self.monitor.closed:
            self.selector.unregister(self.monitor.sock)
        self.on_events(events)

    def on_events(self, events: list[dict[str, Any]]) -> None:
        for event in events:
            name = event.get("event")
            if name == "RESUME" and self.incoming is not None and not self.go_sent:
                # The restored device runs: the console before would lose
                # what it got to the state's load.
                self.attempt.resumed = True
                self.send_go()
            elif name == "SHUTDOWN":
                # The device has powered off (or reset): its status is out,
                # and its console complete (the device drains it first).
                self.shut_down = True
                self.end(None)
            elif name == "MIGRATION" and self.saver is not None and self.monitor is not None:
                status = event.get("data", {}).get("status")
                if status in ("completed", "failed", "cancelled"):
                    saver, self.saver = self.saver, None
                    self.save_began = None
                    try:
                        saver.finished(self.monitor, status)
                    except MonitorError as error:
                        say(error.line)
                        self.end("monitor")
            elif name == "BLOCK_IO_ERROR" and event.get("data", {}).get("action") == "stop" and not self.ending:
                # QEMU has paused the device (a full disk under the job's
                # image): nothing would wake it.
                data = event["data"]
                self.attempt.paused = (f"could not {data.get('operation', 'write')} the job's image"
                                       f" {self.machine.job_image}"
                                       f" ({data.get('reason') or 'an I/O error'})")
                self.end("paused")

    def on_debugger_end(self, pidfd: int) -> None:
        """gdb has ended: the device has a while to end its program (gdb
        kills it as it quits), and is powered off then."""
        self.selector.unregister(pidfd)
        os.close(pidfd)
        self.debugger_ended = time.monotonic()

    def on_signals(self) -> None:
        for signum in self.signals.take():
            self.interrupt(signum)

    def interrupt(self, signum: int) -> None:
        self.interrupts += 1
        if self.ending:
            return
        hard = signum not in INTERRUPT_SIGNALS
        if hard or self.settings.interactive or not self.attempt.started or self.interrupts > 1:
            if not hard:
                say("interrupted: powering the device off")
            self.end("interrupt")
            return
        say("interrupted: Ctrl-C to the program on the device (again to power it off)")
        if self.ports is not None:
            self.ports.send(ports.CONTROL, ports.INTERRUPT)
        else:
            self.to_console(CTRL_C)

    def ready(self) -> None:
        """The device waits for its job: a save of its state first, or the
        job's line."""
        if self.saver is None:
            self.send_go()
            return
        if self.monitor is None:
            self.ready_pending = True
            return
        self.ready_pending = False
        self.save_at = time.monotonic() + SETTLE_S

    def save(self) -> None:
        """The save of the device's state, which has waited for a while."""
        assert self.saver is not None and self.monitor is not None
        self.save_at = None
        self.save_began = time.monotonic()
        self.saver.go = self.send_go
        if not self.saver.start(self.monitor):
            self.saver = None
            self.save_began = None

    def send_go(self) -> None:
        """The line that hands the job in, on the console."""
        self.go_sent = True
        self.to_console(self.machine.go_line())
        if self.ports is not None and self.program is not None:
            self.ports.send(ports.CONTROL, self.program.message())
            self.ports.release_input()

    def to_console(self, data: bytes) -> None:
        """DATA on the console's input, as if typed."""
        assert self.qemu is not None and self.qemu.stdin is not None
        try:
            write_all(self.qemu.stdin.fileno(), data)
        except OSError:
            self.end("interrupt")

    def on_terminal(self) -> None:
        """The terminal's input (in raw mode): the shell's. What comes before
        its start waits, and goes in at the start (as a local shell reads
        what was typed while it started); there Ctrl-C or Ctrl-A X powers the
        device off."""
        try:
            data = os.read(0, 4096)
        except BlockingIOError:
            return
        if not data:
            self.selector.unregister(0)
        elif self.attempt.started:
            self.to_console(data)
        elif CTRL_C in data or b"\x01x" in data:
            self.end("interrupt")
        else:
            self.typeahead += data

    def on_console(self) -> None:
        assert self.qemu is not None and self.qemu.stdout is not None
        try:
            data = os.read(self.qemu.stdout.fileno(), 65536)
        except BlockingIOError:
            return
        if not data:
            self.console_open = False
            self.selector.unregister(self.qemu.stdout.fileno())
            if self.line and not self.attempt.started:
                self.boot_line(self.line)
                self.line = b""
            return
        if self.attempt.started:
            self.program_output(data)
            return
        self.line += data
        while not self.attempt.started and b"\n" in self.line:
            line, self.line = self.line.split(b"\n", 1)
            self.boot_line(line)
        if self.attempt.started and self.line:
            rest, self.line = self.line, b""
            self.program_output(rest)

    def boot_line(self, raw: bytes) -> None:
        """A line of the console before the program's start."""
        text = raw.rstrip(b"\r").decode("utf-8", "replace")
        tail = self.attempt.console_tail
        tail.append(text)
        del tail[:-20]
        if "Kernel panic" in text:
            self.attempt.panicked = True
        if self.settings.verbose:
            write_err(plain(text) + "\n")
        if START in raw:
            self.attempt.started = True
            self.started_at = time.monotonic()
            if self.settings.debugger is not None:
                # The job waits for gdb on its port: gdb starts, and is watched.
                pidfd = self.settings.debugger.start()
                if pidfd is not None:
                    self.selector.register(pidfd, selectors.EVENT_READ, functools.partial(self.on_debugger_end, pidfd))
            if self.settings.verbose:
                say(f"the job started {self.started_at - self.begin:.3f} s after QEMU")
            if self.typeahead:
                typed, self.typeahead = self.typeahead, b""
                self.to_console(typed)
        elif READY in raw:
            self.ready()

    def program_output(self, data: bytes) -> None:
        """The console after the program's start: the shell's terminal; for
        run, the device's own lines (its program's streams have ports of
        their own), on standard error."""
        if self.settings.interactive:
            self.output([(1, data)])
        elif 2 not in self.lost_streams:
            try:
                write_all(2, data)
            except OSError:
                self.lost_streams.add(2)

    def port_output(self, port: str, data: bytes) -> None:
        """The program's output on its port PORT."""
        self.output([(1 if port == ports.STDOUT else 2, data)])
        self.check_status()

    def check_status(self) -> None:
        """The agent's status ends the run once all the output it counted
        is here: QEMU is ended at once, unless the device has --pull files
        to give back first (then its power-off ends it, with the status it
        wrote once they were on the job's image)."""
        if self.ports is None or self.ending or self.machine.pull or not self.ports.complete():
            return
        assert self.ports.status is not None
        self.attempt.status = self.ports.status.status
        self.shut_down = True
        self.end(None)

    def on_input(self) -> None:
        """The host's input (-i), to the program's standard input; its end
        is the program's end of file."""
        assert self.ports is not None
        try:
            data = os.read(0, 65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            self.ports.send(ports.STDIN, data)
        if (not data or not self.ports.input_room()) and not self.input_file:
            self.selector.unregister(0)
        if not data:
            self.input_open = False
            self.ports.end_input()

    def watch_input(self) -> None:
        """The loop waits for the host's input; a file (or /dev/null), which
        cannot be waited for, is always ready."""
        try:
            self.selector.register(0, selectors.EVENT_READ, self.on_input)
        except PermissionError:
            self.input_file = True

    def input_waiting(self) -> bool:
        """The host's input is a file with more to read, and the device has
        room for it."""
        return self.input_file and self.input_open and self.ports is not None and self.ports.input_room()

    def resume_input(self) -> None:
        """Reads the host's input again once the device has taken what
        waited."""
        if self.input_waiting():
            self.on_input()
        elif self.input_open and not self.input_file and self.ports is not None and self.ports.input_room():
            try:
                self.selector.get_key(0)
            except KeyError:
                self.watch_input()

    def output(self, parts: list[tuple[int, bytes]]) -> None:
        """Writes the program's output; a closed standard output ends the run
        at once, as it would end a local program (SIGPIPE). One that cannot
        be written (a full disk, a descriptor closed or not open for
        writing) is the program's write error: one line, the rest of that
        stream is dropped, and the program's status stands."""
        for fd, data in parts:
            if self.attempt.ended_by == "stdout":
                return
            if fd in self.lost_streams:
                continue
            while data:
                # The count goes into WRITTEN in C (deque.extend), before a
                # signal's handler can run as the write returns: its
                # SignalDuringWrite then does not lose a write made.
                written: deque[int] = deque()
                try:
                    self.signals.in_write = True
                    try:
                        written.extend(map(os.write, (fd,), (data,)))
                    finally:
                        self.signals.in_write = False
                    data = data[sum(written):]
                except SignalDuringWrite:
                    data = data[sum(written):]
                    self.on_signals()
                except BrokenPipeError:
                    if fd == 1:
                        self.end("stdout")
                        return
                    data = b""  # nobody reads the program's standard error any more
                except OSError as error:
                    if error.errno == errno.EAGAIN:
                        time.sleep(0.01)  # a non-blocking output that others share
                        continue
                    self.lost_streams.add(fd)
                    say(f"the program's standard {'output' if fd == 1 else 'error'} could not be written here"
                        f" ({error.strerror}): the rest of it is dropped")
                    data = b""

    # -- time ---------------------------------------------------------------
    def deadline(self) -> float | None:
        """The next time limit's moment (monotonic), or None."""
        limits = []
        if self.attempt.started:
            limit = self.machine.program_limit()
            if limit is not None:
                limits.append(self.started_at + limit)
        else:
            if self.settings.timeout is not None or self.settings.own_kernel:
                limits.append(self.begin + BOOT_LIMIT_S)
            if self.incoming is not None:
                limits.append(self.begin + RESTORE_LIMIT_S)
        if self.save_began is not None:
            limits.append(self.save_began + SAVE_LIMIT_S)
        if self.save_at is not None:
            limits.append(self.save_at)
        if self.debugger_ended is not None:
            limits.append(self.debugger_ended + DEBUGGER_GRACE_S)
        return min(limits) if limits else None

    def check_time(self) -> None:
        now = time.monotonic()
        if self.save_at is not None and now >= self.save_at and self.saver is not None:
            self.save()
        if self.save_began is not None and now >= self.save_began + SAVE_LIMIT_S and self.monitor is not None:
            saver, self.saver = self.saver, None
            self.save_began = None
            if saver is not None:
                try:
                    self.monitor.command("migrate_cancel")
                except MonitorError:
                    pass
                saver.failed(self.monitor, "no end within the limit")
        if self.debugger_ended is not None and now >= self.debugger_ended + DEBUGGER_GRACE_S:
            self.end("debugger")
        if self.attempt.started:
            limit = self.machine.program_limit()
            if limit is not None and now >= self.started_at + limit:
                self.end("time-out")
        else:
            if (self.settings.timeout is not None or self.settings.own_kernel) and now >= self.begin + BOOT_LIMIT_S:
                self.end("boot-limit")
            elif self.incoming is not None and now >= self.begin + RESTORE_LIMIT_S:
                self.end("restore-limit")

    # -- the loop -----------------------------------------------------------
    def run(self) -> Attempt:
        try:
            self.start()
            self.on_signals()  # a signal before QEMU's start
            while self.console_open or (self.ports is not None and self.ports.output_open()):
                if self.ending:
                    timeout: float | None = QEMU_END_S
                elif self.monitor is not None and self.monitor.events:
                    timeout = 0  # the events that a command read (the save's), which no socket wakes for
                else:
                    timeout = wait_time(self.deadline(), time.monotonic())
                if self.input_waiting() and self.go_sent:
                    timeout = 0
                events = self.selector.select(timeout)
                if not events and self.ending:
                    break  # QEMU's console outlived it (something else holds it)
                for key, _ in events:
                    handler: Callable[[], None] = key.data
                    handler()
                self.check_status()
                self.resume_input()
                if self.monitor is not None and self.monitor.events:
                    self.on_events(self.monitor.read_events())
                if not self.ending:
                    self.check_time()
            return self.finish()
        finally:
            self.close()

    def finish(self) -> Attempt:
        assert self.qemu is not None
        try:
            self.attempt.qemu_status = self.qemu.wait(timeout=QEMU_END_S)
        except subprocess.TimeoutExpired:
            self.end(None)
            self.attempt.qemu_status = self.qemu.wait()
        if self.shut_down:
            self.attempt.qemu_status = 0  # it would have ended so itself
        # The device's own (with --pull), or else the agent's.
        reported = self.machine.status()
        if reported is not None or self.ports is None:
            self.attempt.status = reported
        try:
            self.attempt.qemu_error = (self.machine.tmp / "qemu.err").read_text(errors="replace")
        except OSError:
            pass
        timed_out = self.attempt.status is None and self.machine.timed_out()
        if timed_out:
            self.attempt.ended_by = "time-out"  # the device's own (Machine.device_limit)
        if self.settings.pull and not self.settings.interactive:
            # The device gives the files back as it ends, whatever ended its
            # program; not when it was powered off from here.
            ended_itself = self.shut_down or self.attempt.status is not None or timed_out
            if ended_itself and self.attempt.ended_by != "stdout":
                self.machine.pulled()
            elif self.attempt.ended_by != "paused":  # whose one line says so
                say("--pull: no files copied back (the device was powered off before it gave them)")
        return self.attempt

    def close(self) -> None:
        """However the loop was left: QEMU ended, the files closed, a save's
        part removed."""
        if self.qemu is not None:
            if self.qemu.poll() is None:
                try:
                    os.killpg(self.qemu.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.qemu.wait()
            for pipe in (self.qemu.stdin, self.qemu.stdout):
                if pipe is not None:
                    pipe.close()
        if self.saver is not None:
            self.saver.discard()
        if self.monitor is not None:
            self.monitor.sock.close()
        if self.listener is not None:
            self.listener.close()
        if self.ports is not None:
            self.ports.close_all()
        self.selector.close()


def run_qemu(machine: Machine, incoming: int | None, saver: Saver | None, signals: Signals) -> Attempt:
    """Runs QEMU for MACHINE until the device has ended (see Loop)."""
    saved_terminal = None
    program = machine.settings.program
    if machine.settings.interactive and os.isatty(0):
        saved_terminal = termios.tcgetattr(0)
        tty.setraw(0, termios.TCSANOW)  # what was typed already stays, for the shell
    elif program is not None and program.streams.stdin == "t":
        # -i at a terminal: the device's terminal edits, echoes and signals
        # (Ctrl-C, Ctrl-D); this one passes the keys on as they come, and
        # still does its output as it would for a local program.
        saved_terminal = termios.tcgetattr(0)
        mode = termios.tcgetattr(0)
        mode[0] &= ~(termios.BRKINT | termios.ICRNL | termios.INPCK | termios.ISTRIP | termios.IXON)
        mode[3] &= ~(termios.ECHO | termios.ICANON | termios.IEXTEN | termios.ISIG)
        mode[6][termios.VMIN], mode[6][termios.VTIME] = 1, 0
        termios.tcsetattr(0, termios.TCSANOW, mode)
    try:
        return Loop(machine, incoming, saver, signals).run()
    finally:
        if saved_terminal is not None:
            termios.tcsetattr(0, termios.TCSADRAIN, saved_terminal)
