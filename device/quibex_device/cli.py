# SPDX-License-Identifier: Apache-2.0
"""The command line of quibex-device, and main(): the checks of its
arguments before anything is built or booted, then the set-up check, the
build, the fetch, the device's image and job, and the boot."""

from __future__ import annotations

import os
import re
import shutil
import signal
import sys
import tempfile
import traceback
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from types import FrameType

from . import boot, build, debug, devices, elf, fetch, image, machine, own_kernel, ports
from .messages import EXIT_DEVICE, DeviceError, Failure, Gone, UsageError, say, tell
from .processes import STOP_SIGNALS, Interrupted, stop_on_signals


USAGE = f"""\
usage: quibex-device [OPTION...] run PROGRAM [ARG...]
       quibex-device [OPTION...] gdb PROGRAM [ARG...] [-- GDB-OPTION...]
       quibex-device [OPTION...] shell
       quibex-device [OPTION...] demo

Boots the emulated device (Debian's kernel in QEMU) with the kernel's IPC
router loaded, libquibex-ipc.so, quibex-client, quibex-echo-server and
quibex-remote-node on it.

  run PROGRAM [ARG...]  copy PROGRAM and the shared libraries it needs onto the
                        device, run it there in /root with ARGs as they are
                        and no input (a file that is not an ELF program runs
                        with busybox sh), show its output, and exit with its
                        exit status; a PROGRAM that is no file here names a
                        command of the device (quibex-client, a busybox
                        command). Its standard input, output and error are
                        each a terminal there exactly when they are one here
                        (of this terminal's size), and one stream when its
                        output and error are one file here (2>&1). SIGINT or
                        SIGTERM is a Ctrl-C to PROGRAM; the second one powers
                        the device off, as SIGHUP, SIGQUIT and SIGUSR1 do at
                        once. A standard output that cannot be written here
                        (closed, a full disk) is PROGRAM's write error: one
                        line, and the status stays PROGRAM's. Ctrl-Z stops
                        quibex-device alone: PROGRAM runs on, its output
                        waits until fg
  gdb PROGRAM [ARG...]  run PROGRAM as run does, but under Debian's gdbserver
                        for its ABI, stopped before its first instruction,
                        and gdb-multiarch here connected to it (over a
                        virtio-serial port of the device's own), with the
                        device's files as its sysroot; GDB-OPTIONs after --
                        go to gdb (-batch -ex 'break quibex_socket_lookup'
                        -ex continue -ex bt). Ctrl-C is gdb's; quit ends the
                        program and the device; exits with gdb's status
  shell                 an interactive shell on the device (needs a terminal);
                        what is typed while the device starts goes to it;
                        exits with the shell's status
  demo                  the demo: the echo server and quibex-client ping -c 5,
                        then the same with the server on another processor

  --arch arm|arm64|x86_64  the device's architecture (default arm; arm64 is
                        Debian's 64-bit ARM kernel with AArch64 programs and
                        32-bit ARM ones beside them, whose tools are in
                        /usr/arm-linux-gnueabihf/bin)
  --kernel 5.10|6.1|6.12  the generation of Debian's kernel it boots (default 6.1)
  --kernel-image FILE   boot FILE, a kernel of your own, instead of Debian's: a
                        zImage for arm, an Image or Image.gz for arm64, a
                        bzImage for x86_64 (checked first: see docs/kernels.md)
  --modules DIR|TAR     with --kernel-image, the kernel's modules, as make
                        modules_install INSTALL_MOD_PATH=DIR leaves them, or a
                        tar of them; the device loads the router's, its
                        tunnel endpoint's and the virtio ones from there
  --kernel-build DIR    with --kernel-image, the kernel's build folder (O=):
                        qrtr-tun.ko is built against it when the modules have
                        no tunnel endpoint
  --serve               start the echo server (service 7000 instance 1) first;
                        its output is in {machine.ECHO_SERVER_LOG} on the device
  --remote              start quibex-remote-node --echo first: the server of
                        service 7000 instance 1 on another processor, node 0
                        port 1, over the router's tunnel endpoint; its output
                        is in {machine.REMOTE_NODE_LOG} on the device
  --file FILE           copy FILE into /root on the device too (repeatable; a
                        FILE of the name of PROGRAM or of another FILE is
                        refused)
  --lib FILE            give the job's programs (PROGRAM, the FILEs, what they
                        run, a script's commands) the shared library FILE
                        instead of the one their RUNPATH or the build has
                        (repeatable)
  --pull PATH           after PROGRAM has ended, whatever its status, and after
                        its time-out, copy PATH (a file, link or folder on the
                        device, relative to /root; not / itself) into the
                        current folder here, as cp -r does (repeatable)
  -i, --interactive     PROGRAM's standard input is this one's, as it comes (its
                        end is PROGRAM's end of file; at a terminal, the
                        device's terminal edits and echoes, Ctrl-D ends it);
                        without -i it is empty, and none of this one is read
  -e, --env NAME=VALUE  put NAME=VALUE in PROGRAM's environment (repeatable);
                        -e NAME takes this side's value. The environment is
                        otherwise PATH=/usr/bin:/bin, HOME=/root, and TERM
                        when a stream is a terminal
  --strace[=ARGS]       run PROGRAM under Debian's strace for its ABI (-f, and
                        strace's options ARGS: --strace='-e trace=network'):
                        the trace comes on standard error once PROGRAM has
                        ended, after PROGRAM's own; the status stays PROGRAM's
  --gdb-port PORT       with gdb: start only the device's side, its port on
                        127.0.0.1:PORT here, and say in one line the
                        gdb-multiarch command that connects to it (for a
                        debugger of one's own); ends with that debugger's
                        session, and exits with gdbserver's status then
  --no-router           leave the IPC router out until device_load_router
                        (in /lib/quibex-device.sh) loads it
  --build DIR           take the library and tools from the build folder DIR
                        (on arm64 the device then has DIR's ABI alone); by
                        default they come from the arch's CMake presets,
                        built first when missing or older than the sources
  --timeout SECONDS     power the device off SECONDS after PROGRAM's start (any
                        number above 0: a very large one is no limit; with
                        --pull, the device kills PROGRAM then and gives the
                        files back first)
  --cold                boot the device cold, not from its saved state (by
                        default a run restores the state that the first run
                        of the device, kernel and build saved in the cache)
  -v, --verbose         show set-up, build, firmware and kernel messages, the
                        library files that PROGRAM gets, and whether the start
                        was warm or cold
  -h, --help            this help

An option's value may also follow it after '=': --arch=x86_64. '--' ends the
options: quibex-device run -- -prog.

Exit status: the program's (gdb's with gdb); 2 bad arguments, a program,
library, build folder or --kernel-image for another architecture, or a
--kernel-image that lacks what the run needs (the router; its tunnel endpoint
for --remote, or for demo's second half); 125 the device could not be built,
fetched or booted, or ended without reporting a status, or this machine
failed it (a folder that cannot be written, a full disk: one line says
which); 128 + N a signal N before the boot. QEMU ends with quibex-device,
however it ends.
"""

