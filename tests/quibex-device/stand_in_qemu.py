# SPDX-License-Identifier: Apache-2.0
"""A stand-in for QEMU and its device, which quibex_device's event loop
starts in QEMU's place (the device's emulator: `python3 stand_in_qemu.py`,
then QEMU's command line), so that the loop runs whole without a boot.

It speaks what QEMU and the device speak, over the same sockets and pipes:
it connects to the monitor's socket (-chardev socket,id=monitor,path=...)
and answers QMP there as QEMU does (QemuMonitor); it connects to the socket
of each virtio-serial port (-device virtserialport,...,chardev=ID,name=NAME
and -chardev socket,id=ID,path=...) and plays the device's agent on them;
its console is its standard input and output (-serial stdio). A cold boot
prints a few boot lines and QUIBEX-DEVICE-READY; a warm one (-incoming
fd:N) reads the state from N, says RESUME on the monitor, and so is a
restored device. Either then waits for the go line, says
QUIBEX-DEVICE-START, takes the job from the control port and plays the
program.

What it does is the test's script: a JSON file that the environment's
QUIBEX_STAND_IN names, of these keys, each optional:

  log        a file that gets a JSON line for each thing the stand-in is
             given: {"qmp": NAME, "arguments": ...}, {"incoming": SIZE},
             {"go": LINE}, {"job": {"argv": [...], "env": [...], "streams": S}},
             {"control": LINE}
  state      the device's state: what a migration writes, and what a warm
             start must read (anything else is refused as QEMU refuses a
             state it cannot load)
  finishing  how many answers QEMU stays in finish-migrate after a migration
             (refusing "cont" there), as QEMU 7.2 may; 1 by default
  refuse     QMP commands that get an error
  start, boot, save, job
             the acts at each phase: start before QEMU connects to any socket,
             boot once the boot lines are out (before READY), save in the middle
             of the state's write, job once the program has its job

An act is an object of one key: {"stdout": TEXT}, {"stderr": TEXT} (the
program's output on its port, TEXT's characters as bytes 0-255),
{"console": TEXT} (a line of the device's own), {"status": N} (the agent's
status, with the counts of what it sent), {"await": LINE} (a line from the
host on the control port, "int" for a Ctrl-C), {"signal": NAME} (the signal
to the stand-in's parent, the event loop: the test's hook to deliver it at
that very point), {"hang": true} (no more acts: the device runs on),
{"power_off": N} (the device's status N on its job image, null for none,
then the monitor's SHUTDOWN), {"exit": N} (QEMU ends with N, as in a crash).
After the last act the device runs on until QEMU is ended. Every wait is
bounded: the stand-in ends itself (SIGALRM's default action) after "limit"
seconds, 30 by default, so that a loop that never ends it fails rather than
hangs.
"""

from __future__ import annotations

import functools
import json
import os
import signal
import socket
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "device"))
from quibex_device import ports  # noqa: E402  (the ports' names, once the path is there)

SCRIPT = "QUIBEX_STAND_IN"
LIMIT_S = 30
STATE = "the stand-in device's state\n"
BOOT_LINES = (b"Booting Linux on physical CPU 0x0\r\n", b"Run /init as init process\r\n")
READY = b"QUIBEX-DEVICE-READY\r\n"
START = b"QUIBEX-DEVICE-START\r\n"
# What QEMU says of a state that it cannot load.
LOAD_FAILED = "qemu-system: load of migration failed: Invalid argument\n"


def qmp_error(desc: str) -> dict[str, Any]:
    return {"error": {"class": "GenericError", "desc": desc}}


