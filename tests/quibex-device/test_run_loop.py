# SPDX-License-Identifier: Apache-2.0
"""The whole event loop of a run (boot.boot, loop.run_qemu) against a
stand-in for QEMU and its device (stand_in_qemu.py), which speaks QMP, the
ports' protocol and the console over the very sockets and pipes that QEMU
would: a warm start, a cold boot that saves the state, a save refused, a
state that cannot be loaded, the time-out, the stop signals at each phase
of the run, the device's own ends, and a reader that goes. Each signal is
sent by the stand-in, at its script's point, to the loop's process."""

from __future__ import annotations

import json
import os
import signal
import sys
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import replace
from pathlib import Path
from typing import Any

import pytest

from quibex_device import boot, loop, ports, states
from quibex_device.devices import DEVICES
from quibex_device.loop import Attempt, End
from quibex_device.machine import Boot, Machine
from quibex_device.processes import STOP_SIGNALS, Signals
from stand_in_qemu import LOAD_FAILED, SCRIPT, STATE
from test_machine import settings

STAND_IN = Path(__file__).resolve().parent / "stand_in_qemu.py"
PROGRAM = ports.Program(argv=("prog", "a b", ""), env=ports.DEFAULT_ENVIRONMENT, streams=ports.Streams())

CTRL_C = "quibex-device: interrupted: Ctrl-C to the program on the device (again to power it off)"
POWER_OFF = "quibex-device: interrupted: powering the device off"
NO_STATUS = "quibex-device: the device reported no exit status"


@pytest.fixture(autouse=True)
def handlers() -> Iterator[None]:
    """The stop signals' handlers as they were: boot() leaves them ignored."""
    old = {signum: signal.getsignal(signum) for signum in STOP_SIGNALS}
    try:
        yield
    finally:
        for signum, handler in old.items():
            signal.signal(signum, handler)


class StandIn:
    """The test's side of the stand-in: its script, its log, and the
    settings of a run whose emulator it is."""

    def __init__(self, tmp_path: Path) -> None:
        self.tmp = tmp_path
        self.states = tmp_path / "states"
        self.log_path = tmp_path / "stand-in.log"
        self.script_path = tmp_path / "script.json"

    def settings(self, **changes: Any) -> Boot:
        device = replace(DEVICES["arm"], qemu=(sys.executable, "-B", str(STAND_IN)))
        return settings(self.tmp, **{"device": device, "program": PROGRAM, "state_dir": None, **changes})

    def script(self, **script: Any) -> None:
        self.script_path.write_text(json.dumps({"log": str(self.log_path), **script}))
        if self.log_path.exists():
            self.log_path.unlink()

    def log(self) -> list[dict[str, Any]]:
        if not self.log_path.exists():
            return []  # the stand-in was given nothing
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    def commands(self) -> list[str]:
        return [entry["qmp"] for entry in self.log() if "qmp" in entry]

    def attempt(self, settings: Boot) -> Attempt:
        """One run of QEMU, as boot._run makes it (a cold boot)."""
        with Signals() as signals, tempfile.TemporaryDirectory(prefix="quibex-boot.") as tmp:
            run = Machine(settings, Path(tmp))
            run.prepare()
            return loop.run_qemu(run, None, None, signals)


