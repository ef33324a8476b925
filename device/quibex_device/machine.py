# SPDX-License-Identifier: Apache-2.0
"""The machine: QEMU (TCG, never KVM) booting the device's kernel with its
initramfs, its monitor over QMP, the saved states, and the status that the
device carries out past the console.

The device's init, once it is ready (on-device/init), waits for the line
"go SIZE EPOCH PULL LIMIT RANDOM" on the console: the job's tar is SIZE
bytes at 1 MiB of a virtio block device, the job image, the --pull command
PULL bytes at 4 KiB there; EPOCH is the host's clock, LIMIT the time-out that
the device keeps itself (0: none), RANDOM the host's random bytes for the
device's random pool (a restored device has the saved one's). Once the
program has ended (or been ended at LIMIT), the device puts the tar of the
--pull PATHs at 1 MiB (over the job, read by then) and the line "pulled
SIZE" at 1 KiB.
Run's program, its argument vector, environment and streams go to the
device's agent on virtio-serial ports (ports.py), and its status comes back
there: once all of its output is here, QEMU is ended at once (after the
device's power-off with --pull, so that the files are on the job image).
The device also writes the line "status STATUS" at the start of the job
image (shell's status, and run's with --pull), read here once the device
has powered off (the monitor's SHUTDOWN event): QEMU is ended then, without
waiting for its own end.

A warm start restores the state of a device that waits for its job, saved
under a key of QEMU, the kernel, the initramfs and the machine's command
line; the kernel's command line says what the device sets up before it waits
(the router, the echo server, the remote node), so that each choice has a
state of its own, with all that done.

Runnable as `python3 -m quibex_device.machine [OPTION...] ARCH KERNEL_DIR
INITRD JOB_TAR` (see --help), which boots once and exits with boot()'s
status: the tests' way to boot an initramfs of their own.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import posixpath
import secrets
import shlex
import sys
import tarfile
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from . import cache, console, debug, ports
from .devices import DEVICES, Device
from .messages import DeviceError, say

# The job image: its size is part of the machine (and the state); the job
# tar starts at 1 MiB, the --pull script at 4 KiB.
JOB_IMAGE_MB = 512
JOB_OFFSET = 1 << 20
PULL_SCRIPT_OFFSET = 4096
PULLED_OFFSET = 1024
# How long a device that has ended its job at the time-out has to give the
# --pull files back and power off.
PULL_LIMIT_S = 60
# The longest time-out that the device keeps itself (about 31 years).
DEVICE_LIMIT_MAX_S = 1e9
# States kept in a state folder, the last used ones.
STATES_KEPT = 12
# Where the echo server of --serve and the remote node of --remote keep their
# output on the device.
ECHO_SERVER_LOG = "/tmp/quibex-echo-server.log"
REMOTE_NODE_LOG = "/tmp/quibex-remote-node.log"


@dataclass(frozen=True)
class Boot:
    """One boot of the device. cli.main makes it; boot() runs it.

    Fields after `pull` have defaults, so that cli.main need not name them."""

    device: Device
    kernel_dir: Path  # fetch's folder: vmlinuz, virtio/*.ko, ...
    initrd: Path  # the device's initramfs (reproducible: the state's key reads it)
    job_tar: Path  # the job's tar (job.sh, /root/..., /usr/local/lib/...)
    interactive: bool  # shell: the terminal is the console
    timeout: float | None  # seconds after the program's start; None: no limit
    state_dir: Path | None  # where the states are; None with --cold
    verbose: bool
    router: bool  # the IPC router loaded before the job
    serve: bool  # the echo server started before the job
    remote: bool  # the remote node started before the job
    pull: tuple[str, ...] = ()  # --pull PATHs, relative to /root on the device
    quiet_boot_line: bool = False  # say "booting the emulated ARCH device (QEMU)..." first
    # Where --pull writes; the current folder by default.
    pull_into: Path = Path(".")
    # A kernel of the user's own (--kernel-image): its boot has its limit
    # even without a time-out, and a boot that ends short says what the
    # kernel needs.
    own_kernel: bool = False
    # gdb's session (quibex-device gdb): the device gets a virtio-serial
    # port, and the event loop starts the session's gdb as the job starts.
    debugger: debug.Session | None = None
    # run's program, which the device's agent runs with its streams on ports
    # of their own; None for shell (and for a job of its own, /job.sh).
    program: ports.Program | None = None


def kernel_append(settings: Boot) -> str:
    """The kernel's command line: the console, what the init sets up before
    it waits for its job (on-device/init reads quibex.*: the router, the
    services, the console set for a program's output rather than a shell's),
    and quiet unless verbose."""
    words = [f"console={settings.device.console}", "panic=-1"]
    if not settings.verbose:
        words += ["quiet", "loglevel=1"]
    if settings.router or settings.serve or settings.remote:
        words.append("quibex.router=1")
    if settings.serve:
        words.append("quibex.serve=1")
    if settings.remote:
        words.append("quibex.remote=1")
    if not settings.interactive:
        words.append("quibex.console=program")
    return " ".join(words)


def machine_args(settings: Boot) -> list[str]:
    """QEMU's arguments that make the machine (and so its state), with this
    run's files as the names KERNEL, INITRD and JOB."""
    dev = settings.device
    args = [*dev.qemu, "-smp", "2", "-accel", "tcg", "-m", "512", "-nodefaults", "-display", "none",
            "-no-reboot", "-kernel", "KERNEL", "-initrd", "INITRD", "-append", kernel_append(settings)]
    args += ["-device", "virtio-blk-pci,drive=job" if dev.virtio_pci else "virtio-blk-device,drive=job"]
    args += ["-drive", "if=none,format=raw,id=job,file=JOB"]
    if not settings.interactive:
        args += ports.machine_args(pci=dev.virtio_pci)
    if settings.debugger is not None:
        # gdb's port, on the program's ports' device when it has them.
        args += debug.qemu_devices(dev.virtio_pci, None if settings.interactive else ports.BUS)
    return args