class QemuMonitor:
    """QEMU's side of QMP on SOCK (serve: the greeting with GREET, then each
    command's answer), with QEMU's run states: STATUS, and after a
    migration finish-migrate for FINISHING answers (for ever when None),
    then postmigrate; "cont" is refused in finish-migrate, as QEMU 7.2
    does. A migration writes STATE to the descriptor of getfd, with the
    MIGRATION events around it, and calls saving halfway; its answer and
    its events go in one write (flush sends what waits)."""

    def __init__(self, sock: socket.socket, status: str = "running", finishing: int | None = 0,
                 refuse: tuple[str, ...] = (), state: bytes = STATE.encode()) -> None:
        self.sock = sock
        self.status = status
        self.finishing = finishing
        self.after_migration = finishing
        self.refuse = refuse
        self.state = state
        self.log: list[str] = []
        self.negotiated = threading.Event()
        self.lock = threading.Lock()
        self.batching = False
        self.outgoing = b""
        self.received_fds: list[int] = []
        self.fds: dict[str, int] = {}
        self.later: list[Callable[[], None]] = []
        self.saving: Callable[[], None] = lambda: None
        self.quit: Callable[[], None] = lambda: None

    def send(self, message: dict[str, Any]) -> None:
        """MESSAGE to the client; while a command is answered, with the rest
        of what the command makes (its answer, then its events) in one write,
        as a client that reads late gets it."""
        data = json.dumps(message).encode() + b"\r\n"
        with self.lock:
            if self.batching:
                self.outgoing += data
            else:
                self.sock.sendall(data)

    def flush(self) -> None:
        with self.lock:
            data, self.outgoing = self.outgoing, b""
            if data:
                self.sock.sendall(data)

    def event(self, name: str, data: dict[str, Any] | None = None) -> None:
        now = time.time()
        message: dict[str, Any] = {"event": name,
                                   "timestamp": {"seconds": int(now), "microseconds": int(now % 1 * 1e6)}}
        if data is not None:
            message["data"] = data
        self.send(message)

    def answer(self, name: str, arguments: dict[str, Any]) -> dict[str, Any]:
        """The answer to the command NAME; what follows it goes in later."""
        self.log.append(name)
        if self.status == "finish-migrate" and self.finishing is not None:
            if self.finishing <= 0:
                self.status = "postmigrate"
            else:
                self.finishing -= 1
        if name in self.refuse:
            return qmp_error(f"{name} is refused by the stand-in's script")
        if name == "query-status":
            return {"return": {"status": self.status, "running": self.status == "running"}}
        elif name == "cont":
            if self.status == "finish-migrate":
                return qmp_error("Migration is not finalized yet")
            if self.status != "running":
                self.status = "running"
                self.event("RESUME")
        elif name == "getfd":
            if not self.received_fds:
                return qmp_error("No file descriptor supplied via SCM_RIGHTS")
            self.fds[arguments["fdname"]] = self.received_fds.pop(0)
        elif name == "migrate":
            fd = self.fds.pop(str(arguments.get("uri", "")).removeprefix("fd:"), None)
            if fd is None:
                return qmp_error("File descriptor named '{uri}' not found".format(**arguments))
            self.later.append(functools.partial(self.migrate, fd))
        elif name in ("quit", "system_powerdown"):
            if name == "system_powerdown":
                self.later.append(lambda: self.event("SHUTDOWN", {"guest": False, "reason": "host-qmp-quit"}))
            self.later.append(self.quit)
        elif name not in ("qmp_capabilities", "migrate-set-capabilities", "migrate-set-parameters",
                          "migrate_cancel"):
            return {"error": {"class": "CommandNotFound", "desc": f"The command {name} has not been found"}}
        return {"return": {}}

    def migrate(self, fd: int) -> None:
        self.event("MIGRATION", {"status": "setup"})
        self.event("MIGRATION", {"status": "active"})
        try:
            half = len(self.state) // 2
            os.write(fd, self.state[:half])
            self.saving()
            os.write(fd, self.state[half:])
        finally:
            os.close(fd)
        self.status = "finish-migrate"
        self.finishing = self.after_migration
        self.event("STOP")
        self.event("MIGRATION", {"status": "completed"})

    def serve(self, greet: bool = True) -> None:
        """Answers the commands until the other side closes."""
        with self.sock:
            if greet:
                self.send({"QMP": {"version": {"qemu": {"major": 7, "minor": 2, "micro": 0}, "package": ""},
                                   "capabilities": ["oob"]}})
            buffer = b""
            while True:
                try:
                    data, fds, _, _ = socket.recv_fds(self.sock, 65536, 8)
                except OSError:
                    return
                if not data:
                    return
                self.received_fds += fds
                buffer += data
                while b"\n" in buffer:
                    line, buffer = buffer.split(b"\n", 1)
                    if not line.strip():
                        continue
                    request = json.loads(line)
                    self.later = []
                    with self.lock:
                        self.batching = True
                    reply = self.answer(request.get("execute", ""), request.get("arguments") or {})
                    if "id" in request:
                        reply["id"] = request["id"]
                    self.send(reply)
                    for action in self.later:
                        action()
                    with self.lock:
                        self.batching = False
                    self.flush()
                    if request.get("execute") == "qmp_capabilities":
                        self.negotiated.set()  # answered


