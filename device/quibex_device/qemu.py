# SPDX-License-Identifier: Apache-2.0
"""The QEMU process of one run: started with its console on pipes, its
standard error in a file and a process group of its own, so that a
terminal's signals reach only quibex-device; ended with SIGKILL (nothing of
it is kept but what the device wrote on its disk, and the files that it
wrote as the device did), and by the kernel when quibex-device ends,
however that ends."""

from __future__ import annotations

import os
import signal
import subprocess
from collections.abc import Sequence
from pathlib import Path

from .messages import write_all
from .processes import ends_with_parent


class Qemu:
    """QEMU, started with ARGS; its standard error goes to ERROR_PATH, and
    PASS_FDS are open in it (a state to restore)."""

    def __init__(self, args: Sequence[str], error_path: Path, pass_fds: tuple[int, ...] = ()) -> None:
        with error_path.open("wb") as err:
            self.process = subprocess.Popen(
                list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, pass_fds=pass_fds,
                start_new_session=True, preexec_fn=ends_with_parent())
        assert self.process.stdin is not None and self.process.stdout is not None
        self.console_in = self.process.stdin.fileno()
        self.console_out = self.process.stdout.fileno()
        os.set_blocking(self.console_out, False)

    def type(self, data: bytes) -> None:
        """DATA on the console's input, as if typed (OSError once QEMU has
        closed it)."""
        write_all(self.console_in, data)

    def read_console(self) -> bytes | None:
        """What the console has said, b"" at its end, None when it has
        nothing now."""
        try:
            return os.read(self.console_out, 65536)
        except BlockingIOError:
            return None

    def running(self) -> bool:
        return self.process.poll() is None

    def kill(self) -> None:
        """Ends QEMU at once, with everything in its process group."""
        if self.running():
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def wait(self, timeout: float | None = None) -> int | None:
        """QEMU's exit status, once it has ended; None when it still runs
        after TIMEOUT seconds."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self) -> None:
        """QEMU ended and reaped, and its pipes closed."""
        self.kill()
        self.process.wait()
        for pipe in (self.process.stdin, self.process.stdout):
            if pipe is not None:
                pipe.close()
