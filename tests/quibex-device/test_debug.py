# SPDX-License-Identifier: Apache-2.0
"""Debugging on the device, its parts that need no device: gdb's command
line and the sysroot of the device's files, QEMU's port and its socket,
and a port's run apart from its state without one."""

from __future__ import annotations

import socket
from pathlib import Path

import pytest

from quibex_device import cli, debug, devices, machine
from quibex_device.messages import UsageError


def test_gdb_connects_with_the_devices_files(tmp_path: Path) -> None:
    root = tmp_path / "sysroot"
    commands = debug.gdb_commands(root, "/run/gdb.sock", "/root/my client", ["a b", "it's", ""])
    assert commands == [
        f"set sysroot {root}", f"set solib-search-path {root}/usr/local/lib64:{root}/usr/local/lib",
        "set breakpoint pending on", f"set remotetimeout {debug.CONNECT_TIMEOUT_S}",
        "target extended-remote /run/gdb.sock", f"set remotetimeout {debug.REMOTE_TIMEOUT_S}",
        "set remote exec-file /root/my client", "set args 'a b' 'it'\"'\"'s' ''"]
    assert debug.gdb_commands(root, "127.0.0.1:5039", None, [])[-1] == "set args"
    # The user's options after ours, the program's file last.
    args = debug.gdb_args(["set sysroot /s", "target extended-remote x"], Path("/p/prog"), ["-batch", "-ex", "bt"])
    assert args == ["gdb-multiarch", "-q", "-ex", "set sysroot /s", "-ex", "target extended-remote x",
                    "-batch", "-ex", "bt", "/p/prog"]
    assert debug.gdb_args([], None, [])[-1] == "-q"


def test_the_sysroot_links_the_devices_files(tmp_path: Path) -> None:
    lib = tmp_path / "libc.so.6"
    lib.write_text("libc")
    tool = tmp_path / "quibex-client"
    tool.write_text("tool")
    files = {"lib/arm-linux-gnueabihf/libc.so.6": lib, "usr/bin/quibex-client": tool,
             "usr/arm-linux-gnueabihf/bin/quibex-echo-server": tool}
    root = debug.sysroot(files, tmp_path / "root")
    assert (root / "lib/arm-linux-gnueabihf/libc.so.6").read_text() == "libc"
    assert (root / "usr/bin/quibex-client").resolve() == tool
    # A command's file is the device's tool of that name.
    assert debug.program_files("quibex-client", files) == (tool, "/usr/bin/quibex-client")
    assert debug.program_files("quibex-echo-server", files) == (
        tool, "/usr/arm-linux-gnueabihf/bin/quibex-echo-server")
    assert debug.program_files("ls", files) == (None, None)
    assert debug.program_files(str(lib), files) == (lib, "/root/libc.so.6")


@pytest.mark.parametrize("endpoint, chardev", [
    ("/tmp/a,b/gdb.sock", "socket,id=quibex-gdb,server=on,wait=off,path=/tmp/a,,b/gdb.sock"),
    ("127.0.0.1:5039", "socket,id=quibex-gdb,server=on,wait=off,host=127.0.0.1,port=5039"),
])
def test_the_ports_socket_here(endpoint: str, chardev: str) -> None:
    assert debug.qemu_chardev(endpoint) == ["-chardev", chardev]


def boot(tmp_path: Path, arch: str, debugger: debug.Session | None) -> machine.Boot:
    return machine.Boot(device=devices.DEVICES[arch], kernel_dir=tmp_path, initrd=tmp_path / "initrd",
                        job_tar=tmp_path / "job.tar", interactive=False, timeout=None, state_dir=None,
                        verbose=False, router=True, serve=False, remote=False, debugger=debugger)


@pytest.mark.parametrize("arch, bus", [("arm", "virtio-serial-device"), ("arm64", "virtio-serial-device"),
                                       ("x86_64", "virtio-serial-pci")])
def test_the_port_is_part_of_the_machine(tmp_path: Path, arch: str, bus: str) -> None:
    """The port's devices are the machine's (a state of their own), on the
    virtio-serial device of the program's ports; the socket here is the
    run's, out of the state's key."""
    plain = machine.machine_args(boot(tmp_path, arch, None))
    assert f"{bus},id=ports" in plain
    session = debug.Session(str(tmp_path / "gdb.sock"), None, "")
    debugged = machine.machine_args(boot(tmp_path, arch, session))
    assert debugged[:len(plain)] == plain
    assert debugged[len(plain):] == ["-device",
                                     "virtserialport,chardev=quibex-gdb,name=quibex.gdb,id=quibex-gdb,bus=ports.0"]
    assert debug.qemu_devices(devices.DEVICES[arch].virtio_pci) == [
        "-device", bus, "-device", "virtserialport,chardev=quibex-gdb,name=quibex.gdb,id=quibex-gdb"]
    (tmp_path / "job.tar").write_bytes(b"")
    args = machine.Machine(boot(tmp_path, arch, session), tmp_path).qemu_args(tmp_path / "m.sock", None)
    assert f"socket,id=quibex-gdb,server=on,wait=off,path={tmp_path}/gdb.sock" in args
    assert "-chardev" not in debugged


def test_a_port_in_use_is_refused_before_the_boot() -> None:
    """QEMU would fail to listen there, and a warm start that fails so
    would cost the device its saved state."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        with pytest.raises(UsageError) as refused:
            cli.plan(cli.parse(["--gdb-port", str(port), "gdb", "quibex-client"]), False)
        assert refused.value.status == 2
        assert f"--gdb-port {port}: 127.0.0.1:{port} cannot be listened on here" in str(refused.value)
    free = cli.plan(cli.parse(["--gdb-port", str(port), "gdb", "quibex-client"]), False)
    assert free.options.gdb_port == str(port)