def qemu_options(text: str) -> dict[str, str]:
    """QEMU's option list TEXT ("socket,id=monitor,path=/a,,b"): its first
    word without a value under "", the others by name, ",," a comma."""
    parts, current, i = [], "", 0
    while i < len(text):
        if text.startswith(",,", i):
            current += ","
            i += 2
            continue
        if text[i] == ",":
            parts.append(current)
            current = ""
        else:
            current += text[i]
        i += 1
    parts.append(current)
    options: dict[str, str] = {}
    for part in parts:
        name, equals, value = part.partition("=")
        options[name if equals else ""] = value if equals else name
    return options


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


class StandIn:
    """QEMU and its device, as the script says, for the command line ARGV."""

    def __init__(self, argv: list[str], script: dict[str, Any]) -> None:
        self.script = script
        self.chardevs: dict[str, str] = {}  # id: the socket's path
        self.port_chardevs: dict[str, str] = {}  # port name: chardev id
        self.incoming: int | None = None
        self.job_image = ""
        self.monitor_chardev = "monitor"
        for option, value in zip(argv, argv[1:]):
            options = qemu_options(value)
            if option == "-chardev" and options.get("") == "socket":
                self.chardevs[options["id"]] = options["path"]
            elif option == "-device" and options.get("") == "virtserialport":
                self.port_chardevs[options["name"]] = options["chardev"]
            elif option == "-mon":
                self.monitor_chardev = options["chardev"]
            elif option == "-drive" and options.get("id") == "job":
                self.job_image = options["file"]
            elif option == "-incoming":
                self.incoming = int(value.removeprefix("fd:"))
        self.log_lock = threading.Lock()
        self.ports: dict[str, socket.socket] = {}
        self.counts = {ports.STDOUT: 0, ports.STDERR: 0}
        self.control_in = b""
        self.monitor: QemuMonitor | None = None

    def log(self, **entry: Any) -> None:
        path = self.script.get("log")
        if path is not None:
            with self.log_lock, open(path, "a") as log:
                log.write(json.dumps(entry) + "\n")

    def connect(self, chardev: str) -> socket.socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(self.chardevs[chardev])
        return sock

    def run(self) -> None:
        self.act("start")
        state = str(self.script.get("state", STATE)).encode("latin-1")
        monitor = LoggedMonitor(self, self.connect(self.monitor_chardev), finishing=self.script.get("finishing", 1),
                                refuse=tuple(self.script.get("refuse", ())), state=state)
        monitor.saving = self.saving
        monitor.quit = lambda: os._exit(0)
        self.monitor = monitor
        threading.Thread(target=monitor.serve, daemon=True).start()
        for name, chardev in self.port_chardevs.items():
            if chardev in self.chardevs:
                self.ports[name] = self.connect(chardev)
        if self.incoming is not None:
            # The state is loaded once the monitor is up (so that a state
            # refused is not a monitor that closed before its greeting).
            monitor.status = "inmigrate"
            monitor.negotiated.wait()
            loaded = b""
            while data := os.read(self.incoming, 65536):
                loaded += data
            self.log(incoming=len(loaded))
            if loaded != state:
                sys.stderr.write(LOAD_FAILED)
                sys.stderr.flush()
                os._exit(1)
            monitor.status = "running"
            monitor.event("RESUME")
        else:
            for line in BOOT_LINES:
                write_all(1, line)
            self.act("boot")
            write_all(1, READY)
        while not (line := sys.stdin.buffer.readline()).startswith(b"go "):
            if not line:
                return
        self.log(go=line.decode())
        write_all(1, START)
        self.log(job=self.job())
        self.act("job")
        threading.Event().wait()  # the device runs on, until QEMU is ended (or the limit)

    def saving(self) -> None:
        """The save's acts, once the loop has the migration's answer."""
        if self.script.get("save") and self.monitor is not None:
            self.monitor.flush()
            self.act("save")

    def control_line(self) -> bytes:
        control = self.ports[ports.CONTROL]
        while b"\n" not in self.control_in:
            data = control.recv(65536)
            if not data:
                raise EOFError("the host closed the control port")
            self.control_in += data
        line, self.control_in = self.control_in.split(b"\n", 1)
        return line

    def job(self) -> dict[str, Any]:
        """The job on the control port, as the agent reads it."""
        words = self.control_line().split()
        assert words[0] == b"job", words
        argc, envc, size = (int(word) for word in words[6:9])
        while len(self.control_in) < size:
            self.control_in += self.ports[ports.CONTROL].recv(65536)
        blob, self.control_in = self.control_in[:size], self.control_in[size:]
        strings = [os.fsdecode(word) for word in blob.split(b"\0")[:-1]]
        assert len(strings) == argc + envc
        return {"argv": strings[:argc], "env": strings[argc:], "streams": b" ".join(words[1:6]).decode()}

    def act(self, phase: str) -> None:
        for step in self.script.get(phase, []):
            ((kind, value),) = step.items()
            if kind in ("stdout", "stderr"):
                port = ports.STDOUT if kind == "stdout" else ports.STDERR
                data = value.encode("latin-1")
                self.ports[port].sendall(data)
                self.counts[port] += len(data)
            elif kind == "console":
                write_all(1, value.encode("latin-1"))
            elif kind == "status":
                self.ports[ports.CONTROL].sendall(
                    f"status {value} {self.counts[ports.STDOUT]} {self.counts[ports.STDERR]}\n".encode())
            elif kind == "await":
                while (line := self.control_line().decode()) != value:
                    self.log(control=line)
                self.log(control=line)
            elif kind == "signal":
                os.kill(os.getppid(), signal.Signals[value])
            elif kind == "hang":
                threading.Event().wait()
            elif kind == "power_off":
                if value is not None:
                    with open(self.job_image, "r+b") as image:
                        image.write(f"status {value}\n".encode())
                assert self.monitor is not None
                self.monitor.event("SHUTDOWN", {"guest": True, "reason": "guest-shutdown"})
                threading.Event().wait()
            elif kind == "exit":
                os._exit(value)
            else:
                raise ValueError(f"no act {kind} in the stand-in's script")


class LoggedMonitor(QemuMonitor):
    """The stand-in's monitor: each command in the script's log."""

    def __init__(self, stand_in: StandIn, sock: socket.socket, **options: Any) -> None:
        super().__init__(sock, **options)
        self.stand_in = stand_in

    def answer(self, name: str, arguments: dict[str, Any]) -> dict[str, Any]:
        self.stand_in.log(qmp=name, arguments=arguments)
        return super().answer(name, arguments)


def main(argv: list[str]) -> int:
    script = json.loads(Path(os.environ[SCRIPT]).read_text())
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGALRM})
    signal.alarm(int(script.get("limit", LIMIT_S)))
    StandIn(argv, script).run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
