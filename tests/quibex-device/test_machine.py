# SPDX-License-Identifier: Apache-2.0
"""The machine's parts that need no device: the state's key, the job's line
and the --pull command, the status files, the console's program output
taken apart, and the files that --pull brings back."""

from __future__ import annotations

import io
import os
import shlex
import tarfile
from dataclasses import replace
from pathlib import Path

import pytest

from quibex_device import boot, machine, states
from quibex_device.devices import DEVICES
from quibex_device.loop import Attempt, End
from quibex_device.machine import Boot, Machine
from quibex_device.messages import DeviceError


def settings(tmp_path: Path, **changes: object) -> Boot:
    kernel_dir = tmp_path / "kernel"
    kernel_dir.mkdir(exist_ok=True)
    # Written once: the state's key names the files by their identity.
    for path, data in ((kernel_dir / "vmlinuz", b"kernel"), (tmp_path / "initrd", b"initrd"),
                       (tmp_path / "job.tar", b"job")):
        if not path.exists():
            path.write_bytes(data)
    base = Boot(device=DEVICES["arm"], kernel_dir=kernel_dir, initrd=tmp_path / "initrd",
                job_tar=tmp_path / "job.tar", interactive=False, timeout=None, state_dir=tmp_path / "states",
                verbose=False, router=True, serve=False, remote=False, pull_into=tmp_path / "here")
    return replace(base, **changes)


def test_state_key_is_stable_and_names_each_input() -> None:
    args = ["qemu-system-arm", "-M", "virt"]
    key = states.state_key("qemu 7.2", "kernel", "initrd", args)
    assert key == states.state_key("qemu 7.2", "kernel", "initrd", list(args))
    assert len(key) == 32 and all(c in "0123456789abcdef" for c in key)
    others = {
        states.state_key("qemu 8.0", "kernel", "initrd", args),
        states.state_key("qemu 7.2", "kernel2", "initrd", args),
        states.state_key("qemu 7.2", "kernel", "initrd2", args),
        states.state_key("qemu 7.2", "kernel", "initrd", args + ["-smp", "2"]),
        # The parts are apart: moving a byte from one to the next is another key.
        states.state_key("qemu 7.", "2kernel", "initrd", args),
        states.state_key("qemu 7.2", "kernel", "initrd", ["qemu-system-arm -M", "virt"]),
    }
    assert key not in others and len(others) == 6


@pytest.mark.parametrize("arch, emulator, blk, serial", [
    ("arm", "qemu-system-arm", "virtio-blk-device", "virtio-serial-device"),
    ("arm64", "qemu-system-aarch64", "virtio-blk-device", "virtio-serial-device"),
    ("x86_64", "qemu-system-x86_64", "virtio-blk-pci", "virtio-serial-pci"),
])
def test_each_device_has_its_own_machine(tmp_path: Path, arch: str, emulator: str, blk: str, serial: str) -> None:
    """The emulator and the virtio transport (MMIO on the virt machines, PCI
    on x86_64's) of each device's table entry."""
    args = machine.machine_args(settings(tmp_path, device=DEVICES[arch]))
    assert args[0] == emulator
    assert f"{blk},drive=job" in args and f"{serial},id=ports" in args


def test_state_per_router_choice_and_verbosity(tmp_path: Path) -> None:
    """What the device sets up before it waits is part of its state; the
    run's own files, the console's backend and --pull are not."""
    base = settings(tmp_path)
    args = machine.machine_args(base)
    variants = [settings(tmp_path, router=False), settings(tmp_path, serve=True), settings(tmp_path, remote=True),
                settings(tmp_path, verbose=True)]
    assert all(machine.machine_args(other) != args for other in variants)
    assert len({tuple(machine.machine_args(other)) for other in variants}) == len(variants)
    same = [settings(tmp_path, pull=("core",)), settings(tmp_path, timeout=3.0), settings(tmp_path, state_dir=None)]
    # A shell's console is set as a terminal's, not for a program's output.
    assert machine.machine_args(settings(tmp_path, interactive=True)) != args
    assert all(machine.machine_args(other) == args for other in same)
    assert "quibex.serve=1" in machine.kernel_append(settings(tmp_path, serve=True))
    assert "quibex.router=1" in machine.kernel_append(settings(tmp_path, router=False, remote=True))
    assert "quibex.router" not in machine.kernel_append(settings(tmp_path, router=False))