@pytest.fixture
def stand_in(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> StandIn:
    monkeypatch.setenv(SCRIPT, str(tmp_path / "script.json"))
    # The save comes as soon as the device is ready, not a second later.
    monkeypatch.setattr(loop, "SETTLE_S", 0.0)
    return StandIn(tmp_path)


def lines(*said: str) -> bytes:
    return "".join(line + "\n" for line in said).encode()


def test_a_warm_start_runs_the_job_with_its_bytes_and_status(
        stand_in: StandIn, capfdbinary: pytest.CaptureFixture[bytes]) -> None:
    """A restored device (-incoming fd:N) gets the go line and its job once
    QEMU says RESUME; the program's output comes byte for byte, each stream
    apart, and its status is the run's."""
    run = stand_in.settings(state_dir=stand_in.states)
    stand_in.states.mkdir()
    (stand_in.states / states.boot_state_key(run)).write_text(STATE)
    stand_in.script(job=[{"stdout": "out\r\n\x00\xff"}, {"stderr": "err\n"}, {"stdout": "more"}, {"status": 7}])
    assert boot.boot(run) == 7
    assert capfdbinary.readouterr() == (b"out\r\n\x00\xffmore", b"err\n")
    log = stand_in.log()
    assert {"incoming": len(STATE)} in log
    assert [entry["job"] for entry in log if "job" in entry] == [
        {"argv": ["prog", "a b", ""], "env": list(ports.DEFAULT_ENVIRONMENT), "streams": "n p p 24 80"}]
    go = [entry["go"].split() for entry in log if "go" in entry]
    assert len(go) == 1 and go[0][:2] == ["go", "3"] and go[0][3:5] == ["0", "0"]
    assert "migrate" not in stand_in.commands()


def test_a_cold_boot_saves_the_state_and_runs_the_job(
        stand_in: StandIn, capfdbinary: pytest.CaptureFixture[bytes]) -> None:
    """The device that is ready is saved, under a temporary name renamed
    into place; QEMU refuses the first "cont" as it finishes the
    migration, and the device gets its job once it runs again. The next
    run restores that state."""
    run = stand_in.settings(state_dir=stand_in.states)
    stand_in.script(job=[{"stdout": "ran\n"}, {"status": 0}])
    assert boot.boot(run) == 0
    assert capfdbinary.readouterr() == (b"ran\n", b"")
    key = states.boot_state_key(run)
    assert [path.name for path in stand_in.states.iterdir()] == [key]
    assert (stand_in.states / key).read_text() == STATE
    log = stand_in.log()
    assert [entry["qmp"] for entry in log if "qmp" in entry] == [
        "qmp_capabilities", "migrate-set-capabilities", "migrate-set-parameters", "getfd", "migrate",
        "cont", "query-status", "cont"]
    assert "go" in log[-2] and "job" in log[-1]  # after the last cont
    assert boot.boot(run) == 0
    assert capfdbinary.readouterr() == (b"ran\n", b"")
    assert {"incoming": len(STATE)} in stand_in.log()


def test_a_save_that_qemu_refuses_is_one_line_and_the_job_runs(
        stand_in: StandIn, capfdbinary: pytest.CaptureFixture[bytes]) -> None:
    stand_in.script(refuse=["migrate"], job=[{"stdout": "ran\n"}, {"status": 0}])
    assert boot.boot(stand_in.settings(state_dir=stand_in.states)) == 0
    assert capfdbinary.readouterr() == (b"ran\n", lines(
        "quibex-device: the device's state could not be saved (migrate is refused by the stand-in's script);"
        " the next run boots cold too"))
    assert list(stand_in.states.iterdir()) == []


def test_a_state_that_cannot_be_loaded_is_saved_anew(
        stand_in: StandIn, capfdbinary: pytest.CaptureFixture[bytes]) -> None:
    run = stand_in.settings(state_dir=stand_in.states)
    stand_in.states.mkdir()
    state = stand_in.states / states.boot_state_key(run)
    state.write_text("a state of another QEMU\n")
    stand_in.script(job=[{"status": 3}])
    assert boot.boot(run) == 3
    assert capfdbinary.readouterr() == (b"", lines(
        f"quibex-device: the warm start failed ({LOAD_FAILED.strip()}): booting cold, and saving the state anew"))
    assert state.read_text() == STATE


def test_the_time_out_powers_the_device_off(stand_in: StandIn, capfdbinary: pytest.CaptureFixture[bytes]) -> None:
    stand_in.script(job=[{"hang": True}])
    assert boot.boot(stand_in.settings(timeout=0.5)) == 125
    assert capfdbinary.readouterr() == (b"", lines(
        "quibex-device: the program did not end within its time-out of 0.5 s: the device was powered off",
        NO_STATUS))


def signal_at(name: str, *then: dict[str, Any]) -> list[dict[str, Any]]:
    return [{"signal": name}, *then]


HANG = {"hang": True}


@pytest.mark.parametrize("phase, acts, status, out, err", [
    # Before the program's start, a Ctrl-C powers the device off, whatever
    # the phase: before QEMU connects, during the boot, during the save.
    ("start", signal_at("SIGINT", HANG), 125, b"", [POWER_OFF, NO_STATUS]),
    ("boot", signal_at("SIGINT", HANG), 125, b"", [POWER_OFF, NO_STATUS]),
    ("save", signal_at("SIGINT", HANG), 125, b"", [POWER_OFF, NO_STATUS]),
    ("save", signal_at("SIGTERM", HANG), 125, b"", [POWER_OFF, NO_STATUS]),
    ("boot", signal_at("SIGHUP", HANG), 125, b"", [NO_STATUS]),
    # After it, SIGINT and SIGTERM are a Ctrl-C to the program, whose
    # handler runs and whose status stands; the next one powers it off.
    ("job", [{"stdout": "ready\n"}, *signal_at("SIGINT", {"await": "int"}), {"stdout": "interrupted\n"},
             {"status": 42}], 42, b"ready\ninterrupted\n", [CTRL_C]),
    ("job", signal_at("SIGTERM", {"await": "int"}, {"status": 130}), 130, b"", [CTRL_C]),
    ("job", signal_at("SIGINT", {"await": "int"}, *signal_at("SIGTERM", HANG)), 125, b"",
     [CTRL_C, POWER_OFF, NO_STATUS]),
    # SIGHUP and the other stop signals power it off at once.
    ("job", signal_at("SIGHUP", HANG), 125, b"", [NO_STATUS]),
    ("job", signal_at("SIGUSR1", HANG), 125, b"", [NO_STATUS]),
])
def test_a_signal_at_each_phase(stand_in: StandIn, capfdbinary: pytest.CaptureFixture[bytes], phase: str,
                                acts: list[dict[str, Any]], status: int, out: bytes, err: list[str]) -> None:
    """A run that saves the state: a signal before the program's start
    leaves no state and no part of one."""
    stand_in.script(**{phase: acts})
    assert boot.boot(stand_in.settings(state_dir=stand_in.states)) == status
    assert capfdbinary.readouterr() == (out, lines(*err))
    saved = [path.name for path in stand_in.states.iterdir()] if stand_in.states.exists() else []
    assert saved == ([states.boot_state_key(stand_in.settings(state_dir=stand_in.states))]
                     if phase == "job" else [])
    ctrl_c = [entry["control"] for entry in stand_in.log() if "control" in entry]
    assert ctrl_c == (["int"] if CTRL_C in err else [])


CONSOLE = ("quibex-device: the device's console ended with:", "Booting Linux on physical CPU 0x0",
           "Run /init as init process", "QUIBEX-DEVICE-READY", "QUIBEX-DEVICE-START")


@pytest.mark.parametrize("acts, status, err", [
    # The device powers off (SHUTDOWN) with its status on the job's image:
    # the run's, once the agent's status is none.
    ([{"stdout": "a"}, {"power_off": 4}], 4, []),
    # ... and without one: the console's last lines.
    ([{"power_off": None}], 125, [*CONSOLE, NO_STATUS + " (QEMU's status: 0)"]),
    # QEMU ends by itself (a crash): its status too.
    ([{"exit": 3}], 125, [*CONSOLE, NO_STATUS + " (QEMU's status: 3)"]),
])
def test_the_devices_own_end(stand_in: StandIn, capfdbinary: pytest.CaptureFixture[bytes],
                             acts: list[dict[str, Any]], status: int, err: list[str]) -> None:
    stand_in.script(job=acts)
    assert boot.boot(stand_in.settings()) == status
    assert capfdbinary.readouterr().err == lines(*err)


@contextmanager
def no_reader() -> Iterator[None]:
    """Standard output a pipe whose reader has gone (in the test itself:
    pytest's capture takes descriptor 1 back at each phase)."""
    read, write = os.pipe()
    os.close(read)
    saved = os.dup(1)
    os.dup2(write, 1)
    os.close(write)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def test_a_reader_that_goes_ends_the_run(stand_in: StandIn, capfdbinary: pytest.CaptureFixture[bytes]) -> None:
    """Standard output's reader has gone: the run ends at the program's
    first write, with SIGPIPE's status, and QEMU is ended (the device would
    run on)."""
    stand_in.script(job=[{"stdout": "lost\n"}, HANG])
    with no_reader():
        assert boot.boot(stand_in.settings()) == 141
        attempt = stand_in.attempt(stand_in.settings())
    assert attempt.ended_by is End.STDOUT and attempt.qemu_status == -signal.SIGKILL
    assert capfdbinary.readouterr().err == b""
