# SPDX-License-Identifier: Apache-2.0
"""The device's saved states: the key of a state (QEMU, the kernel, the
initramfs and the machine's arguments), and the save of the state of a
device that waits for its job, over QEMU's monitor."""

from __future__ import annotations

import hashlib
import os
import time
from pathlib import Path

from . import cache
from .machine import Boot, Machine, machine_args
from .messages import DeviceError, say
from .qmp import MONITOR_LIMIT_S, Monitor, MonitorError

# States kept in a state folder, the last used ones.
STATES_KEPT = 12


def _file_identity(path: Path) -> str:
    """The file PATH by its identity, not its contents (reading them would
    cost each run its time): the file it resolves to, its inode, size and
    time. A file rebuilt or fetched again is a new file (a rename puts it in
    place), and so another key."""
    real = path.resolve()
    info = real.stat()
    return f"{real} {info.st_dev} {info.st_ino} {info.st_size} {info.st_mtime_ns}"


def _qemu_identity(program: str) -> str:
    """QEMU's binary, by its path, size and time: a new QEMU is another one,
    and no process is started to ask it its version."""
    for folder in os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep):
        path = Path(folder or ".") / program
        if os.access(path, os.X_OK) and path.is_file():
            real = path.resolve()
            info = real.stat()
            return f"{real} {info.st_size} {info.st_mtime_ns}"
    raise DeviceError(f"no {program} on this machine (setup.sh installs it)")


def state_key(qemu: str, kernel: bytes | str, initrd: bytes | str, args: list[str]) -> str:
    """The name of a state: a key of QEMU, of the kernel and of the
    initramfs (their identities or contents) and the machine's arguments."""
    digest = hashlib.sha256()
    for part in (qemu, kernel, initrd, *args):
        data = part.encode() if isinstance(part, str) else part
        digest.update(len(data).to_bytes(8, "little") + data)
    return digest.hexdigest()[:32]


def boot_state_key(settings: Boot) -> str:
    """The state's key of SETTINGS' machine."""
    return state_key(_qemu_identity(settings.device.qemu[0]), _file_identity(settings.kernel_dir / "vmlinuz"),
                     _file_identity(settings.initrd), machine_args(settings))


# QEMU's run state while it finishes a migration: the MIGRATION event
# "completed" can come before QEMU has left it, and QEMU refuses "cont" then.
MIGRATION_ENDING = ("finish-migrate", "postmigrate")
FINALIZE_POLL_S = 0.02


def _resume(monitor: Monitor) -> None:
    """Lets the paused device run on ("cont"); while QEMU refuses as it
    finishes the migration, asked again, within the monitor's limit."""
    deadline = time.monotonic() + MONITOR_LIMIT_S
    while True:
        try:
            monitor.command("cont")
            return
        except MonitorError as error:
            # Refused in finish-migrate, QEMU may have left it for
            # postmigrate by the time it is asked: either is asked again.
            if monitor.command("query-status").get("status") not in MIGRATION_ENDING:
                raise
            if time.monotonic() >= deadline:
                raise MonitorError(f"{error} after {MONITOR_LIMIT_S:g} s", error.refused) from None
        time.sleep(FINALIZE_POLL_S)


class Saver:
    """The save of the state of a device that waits for its job, into the
    state folder: under a temporary name first, renamed into place once
    complete, so that another run reads a complete state or none. A save
    that fails is one line, and the device gets its job all the same (the
    run's loop hands it in once start() has failed or finished() has
    returned)."""

    def __init__(self, machine: Machine, state: Path) -> None:
        self.machine = machine
        self.state = state
        self.part = cache.part(state)
        self.fd: int | None = None

    def start(self, monitor: Monitor) -> bool:
        """Starts the migration into the state's temporary file; False when
        it could not start (said already, and the device runs on)."""
        try:
            self.state.parent.mkdir(parents=True, exist_ok=True)
            self.fd = os.open(self.part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
            monitor.command("migrate-set-capabilities",
                            {"capabilities": [{"capability": "events", "state": True}]})
            monitor.command("migrate-set-parameters", {"max-bandwidth": 1 << 40})
            monitor.send_fd("state", self.fd)
            monitor.command("migrate", {"uri": "fd:state"})
        except OSError as error:
            self.failed(monitor, f"{error.strerror}: {error.filename}" if error.filename else str(error))
            return False
        except MonitorError as error:
            self.failed(monitor, str(error))
            return False
        return True

    def finished(self, monitor: Monitor, status: str) -> None:
        """The migration ended with STATUS: the device goes on (QEMU pauses
        it once the state is saved), ready for its job."""
        self.close()
        if status != "completed":
            self.failed(monitor, status)
            return
        try:
            _resume(monitor)
            cache.place(self.part, self.state)
        except MonitorError as error:
            self.failed(monitor, str(error))
            return
        except OSError as error:
            self.failed(monitor, error.strerror or str(error))
            return
        if self.machine.settings.verbose:
            say(f"saved the device's state for the next runs' warm start: {self.state}")
        self.tidy()

    def failed(self, monitor: Monitor, reason: str) -> None:
        """The state could not be saved: one line, and the device runs on."""
        self.discard()
        say(f"the device's state could not be saved ({reason}); the next run boots cold too")
        try:
            monitor.command("cont")
        except MonitorError:
            pass

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def discard(self) -> None:
        """Closes and removes the temporary file (a save cut short)."""
        self.close()
        try:
            self.part.unlink()
        except OSError:
            pass

    def tidy(self) -> None:
        """The oldest states go, and what a killed run left half written."""
        try:
            cache.keep_last_used(self.state.parent, STATES_KEPT,
                                 lambda entry: not entry.name.startswith(".") and entry.is_file(), parts=True)
        except OSError:
            pass