# The options that take a value, and those that take none.
VALUE_OPTIONS = ("--arch", "--kernel", "--file", "--lib", "--pull", "--build", "--timeout",
                 "--kernel-image", "--modules", "--kernel-build", "--gdb-port", "-e", "--env")
FLAGS = ("--serve", "--remote", "--no-router", "--cold", "-v", "--verbose", "-h", "--help", "-i", "--interactive")
COMMANDS = ("run", "gdb", "shell", "demo")


class ArgumentError(UsageError):
    """Bad arguments: said with a pointer to --help (exit 2)."""


class NoTerminal(UsageError):
    """shell without a terminal on standard input (exit 2)."""


@dataclass
class Options:
    """The command line, as given."""

    arch: str = devices.DEFAULT_DEVICE
    kernel: str = devices.DEFAULT_KERNEL
    command: str = ""
    program: str | None = None
    args: list[str] = field(default_factory=list)
    serve: bool = False
    remote: bool = False
    router: bool = True
    build: str | None = None
    timeout: str | None = None
    cold: bool = False
    verbose: bool = False
    help: bool = False
    files: list[str] = field(default_factory=list)
    libs: list[str] = field(default_factory=list)
    pull: list[str] = field(default_factory=list)
    kernel_given: bool = False  # --kernel
    kernel_image: str | None = None
    modules: str | None = None
    kernel_build: str | None = None
    strace: list[str] | None = None  # --strace's options, or None without it
    gdb_port: str | None = None  # --gdb-port
    gdb_args: list[str] = field(default_factory=list)  # gdb's options, after --
    interactive: bool = False  # -i: the host's input is the program's
    env: list[str] = field(default_factory=list)  # -e NAME=VALUE, -e NAME