def _file_digest(path: Path) -> str:
    digest = hashlib.sha256()
    with path.open("rb") as file:
        while chunk := file.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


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
    """The name of a state: a key of QEMU (QEMU_ID), the kernel's and the
    initramfs's contents (or their digests) and the machine's arguments."""
    digest = hashlib.sha256()
    for part in (qemu, kernel, initrd, *args):
        data = part.encode() if isinstance(part, str) else part
        digest.update(len(data).to_bytes(8, "little") + data)
    return digest.hexdigest()[:32]


def boot_state_key(settings: Boot) -> str:
    """The state's key of SETTINGS' machine."""
    return state_key(_qemu_identity(settings.device.qemu[0]), _file_digest(settings.kernel_dir / "vmlinuz"),
                     _file_digest(settings.initrd), machine_args(settings))


def pull_script(paths: tuple[str, ...]) -> bytes:
    """The device's command that tars the --pull PATHs (relative to /root),
    each one word of sh whatever it holds."""
    if not paths:
        return b""
    words = [shlex.quote(device_path(path)) for path in paths]
    return ("device_pull " + " ".join(words) + "\n").encode("utf-8", "surrogateescape")


def device_path(path: str) -> str:
    """PATH on the device relative to /, from PATH relative to /root (or
    absolute)."""
    return posixpath.normpath(posixpath.join("/root", path)).lstrip("/")


@dataclass
class Attempt:
    """What one run of QEMU ended with."""

    started: bool = False  # the program started
    resumed: bool = False  # a restored device ran (the monitor's RESUME event)
    status: int | None = None  # the status that the device reported
    # Why it was ended from here: time-out, boot-limit, restore-limit, interrupt, stdout, paused, monitor,
    # debugger (gdb's end).
    ended_by: str | None = None
    paused: str = ""  # what QEMU could not do when it paused the device (ended_by paused)
    qemu_status: int | None = None
    qemu_error: str = ""  # QEMU's standard error
    console_tail: list[str] = field(default_factory=list)  # the console's last lines up to the program's start
    panicked: bool = False  # the console said "Kernel panic" before the program started


