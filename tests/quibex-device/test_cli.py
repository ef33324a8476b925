# SPDX-License-Identifier: Apache-2.0
"""The command line: options before the command and between it and PROGRAM,
each also as --opt=value, PROGRAM's arguments as they are; --timeout as a
decimal number; the checks before anything boots and their messages; the
set-up and build checks that do nothing when nothing changed."""

from __future__ import annotations

import os
import signal
import subprocess
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest
from elf_files import EM_AARCH64, EM_ARM, EM_X86_64, write_elf

from quibex_device import build, cli, debug, devices, fetch, image, machine, processes
from quibex_device.messages import DeviceError, UsageError


@pytest.mark.parametrize("argv, fields", [
    (["run", "prog"], {"command": "run", "program": "prog", "args": []}),
    (["--arch=x86_64", "--kernel", "5.10", "run", "prog", "a"],
     {"arch": "x86_64", "kernel": "5.10", "program": "prog", "args": ["a"]}),
    (["run", "--serve", "--remote", "--no-router", "--cold", "-v", "prog", "--serve", "-v", ""],
     {"serve": True, "remote": True, "router": False, "cold": True, "verbose": True, "program": "prog",
      "args": ["--serve", "-v", ""]}),
    (["--file", "a", "--file=b c", "--lib", "x.so", "--pull=core", "--pull", "logs/", "--build", "b",
      "--timeout=1.5", "run", "p"],
     {"files": ["a", "b c"], "libs": ["x.so"], "pull": ["core", "logs/"], "build": "b", "timeout": "1.5"}),
    (["--file", "--serve", "demo"], {"files": ["--serve"], "command": "demo", "serve": False}),
    (["run", "prog"], {"strace": None}),
    (["run", "--strace", "prog", "--strace=x"], {"strace": [], "program": "prog", "args": ["--strace=x"]}),
    (["--strace=-e trace='network' -s 64", "run", "prog"], {"strace": ["-e", "trace=network", "-s", "64"]}),
    (["gdb", "prog", "a", "--", "-batch", "-ex", "bt", "--"],
     {"command": "gdb", "program": "prog", "args": ["a"], "gdb_args": ["-batch", "-ex", "bt", "--"]}),
    (["--gdb-port", "5039", "gdb", "--serve", "prog", "--serve"],
     {"gdb_port": "5039", "serve": True, "args": ["--serve"], "gdb_args": []}),
    (["shell", "extra"], {"command": "shell", "args": ["extra"]}),
    # "--" ends the options, before the command or after it.
    (["run", "--", "-gen", "-v"], {"command": "run", "program": "-gen", "args": ["-v"], "verbose": False}),
    (["--serve", "--", "run", "--cold"], {"command": "run", "program": "--cold", "serve": True, "cold": False}),
    (["run", "-v", "--", "--file", "a"], {"program": "--file", "args": ["a"], "verbose": True, "files": []}),
    (["run", "prog", "--", "x"], {"program": "prog", "args": ["--", "x"]}),
    (["shell", "--"], {"command": "shell", "args": []}),
    (["--help", "--bogus"], {"help": True}),
    (["-h"], {"help": True}),
])
def test_parse(argv: list[str], fields: dict[str, object]) -> None:
    options = cli.parse(argv)
    for name, value in fields.items():
        assert getattr(options, name) == value, name


@pytest.mark.parametrize("argv, message", [
    (["--bogus", "run", "x"], "unknown option '--bogus'"),
    (["run", "-x", "prog"], "unknown option '-x'"),
    (["--serve=1", "run", "x"], "option '--serve' takes no value"),
    (["--bogus=1"], "option '--bogus' takes no value"),
    (["--arch"], "--arch needs a value"),
    (["--arch=", "run", "x"], "--arch needs a value"),
    (["--timeout", "", "run", "x"], "--timeout needs a value"),
    (["-v=1"], "unknown option '-v=1'"),
    (["--strace=-e 'x", "run", "p"], "--strace=-e 'x: No closing quotation"),
    (["--gdb-port"], "--gdb-port needs a value"),
])
def test_parse_refused(argv: list[str], message: str) -> None:
    with pytest.raises(cli.ArgumentError) as error:
        cli.parse(argv)
    assert str(error.value) == message and error.value.status == 2