def parse(argv: Sequence[str]) -> Options:
    """The options and the command of ARGV. Options come before the command
    and between it and PROGRAM; PROGRAM's own arguments follow it as they
    are; "--" ends the options. Raises ArgumentError."""
    options = Options()
    words = list(argv)
    rest: list[str] = []
    while words:
        word = words.pop(0)
        if word == "--":
            # The end of the options: what follows is the command (when
            # there is none yet), PROGRAM and its arguments, as they are.
            if not options.command and words:
                options.command = words.pop(0)
            rest = words
            break
        option, equals, value = word.partition("=")
        if option == "--strace":
            try:
                options.strace = debug.strace_options(value)
            except ValueError as error:
                raise ArgumentError(str(error)) from None
            continue
        if word.startswith("--") and equals:
            if option not in VALUE_OPTIONS:
                raise ArgumentError(f"option '{option}' takes no value")
            word = option
        elif word in VALUE_OPTIONS:
            value = words.pop(0) if words else ""
        if word in VALUE_OPTIONS:
            if not value:
                raise ArgumentError(f"{word} needs a value")
            _set(options, word, value)
        elif word in ("-h", "--help"):
            options.help = True
            return options
        elif word in FLAGS:
            _set(options, word, "")
        elif word.startswith("-"):
            raise ArgumentError(f"unknown option '{word}'")
        elif not options.command:
            options.command = word
        else:
            rest = [word, *words]
            break
    if options.command in ("run", "gdb") and rest:
        options.program, options.args = rest[0], rest[1:]
        if options.command == "gdb" and "--" in options.args:
            at = options.args.index("--")
            options.args, options.gdb_args = options.args[:at], options.args[at + 1:]
    elif rest:
        options.args = rest
    return options


def _set(options: Options, option: str, value: str) -> None:
    if option == "--arch":
        options.arch = value
    elif option == "--kernel":
        options.kernel, options.kernel_given = value, True
    elif option == "--kernel-image":
        options.kernel_image = value
    elif option == "--modules":
        options.modules = value
    elif option == "--kernel-build":
        options.kernel_build = value
    elif option == "--file":
        options.files.append(value)
    elif option == "--lib":
        options.libs.append(value)
    elif option == "--pull":
        options.pull.append(value)
    elif option == "--build":
        options.build = value
    elif option == "--timeout":
        options.timeout = value
    elif option == "--gdb-port":
        options.gdb_port = value
    elif option == "--serve":
        options.serve = True
    elif option == "--remote":
        options.remote = True
    elif option == "--no-router":
        options.router = False
    elif option == "--cold":
        options.cold = True
    elif option in ("-v", "--verbose"):
        options.verbose = True
    elif option in ("-i", "--interactive"):
        options.interactive = True
    elif option in ("-e", "--env"):
        name = value.partition("=")[0]
        if not name or "\0" in value:
            raise ArgumentError(f"{option} takes NAME=VALUE or NAME, not '{value}'")
        options.env.append(value)


_SECONDS = re.compile(r"[0-9]+(\.[0-9]+)?")


def parse_timeout(text: str) -> float:
    """--timeout's SECONDS: a decimal number above 0, with a fraction or
    not (08 is eight)."""
    if not _SECONDS.fullmatch(text):
        raise ArgumentError(f"--timeout takes a number of seconds, not '{text}'")
    seconds = float(text)
    if seconds <= 0:
        raise ArgumentError(f"--timeout takes more than 0 seconds, not '{text}'")
    return seconds


@dataclass(frozen=True)
class Plan:
    """What a run does, once its arguments are checked."""

    options: Options
    device: devices.Device
    kernel: devices.Kernel
    timeout: float | None
    script: bytes  # /job.sh
    files: tuple[Path, ...]  # into /root: the program first
    libs: tuple[Path, ...]  # --lib
    router: bool
    build: Path | None  # --build
    build_abi: devices.Abi | None  # --build's ABI: the device's only one then
    argv: tuple[str, ...] = ()  # run's and demo's program on the device, with its arguments
    own: own_kernel.Found | None = None  # --kernel-image's kernel, checked
    tools: tuple[tuple[devices.Abi, str], ...] = ()  # Debian's tools for the job: (ABI, package)
    abi: devices.Abi | None = None  # the program's ABI (debug.program_abi)


