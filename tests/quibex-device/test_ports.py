# SPDX-License-Identifier: Apache-2.0
"""The ports of run's program: the job as the agent reads it, the
environment, the streams as this side's, and the agent's status."""

from __future__ import annotations

import os
import pty
import subprocess
import sys
from pathlib import Path

import pytest

from quibex_device import ports

DEVICE = str(Path(ports.__file__).resolve().parent.parent)


def test_the_job_carries_arguments_and_environment_byte_for_byte() -> None:
    argv = ("prog", "", "a b", "\n", os.fsdecode(b"\xff\xfe"), "x" * 200000)
    env = ("PATH=/usr/bin:/bin", "A=1=2")
    message = ports.job_message(argv, env, ports.Streams("p", "t", "s", 30, 100))
    header, blob = message.split(b"\n", 1)
    assert header == f"job p t s 30 100 6 2 {len(blob)}".encode()
    assert blob.split(b"\0")[:-1] == [os.fsencode(word) for word in (*argv, *env)]
    assert blob.endswith(b"\0")


def test_the_default_environment_and_e() -> None:
    host = {"TERM": "xterm-256color", "HOME": "/home/me", "SECRET": "s"}
    plain = ports.Streams()
    assert ports.environment([], plain, host) == ["PATH=/usr/bin:/bin", "HOME=/root"]
    assert ports.environment([], ports.Streams(stdout="t"), host)[-1] == "TERM=xterm-256color"
    assert ports.environment([], ports.Streams(stdin="t"), {})[-1] == "TERM=linux"
    assert ports.environment(["A=1", "HOME", "NONE", "PATH=/x", "A=", "B=c=d"], plain, host) == [
        "PATH=/x", "HOME=/home/me", "A=", "B=c=d"]
    assert ports.environment(["HOME"], plain, {}) == ["PATH=/usr/bin:/bin"]


def streams_of(stdin: int | None, stdout: int, stderr: int, interactive: bool) -> str:
    """ports.host_streams() in a child with those descriptors."""
    read, write = os.pipe()
    code = ("from quibex_device import ports; s = ports.host_streams(%r); "
            "import os; os.write(%d, f'{s.stdin}{s.stdout}{s.stderr}'.encode())" % (interactive, write))
    done = subprocess.run([sys.executable, "-c", code], stdin=stdin, stdout=stdout, stderr=stderr,
                          pass_fds=(write,), env=dict(os.environ, PYTHONPATH=DEVICE))
    os.close(write)
    with os.fdopen(read) as got:
        text = got.read()
    assert done.returncode == 0
    return text


def test_the_streams_are_this_sides(tmp_path: Path) -> None:
    null = subprocess.DEVNULL
    out = open(tmp_path / "out", "wb")
    err = open(tmp_path / "err", "wb")
    with out, err:
        assert streams_of(null, out.fileno(), err.fileno(), False) == "npp"
        assert streams_of(null, out.fileno(), out.fileno(), True) == "pps"
        assert streams_of(null, out.fileno(), subprocess.STDOUT, False) == "nps"
        master, slave = pty.openpty()
        try:
            assert streams_of(slave, slave, slave, True) == "ttt"
            assert streams_of(slave, slave, slave, False) == "ntt"
            assert streams_of(slave, out.fileno(), slave, True) == "tpt"
            assert streams_of(null, slave, err.fileno(), False) == "ntp"
        finally:
            os.close(master)
            os.close(slave)


@pytest.mark.parametrize("line, status", [
    (b"status 0 0 0", ports.Status(0, 0, 0)),
    (b"status 139 5000000 12", ports.Status(139, 5000000, 12)),
    (b"status 256 0 0", None),
    (b"status -1 0 0", None),
    (b"status 1 2", None),
    (b"ready", None),
])
def test_the_agents_status(line: bytes, status: ports.Status | None) -> None:
    assert ports.parse_status(line) == status


def test_the_machines_ports() -> None:
    args = ports.machine_args(pci=False)
    assert args[:2] == ["-device", "virtio-serial-device,id=ports"]
    assert ports.machine_args(pci=True)[1] == "virtio-serial-pci,id=ports"
    for port in ports.PORTS:
        assert f"virtserialport,bus=ports.0,chardev={ports.chardev(port)},name={port}" in args