@pytest.mark.parametrize("text, seconds", [("1", 1.0), ("08", 8.0), ("010", 10.0), ("1.5", 1.5), ("0.25", 0.25),
                                           ("240", 240.0)])
def test_timeout(text: str, seconds: float) -> None:
    assert cli.parse_timeout(text) == seconds


@pytest.mark.parametrize("text, message", [
    ("abc", "a number of seconds"), ("-1", "a number of seconds"), ("1.5x", "a number of seconds"),
    (".5", "a number of seconds"), ("1.", "a number of seconds"), ("1.2.3", "a number of seconds"),
    ("1e3", "a number of seconds"), (" 1", "a number of seconds"), ("0", "more than 0"), ("0.000", "more than 0"),
])
def test_timeout_refused(text: str, message: str) -> None:
    with pytest.raises(cli.ArgumentError) as error:
        cli.parse_timeout(text)
    assert message in str(error.value) and f"'{text}'" in str(error.value)


def plan(argv: list[str], terminal: bool = False) -> cli.Plan:
    return cli.plan(cli.parse(argv), terminal)


@pytest.mark.parametrize("argv, error, message", [
    (["--arch", "mips", "run", "x"], cli.ArgumentError, "unknown architecture 'mips' (arm, arm64 or x86_64)"),
    (["--kernel", "4.19", "run", "x"], cli.ArgumentError, "unknown kernel '4.19' (5.10, 6.1 or 6.12)"),
    (["--timeout", "08x", "run", "x"], cli.ArgumentError, "--timeout takes a number of seconds, not '08x'"),
    (["run"], cli.ArgumentError, "run needs a PROGRAM"),
    (["shell", "x"], cli.ArgumentError, "shell takes no arguments"),
    (["shell"], cli.NoTerminal, "needs a terminal"),
    (["demo", "x"], cli.ArgumentError, "demo takes no arguments"),
    ([], cli.ArgumentError, "no command (run, gdb, shell or demo)"),
    (["gdb"], cli.ArgumentError, "gdb needs a PROGRAM"),
    (["--strace", "gdb", "x"], cli.ArgumentError, "--strace goes with run"),
    (["--strace", "shell"], cli.ArgumentError, "--strace goes with run"),
    (["--gdb-port", "5039", "run", "x"], cli.ArgumentError, "--gdb-port goes with gdb"),
    (["--gdb-port", "0", "gdb", "x"], cli.ArgumentError, "--gdb-port takes a port number (1 to 65535), not '0'"),
    (["--gdb-port=65536", "gdb", "x"], cli.ArgumentError, "not '65536'"),
    (["--gdb-port=50x", "gdb", "x"], cli.ArgumentError, "not '50x'"),
    (["start"], cli.ArgumentError, "unknown command 'start'"),
    (["run", "./no-such-program"], cli.ArgumentError, "no file './no-such-program'"),
    (["--file", "/no/such/file", "run", "true"], cli.ArgumentError, "no file '/no/such/file'"),
    (["--lib", "/no/such.so", "run", "true"], cli.ArgumentError, "no file '/no/such.so'"),
])
def test_refused_before_the_boot(argv: list[str], error: type[UsageError], message: str) -> None:
    with pytest.raises(error) as refused:
        plan(argv)
    assert message in str(refused.value) and refused.value.status == 2


@pytest.mark.parametrize("path", ["..", "/", "../..", "/root/../..", "./../", "//", "/.."])
def test_pull_of_the_whole_device_refused(path: str) -> None:
    with pytest.raises(cli.ArgumentError) as refused:
        plan(["run", "--pull", path, "true"])
    assert str(refused.value) == (f"--pull {path} is the device's / (its whole file system);"
                                  " --pull takes a file or folder in it")
    assert refused.value.status == 2