def test_state_key_follows_the_files_identity(tmp_path: Path) -> None:
    """The same files give the same key, without reading them; a file
    written again, or another one renamed into its place, gives another."""
    base = settings(tmp_path)
    key = states.boot_state_key(base)
    assert states.boot_state_key(base) == key
    initrd = tmp_path / "initrd"
    info = initrd.stat()
    initrd.write_bytes(b"initrd, rebuilt")
    assert states.boot_state_key(base) != key
    initrd.write_bytes(b"initrd")
    os.utime(initrd, ns=(info.st_atime_ns, info.st_mtime_ns))
    assert states.boot_state_key(base) == key  # the same inode, size and time
    (tmp_path / "new").write_bytes(b"initrd")
    os.utime(tmp_path / "new", ns=(info.st_atime_ns, info.st_mtime_ns))
    os.replace(tmp_path / "new", initrd)
    assert states.boot_state_key(base) != key  # another file in its place
    kernel = tmp_path / "kernel" / "vmlinuz"
    key = states.boot_state_key(base)
    kernel.write_bytes(kernel.read_bytes() + b"patched")
    assert states.boot_state_key(base) != key


def test_qemu_args_name_the_run_files(tmp_path: Path) -> None:
    """Paths with commas: doubled in QEMU's option lists (file=, path=),
    as they are for -kernel and -initrd, which QEMU does not parse."""
    base = settings(tmp_path)
    cache = tmp_path / "ca,che"
    cache.mkdir()
    base = replace(base, kernel_dir=cache, initrd=cache / "initrd")
    tmp = tmp_path / "run, with a comma"
    tmp.mkdir()
    args = Machine(base, tmp).qemu_args(tmp / "monitor.sock", None)
    assert "KERNEL" not in args and "INITRD" not in args
    assert args[args.index("-kernel") + 1] == str(cache / "vmlinuz")
    assert args[args.index("-initrd") + 1] == str(cache / "initrd")
    assert args[args.index("-append") + 1] == machine.kernel_append(base)
    assert f"if=none,format=raw,id=job,file={str(tmp).replace(',', ',,')}/job.img" in args
    assert f"socket,id=monitor,path={str(tmp).replace(',', ',,')}/monitor.sock" in args
    assert "-incoming" not in args
    assert "-enable-kvm" not in args and args[args.index("-accel") + 1] == "tcg"
    # A warm start: the restored device has its kernel, initramfs and
    # command line in its memory; the rest of the machine is the same.
    restored = Machine(base, tmp).qemu_args(tmp / "monitor.sock", 7)
    assert restored[-2:] == ["-incoming", "fd:7"]
    assert not {"-kernel", "-initrd", "-append"} & set(restored)
    removed = [args[args.index(option) + offset] for option in ("-kernel", "-initrd", "-append") for offset in (0, 1)]
    assert [arg for arg in args if arg not in removed] == restored[:-2]


@pytest.mark.parametrize("path", ["out.txt", "logs", "a b/c'd", "/tmp/x\ny", "../etc/passwd", "-rf"])
def test_pull_command_keeps_each_path_one_word(path: str) -> None:
    script = machine.pull_script(("first", path)).decode()
    assert script.endswith("\n")
    words = shlex.split(script)
    assert words[0] == "device_pull"
    assert words[1:] == ["root/first", machine.device_path(path)]
    assert not words[2].startswith("/") and not words[2].startswith("-")
    assert machine.pull_script(()) == b""


def test_device_path_is_relative_to_root() -> None:
    assert machine.device_path("core") == "root/core"
    assert machine.device_path("logs/a.log") == "root/logs/a.log"
    assert machine.device_path("/tmp/quibex-echo-server.log") == "tmp/quibex-echo-server.log"
    assert machine.device_path("../tmp/x") == "tmp/x"


def test_go_line_is_one_line_of_words(tmp_path: Path) -> None:
    m = Machine(settings(tmp_path, pull=("core",)), tmp_path)
    line = m.go_line()
    assert line.endswith(b"\n") and line.count(b"\n") == 1
    word, size, epoch, pull, limit, random = line.decode().split()
    assert (word, size, pull, limit) == ("go", "3", str(len(machine.pull_script(("core",)))), "0")
    assert int(epoch) > 1_700_000_000 and len(random) == 2 * machine.RANDOM_BYTES
    assert m.go_line() != line  # new random bytes each time


