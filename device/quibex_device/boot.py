# SPDX-License-Identifier: Apache-2.0
"""The boot of the device: a warm start from its saved state, or a cold
boot (saving the state for the next runs), each one run of the loop
(loop.py); a warm start that fails boots cold, a kernel that panics before
the job boots once more; and the exit status, with the one line that says
why when the device reported none.

Runnable as `python3 -m quibex_device.boot [OPTION...] ARCH KERNEL_DIR
INITRD JOB_TAR` (see --help), which boots once and exits with boot()'s
status: the tests' way to boot an initramfs of their own.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

from . import ports
from .devices import DEVICES
from .loop import BOOT_LIMIT_S, Attempt, End, run_qemu
from .machine import Boot, Machine
from .messages import DeviceError, plain, say, write_err
from .processes import Signals
from .states import Saver, boot_state_key


def _say_verbose(settings: Boot, text: str) -> None:
    if settings.verbose:
        say(text)


def boot(settings: Boot) -> int:
    """Boots the device of SETTINGS and returns the exit status: the program's, 141
    when standard output was closed under it (as for a local program that
    SIGPIPE ends), or 125 when the device reported none.

    A warm start that does not start the program boots cold (saying why in
    one line); a kernel that panics before the program starts is booted
    once more.

    From here on the stop signals act on the device (processes.Signals), no
    longer raising Interrupted; once boot() returns they are ignored, so
    that the status stands and the caller's clean-up runs to its end."""
    if settings.quiet_boot_line:
        say(f"booting the emulated {settings.device.name} device (QEMU)...")
    with Signals() as signals, tempfile.TemporaryDirectory(prefix="quibex-boot.") as tmp:
        machine = Machine(settings, Path(tmp))
        state: Path | None = None
        kind = "cold"
        if settings.state_dir is not None:
            state = settings.state_dir / boot_state_key(settings)
            kind = "warm" if state.is_file() else "save"
        attempt = _run(machine, kind, state, signals)
        if (kind == "warm" and not attempt.started and attempt.status is None
                and attempt.ended_by not in (End.INTERRUPT, End.STDOUT)):
            reason = next((line for line in reversed(attempt.qemu_error.splitlines()) if line.strip()),
                          "the device did not start its job")
            assert state is not None
            if state_is_bad(attempt):
                say(f"the warm start failed ({reason}): booting cold, and saving the state anew")
                try:
                    state.unlink()
                except OSError:
                    pass
                kind = "save"
            else:
                say(f"the warm start failed ({reason}): booting cold; the saved state is kept")
                kind = "cold"
            attempt = _run(machine, kind, state, signals)
        # x86_64's kernel panics now and then under TCG as it patches its own
        # code while the second CPU starts (an int3 oops): no program's failure.
        if not attempt.started and attempt.status is None and attempt.ended_by is None and attempt.panicked:
            say("the device's kernel panicked before the program started: booting again")
            attempt = _run(machine, kind, state, signals)
        return _outcome(settings, attempt)


# What QEMU says when the state itself cannot be loaded.
_STATE_REFUSED = ("load of migration failed", "error while loading state")


def state_is_bad(attempt: Attempt) -> bool:
    """A warm start that did not start the program failed because of its
    state: QEMU refused to load it, or the device it restored never started
    the job. Anything else (a path QEMU could not open, a missing kernel, a
    signal) says nothing against the state, which is kept."""
    return (attempt.resumed and not attempt.started) or any(
        words in attempt.qemu_error for words in _STATE_REFUSED)