@pytest.mark.parametrize("path", [".", "a/..", "/tmp", "../tmp/x", "core"])
def test_pull_of_a_path_in_the_device(path: str) -> None:
    assert plan(["run", "--pull", path, "true"]).options.pull == [path]


def test_a_file_that_would_take_another_s_place(tmp_path: Path) -> None:
    """In /root on the device each file has its base name: a --file of the
    program's name, or of another --file's, would replace it there."""
    for folder in ("a", "b"):
        write_elf(tmp_path / folder / "client", EM_ARM)
    (tmp_path / "a" / "data").write_text("a")
    (tmp_path / "b" / "data").write_text("b")
    program, other = tmp_path / "a" / "client", tmp_path / "b" / "client"
    cases = [
        (["--file", str(other), "run", str(program)],
         f"--file {other} would take the place of the program in /root on the device (both are client there)"),
        (["--file", str(tmp_path / "a" / "data"), "--file", str(tmp_path / "b" / "data"), "run", "true"],
         f"--file {tmp_path / 'b' / 'data'} would take the place of --file {tmp_path / 'a' / 'data'}"
         " in /root on the device (both are data there)"),
        (["--file", str(other), "run", "client"], None),  # a command of the device: no file in /root
        (["--file", str(program), "--file", str(tmp_path / "a" / ".." / "a" / "client"), "run", str(program)],
         None),  # the same file
    ]
    for argv, message in cases:
        if message is None:
            plan(argv)
            continue
        with pytest.raises(cli.ArgumentError) as refused:
            plan(argv)
        assert str(refused.value) == message and refused.value.status == 2


def test_a_folder_is_no_program_nor_file(tmp_path: Path) -> None:
    folder = tmp_path / "adir"
    folder.mkdir()
    for argv, message in [
            (["run", str(folder)], f"'{folder}' is a folder, not a program"),
            (["run", str(folder) + "/"], f"'{folder}/' is a folder, not a program"),
            (["--file", str(folder), "run", "true"], f"--file '{folder}' is a folder; --file takes a file"),
            (["--lib", str(folder), "run", "true"], f"--lib '{folder}' is a folder; --lib takes a file")]:
        with pytest.raises(cli.ArgumentError) as refused:
            plan(argv)
        assert str(refused.value) == message and refused.value.status == 2


@pytest.mark.parametrize("fields, refused", [
    ({}, None),  # a shared object, no SONAME
    ({"soname": "libquibex-ipc.so"}, None),
    # libc runs as a program too, and is a library.
    ({"soname": "libc.so.6", "interpreter": "/lib/ld-linux-armhf.so.3", "kind": 3}, None),
    ({"interpreter": "/lib/ld-linux-armhf.so.3"}, "a program"),  # ET_EXEC
    ({"interpreter": "/lib/ld-linux-armhf.so.3", "kind": 3}, "a program"),  # PIE
    ({"kind": 1}, "no library"),  # an object file
])
def test_a_lib_must_be_a_shared_library(tmp_path: Path, fields: dict[str, object], refused: str | None) -> None:
    lib = write_elf(tmp_path / "libx.so", EM_ARM, **fields)
    argv = ["--lib", str(lib), "run", "true"]
    if refused is None:
        assert plan(argv).libs == (lib,)
        return
    with pytest.raises(UsageError) as error:
        plan(argv)
    assert str(error.value) == f"--lib {lib} is {refused}, not a shared library (ELF ET_DYN with a dynamic section)"
    assert error.value.status == 2


