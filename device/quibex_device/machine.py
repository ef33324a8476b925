# SPDX-License-Identifier: Apache-2.0
"""The machine: what QEMU (TCG, never KVM) is given to boot the device
(its kernel, initramfs and devices), the files of one boot (the job image,
the sockets) and the status that the device carries out past the console.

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
there. The device also writes the line "status STATUS" at the start of the
job image (shell's status, and run's with --pull), read here once the
device has powered off.

A warm start restores the state of a device that waits for its job
(states.py); the kernel's command line says what the device sets up before
it waits (the router, the echo server, the remote node), so that each
choice has a state of its own, with all that done. A restored device is
given no kernel, initramfs or command line: it has them in its memory.
"""

from __future__ import annotations

import os
import posixpath
import secrets
import shlex
import tarfile
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from . import debug, ports
from .devices import Device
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
# The host's random bytes for the device's random pool, on the go line: as
# many as the kernel's pool holds (256 bits) and no more, for the device
# reads the line a byte at a time.
RANDOM_BYTES = 32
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


# The options that load the device's kernel and initramfs: a restored device
# has them in its memory already (its state's key names them), and QEMU would
# read them for nothing.
_BOOT_FILE_OPTIONS = ("-kernel", "-initrd", "-append")


def _without_boot_files(args: list[str]) -> list[str]:
    """The machine's arguments ARGS without the boot files' options."""
    kept: list[str] = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg in _BOOT_FILE_OPTIONS:
            skip = True
        else:
            kept.append(arg)
    return kept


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
                f"{0 if limit is None else format(limit, '.3f')} {secrets.token_hex(RANDOM_BYTES)}\n").encode()

    def port_socket(self, port: str) -> Path:
        """The socket that the host listens on for PORT."""
        return ports.socket_path(self.tmp, port)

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
        machine = machine_args(self.settings)
        if incoming_fd is not None:
            machine = _without_boot_files(machine)
        for arg in machine:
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