def _outcome(settings: Boot, attempt: Attempt) -> int:
    if attempt.ended_by is End.STDOUT:
        return 128 + 13  # SIGPIPE's
    if attempt.ended_by is End.PAUSED:
        # One line; the program's status stands if it had one by then.
        lost = [] if attempt.status is not None else ["no exit status"]
        if lost and settings.pull and not settings.interactive:
            lost.append("none of the --pull files")  # Loop.finish takes them only with a status
        say(f"QEMU paused the device: it {attempt.paused}; the device was powered off"
            + (", with " + " and ".join(lost) if lost else ""))
        return attempt.status if attempt.status is not None else 125
    if attempt.status is not None:
        return attempt.status
    if attempt.ended_by is End.DEBUGGER:
        return 125  # the debugger's status is the run's
    if attempt.ended_by is End.TIME_OUT:
        say(f"the program did not end within its time-out of {settings.timeout:g} s: the device was powered off")
    elif attempt.ended_by is End.BOOT_LIMIT:
        _said_boot_limit(settings, attempt)
    elif attempt.ended_by is None and not settings.verbose and not settings.interactive:
        say("the device's console ended with:")
        for line in attempt.console_tail[-20:]:
            write_err(plain(line) + "\n")
    if attempt.ended_by is not None:
        say("the device reported no exit status")
    else:
        if attempt.qemu_error.strip():
            write_err(attempt.qemu_error if attempt.qemu_error.endswith("\n") else attempt.qemu_error + "\n")
        say(f"the device reported no exit status (QEMU's status: {attempt.qemu_status or 0})")
    return 125


def _said_boot_limit(settings: Boot, attempt: Attempt) -> None:
    """The boot's limit passed: one line, and the console's last lines."""
    limit = f"the device did not start the program within {BOOT_LIMIT_S} s: it was powered off"
    if settings.verbose or settings.interactive:
        say(limit)
    elif attempt.console_tail:
        say(f"{limit}; its console's last lines:")
        for line in attempt.console_tail[-20:]:
            write_err(plain(line) + "\n")
    elif settings.own_kernel:
        say(f"{limit}; its console said nothing: the kernel needs its console on the board's UART"
            f" ({settings.device.console}), see docs/kernels.md")
    else:
        say(f"{limit}; its console said nothing")


def _run(machine: Machine, kind: str, state: Path | None, signals: Signals) -> Attempt:
    """One run of QEMU, as KIND says: warm (restoring STATE), save (booting
    cold and saving STATE while the device waits), cold."""
    settings = machine.settings
    machine.prepare()
    incoming: int | None = None
    try:
        if kind == "warm":
            assert state is not None
            try:
                os.utime(state)  # the last used states stay
            except OSError:
                pass
            _say_verbose(settings, f"a warm start: restoring the device's state {state}")
            incoming = os.open(state, os.O_RDONLY | os.O_CLOEXEC)
        elif kind == "save":
            _say_verbose(settings, "a cold boot: no saved state of this device yet")
        else:
            _say_verbose(settings, "a cold boot")
        saver = Saver(machine, state) if kind == "save" and state is not None else None
        return run_qemu(machine, incoming, saver, signals)
    finally:
        if incoming is not None:
            os.close(incoming)


def main(argv: list[str] | None = None) -> int:
    """Boots an initramfs and a job tar of the caller's (the tests')."""
    parser = argparse.ArgumentParser(prog="python3 -m quibex_device.boot",
                                     description="Boots the device once with INITRD and JOB_TAR.")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--interactive", action="store_true")
    parser.add_argument("--timeout", type=float)
    parser.add_argument("--state", type=Path, help="the state folder (a warm start)")
    parser.add_argument("--router", action="store_true")
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--remote", action="store_true")
    parser.add_argument("--pull", action="append", default=[])
    parser.add_argument("arch", choices=sorted(DEVICES))
    parser.add_argument("kernel_dir", type=Path)
    parser.add_argument("initrd", type=Path)
    parser.add_argument("job_tar", type=Path)
    args = parser.parse_args(argv)
    settings = Boot(
        device=DEVICES[args.arch], kernel_dir=args.kernel_dir, initrd=args.initrd, job_tar=args.job_tar,
        interactive=args.interactive, timeout=args.timeout, state_dir=args.state, verbose=args.verbose,
        router=args.router, serve=args.serve, remote=args.remote, pull=tuple(args.pull),
        program=None if args.interactive else ports.Program(
            argv=("sh", "/job.sh"), env=tuple(ports.environment([], ports.Streams())), streams=ports.Streams()))
    try:
        return boot(settings)
    except DeviceError as error:
        say(str(error))
        return error.status


if __name__ == "__main__":
    sys.exit(main())