def test_program_of_another_architecture(tmp_path: Path) -> None:
    program = write_elf(tmp_path / "prog", EM_X86_64, wide=True, interpreter="/lib64/ld-linux-x86-64.so.2")
    with pytest.raises(UsageError) as refused:
        plan(["run", str(program)])
    assert str(refused.value) == (f"{program} is a program for Advanced Micro Devices X86-64, not for the arm"
                                  " device (ARM); for the x86_64 device: --arch x86_64")
    assert not isinstance(refused.value, cli.ArgumentError)


@pytest.mark.parametrize("arch, machine, refused", [
    ("arm", EM_AARCH64, "is a program for AArch64, not for the arm device (ARM); for the arm64 device: --arch arm64"),
    ("arm64", EM_X86_64, "is a program for Advanced Micro Devices X86-64, not for the arm64 device"
     " (AArch64 or ARM); for the x86_64 device: --arch x86_64"),
    ("x86_64", EM_ARM, "is a program for ARM, not for the x86_64 device (Advanced Micro Devices X86-64);"
     " for the arm device: --arch arm"),
    ("arm64", EM_AARCH64, None),
    ("arm64", EM_ARM, None),
])
def test_a_program_of_each_abi(tmp_path: Path, arch: str, machine: int, refused: str | None) -> None:
    """The arm64 device runs both ABIs; the others refuse a program of
    another one, and name the device that runs it."""
    program = write_elf(tmp_path / "prog", machine, wide=machine != EM_ARM)
    if refused is None:
        assert plan(["--arch", arch, "run", str(program)]).files == (program,)
        return
    with pytest.raises(UsageError) as error:
        plan(["--arch", arch, "run", str(program)])
    assert str(error.value) == f"{program} {refused}" and error.value.status == 2


@pytest.mark.parametrize("arch, machine, abi", [("arm64", EM_AARCH64, "aarch64"), ("arm64", EM_ARM, "arm"),
                                                ("arm", EM_ARM, "arm"), ("arm", EM_AARCH64, None)])
def test_the_abi_of_a_build_folder(tmp_path: Path, arch: str, machine: int, abi: str | None) -> None:
    """--build DIR gives the device DIR's ABI (its preset's), the only one."""
    write_elf(tmp_path / "libquibex-ipc.so", machine, wide=machine != EM_ARM)
    for tool in ("quibex-client", "quibex-echo-server", "quibex-remote-node"):
        write_elf(tmp_path / "tools" / tool, machine, wide=machine != EM_ARM)
    write_elf(tmp_path / image.AGENT, machine, wide=machine != EM_ARM)
    argv = ["--arch", arch, "--build", str(tmp_path), "run", "true"]
    if abi is None:
        with pytest.raises(cli.ArgumentError) as refused:
            plan(argv)
        assert "is a build for AArch64, not for the arm device (ARM)" in str(refused.value)
        return
    checked = plan(argv)
    assert checked.build_abi is not None and checked.build_abi.preset == abi
    assert checked.build_abi.machine == machine


def test_lib_of_another_architecture(tmp_path: Path) -> None:
    lib = write_elf(tmp_path / "libquibex-ipc.so", EM_X86_64, wide=True)
    with pytest.raises(UsageError) as refused:
        plan(["--lib", str(lib), "run", "true"])
    assert refused.value.status == 2 and "is a library for Advanced Micro Devices X86-64" in str(refused.value)


def test_the_job_script(tmp_path: Path) -> None:
    program = write_elf(tmp_path / "my prog", EM_ARM)
    checked = plan(["run", "--file", str(program), str(program), "a b", ""])
    assert checked.files == (program, program)
    assert checked.script == image.RUN_SCRIPT
    assert checked.argv == ("./my prog", "a b", "")
    assert checked.router
    script = tmp_path / "s.sh"
    script.write_text("echo hi\n")
    assert plan(["run", str(script), "x"]).argv == ("sh", "./s.sh", "x")
    demo = plan(["demo"])
    assert not demo.router and demo.files[0].name == "demo.sh"
    shell = plan(["shell"], terminal=True)
    assert shell.files == () and b"device_foreground sh\n" in shell.script