@pytest.mark.parametrize("changes, limit, host", [
    ({"timeout": 2.5}, "0", 2.5),  # no --pull: the host powers the device off at the time-out
    ({"timeout": 2.5, "pull": ("out.txt",)}, "2.500", 2.5 + machine.PULL_LIMIT_S),
    ({"timeout": 2.5, "pull": ("out.txt",), "interactive": True}, "0", 2.5),
    ({"pull": ("out.txt",)}, "0", None),
    # A time-out past any run's life is none on the device (busybox sleep takes no inf).
    ({"timeout": float("inf"), "pull": ("out.txt",)}, "0", float("inf")),
    ({"timeout": 1e11, "pull": ("out.txt",)}, "0", 1e11),
])
def test_the_time_out_of_a_job_with_pull(tmp_path: Path, changes: dict[str, object], limit: str,
                                         host: float | None) -> None:
    """A job with --pull paths is ended at its time-out on the device, which
    then gives the files back: the host waits PULL_LIMIT_S more."""
    m = Machine(settings(tmp_path, **changes), tmp_path)
    assert m.go_line().split()[4] == limit.encode()
    assert m.program_limit() == host


@pytest.mark.parametrize(("data", "status"), [
    (b"status 3\n", 3), (b"status 0\n", 0), (b"status 255\n", 255), (b"", None), (b"\0" * 512, None),
    (b"status 256\n", None), (b"status x\n", None), (b"status -1\n", None), (b"status 3 4\n", None),
    (b"go 1 2\n", None), (b"status timeout\n", None),
])
def test_status(tmp_path: Path, data: bytes, status: int | None) -> None:
    m = Machine(settings(tmp_path), tmp_path)
    m.job_image.write_bytes(data)
    assert m.status() == status
    assert m.timed_out() == (data == b"status timeout\n")


def pulled_image(tmp_path: Path, m: Machine, files: dict[str, bytes], dirs: tuple[str, ...] = (),
                 links: tuple[tuple[str, bytes, str], ...] = ()) -> None:
    """The device's tar of the --pull paths in M's job image: DIRS, FILES,
    then LINKS, (NAME, TYPE, LINKNAME) each, a symbolic or a hard link."""
    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w") as tar:
        for name in dirs:
            info = tarfile.TarInfo(name)
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o640
            tar.addfile(info, io.BytesIO(data))
        for name, kind, target in links:
            link = tarfile.TarInfo(name)
            link.type = kind
            link.linkname = target
            link.mode = 0o640
            tar.addfile(link)
    data = tar_bytes.getvalue()
    with m.job_image.open("wb") as image:
        image.seek(machine.PULLED_OFFSET)
        image.write(f"pulled {len(data)}\n".encode())
        image.seek(machine.JOB_OFFSET)
        image.write(data)


