# SPDX-License-Identifier: Apache-2.0
"""A stand-in for the machine until it is written in Python: boots through
the old boot.sh. (Temporary.)"""

from __future__ import annotations

import os
import signal
import subprocess
import tarfile
import io
from dataclasses import dataclass
from pathlib import Path
from types import FrameType

from .devices import TOP, Device

PRELUDE = """command -v device_program >/dev/null || device_program() { stty -echo; device_foreground "$@"; }
"""


@dataclass(frozen=True)
class Boot:
    device: Device
    kernel_dir: Path
    initrd: Path
    job_tar: Path
    interactive: bool
    timeout: float | None
    state_dir: Path | None
    verbose: bool
    router: bool
    serve: bool
    remote: bool
    pull: tuple[str, ...] = ()
    quiet_boot_line: bool = False


def boot(spec: Boot) -> int:
    with tarfile.open(spec.job_tar) as tar:
        member = tar.extractfile("job.sh")
        assert member is not None
        script = member.read()
    lines = PRELUDE
    if spec.router:
        lines += "device_load_router || exit 125\n"
    if spec.serve:
        lines += "device_start_echo_server /tmp/quibex-echo-server.log --verbose || exit 125\n"
    if spec.remote:
        lines += "device_start_remote_node /tmp/quibex-remote-node.log --echo --verbose || exit 125\n"
    with tarfile.open(spec.job_tar, "a", format=tarfile.GNU_FORMAT) as tar:
        for name, data in (("job.sh", lines.encode() + script), ("quibex-random", os.urandom(512))):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    args = [str(TOP / "device" / "boot.sh")]
    if spec.state_dir is not None:
        args += ["--state", str(spec.state_dir)]
    if spec.timeout is not None:
        args += ["--timeout", str(spec.timeout)]
    if spec.verbose:
        args.append("--verbose")
    if spec.interactive:
        args.append("--interactive")
    args += [spec.device.name, str(spec.kernel_dir), str(spec.initrd), str(spec.job_tar)]
    child = subprocess.Popen(args, start_new_session=not spec.interactive)

    def forward(_signum: int, _frame: FrameType | None) -> None:
        child.send_signal(signal.SIGTERM)

    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, forward)
    return child.wait()