def plan(options: Options, stdin_is_terminal: bool, terminal_size: tuple[int, int] = (24, 80)) -> Plan:
    """Checks OPTIONS, before anything is built or booted."""
    try:
        device = devices.device(options.arch)
        kernel = devices.kernel(options.kernel)
    except UsageError as error:
        raise ArgumentError(str(error)) from None
    timeout = parse_timeout(options.timeout) if options.timeout is not None else None

    router = options.router
    program = options.program
    if options.strace is not None and options.command != "run":
        raise ArgumentError("--strace goes with run")
    if options.gdb_port is not None:
        if options.command != "gdb":
            raise ArgumentError("--gdb-port goes with gdb")
        if not (options.gdb_port.isdigit() and 1 <= int(options.gdb_port) <= 65535):
            raise ArgumentError(f"--gdb-port takes a port number (1 to 65535), not '{options.gdb_port}'")
        debug.check_port(int(options.gdb_port))
    if options.command in ("run", "gdb"):
        if program is None:
            raise ArgumentError(f"{options.command} needs a PROGRAM")
    elif options.command == "shell":
        if options.args:
            raise ArgumentError("shell takes no arguments")
        if not stdin_is_terminal:
            raise NoTerminal("needs a terminal, and standard input is not one;"
                             " to run a program on the device: quibex-device run PROGRAM")
    elif options.command == "demo":
        if options.args:
            raise ArgumentError("demo takes no arguments")
        program, router = str(image.ON_DEVICE / "demo.sh"), False
    elif not options.command:
        raise ArgumentError("no command (run, gdb, shell or demo)")
    else:
        raise ArgumentError(f"unknown command '{options.command}'")

    own = _own_kernel(options, device)
    files: list[Path] = []
    tools: list[tuple[devices.Abi, str]] = []  # Debian's tools for the job: each ABI's, by its package
    abi = device.primary
    argv: tuple[str, ...] = ()
    if options.command == "shell":
        rows, cols = terminal_size
        script = image.shell_script(device, rows, cols)
    else:
        assert program is not None
        args = options.args if options.command in ("run", "gdb") else own_kernel.demo_args(own, options.kernel_image)
        if os.path.isfile(program):
            program_machine = elf.machine(Path(program))
            if program_machine is not None and device.abi(program_machine) is None:
                # The device whose first ABI it is (arm64's second is arm's).
                hint = "".join(f"; for the {other.name} device: --arch {other.name}"
                               for other in devices.DEVICES.values() if other.primary.machine == program_machine)
                raise UsageError(f"{program} is a program for {image.elf_machine_name(program_machine)},"
                                 f" not for the {device.name} device ({device.machine_names}){hint}")
            kind = "elf" if program_machine is not None else "script"
            files.append(Path(program))
        elif os.path.isdir(program) and "/" in program:
            raise ArgumentError(f"'{program}' is a folder, not a program")
        elif "/" in program:
            raise ArgumentError(f"no file '{program}'")
        else:
            kind, program_machine = "command", None
        under: list[str] = []
        after = before = ""
        # A program's own ABI; a script's busybox's, a command's its own.
        abi = debug.program_abi(device, kind, program_machine, program)
        if options.strace is not None:
            tools.append((abi, "strace"))
            under, after = debug.strace_words(abi, options.strace), debug.STRACE_AFTER
        elif options.command == "gdb":
            tools.append((abi, "gdbserver"))
            under, before = debug.gdbserver_words(abi), debug.GDB_BEFORE
        argv = image.wrapped_argv(image.program_argv(program, args, kind), under, before, after)
        script = image.RUN_SCRIPT

    for option, names in (("--file", options.files), ("--lib", options.libs)):
        for name in names:
            if os.path.isdir(name):
                raise ArgumentError(f"{option} '{name}' is a folder; {option} takes a file")
            if not os.path.isfile(name):
                raise ArgumentError(f"no file '{name}'")
    program_file = bool(files)
    files += [Path(name) for name in options.files]
    _check_places(files, program_file)
    for path in options.pull:
        if not machine.device_path(path):
            raise ArgumentError(f"--pull {path} is the device's / (its whole file system);"
                                " --pull takes a file or folder in it")
    libs = tuple(Path(name) for name in options.libs)
    for lib in libs:
        image.check_lib(lib, device)
    build_dir = Path(options.build) if options.build is not None else None
    build_abi = None
    if build_dir is not None:
        try:
            build_abi = build.check_build(device, build_dir)
        except UsageError as error:
            raise ArgumentError(str(error)) from None
    return Plan(options=options, device=device, kernel=kernel, timeout=timeout, script=script,
                files=tuple(files), libs=libs, router=router, build=build_dir, build_abi=build_abi, own=own,
                tools=tuple(tools), abi=abi, argv=argv)