class Machine:
    """The files of one boot: the job image and the monitor's socket, in a
    temporary folder that goes with it."""

    def __init__(self, settings: Boot, tmp: Path) -> None:
        self.settings = settings
        self.tmp = tmp
        self.job_image = tmp / "job.img"
        self.job_size = settings.job_tar.stat().st_size
        if self.job_size > (JOB_IMAGE_MB << 20) - JOB_OFFSET:
            raise DeviceError(f"the job is {self.job_size} bytes, more than the device takes "
                              f"({JOB_IMAGE_MB - 1} MiB)")
        self.pull = pull_script(settings.pull)
        if len(self.pull) > JOB_OFFSET - PULL_SCRIPT_OFFSET:
            raise DeviceError("the --pull paths are too long for the device")

    def prepare(self) -> None:
        """A fresh job image."""
        with self.job_image.open("wb") as image:
            image.truncate(JOB_IMAGE_MB << 20)
            with self.settings.job_tar.open("rb") as job:
                image.seek(JOB_OFFSET)
                while chunk := job.read(1 << 20):
                    image.write(chunk)
            image.seek(PULL_SCRIPT_OFFSET)
            image.write(self.pull)

    def device_limit(self) -> float | None:
        """The time-out that the device keeps itself: a job with --pull
        paths is ended on the device, which then gives the files back. One
        beyond DEVICE_LIMIT_MAX_S (inf, for a number of 400 digits) is no
        limit there, where sleep takes none so large."""
        timeout = self.settings.timeout
        if timeout is None or not self.pull or self.settings.interactive or not timeout < DEVICE_LIMIT_MAX_S:
            return None
        return timeout

    def program_limit(self) -> float | None:
        """The seconds after the program's start when the host powers the
        device off: the time-out, and for a device that keeps it itself,
        PULL_LIMIT_S more to give the files back."""
        limit = self.device_limit()
        return self.settings.timeout if limit is None else limit + PULL_LIMIT_S

    def go_line(self) -> bytes:
        """The line that hands the job in, with the host's time."""
        limit = self.device_limit()
        return (f"go {self.job_size} {int(time.time())} {len(self.pull)} "
                f"{0 if limit is None else format(limit, '.3f')} {secrets.token_hex(256)}\n").encode()

    def port_socket(self, port: str) -> Path:
        """The socket that the host listens on for PORT."""
        return self.tmp / f"{port}.sock"

    def qemu_args(self, monitor: Path, incoming_fd: int | None) -> list[str]:
        """QEMU's command line: the machine, its files, the console on
        standard input and output (with Ctrl-A X for interactive), the
        monitor, the ports' sockets (QEMU connects to them as it starts).
        A path in an option list (file=, path=) has its commas doubled, as
        QEMU's option syntax asks; -kernel and -initrd take theirs as they
        are."""
        names = {"KERNEL": str(self.settings.kernel_dir / "vmlinuz"), "INITRD": str(self.settings.initrd),
                 "JOB": str(self.job_image)}
        args = []
        for arg in machine_args(self.settings):
            for name, value in names.items():
                if arg == name:
                    arg = value
                elif arg.endswith("file=" + name):
                    arg = arg[:len(arg) - len(name)] + value.replace(",", ",,")
            args.append(arg)
        args += ["-serial", "mon:stdio" if self.settings.interactive else "stdio"]
        args += ["-chardev", "socket,id=monitor,path=" + str(monitor).replace(",", ",,"),
                 "-mon", "chardev=monitor,mode=control"]
        if self.settings.debugger is not None:
            args += debug.qemu_chardev(self.settings.debugger.endpoint)
        if not self.settings.interactive:
            for port in ports.PORTS:
                args += ["-chardev", f"socket,id={ports.chardev(port)},path="
                         + str(self.port_socket(port)).replace(",", ",,")]
        if incoming_fd is not None:
            args += ["-incoming", f"fd:{incoming_fd}"]
        return args

    def _status_line(self) -> list[bytes]:
        try:
            with self.job_image.open("rb") as file:
                return file.read(16).split(b"\n", 1)[0].split(b" ")
        except OSError:
            return []

    def status(self) -> int | None:
        """The exit status that the device reported, or None."""
        line = self._status_line()
        if len(line) == 2 and line[0] == b"status" and line[1].isdigit() and len(line[1]) <= 3:
            status = int(line[1])
            return status if status <= 255 else None
        return None

    def timed_out(self) -> bool:
        """The device ended the job at its time-out (device_limit)."""
        return self._status_line() == [b"status", b"timeout"]

    def pulled(self) -> None:
        """Copies the --pull PATHs that the device put in the job image into
        the folder pull_into, each under its own name (a folder with its
        files), and says which it did not find."""
        with self.job_image.open("rb") as image:
            image.seek(PULLED_OFFSET)
            line = image.read(512).split(b"\n", 1)[0].split()
            if len(line) != 2 or line[0] != b"pulled" or not line[1].isdigit():
                say("the device gave back none of the --pull files")
                return
            image.seek(JOB_OFFSET)
            with tempfile.TemporaryFile(dir=self.tmp) as copy:
                remaining = int(line[1])
                while remaining > 0 and (chunk := image.read(min(remaining, 1 << 20))):
                    copy.write(chunk)
                    remaining -= len(chunk)
                copy.seek(0)
                with tarfile.open(fileobj=copy, mode="r:") as tar:
                    members = tar.getmembers()
                    for path in self.settings.pull:
                        if not _extract(tar, members, device_path(path), self.settings.pull_into):
                            say(f"--pull {path}: no such file or folder on the device")