def test_the_job_script_of_strace_and_gdb(tmp_path: Path) -> None:
    """--strace runs the program under its ABI's strace and sends the trace
    once it has ended, keeping its status; gdb runs it under gdbserver once
    the debugger is connected to the port."""
    program = write_elf(tmp_path / "prog", EM_ARM)
    traced = plan(["--arch", "arm64", "run", "--strace=-e trace=network", str(program), "a"])
    assert [(abi.machine, package) for abi, package in traced.tools] == [(EM_ARM, "strace")]
    wrapper = traced.argv[2]
    assert traced.argv[:2] == ("sh", "-c") and traced.argv[3:] == ("sh", "./prog", "a")
    assert ("/usr/libexec/quibex-device/arm-linux-gnueabihf/strace -f -o /tmp/quibex-device.strace"
            ' -e trace=network "$program" "$@"\n') in wrapper
    assert wrapper.endswith("status=$?\n" + debug.STRACE_AFTER + "exit $status\n")
    command = plan(["--arch", "arm64", "run", "--strace", "quibex-client", "lookup"])
    assert [(abi.machine, package) for abi, package in command.tools] == [(EM_AARCH64, "strace")]
    assert command.argv[3:] == ("sh", "quibex-client", "lookup")
    assert 'program=$(command -v "$1")' in command.argv[2]
    assert plan(["run", str(program)]).argv == ("./prog",)
    # A script's sh, and busybox's commands, are 32-bit ARM's on arm64.
    script = tmp_path / "s.sh"
    script.write_text("ls\n")
    for argv in ([str(script)], ["ls", "-l"]):
        busybox = plan(["--arch", "arm64", "run", "--strace", *argv])
        assert [(abi.machine, package) for abi, package in busybox.tools] == [(EM_ARM, "strace")]
    debugged = plan(["--arch", "x86_64", "gdb", "quibex-client", "lookup", "--", "-batch"])
    assert [(abi.machine, package) for abi, package in debugged.tools] == [(EM_X86_64, "gdbserver")]
    assert debugged.argv[2].startswith("trap : INT QUIT TERM\n" + debug.GDB_BEFORE)
    assert ("/usr/libexec/quibex-device/x86_64-linux-gnu/gdbserver --once --no-startup-with-shell"
            ' /dev/quibex-gdb "$program" "$@"') in debugged.argv[2]
    assert debugged.argv[3:] == ("sh", "quibex-client", "lookup")


def test_build_folder_checked(tmp_path: Path) -> None:
    with pytest.raises(cli.ArgumentError) as refused:
        plan(["--build", str(tmp_path), "run", "true"])
    assert "has no libquibex-ipc.so (built with: cmake --build --preset arm)" in str(refused.value)
    write_elf(tmp_path / "libquibex-ipc.so", EM_X86_64, wide=True)
    for tool in ("quibex-client", "quibex-echo-server", "quibex-remote-node"):
        write_elf(tmp_path / "tools" / tool, EM_X86_64, wide=True)
    with pytest.raises(cli.ArgumentError) as refused:
        plan(["--build", str(tmp_path), "run", "true"])
    assert "has no device/agent/quibex-device-agent" in str(refused.value)
    write_elf(tmp_path / image.AGENT, EM_X86_64, wide=True)
    with pytest.raises(cli.ArgumentError) as refused:
        plan(["--build", str(tmp_path), "run", "true"])
    assert "is a build for Advanced Micro Devices X86-64, not for the arm device (ARM)" in str(refused.value)


def test_main_says_how(capsys: pytest.CaptureFixture[str]) -> None:
    assert cli.main(["--bogus"]) == 2
    assert capsys.readouterr().err == "quibex-device: unknown option '--bogus'\nTry 'quibex-device --help'.\n"
    assert cli.main(["--help"]) == 0
    assert capsys.readouterr().out.startswith("usage: quibex-device [OPTION...] run PROGRAM [ARG...]\n")