def _own_kernel(options: Options, device: devices.Device) -> own_kernel.Found | None:
    """--kernel-image FILE, --modules and --kernel-build, checked against
    what the run needs of the kernel."""
    if options.kernel_image is None:
        for option, value in (("--modules", options.modules), ("--kernel-build", options.kernel_build)):
            if value is not None:
                raise ArgumentError(f"{option} goes with --kernel-image")
        return None
    if options.kernel_given:
        raise ArgumentError("--kernel-image and --kernel both say which kernel the device boots: give one")
    image_path = Path(options.kernel_image)
    found = own_kernel.check(device, image_path, Path(options.modules) if options.modules is not None else None)
    kernel_build = Path(options.kernel_build) if options.kernel_build is not None else None
    if kernel_build is not None:
        found = own_kernel.with_build(found, kernel_build)
    refused = own_kernel.refusal(found, image_path,
                                 options.router or options.serve or options.remote or options.command == "demo",
                                 options.remote)
    if refused is not None:
        raise UsageError(refused)
    return found


def _check_places(files: list[Path], program_first: bool) -> None:
    """Each of FILES (PROGRAM first when PROGRAM_FIRST) has its own place in
    /root on the device: a --file of the same name as the program or as
    another --file (not the same file given twice) would take its place."""
    places: dict[str, Path] = {}
    for path in files:
        other = places.setdefault(path.name, path)
        if other is path or _same_file(other, path):
            continue
        what = "the program" if program_first and other is files[0] else f"--file {other}"
        raise ArgumentError(f"--file {path} would take the place of {what} in /root on the device"
                            f" (both are {path.name} there)")


def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _terminal_size() -> tuple[int, int]:
    try:
        size = os.get_terminal_size(0)
        return size.lines, size.columns
    except OSError:
        return 24, 80


def run(options: Options) -> int:
    """Runs the checked command line: returns the exit status."""
    terminal = options.command == "shell" and os.isatty(0)
    checked = plan(options, os.isatty(0), _terminal_size() if terminal else (24, 80))
    device, verbose = checked.device, options.verbose
    # By default each of the device's ABIs has its preset's build; --build
    # DIR gives it DIR's ABI only.
    if checked.build is None or checked.build_abi is None:
        build.check_setup(fetch.cache_dir() / "setup-done", verbose)
        builds = [(abi, build.ensure_build(device, abi, verbose)) for abi in device.abis]
    else:
        builds = [(checked.build_abi, checked.build)]
    try:
        fetched = _own_fetched(checked) if checked.own is not None else fetch.fetch(device, checked.kernel, verbose)
    except Gone as gone:
        raise DeviceError(str(gone)) from None
    tools = []
    for abi, package in checked.tools:
        tool = fetch.fetch_tool(device, abi, package, verbose)
        tools.append((debug.tool_path(abi, package), tool.program, tool.libs))
    extra = []
    if options.command == "gdb":
        if options.gdb_port is None and shutil.which("gdb-multiarch") is None:
            raise DeviceError("no gdb-multiarch on this machine (setup.sh installs it)")
        module = fetch.fetch_virtio_console(device, fetched.kernel_dir, verbose)
        if module is not None:
            extra.append((debug.CONSOLE_MODULE, module))
    tmp: Path | None = None
    try:
        with _signals_blocked():
            tmp = Path(tempfile.mkdtemp(prefix="quibex-device."))
        job = image.Job(script=checked.script, files=checked.files, libs=checked.libs, tools=tuple(tools),
                        extra=tuple(extra))
        inputs = image.Inputs(device=device, builds=tuple(builds), kernel_dir=fetched.kernel_dir,
                              busybox=fetched.busybox)
        built = image.build(job, inputs, fetched.kernel_dir.parent / "images", tmp, verbose)
        if options.command == "gdb":
            return _debug(checked, fetched.kernel_dir, built, tmp)
        return _boot(checked, fetched.kernel_dir, built)
    finally:
        _hold_signals()
        if tmp is not None:
            shutil.rmtree(tmp, ignore_errors=True)