def _extract(tar: tarfile.TarFile, members: list[tarfile.TarInfo], source: str, into: Path) -> bool:
    """Writes the member SOURCE of TAR (a file, a symbolic link, or a folder
    and what is in it) into the folder INTO under SOURCE's last name, as cp
    -r copies: a link stays a link (made, never followed), and a link in the
    way is replaced; never outside INTO. Whether the tar had SOURCE."""
    found = False
    base = posixpath.basename(source)
    for member in members:
        name = member.name.rstrip("/").removeprefix("./")
        if name != source and not name.startswith(source + "/"):
            continue
        found = True
        rest = name[len(source):].lstrip("/")
        parts = [base, *rest.split("/")] if rest else [base]
        if any(part in ("", ".", "..") for part in parts):
            continue
        # A member under a link (one of the tar's, or one here) would be
        # written wherever the link points.
        if any(into.joinpath(*parts[:end]).is_symlink() for end in range(1, len(parts))):
            continue
        target = into.joinpath(*parts)
        if member.isdir():
            if target.is_symlink():
                target.unlink()
            target.mkdir(parents=True, exist_ok=True)
        elif member.issym():
            target.parent.mkdir(parents=True, exist_ok=True)
            if target.is_symlink() or target.is_file():
                target.unlink()
            os.symlink(member.linkname, target)
        elif member.isfile() or member.islnk():
            target.parent.mkdir(parents=True, exist_ok=True)
            try:
                data = tar.extractfile(member)  # a hard link's: its first name's
            except KeyError:
                continue
            if data is None:
                continue
            if target.is_symlink():
                target.unlink()
            with data, target.open("wb") as out:
                while chunk := data.read(1 << 20):
                    out.write(chunk)
            target.chmod(member.mode & 0o777)
    return found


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

    From here on the stop signals act on the device (console.Signals), no
    longer raising Interrupted; once boot() returns they are ignored, so
    that the status stands and the caller's clean-up runs to its end."""
    if settings.quiet_boot_line:
        say(f"booting the emulated {settings.device.name} device (QEMU)...")
    with console.Signals() as signals, tempfile.TemporaryDirectory(prefix="quibex-boot.") as tmp:
        machine = Machine(settings, Path(tmp))
        state: Path | None = None
        kind = "cold"
        if settings.state_dir is not None:
            state = settings.state_dir / boot_state_key(settings)
            kind = "warm" if state.is_file() else "save"
        attempt = _run(machine, kind, state, signals)
        if (kind == "warm" and not attempt.started and attempt.status is None
                and attempt.ended_by not in ("interrupt", "stdout")):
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
    if attempt.ended_by == "stdout":
        return 128 + 13  # SIGPIPE's
    if attempt.ended_by == "paused":
        # One line; the program's status stands if it had one by then.
        lost = [] if attempt.status is not None else ["no exit status"]
        if lost and settings.pull and not settings.interactive:
            lost.append("none of the --pull files")  # Loop.finish takes them only with a status
        say(f"QEMU paused the device: it {attempt.paused}; the device was powered off"
            + (", with " + " and ".join(lost) if lost else ""))
        return attempt.status if attempt.status is not None else 125
    if attempt.status is not None:
        return attempt.status
    if attempt.ended_by == "debugger":
        return 125  # the debugger's status is the run's
    if attempt.ended_by == "time-out":
        say(f"the program did not end within its time-out of {settings.timeout:g} s: the device was powered off")
    elif attempt.ended_by == "boot-limit":
        _said_boot_limit(settings, attempt)
    elif attempt.ended_by is None and not settings.verbose and not settings.interactive:
        say("the device's console ended with:")
        for line in attempt.console_tail[-20:]:
            console.write_err(console.plain(line) + "\n")
    if attempt.ended_by is not None:
        say("the device reported no exit status")
    else:
        if attempt.qemu_error.strip():
            console.write_err(attempt.qemu_error if attempt.qemu_error.endswith("\n")
                              else attempt.qemu_error + "\n")
        say(f"the device reported no exit status (QEMU's status: {attempt.qemu_status or 0})")
    return 125