def touch(path: Path, seconds: int) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.touch()
    os.utime(path, (seconds, seconds))


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    """A source tree and its build, built after its sources."""
    for name in ("src/quibex-ipc.cpp", "include/quibex-ipc.h", "tools/client.cpp", "cmake/x.cmake",
                 "CMakeLists.txt", "CMakePresets.json"):
        touch(tmp_path / name, 1000)
    for name in ("libquibex-ipc.so", "tools/quibex-client", "tools/quibex-echo-server", "tools/quibex-remote-node",
                 image.AGENT):
        touch(tmp_path / "build" / name, 2000)
    return tmp_path


def test_a_build_of_its_users_is_up_to_date(tree: Path) -> None:
    # Built with cmake --build, never by quibex-device: no stamp, up to date.
    assert not build.stale(tree / "build", tree)
    # A source changed: stale.
    touch(tree / "tools" / "client.cpp", 3000)
    assert build.stale(tree / "build", tree)
    # The user builds again (cmake --build --preset arm): up to date.
    for name in ("libquibex-ipc.so", "tools/quibex-client"):
        touch(tree / "build" / name, 4000)
    assert build.stale(tree / "build", tree)  # a tool older than the change
    for name in ("tools/quibex-echo-server", "tools/quibex-remote-node", image.AGENT):
        touch(tree / "build" / name, 4000)
    assert not build.stale(tree / "build", tree)


def test_a_build_of_its_own(tree: Path) -> None:
    # quibex-device's build, begun after the change, that relinked nothing.
    touch(tree / "src" / "quibex-ipc.cpp", 3000)
    assert build.stale(tree / "build", tree)
    touch(tree / "build" / build.STAMP, 3500)
    assert not build.stale(tree / "build", tree)
    (tree / "build" / "tools" / "quibex-client").unlink()
    assert build.stale(tree / "build", tree)


def test_setup_key(tmp_path: Path) -> None:
    setup = tmp_path / "setup.sh"
    setup.write_text("#!/bin/sh\n")
    status = tmp_path / "status"
    touch(status, 1000)
    key = build.setup_key(setup, (status, tmp_path / "arch"))
    assert build.setup_key(setup, (status, tmp_path / "arch")) == key
    touch(status, 2000)  # a package installed or removed
    assert build.setup_key(setup, (status, tmp_path / "arch")) != key
    key = build.setup_key(setup, (status, tmp_path / "arch"))
    setup.write_text("#!/bin/sh\n# another package\n")
    assert build.setup_key(setup, (status, tmp_path / "arch")) != key


def test_devices_search_debian_folders() -> None:
    assert "/usr/lib/arm-linux-gnueabihf" in devices.DEVICES["arm"].primary.libdirs
    assert "/usr/lib/x86_64-linux-gnu" in devices.DEVICES["x86_64"].primary.libdirs
    arm64 = devices.DEVICES["arm64"]
    assert [(abi.machine, abi.preset, abi.guest_lib, abi.own_lib) for abi in arm64.abis] == [
        (devices.EM_AARCH64, "aarch64", "/lib/aarch64-linux-gnu", "/usr/local/lib64"),
        (devices.EM_ARM, "arm", "/lib/arm-linux-gnueabihf", "/usr/local/lib")]
    assert "/usr/lib/aarch64-linux-gnu" in arm64.primary.libdirs and arm64.busybox_dpkg == "armhf"  # arm's