def test_pulled_files_land_here_under_their_own_names(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    here = tmp_path / "here"
    here.mkdir()
    (here / "out.txt").write_bytes(b"old")
    m = Machine(settings(tmp_path, pull=("out.txt", "logs", "/tmp/a b", "missing")), tmp_path)
    pulled_image(tmp_path, m, {"root/out.txt": b"new", "root/logs/a.log": b"a", "root/logs/sub/b.log": b"b",
                               "tmp/a b": b"ab"}, dirs=("root/logs", "root/logs/sub"))
    m.pulled()
    assert (here / "out.txt").read_bytes() == b"new"
    assert (here / "logs" / "a.log").read_bytes() == b"a"
    assert (here / "logs" / "sub" / "b.log").read_bytes() == b"b"
    assert (here / "a b").read_bytes() == b"ab"
    assert (here / "out.txt").stat().st_mode & 0o777 == 0o640
    assert not (here / "root").exists() and not (here / "tmp").exists()
    assert "--pull missing: no such file or folder on the device" in capsys.readouterr().err


def test_pulled_links_stay_links(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    """A symbolic link comes back as a link, as cp -r copies it, made and
    never followed: a link in the way here is replaced, and nothing is
    written through a link, the tar's or one here. A hard link is a copy."""
    here, outside = tmp_path / "here", tmp_path / "outside"
    here.mkdir()
    outside.mkdir()
    (outside / "victim").write_text("kept")
    (here / "link").symlink_to(outside / "victim")  # in the way of --pull link
    (here / "logs").symlink_to(outside)  # in the way of --pull logs
    m = Machine(settings(tmp_path, pull=("link", "logs", "dangling")), tmp_path)
    pulled_image(tmp_path, m, {"root/out.txt": b"out", "root/logs/a.log": b"a"}, dirs=("root/logs",), links=(
        ("root/link", tarfile.SYMTYPE, "out.txt"),
        ("root/dangling", tarfile.SYMTYPE, "/no/such/file"),
        ("root/logs/passwd", tarfile.SYMTYPE, "/etc/passwd"),
        ("root/logs/up", tarfile.SYMTYPE, str(outside)),
        ("root/logs/up/victim", tarfile.REGTYPE, ""),  # through the tar's own link
        ("root/logs/hard", tarfile.LNKTYPE, "root/logs/a.log")))
    m.pulled()
    assert capsys.readouterr().err == ""
    assert os.readlink(here / "link") == "out.txt"
    assert os.readlink(here / "dangling") == "/no/such/file"
    assert not (here / "logs").is_symlink() and (here / "logs" / "a.log").read_bytes() == b"a"
    assert os.readlink(here / "logs" / "passwd") == "/etc/passwd"
    assert os.readlink(here / "logs" / "up") == str(outside)
    assert not (here / "logs" / "hard").is_symlink() and (here / "logs" / "hard").read_bytes() == b"a"
    assert sorted(os.listdir(outside)) == ["victim"] and (outside / "victim").read_text() == "kept"


def test_pull_without_the_device_s_line(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    m = Machine(settings(tmp_path, pull=("core",)), tmp_path)
    m.job_image.write_bytes(b"\0" * 4096)
    m.pulled()
    assert "gave back none of the --pull files" in capsys.readouterr().err


def test_a_job_too_big_for_the_device(tmp_path: Path) -> None:
    base = settings(tmp_path)
    with base.job_tar.open("wb") as job:
        job.truncate((machine.JOB_IMAGE_MB << 20) - machine.JOB_OFFSET + 1)
    with pytest.raises(DeviceError, match="more than the device takes"):
        Machine(base, tmp_path)


@pytest.mark.parametrize("attempt, bad", [
    (Attempt(qemu_error="qemu-system-arm: could not load kernel '/ca,,che/arm/linux-6.1/vmlinuz'\n"), False),
    (Attempt(ended_by=End.INTERRUPT), False),
    (Attempt(qemu_error="qemu-system-arm: Could not open '/x,y': No such file or directory\n"), False),
    (Attempt(qemu_error="qemu-system-arm: Unknown savevm section or instance 'x' 0\n"
             "qemu-system-arm: load of migration failed: Invalid argument\n"), True),
    (Attempt(resumed=True, ended_by=End.RESTORE_LIMIT), True),
    (Attempt(resumed=True, started=True, ended_by=End.INTERRUPT), False),
])
def test_a_state_is_bad_only_when_shown_so(attempt: Attempt, bad: bool) -> None:
    """A warm start that failed removes the state only when QEMU refused it
    or the device it restored did not start the job."""
    assert boot.state_is_bad(attempt) == bad


@pytest.mark.parametrize("status, pull, result, words", [
    (None, (), 125, ", with no exit status"),
    (3, (), 3, ""),
    # The --pull files come back only with a status: the same one line says they did not.
    (None, ("big.bin",), 125, ", with no exit status and none of the --pull files"),
    (3, ("big.bin",), 3, ""),
])
def test_a_paused_device_is_one_line(tmp_path: Path, capsys: pytest.CaptureFixture[str], status: int | None,
                                     pull: tuple[str, ...], result: int, words: str) -> None:
    attempt = Attempt(started=True, status=status, ended_by=End.PAUSED,
                      paused="could not write the job's image /t/job.img (No space left on device)")
    assert boot._outcome(settings(tmp_path, pull=pull), attempt) == result
    assert capsys.readouterr().err == ("quibex-device: QEMU paused the device: it could not write the job's image"
                                       f" /t/job.img (No space left on device); the device was powered off{words}\n")
