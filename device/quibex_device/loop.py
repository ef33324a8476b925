# SPDX-License-Identifier: Apache-2.0
"""The run's loop: one event loop over QEMU's console, its monitor (QMP),
run's program's ports, the signals and the time limits, while QEMU runs.

Up to the program's start (the line QUIBEX-DEVICE-START) the console is the
firmware's and the kernel's, shown on standard error with --verbose; from
there on, for run, it has only the device's own lines, on standard error.
The program's standard output and error come on ports of their own
(ports.Ports), to this standard output and error byte for byte, and its
standard input goes on one with -i. With interactive (shell) the terminal,
in raw mode, is the console's input from the shell's start on, what was
typed before going in then (QEMU takes Ctrl-A X there), and the console
goes to standard output as it is.

A run goes through its phases (Phase) in order, and may end from any of
them (End says why it was ended from here): QEMU starts (a cold boot, or the
restore of a saved state); the device says that it is ready, and a device
being saved (states.Saver) settles for a while and is saved; the job is
handed in (the go line, Machine.go_line, on the console, and run's program
on the control port); the program runs; QEMU is ended.

SIGINT or SIGTERM is a Ctrl-C to the program: a SIGINT to its process group
(the agent's, for run), a Ctrl-C on the console in a shell; the next one,
one before the program's start, one in a shell, SIGHUP, SIGQUIT and the
other stop signals (SIGUSR1, ...) power the device off. SIGWINCH, where
the program has a terminal, gives it this terminal's new size. A closed standard
output (its reader gone) powers it off at once; one that cannot be written
otherwise (a full disk) is the program's write error, and the rest of it is
dropped. The agent's status, once all the output it counted is here, or
the device's power-off (the monitor's SHUTDOWN event) means that the status
is out: QEMU is ended then. A device that QEMU has paused (BLOCK_IO_ERROR, a
full disk under the job's image) is powered off.
"""

from __future__ import annotations

import enum
import errno
import functools
import os
import selectors
import signal
import socket
import termios
import time
import tty
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from . import ports
from .debug import DEBUGGER_GRACE_S
from .machine import Machine
from .messages import plain, say, write_all, write_err
from .processes import INTERRUPT_SIGNALS, SignalDuringWrite, Signals
from .qemu import Qemu
from .qmp import Monitor, MonitorError
from .states import Saver

# A device that has not started its program this long after QEMU's start is
# powered off (with a time-out, or a kernel of the user's own); a warm start
# that has not, boots cold.
BOOT_LIMIT_S = 300
RESTORE_LIMIT_S = 60
# How long a device that is ready is left before its state is saved: work
# that the kernel does in the first seconds after its boot (left in the
# state, it holds the start of each restored device by about 0.5 s on ARM).
SETTLE_S = 1.0
# The longest a save of the state may take.
SAVE_LIMIT_S = 60
# How long QEMU has to end once its console has ended.
QEMU_END_S = 5
# The longest wait of the event loop: a time limit further off (--timeout
# takes any number) is waited for in steps of it.
LONGEST_WAIT_S = 3600.0

READY = b"QUIBEX-DEVICE-READY"
START = b"QUIBEX-DEVICE-START"
CTRL_C = b"\x03"


class Phase(enum.Enum):
    """Where a run is, in this order (ENDING may come from any other)."""

    STARTING = "starting"  # QEMU boots the device, or restores its state
    READY = "ready"  # the device waits for its job; one being saved settles first
    SAVING = "saving"  # its state is being saved
    HANDED_IN = "handed in"  # the job is on its way in
    RUNNING = "running"  # the program has started
    ENDING = "ending"  # QEMU has been ended: its console is read to its end


class End(enum.Enum):
    """Why a run was ended from here."""

    TIME_OUT = "time-out"  # the program's time-out (--timeout)
    BOOT_LIMIT = "boot-limit"  # the program did not start within BOOT_LIMIT_S
    RESTORE_LIMIT = "restore-limit"  # a warm start's within RESTORE_LIMIT_S
    INTERRUPT = "interrupt"  # a stop signal, or the console's input gone
    STDOUT = "stdout"  # the reader of the standard output went
    PAUSED = "paused"  # QEMU paused the device (a full disk under its image)
    MONITOR = "monitor"  # QEMU's monitor failed while the device went on after its save
    DEBUGGER = "debugger"  # gdb ended (quibex-device gdb), and the device did not


@dataclass
class Attempt:
    """What one run of QEMU ended with."""

    started: bool = False  # the program started
    resumed: bool = False  # a restored device ran (the monitor's RESUME event)
    status: int | None = None  # the status that the device reported
    ended_by: End | None = None  # why it was ended from here; None: it ended itself, or QEMU did
    paused: str = ""  # what QEMU could not do when it paused the device (End.PAUSED)
    qemu_status: int | None = None
    qemu_error: str = ""  # QEMU's standard error
    console_tail: list[str] = field(default_factory=list)  # the console's last lines up to the program's start
    panicked: bool = False  # the console said "Kernel panic" before the program started


