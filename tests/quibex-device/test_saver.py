# SPDX-License-Identifier: Apache-2.0
"""The save of a device's state against QEMU's monitor: the stand-in's
(stand_in_qemu.QemuMonitor) as a thread on the far end of a socket pair,
in QEMU's run states after a migration: finish-migrate for its first
FINISHING answers (for ever when None), then postmigrate. QEMU leaves the
state by itself, so that it can have left it between a refusal of "cont"
and the next question."""

from __future__ import annotations

import socket
import threading
from pathlib import Path

import pytest

from quibex_device import qmp, states
from quibex_device.machine import Machine
from quibex_device.states import Saver
from stand_in_qemu import QemuMonitor
from test_machine import settings


def save_completed(tmp_path: Path, finishing: int | None) -> tuple[Saver, QemuMonitor]:
    """A saver whose migration QEMU has reported "completed"."""
    ours, theirs = socket.socketpair()
    qemu = QemuMonitor(theirs, status="finish-migrate", finishing=finishing)
    thread = threading.Thread(target=qemu.serve, kwargs={"greet": False}, daemon=True)
    thread.start()
    state = tmp_path / "states" / "key"
    state.parent.mkdir()
    saver = Saver(Machine(settings(tmp_path), tmp_path), state)
    saver.part.write_bytes(b"the state")
    monitor = qmp.Monitor(ours)
    try:
        saver.finished(monitor, "completed")
    finally:
        ours.close()
        thread.join(5)
    return saver, qemu


@pytest.mark.parametrize("finishing, conts", [
    (0, 1),
    (1, 2),  # refused, and postmigrate by the question: asked again (a 2-core machine's CI failed so)
    (2, 2),
    (3, 3),
])
def test_the_device_goes_on_once_qemu_has_finalized_the_migration(
        tmp_path: Path, capsys: pytest.CaptureFixture[str], finishing: int, conts: int) -> None:
    """The event "completed" can come while QEMU still finishes the
    migration, when it refuses "cont": the saver asks again, and the state
    is kept."""
    saver, qemu = save_completed(tmp_path, finishing)
    assert saver.state.read_bytes() == b"the state" and not saver.part.exists()
    assert qemu.log.count("cont") == conts and qemu.log[-1] == "cont"
    assert capsys.readouterr().err == ""


def test_a_migration_never_finalized_is_a_failed_save(
        tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch) -> None:
    """Past the monitor's limit the save has failed: one line, no state, and
    the device is asked to run on all the same."""
    monkeypatch.setattr(states, "MONITOR_LIMIT_S", 0.2)
    saver, qemu = save_completed(tmp_path, None)
    assert qemu.log[-1] == "cont"
    assert not saver.state.exists() and not saver.part.exists()
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    assert "state could not be saved (Migration is not finalized yet after 0.2 s)" in err