@pytest.mark.parametrize("output, said", [
    ("[100%] Built target quibex-ipc\n[100%] Built target quibex-client\n", False),
    ("[ 50%] Building CXX object src/CMakeFiles/quibex-ipc.dir/quibex-ipc.cpp.o\n[100%] Linking CXX shared library\n",
     True),
])
def test_build_asks_cmake(tree: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str],
                          output: str, said: bool) -> None:
    """A build that CMake finds up to date is said nowhere; one that builds
    says so as it starts. Either leaves the stamp."""
    asked: list[list[str]] = []

    @contextmanager
    def cmake(args: list[str], **kwargs: Any) -> Iterator[subprocess.Popen[bytes]]:
        asked.append(list(args))
        with processes.child_process(["printf", "%s", output], **kwargs) as child:
            yield child

    monkeypatch.setattr(build, "child_process", cmake)
    build._build(devices.DEVICES["arm"], devices.DEVICES["arm"].primary, tree / "build", False)
    assert asked == [["cmake", "--build", "--preset", "arm", "--target", "quibex-ipc", "quibex-client",
                      "quibex-echo-server", "quibex-remote-node", "quibex-device-agent"]]
    assert ("building the library and the tools" in capsys.readouterr().err) == said
    assert (tree / "build" / build.STAMP).is_file()


@pytest.mark.parametrize("text", ["2147484", "99999999999", "9" * 400, "1" * 300 + ".5"])
def test_a_large_timeout_is_taken(text: str) -> None:
    """Any number of seconds: one beyond what the clock counts is no limit
    in practice (the event loop waits in steps)."""
    assert cli.parse_timeout(text) >= 2147484


DEVICE = Path(__file__).resolve().parent.parent.parent / "device" / "quibex-device"


