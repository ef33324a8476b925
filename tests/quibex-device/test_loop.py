# SPDX-License-Identifier: Apache-2.0
"""The event loop of a run without QEMU: the program's streams that cannot
be written, a signal as a write returns, a device that QEMU paused, the
monitor's failures, and the waits of a far time-out."""

from __future__ import annotations

import errno
import os
import selectors
import signal
import socket
import sys
from collections.abc import Iterator
from pathlib import Path
from types import FrameType

import pytest

from quibex_device import loop as run_loop
from quibex_device import ports, qmp
from quibex_device.loop import End, Loop
from quibex_device.machine import Machine
from quibex_device.processes import STOP_SIGNALS, Signals
from test_machine import settings


@pytest.fixture
def loop(tmp_path: Path) -> Iterator[Loop]:
    signals = Signals()
    loop = Loop(Machine(settings(tmp_path), tmp_path), None, None, signals)
    try:
        yield loop
    finally:
        loop.close()
        signals._reader.close()
        signals._writer.close()


@pytest.mark.parametrize("error", [errno.ENOSPC, errno.EBADF, errno.EIO])
def test_a_stream_that_cannot_be_written_is_the_programs_write_error(
        loop: Loop, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch,
        error: int) -> None:
    """A full or closed standard output: one line, the rest of that stream
    dropped, the other one written, and the run goes on (its status
    stands)."""
    written: list[tuple[int, bytes]] = []

    def write(fd: int, data: bytes) -> int:
        if fd == 1:
            raise OSError(error, os.strerror(error))
        written.append((fd, bytes(data)))
        return len(data)
    monkeypatch.setattr(os, "write", write)
    loop.output([(1, b"one"), (2, b"err"), (1, b"two")])
    loop.output([(1, b"three"), (2, b"more")])
    assert written == [(2, b"err"), (2, b"more")]
    assert capsys.readouterr().err == (f"quibex-device: the program's standard output could not be written here"
                                       f" ({os.strerror(error)}): the rest of it is dropped\n")
    assert loop.attempt.ended_by is None and not loop.ending


@pytest.mark.parametrize("data, paused", [
    ({"device": "", "node-name": "#block123", "operation": "write", "action": "stop", "nospace": True,
      "reason": "No space left on device"}, "could not write the job's image {image} (No space left on device)"),
    ({"device": "", "operation": "read", "action": "stop"}, "could not read the job's image {image} (an I/O error)"),
    ({"device": "", "operation": "write", "action": "report", "reason": "Input/output error"}, None),
])
def test_a_device_that_qemu_paused_ends_the_run(loop: Loop, data: dict[str, object],
                                                paused: str | None) -> None:
    """QEMU pauses the device on a full disk under the job's image: nothing
    would wake it, so the run ends. An error that the device is told of is
    its own."""
    loop.on_events([{"event": "BLOCK_IO_ERROR", "data": data}])
    if paused is None:
        assert loop.attempt.ended_by is None and not loop.ending
    else:
        assert loop.attempt.ended_by is End.PAUSED and loop.ending
        assert loop.attempt.paused == paused.format(image=loop.machine.job_image)


def test_the_monitor_is_named_once(loop: Loop, tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    """A monitor that closes before its greeting: one line, which names the
    monitor once."""
    path = tmp_path / "monitor.sock"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    listener.listen(1)
    loop.listener = listener
    loop.selector.register(listener, selectors.EVENT_READ, None)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as qemu:
        qemu.connect(str(path))
        qemu.close()
        loop.on_connect()
    assert capsys.readouterr().err == "quibex-device: QEMU's monitor closed\n"
    assert loop.monitor is None


def test_monitor_refusals_name_it() -> None:
    assert qmp.MonitorError("Migration is not finalized yet", refused=True).line == (
        "QEMU's monitor: Migration is not finalized yet")
    assert qmp.MonitorError("no answer from QEMU's monitor").line == "no answer from QEMU's monitor"


@pytest.mark.parametrize("deadline, now, wait", [
    (None, 5.0, None), (10.0, 5.0, 5.0), (4.0, 5.0, 0.0),
    (5.0 + 2147484, 5.0, run_loop.LONGEST_WAIT_S), (5.0 + 99999999999, 5.0, run_loop.LONGEST_WAIT_S),
    (5.0 + float("9" * 400), 5.0, run_loop.LONGEST_WAIT_S),
])
def test_a_far_time_out_is_waited_for_in_steps(deadline: float | None, now: float, wait: float | None) -> None:
    """select() takes no wait beyond about 24 days (2147484 s, in ms), and
    --timeout takes any number: the loop waits in steps."""
    assert run_loop.wait_time(deadline, now) == wait


def test_a_new_terminal_size_goes_to_the_program(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """SIGWINCH here: the terminal's new size on the control port, once the
    job is there (one that came before follows the job)."""
    streams = ports.Streams(stdin="t", stdout="t", stderr="t", rows=30, cols=100)
    program = ports.Program(argv=("vi",), env=(), streams=streams)
    signals = Signals()
    loop = Loop(Machine(settings(tmp_path, program=program), tmp_path), None, None, signals)
    try:
        assert loop.ports is not None
        control = loop.ports.queues[ports.CONTROL]
        monkeypatch.setattr(ports, "terminal_size", lambda: (40, 120))
        monkeypatch.setattr(loop, "to_console", lambda _data: None)
        monkeypatch.setattr(signals, "take", lambda: [signal.SIGWINCH])
        loop.on_signals()
        assert control == b""  # no job yet: it would be taken for one
        loop.send_go()
        assert control == program.message() + b"size 40 120\n"
        monkeypatch.setattr(ports, "terminal_size", lambda: (50, 132))
        loop.on_signals()
        assert control.endswith(program.message() + b"size 40 120\nsize 50 132\n")
        assert not loop.ending and loop.attempt.ended_by is None
    finally:
        loop.close()
        signals._reader.close()
        signals._writer.close()


def test_a_signal_as_a_write_returns_does_not_write_it_again(tmp_path: Path) -> None:
    """A Ctrl-C that lands as the write of the program's output returns
    (its handler runs before the count is taken): the bytes go once, and
    the signal is the loop's."""
    data = b"ready\n" * 100
    old = {signum: signal.getsignal(signum) for signum in STOP_SIGNALS}
    raised: list[bool] = []

    def as_the_write_returns(_frame: FrameType, event: str, _arg: object) -> None:
        # The first return of a C call once the bytes are in the file: the
        # first moment the handler can run after the write.
        if event == "c_return" and not raised and os.fstat(out.fileno()).st_size > 0:
            raised.append(True)
            signal.raise_signal(signal.SIGINT)
    try:
        with Signals() as signals, open(tmp_path / "out", "wb") as out:
            loop = Loop(Machine(settings(tmp_path), tmp_path), None, None, signals)
            try:
                sys.setprofile(as_the_write_returns)
                try:
                    loop.output([(out.fileno(), data)])
                finally:
                    sys.setprofile(None)
            finally:
                loop.close()
    finally:
        for signum, handler in old.items():
            signal.signal(signum, handler)
    assert raised and (tmp_path / "out").read_bytes() == data
    assert loop.attempt.ended_by is End.INTERRUPT