def wait_time(deadline: float | None, now: float) -> float | None:
    """How long the event loop waits at NOW for DEADLINE (None: no limit)."""
    if deadline is None:
        return None
    return min(max(0.0, deadline - now), LONGEST_WAIT_S)


class Loop:
    """The event loop of one run of QEMU for MACHINE: a warm start when
    INCOMING (a saved state's descriptor) is given, a save of the state
    when SAVER is."""

    def __init__(self, machine: Machine, incoming: int | None, saver: Saver | None, signals: Signals) -> None:
        self.machine = machine
        self.settings = machine.settings
        self.incoming = incoming
        self.saver = saver
        self.signals = signals
        self.attempt = Attempt()
        self.phase = Phase.STARTING
        self.selector = selectors.DefaultSelector()
        self.qemu: Qemu | None = None
        self.monitor: Monitor | None = None
        self.listener: socket.socket | None = None
        self.line = b""
        self.program = self.settings.program if not self.settings.interactive else None
        self.ports = ports.Ports(machine.tmp, self.selector) if self.program is not None else None
        self.input_open = False  # the host's input goes to the program (-i), and has not ended
        self.input_file = False  # the host's input is a file: read whenever the device has room
        self.begin = time.monotonic()
        self.started_at = 0.0
        self.save_began = 0.0  # when the save began (Phase.SAVING)
        self.save_at: float | None = None  # when the ready device's state is to be saved
        self.device_ended = False  # its status is out: the agent's, or the device powered off
        self.interrupts = 0
        self.typeahead = b""  # what the terminal gave before the shell's start
        self.resized = False  # this terminal's size changed before the job went in
        self.debugger_ended: float | None = None  # when gdb ended (quibex-device gdb)
        self.console_open = True
        self.lost_streams: set[int] = set()  # the program's streams that could not be written

    @property
    def ending(self) -> bool:
        return self.phase is Phase.ENDING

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
        self.qemu = Qemu(self.machine.qemu_args(path, self.incoming), tmp / "qemu.err",
                         (self.incoming,) if self.incoming is not None else ())
        self.begin = time.monotonic()
        self.selector.register(self.qemu.console_out, selectors.EVENT_READ, self.on_console)
        self.selector.register(self.listener, selectors.EVENT_READ, self.on_connect)
        self.selector.register(self.signals.fileno(), selectors.EVENT_READ, self.on_signals)
        if self.settings.interactive:
            self.selector.register(0, selectors.EVENT_READ, self.on_terminal)
        elif self.program is not None and self.program.streams.stdin != "n":
            self.input_open = True
            self.watch_input()
        if self.program is not None and self.program.streams.terminal:
            self.signals.watch(signal.SIGWINCH)

    def end(self, reason: End | None) -> None:
        """Powers the device off: QEMU ends at once (nothing of it is kept
        but the job's image, which QEMU writes as the device does)."""
        if reason is not None and self.attempt.ended_by is None:
            self.attempt.ended_by = reason
        self.phase = Phase.ENDING
        if self.qemu is not None:
            self.qemu.kill()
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
        if self.phase is Phase.READY and self.save_at is None:
            self.ready()  # the device was ready before its monitor

    def on_monitor(self) -> None:
        assert self.monitor is not None
        events = self.monitor.read_events()
        if self.monitor.closed:
            self.selector.unregister(self.monitor.sock)
        self.on_events(events)

    def on_events(self, events: list[dict[str, Any]]) -> None:
        for event in events:
            name = event.get("event")
            if name == "RESUME" and self.incoming is not None and self.phase is Phase.STARTING:
                # The restored device runs: the console before would lose
                # what it got to the state's load.
                self.attempt.resumed = True
                self.send_go()
            elif name == "SHUTDOWN":
                # The device has powered off (or reset): its status is out,
                # and its console complete (the device drains it first).
                self.device_ended = True
                self.end(None)
            elif name == "MIGRATION" and self.saver is not None and self.monitor is not None:
                status = event.get("data", {}).get("status")
                if status in ("completed", "failed", "cancelled"):
                    saver, self.saver = self.saver, None
                    try:
                        saver.finished(self.monitor, status)
                    except MonitorError as error:
                        say(error.line)
                        self.end(End.MONITOR)
                        continue
                    self.send_go()
            elif name == "BLOCK_IO_ERROR" and event.get("data", {}).get("action") == "stop" and not self.ending:
                # QEMU has paused the device (a full disk under the job's
                # image): nothing would wake it.
                data = event["data"]
                self.attempt.paused = (f"could not {data.get('operation', 'write')} the job's image"
                                       f" {self.machine.job_image}"
                                       f" ({data.get('reason') or 'an I/O error'})")
                self.end(End.PAUSED)

    def on_debugger_end(self, pidfd: int) -> None:
        """gdb has ended: the device has a while to end its program (gdb
        kills it as it quits), and is powered off then."""
        self.selector.unregister(pidfd)
        os.close(pidfd)
        self.debugger_ended = time.monotonic()

    def on_signals(self) -> None:
        for signum in self.signals.take():
            if signum == signal.SIGWINCH:
                self.resize()
            else:
                self.interrupt(signum)

    def resize(self) -> None:
        """This terminal's new size, to the program's terminal on the
        device (once it has its job, whose size is the one before)."""
        if self.phase is Phase.HANDED_IN or self.phase is Phase.RUNNING:
            size = ports.terminal_size()
            if size is not None and self.ports is not None:
                self.ports.send(ports.CONTROL, ports.resize_message(*size))
        else:
            self.resized = True

    def interrupt(self, signum: int) -> None:
        self.interrupts += 1
        if self.ending:
            return
        hard = signum not in INTERRUPT_SIGNALS
        if hard or self.settings.interactive or self.phase is not Phase.RUNNING or self.interrupts > 1:
            if not hard:
                say("interrupted: powering the device off")
            self.end(End.INTERRUPT)
            return
        say("interrupted: Ctrl-C to the program on the device (again to power it off)")
        if self.ports is not None:
            self.ports.send(ports.CONTROL, ports.INTERRUPT)
        else:
            self.to_console(CTRL_C)

    def ready(self) -> None:
        """The device waits for its job: a save of its state first (once
        its monitor is there, and it has settled), or the job's line."""
        self.phase = Phase.READY
        if self.saver is None:
            self.send_go()
        elif self.monitor is not None:
            self.save_at = time.monotonic() + SETTLE_S

    def save(self) -> None:
        """The save of the device's state, which has waited for a while."""
        assert self.saver is not None and self.monitor is not None
        self.save_at = None
        self.phase = Phase.SAVING
        self.save_began = time.monotonic()
        if not self.saver.start(self.monitor):
            self.saver = None
            self.send_go()

    def send_go(self) -> None:
        """The line that hands the job in, on the console."""
        self.phase = Phase.HANDED_IN
        self.to_console(self.machine.go_line())
        if self.ports is not None and self.program is not None:
            self.ports.send(ports.CONTROL, self.program.message())
            self.ports.release_input()
            if self.resized:
                self.resize()

    def to_console(self, data: bytes) -> None:
        """DATA on the console's input, as if typed."""
        assert self.qemu is not None
        try:
            self.qemu.type(data)
        except OSError:
            self.end(End.INTERRUPT)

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
            self.end(End.INTERRUPT)
        else:
            self.typeahead += data

    def on_console(self) -> None:
        assert self.qemu is not None
        data = self.qemu.read_console()
        if data is None:
            return
        if not data:
            self.console_open = False
            self.selector.unregister(self.qemu.console_out)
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
            if not self.ending:
                self.phase = Phase.RUNNING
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
        elif READY in raw and self.phase is Phase.STARTING:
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
        self.device_ended = True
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
            if self.attempt.ended_by is End.STDOUT:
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
                        self.end(End.STDOUT)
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
        if self.phase is Phase.SAVING:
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
        if self.phase is Phase.SAVING and now >= self.save_began + SAVE_LIMIT_S and self.monitor is not None:
            saver, self.saver = self.saver, None
            if saver is not None:
                try:
                    self.monitor.command("migrate_cancel")
                except MonitorError:
                    pass
                saver.failed(self.monitor, "no end within the limit")
                self.send_go()
        if self.debugger_ended is not None and now >= self.debugger_ended + DEBUGGER_GRACE_S:
            self.end(End.DEBUGGER)
        if self.attempt.started:
            limit = self.machine.program_limit()
            if limit is not None and now >= self.started_at + limit:
                self.end(End.TIME_OUT)
        else:
            if (self.settings.timeout is not None or self.settings.own_kernel) and now >= self.begin + BOOT_LIMIT_S:
                self.end(End.BOOT_LIMIT)
            elif self.incoming is not None and now >= self.begin + RESTORE_LIMIT_S:
                self.end(End.RESTORE_LIMIT)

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
                if self.input_waiting() and self.phase in (Phase.HANDED_IN, Phase.RUNNING):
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
        self.attempt.qemu_status = self.qemu.wait(QEMU_END_S)
        if self.attempt.qemu_status is None:
            self.end(None)
            self.attempt.qemu_status = self.qemu.wait()
        if self.device_ended:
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
            self.attempt.ended_by = End.TIME_OUT  # the device's own (Machine.device_limit)
        if self.settings.pull and not self.settings.interactive:
            # The device gives the files back as it ends, whatever ended its
            # program; not when it was powered off from here.
            ended_itself = self.device_ended or self.attempt.status is not None or timed_out
            if ended_itself and self.attempt.ended_by is not End.STDOUT:
                self.machine.pulled()
            elif self.attempt.ended_by is not End.PAUSED:  # whose one line says so
                say("--pull: no files copied back (the device was powered off before it gave them)")
        return self.attempt

    def close(self) -> None:
        """However the loop was left: QEMU ended, the files closed, a save's
        part removed."""
        if self.qemu is not None:
            self.qemu.close()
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