def _own_fetched(checked: Plan) -> fetch.Fetched:
    """--kernel-image's kernel laid out in the cache, and busybox."""
    options = checked.options
    assert checked.own is not None and options.kernel_image is not None
    build_dir = Path(options.kernel_build) if options.kernel_build is not None else None
    kernel_dir = own_kernel.kernel_dir(checked.device, Path(options.kernel_image), checked.own, build_dir,
                                       options.verbose)
    return fetch.Fetched(kernel_dir, fetch.fetch_busybox(checked.device, options.verbose))


@contextmanager
def _signals_blocked() -> Iterator[None]:
    """The stop signals wait until the block is done (one that came then is
    taken on its way out)."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _held(_signum: int, _frame: FrameType | None) -> None:
    pass


def _hold_signals() -> None:
    """From here on a stop signal changes nothing: the boot takes them in its
    event loop while it runs, and one that comes after it, or during the
    clean-up, neither changes the exit status nor leaves anything behind."""
    for signum in STOP_SIGNALS:
        signal.signal(signum, _held)


def _debug(checked: Plan, kernel_dir: Path, built: image.Built, tmp: Path) -> int:
    """gdb PROGRAM: the device with gdbserver, and gdb here (or, with
    --gdb-port, the line that says how to connect); gdb's status."""
    options = checked.options
    assert options.program is not None
    session = debug.session(options.program, options.args, options.gdb_port, options.gdb_args, built.files, tmp)
    try:
        status = _boot(checked, kernel_dir, built, session)
        gdb_status = session.finish()
    finally:
        session.give_back_terminal()
    return status if gdb_status is None else gdb_status


def _boot(checked: Plan, kernel_dir: Path, built: image.Built, debugger: debug.Session | None = None) -> int:
    options = checked.options
    _hold_signals()
    return boot.boot(machine.Boot(
        device=checked.device, kernel_dir=kernel_dir, initrd=built.initrd, job_tar=built.job_tar,
        interactive=options.command == "shell", timeout=checked.timeout,
        state_dir=None if options.cold else kernel_dir.parent / "states", verbose=options.verbose,
        router=checked.router, serve=options.serve, remote=options.remote, pull=tuple(options.pull),
        quiet_boot_line=options.command == "demo", own_kernel=checked.own is not None, debugger=debugger,
        program=_program(checked)))


def _program(checked: Plan) -> ports.Program | None:
    """run's (and demo's) program, with its streams after this process's."""
    options = checked.options
    if options.command == "shell":
        return None
    streams = ports.host_streams(options.interactive)
    return ports.Program(argv=checked.argv, env=tuple(ports.environment(options.env, streams)), streams=streams)


def main(argv: Sequence[str]) -> int:
    """quibex-device ARGV...: the exit status. A failure of this machine's
    (a folder that cannot be written, a full disk) is one line and 125, and
    so is one that nobody foresaw, with the traceback under --verbose."""
    stop_on_signals()
    options = Options()
    try:
        options = parse(argv)
        if options.help:
            try:
                sys.stdout.write(USAGE)
                sys.stdout.flush()
            except OSError as error:
                raise DeviceError(f"standard output: {error.strerror}") from None
            return 0
        return run(options)
    except NoTerminal as error:
        tell(f"quibex-device shell: {error}")
        return error.status
    except ArgumentError as error:
        say(str(error))
        tell("Try 'quibex-device --help'.")
        return error.status
    except Failure as failure:
        if str(failure):
            say(str(failure))
        return failure.status
    except Interrupted as interrupted:
        return interrupted.status
    except OSError as error:
        say(f"{error.filename}: {error.strerror}" if error.filename else str(error))
        return EXIT_DEVICE
    except Exception as error:  # the last resort
        say(f"an unforeseen failure ({type(error).__name__}: {error})"
            + ("" if options.verbose else "; --verbose shows where"))
        if options.verbose:
            traceback.print_exc()
        return EXIT_DEVICE