def _said_boot_limit(settings: Boot, attempt: Attempt) -> None:
    """The boot's limit passed: one line, and the console's last lines."""
    limit = f"the device did not start the program within {console.BOOT_LIMIT_S} s: it was powered off"
    if settings.verbose or settings.interactive:
        say(limit)
    elif attempt.console_tail:
        say(f"{limit}; its console's last lines:")
        for line in attempt.console_tail[-20:]:
            console.write_err(console.plain(line) + "\n")
    elif settings.own_kernel:
        say(f"{limit}; its console said nothing: the kernel needs its console on the board's UART"
            f" ({settings.device.console}), see docs/kernels.md")
    else:
        say(f"{limit}; its console said nothing")


def _run(machine: Machine, kind: str, state: Path | None, signals: console.Signals) -> Attempt:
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
        return console.run_qemu(machine, incoming, saver, signals)
    finally:
        if incoming is not None:
            os.close(incoming)


# QEMU's run state while it finishes a migration: the MIGRATION event
# "completed" can come before QEMU has left it, and QEMU refuses "cont" then.
MIGRATION_ENDING = ("finish-migrate", "postmigrate")
FINALIZE_POLL_S = 0.02


def _resume(monitor: console.Monitor) -> None:
    """Lets the paused device run on ("cont"); while QEMU refuses as it
    finishes the migration, asked again, within the monitor's limit."""
    deadline = time.monotonic() + console.MONITOR_LIMIT_S
    while True:
        try:
            monitor.command("cont")
            return
        except console.MonitorError as error:
            # Refused in finish-migrate, QEMU may have left it for
            # postmigrate by the time it is asked: either is asked again.
            if monitor.command("query-status").get("status") not in MIGRATION_ENDING:
                raise
            if time.monotonic() >= deadline:
                raise console.MonitorError(f"{error} after {console.MONITOR_LIMIT_S:g} s", error.refused) from None
        time.sleep(FINALIZE_POLL_S)


class Saver:
    """The save of the state of a device that waits for its job, into the
    state folder: under a temporary name first, renamed into place once
    complete, so that another run reads a complete state or none. A save
    that fails is one line, and the device gets its job all the same."""

    def __init__(self, machine: Machine, state: Path) -> None:
        self.go: Callable[[], None] = lambda: None  # hands the job in (the event loop's)
        self.machine = machine
        self.state = state
        self.part = cache.part(state)
        self.fd: int | None = None

    def start(self, monitor: console.Monitor) -> bool:
        """Starts the migration into the state's temporary file; False when
        it could not start (said already, and the job handed in)."""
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
        except console.MonitorError as error:
            self.failed(monitor, str(error))
            return False
        return True

    def finished(self, monitor: console.Monitor, status: str) -> None:
        """The migration ended with STATUS: the device goes on (QEMU pauses
        it once the state is saved) and gets its job."""
        self.close()
        if status != "completed":
            self.failed(monitor, status)
            return
        try:
            _resume(monitor)
            cache.place(self.part, self.state)
        except console.MonitorError as error:
            self.failed(monitor, str(error))
            return
        except OSError as error:
            self.failed(monitor, error.strerror or str(error))
            return
        _say_verbose(self.machine.settings, f"saved the device's state for the next runs' warm start: {self.state}")
        self.tidy()
        self.go()

    def failed(self, monitor: console.Monitor, reason: str) -> None:
        """The state could not be saved: one line, and the job goes in."""
        self.discard()
        say(f"the device's state could not be saved ({reason}); the next run boots cold too")
        try:
            monitor.command("cont")
        except console.MonitorError:
            pass
        self.go()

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


def main(argv: list[str] | None = None) -> int:
    """Boots an initramfs and a job tar of the caller's (the tests')."""
    parser = argparse.ArgumentParser(prog="python3 -m quibex_device.machine",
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