@pytest.mark.parametrize("argv, redirect, status, err", [
    (["--help"], ">&-", 125, "quibex-device: standard output: Bad file descriptor\n"),
    (["--help"], ">/dev/full", 125, "quibex-device: standard output: No space left on device\n"),
    (["--help"], "<&-", 0, ""),
    (["--bogus"], "2>/dev/full", 2, None),
    (["--bogus"], "2>&-", 2, None),
    (["--bogus"], ">&- <&-", 2, "quibex-device: unknown option '--bogus'\nTry 'quibex-device --help'.\n"),
])
def test_closed_or_full_standard_streams(
        tmp_path: Path, argv: list[str], redirect: str, status: int, err: str | None) -> None:
    """quibex-device with a standard descriptor closed or on a full disk:
    its status and at most one line, never a traceback."""
    with (tmp_path / "err").open("wb") as said:
        got = subprocess.run(["sh", "-c", f'"$0" "$@" {redirect}', str(DEVICE), *argv], stdout=subprocess.DEVNULL,
                             stderr=said, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"), check=False)
    assert got.returncode == status
    if err is not None:
        assert (tmp_path / "err").read_text() == err


def _python_catching_sigint_alone(pid: int) -> bool:
    """Whether process PID is Python (no longer the sh and env that exec it)
    with a handler of SIGINT and none of SIGTERM, from /proc."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)
    caught = int(fields["SigCgt"], 16)
    return fields["Name"].startswith("python") and bool(caught >> (signal.SIGINT - 1) & 1) \
        and not caught >> (signal.SIGTERM - 1) & 1


def test_a_sigint_as_python_starts() -> None:
    """A SIGINT once Python has its own SIGINT handler and before
    quibex-device has its handlers (it catches SIGTERM too, Python does
    not): where no code of quibex-device's can catch a KeyboardInterrupt.
    The process is stopped there, and sent the SIGINT: it ends with 130,
    in silence."""
    quiet = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for _ in range(20):  # until one run is caught in that moment
        run = subprocess.Popen([str(DEVICE), "--help"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=quiet)
        try:
            sent = False
            while run.poll() is None and not sent:
                try:
                    if _python_catching_sigint_alone(run.pid):
                        os.kill(run.pid, signal.SIGSTOP)
                        if _python_catching_sigint_alone(run.pid):
                            os.kill(run.pid, signal.SIGINT)
                            sent = True
                        os.kill(run.pid, signal.SIGCONT)
                except (OSError, KeyError, ValueError):
                    pass
            _, err = run.communicate(timeout=30)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        if sent:
            assert b"Traceback" not in err and b"KeyboardInterrupt" not in err, err.decode()
            assert run.returncode == 128 + signal.SIGINT
            return
    pytest.fail("no run was caught between Python's SIGINT handler and quibex-device's")


def test_the_last_resort(capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch) -> None:
    """A failure that nobody foresaw: one line and 125, the traceback with
    --verbose."""
    def run(_options: cli.Options) -> int:
        raise KeyError("surprise")
    monkeypatch.setattr(cli, "run", run)
    assert cli.main(["run", "true"]) == 125
    assert capsys.readouterr().err == (
        "quibex-device: an unforeseen failure (KeyError: 'surprise'); --verbose shows where\n")
    assert cli.main(["--verbose", "run", "true"]) == 125
    err = capsys.readouterr().err
    assert err.startswith("quibex-device: an unforeseen failure (KeyError: 'surprise')\nTraceback")


def test_a_failure_of_this_machine_is_one_line(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                               monkeypatch: pytest.MonkeyPatch) -> None:
    def run(_options: cli.Options) -> int:
        raise PermissionError(13, "Permission denied", str(tmp_path / "x"))
    monkeypatch.setattr(cli, "run", run)
    assert cli.main(["run", "true"]) == 125
    assert capsys.readouterr().err == f"quibex-device: {tmp_path / 'x'}: Permission denied\n"


def test_a_cache_that_cannot_be_written(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """A cache that needs a download and cannot take it (here a file in the
    way, which root cannot write into either): one line."""
    (tmp_path / "file").write_text("")
    monkeypatch.setenv("QUIBEX_CACHE", str(tmp_path / "file" / "cache"))
    with pytest.raises(DeviceError) as error:
        fetch.fetch(devices.DEVICES["arm"], devices.kernel("6.1"))
    assert str(error.value) == (f"the download cache {tmp_path / 'file' / 'cache'} cannot be written"
                                " (Not a directory), and the arm device's kernel 6.1 or busybox is not in it"
                                " yet (QUIBEX_CACHE names another cache)")


def test_a_deleted_current_folder(tmp_path: Path) -> None:
    """The run's plan and boot need no current folder (--pull's needs it
    only when it writes there)."""
    gone = tmp_path / "gone"
    gone.mkdir()
    here = os.getcwd()
    os.chdir(gone)
    try:
        gone.rmdir()
        checked = plan(["run", "echo", "x"])
        boot = machine.Boot(device=checked.device, kernel_dir=tmp_path, initrd=tmp_path, job_tar=tmp_path,
                            interactive=False, timeout=None, state_dir=None, verbose=False, router=True,
                            serve=False, remote=False)
        assert boot.pull_into == Path(".")
    finally:
        os.chdir(here)


def test_a_moved_checkout(tmp_path: Path) -> None:
    """A build folder whose CMake cache names another checkout: said, and
    configured anew."""
    top, build_folder = tmp_path / "top", tmp_path / "top" / "build"
    build_folder.mkdir(parents=True)
    assert build.made_elsewhere(build_folder, top) is None
    cache = build_folder / "CMakeCache.txt"
    cache.write_text(f"CMAKE_CACHEFILE_DIR:INTERNAL={build_folder}\nCMAKE_HOME_DIRECTORY:INTERNAL={top}\n")
    assert build.made_elsewhere(build_folder, top) is None
    cache.write_text("CMAKE_CACHEFILE_DIR:INTERNAL=/old/top/build\nCMAKE_HOME_DIRECTORY:INTERNAL=/old/top\n")
    assert build.made_elsewhere(build_folder, top) == "/old/top"
    # The build folder alone moved (a copy of it).
    cache.write_text(f"CMAKE_CACHEFILE_DIR:INTERNAL=/old/build\nCMAKE_HOME_DIRECTORY:INTERNAL={top}\n")
    assert build.made_elsewhere(build_folder, top) == "/old/build"
