# SPDX-License-Identifier: Apache-2.0
"""The device's image and its job: the quoting of arguments into /job.sh
(run through this machine's sh), the search for a program's libraries
(RUNPATH, $ORIGIN, RPATH, paths with any characters, the folders of the
architecture, a library of another architecture passed over, one found
nowhere), --lib, and the image's reproducibility and its key."""

from __future__ import annotations

import dataclasses
import io
import os
import subprocess
import tarfile
from pathlib import Path

import pytest
from elf_files import EM_AARCH64, EM_ARM, EM_X86_64, write_elf

from quibex_device import devices, image
from quibex_device.messages import DeviceError, UsageError

INTERP = "/lib/ld-linux-armhf.so.3"

# Arguments that the shell once changed on their way: escapes of echo, a
# trailing newline, the empty word, quotes, a byte that is no UTF-8.
ARGUMENTS = [
    ["a\\tb", "c\\\\d", "e\\cf"],
    ["trailing\n", "", "  two  spaces  "],
    ["it's", '"double"', "$(id) `id` * ~ ; & | < >"],
    [os.fsdecode(b"\xff\xfe"), "-n", "--"],
]


@pytest.mark.parametrize("args", ARGUMENTS)
def test_arguments_go_as_they_are(args: list[str]) -> None:
    assert image.program_argv("printf", ["[%s]\\n", *args], "command") == ("printf", "[%s]\\n", *args)
    name = "my script's name & more"
    assert image.program_argv(f"/here/elsewhere/{name}", args, "script") == ("sh", f"./{name}", *args)
    assert image.program_argv("bin/prog", args, "elf") == ("./prog", *args)


@pytest.fixture
def arm(tmp_path: Path) -> devices.Abi:
    """The arm device's ABI, with this test's folders as the machine's
    folders of its libraries: a toolchain's, and Debian's after it."""
    return dataclasses.replace(devices.DEVICES["arm"].primary,
                               libdirs=(str(tmp_path / "toolchain"), str(tmp_path / "debian")))


@pytest.fixture
def build(tmp_path: Path) -> Path:
    """A build folder: the library and the tools, which need libc and liblog."""
    folder = tmp_path / "build"
    write_elf(tmp_path / "toolchain" / "libc.so.6", needed=())
    write_elf(tmp_path / "toolchain" / INTERP.rsplit("/", 1)[1])
    write_elf(tmp_path / "debian" / "liblog.so.0", needed=("libc.so.6",))
    write_elf(folder / "libquibex-ipc.so", needed=("liblog.so.0", "libc.so.6"))
    for tool in image.DEVICE_TOOLS:
        write_elf(folder / "tools" / tool, needed=("libquibex-ipc.so", "libc.so.6"), runpath=str(folder),
                  interpreter=INTERP)
    write_elf(folder / image.AGENT, needed=())
    return folder


@pytest.fixture
def inputs(tmp_path: Path, arm: devices.Abi, build: Path) -> image.Inputs:
    kernel = tmp_path / "kernel"
    (kernel / "virtio").mkdir(parents=True)
    for module in ("qrtr.ko", "qrtr-tun.ko", "virtio/virtio_blk.ko"):
        (kernel / module).write_bytes(b"module " + module.encode())
    busybox = tmp_path / "busybox"
    busybox.write_bytes(b"busybox")
    busybox.chmod(0o755)
    return image.Inputs(device=dataclasses.replace(devices.DEVICES["arm"], abis=(arm,)), builds=((arm, build),),
                        kernel_dir=kernel, busybox=busybox)


def job_files(built: image.Built) -> dict[str, bytes]:
    with tarfile.open(built.job_tar) as tar:
        return {member.name: (tar.extractfile(member) or io.BytesIO()).read() for member in tar if member.isfile()}


def test_the_image(tmp_path: Path, inputs: image.Inputs) -> None:
    initrd, tree = image.image(inputs, None, tmp_path, False)
    assert set(tree.files) == {
        "init", "lib/quibex-device.sh", "bin/busybox", "lib/modules/qrtr.ko", "lib/modules/qrtr-tun.ko",
        "lib/modules/virtio/virtio_blk.ko", "usr/bin/quibex-client", "usr/bin/quibex-echo-server",
        "usr/bin/quibex-remote-node", "usr/bin/quibex-device-agent", "lib/arm-linux-gnueabihf/libquibex-ipc.so",
        "lib/arm-linux-gnueabihf/liblog.so.0", "lib/arm-linux-gnueabihf/libc.so.6", INTERP[1:]}
    assert tree.files["lib/arm-linux-gnueabihf/liblog.so.0"] == tmp_path / "debian" / "liblog.so.0"
    listing = subprocess.run(["cpio", "-t", "--quiet"], stdin=open(initrd, "rb"), stdout=subprocess.PIPE,
                             check=True).stdout.decode().split()
    assert set(tree.files) <= set(listing) and {"proc", "sys", "dev", "tmp", "root"} <= set(listing)


def test_the_image_is_reproducible_and_kept(tmp_path: Path, inputs: image.Inputs,
                                            monkeypatch: pytest.MonkeyPatch) -> None:
    cache = tmp_path / "images"
    first, _ = image.image(inputs, cache, tmp_path, False)
    data = first.read_bytes()
    assert image.cpio(image.Tree()) != data
    # Kept: not built again while its inputs are as they were.
    monkeypatch.setattr(image, "cpio", lambda *args, **kwargs: pytest.fail("built again"))
    again, _ = image.image(inputs, cache, tmp_path, False)
    assert again == first and again.read_bytes() == data
    monkeypatch.undo()
    # Built anew, byte for byte the same, elsewhere.
    other, _ = image.image(inputs, None, tmp_path, False)
    assert other != first and other.read_bytes() == data


def test_the_image_key(tmp_path: Path, inputs: image.Inputs) -> None:
    cache = tmp_path / "images"
    first, _ = image.image(inputs, cache, tmp_path, False)
    # A tool built again: another key.
    tool = inputs.build / "tools" / "quibex-client"
    tool.write_bytes(tool.read_bytes() + b"\0")
    second, _ = image.image(inputs, cache, tmp_path, False)
    assert second != first
    # A library that a tool needs, changed: its kept image no longer holds.
    libc = tmp_path / "toolchain" / "libc.so.6"
    stat = libc.stat()
    os.utime(libc, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
    third, _ = image.image(inputs, cache, tmp_path, False)
    assert third == second  # the same key, built again
    assert third.stat().st_mtime_ns >= stat.st_mtime_ns


def build_job(tmp_path: Path, inputs: image.Inputs, files: list[Path], libs: list[Path] = [],
              verbose: bool = False) -> dict[str, bytes]:
    script = image.RUN_SCRIPT if files else b""
    built = image.build(image.Job(script=script, files=tuple(files), libs=tuple(libs)), inputs, None,
                        tmp_path, verbose)
    return job_files(built)


@pytest.mark.parametrize("folder", ["plain", "with space", "a&b", "a|b", "it's", "tab\there", "$HOME", "x\\y"])
def test_origin(tmp_path: Path, inputs: image.Inputs, folder: str) -> None:
    """A program's own library, through $ORIGIN, whatever its folder's name:
    in /usr/local/lib, since the device has another file of that name."""
    program = write_elf(tmp_path / folder / "client", needed=("libquibex-ipc.so", "libc.so.6"),
                        runpath="$ORIGIN/own", interpreter=INTERP)
    own = write_elf(tmp_path / folder / "own" / "libquibex-ipc.so", needed=("libc.so.6", "libown.so"),
                    runpath="$ORIGIN")
    theirs = write_elf(tmp_path / folder / "own" / "libown.so", needed=())
    files = build_job(tmp_path, inputs, [program])
    assert files["usr/local/lib/libquibex-ipc.so"] == own.read_bytes()
    # What its own library needs, through the library's own RUNPATH.
    assert files["lib/arm-linux-gnueabihf/libown.so"] == theirs.read_bytes()
    assert files["root/client"] == program.read_bytes()


def test_runpath_ahead_of_the_build_and_the_same_file(tmp_path: Path, inputs: image.Inputs,
                                                      capsys: pytest.CaptureFixture[str]) -> None:
    # The build's own library: the device has it; nothing added.
    program = write_elf(tmp_path / "prog", needed=("libquibex-ipc.so", "libc.so.6"), interpreter=INTERP)
    assert set(build_job(tmp_path, inputs, [program], verbose=True)) == {"job.sh", "root/prog"}
    assert "prog gets libquibex-ipc.so: the device's /lib/arm-linux-gnueabihf/libquibex-ipc.so" in \
        capsys.readouterr().err
    # ${ORIGIN} and an absolute folder, first.
    lib = write_elf(tmp_path / "ship" / "libextra.so")
    program = write_elf(tmp_path / "prog2", needed=("libextra.so",), runpath="/nowhere:${ORIGIN}/ship")
    files = build_job(tmp_path, inputs, [program])
    assert files["lib/arm-linux-gnueabihf/libextra.so"] == lib.read_bytes()


def test_rpath_is_inherited(tmp_path: Path, inputs: image.Inputs) -> None:
    write_elf(tmp_path / "r" / "liba.so", needed=("libb.so",))
    write_elf(tmp_path / "r" / "libb.so")
    program = write_elf(tmp_path / "prog", needed=("liba.so",), rpath=str(tmp_path / "r"))
    assert {"lib/arm-linux-gnueabihf/liba.so", "lib/arm-linux-gnueabihf/libb.so"} <= set(
        build_job(tmp_path, inputs, [program]))


def test_debian_folder_and_another_architecture(tmp_path: Path, inputs: image.Inputs) -> None:
    # The toolchain's folder has an x86_64 file of the name: passed over, as
    # the loader does, for the one in Debian's folder of the architecture.
    write_elf(tmp_path / "toolchain" / "libz.so.1", EM_X86_64, wide=True)
    debian = write_elf(tmp_path / "debian" / "libz.so.1")
    program = write_elf(tmp_path / "prog", needed=("libz.so.1",))
    assert build_job(tmp_path, inputs, [program])["lib/arm-linux-gnueabihf/libz.so.1"] == debian.read_bytes()


def test_a_library_found_nowhere(tmp_path: Path, inputs: image.Inputs) -> None:
    program = write_elf(tmp_path / "my dir" / "prog", needed=("libnowhere.so.3",), runpath="$ORIGIN/lib")
    with pytest.raises(UsageError) as refused:
        build_job(tmp_path, inputs, [program])
    assert refused.value.status == 2
    assert f"{program} needs libnowhere.so.3, which is in none of: {tmp_path}/my dir/lib, " in str(refused.value)


def test_a_device_library_found_nowhere(tmp_path: Path, inputs: image.Inputs) -> None:
    (tmp_path / "debian" / "liblog.so.0").unlink()
    with pytest.raises(DeviceError) as failed:
        image.image(inputs, None, tmp_path, False)
    assert failed.value.status == 125 and "needs liblog.so.0" in str(failed.value)


def test_lib_for_a_script(tmp_path: Path, inputs: image.Inputs) -> None:
    """--lib goes to /usr/local/lib whatever links it, with what it needs;
    a program that links it gets it instead of its RUNPATH's."""
    lib = write_elf(tmp_path / "mine" / "libquibex-ipc.so", needed=("libc.so.6", "libmine.so"),
                    runpath="$ORIGIN")
    write_elf(tmp_path / "mine" / "libmine.so")
    script = tmp_path / "script.sh"
    script.write_text("quibex-client lookup\n")
    files = build_job(tmp_path, inputs, [script], [lib])
    assert files["usr/local/lib/libquibex-ipc.so"] == lib.read_bytes()
    assert "lib/arm-linux-gnueabihf/libmine.so" in files
    write_elf(tmp_path / "p" / "own" / "libquibex-ipc.so")
    program = write_elf(tmp_path / "p" / "prog", needed=("libquibex-ipc.so",), runpath="$ORIGIN/own")
    assert build_job(tmp_path, inputs, [program], [lib])["usr/local/lib/libquibex-ipc.so"] == lib.read_bytes()


@pytest.mark.parametrize("machine, wide, refused", [(EM_ARM, False, None), (EM_X86_64, True, "is a library for"),
                                                    (None, False, "is no ELF shared library")])
def test_check_lib(tmp_path: Path, machine: int | None, wide: bool, refused: str | None) -> None:
    path = tmp_path / "libquibex-ipc.so"
    if machine is None:
        path.write_text("not a library\n")
    else:
        write_elf(path, machine, wide=wide)
    if refused is None:
        image.check_lib(path, devices.DEVICES["arm"])
        return
    with pytest.raises(UsageError) as error:
        image.check_lib(path, devices.DEVICES["arm"])
    assert error.value.status == 2 and refused in str(error.value)


def test_job_tar_names(tmp_path: Path, inputs: image.Inputs) -> None:
    name = os.fsdecode(b"prog \xff & | ;")
    program = write_elf(tmp_path / name, needed=("libc.so.6",))
    files = build_job(tmp_path, inputs, [program])
    assert os.fsencode(f"root/{name}") in {os.fsencode(n) for n in files}


INTERP64 = "/lib/ld-linux-aarch64.so.1"


@pytest.fixture
def both(tmp_path: Path, inputs: image.Inputs) -> image.Inputs:
    """The arm64 device with both ABIs: an AArch64 build first, the 32-bit
    ARM build (the inputs fixture's) beside it."""
    arm64 = devices.DEVICES["arm64"]
    aarch64 = dataclasses.replace(arm64.abis[0], libdirs=(str(tmp_path / "a64"),))
    arm = dataclasses.replace(arm64.abis[1], libdirs=inputs.abi.libdirs)
    folder = tmp_path / "build64"
    write_elf(tmp_path / "a64" / "libc.so.6", EM_AARCH64, wide=True)
    write_elf(tmp_path / "a64" / INTERP64.rsplit("/", 1)[1], EM_AARCH64, wide=True)
    write_elf(tmp_path / "a64" / "liblog.so.0", EM_AARCH64, needed=("libc.so.6",), wide=True)
    write_elf(folder / "libquibex-ipc.so", EM_AARCH64, needed=("liblog.so.0", "libc.so.6"), wide=True)
    for tool in image.DEVICE_TOOLS:
        write_elf(folder / "tools" / tool, EM_AARCH64, needed=("libquibex-ipc.so", "libc.so.6"),
                  runpath=str(folder), interpreter=INTERP64, wide=True)
    write_elf(folder / image.AGENT, EM_AARCH64, needed=(), wide=True)
    return dataclasses.replace(inputs, device=dataclasses.replace(arm64, abis=(aarch64, arm)),
                               builds=((aarch64, folder), (arm, inputs.build)))


def test_the_image_of_both_abis(tmp_path: Path, both: image.Inputs) -> None:
    """AArch64's tools on PATH, arm's in /usr/arm-linux-gnueabihf/bin; each
    ABI's library, its libraries and its loader in its own folders."""
    _, tree = image.image(both, None, tmp_path, False)
    for tool in image.DEVICE_TOOLS:
        assert tree.files[f"usr/bin/{tool}"] == tmp_path / "build64" / "tools" / tool
        assert tree.files[f"usr/arm-linux-gnueabihf/bin/{tool}"] == tmp_path / "build" / "tools" / tool
    for lib, host in [("aarch64-linux-gnu/libquibex-ipc.so", "build64/libquibex-ipc.so"),
                      ("aarch64-linux-gnu/liblog.so.0", "a64/liblog.so.0"),
                      ("aarch64-linux-gnu/libc.so.6", "a64/libc.so.6"),
                      ("arm-linux-gnueabihf/libquibex-ipc.so", "build/libquibex-ipc.so"),
                      ("arm-linux-gnueabihf/liblog.so.0", "debian/liblog.so.0"),
                      ("arm-linux-gnueabihf/libc.so.6", "toolchain/libc.so.6")]:
        assert tree.files[f"lib/{lib}"] == tmp_path / host
    assert tree.files[INTERP64[1:]] == tmp_path / "a64" / INTERP64.rsplit("/", 1)[1]
    assert tree.files[INTERP[1:]] == tmp_path / "toolchain" / INTERP.rsplit("/", 1)[1]


def test_each_program_gets_the_libraries_of_its_abi(tmp_path: Path, both: image.Inputs) -> None:
    """A program of either ABI: the device's library of its ABI, or its own
    (RUNPATH, --lib) in its ABI's folder of the job's own libraries."""
    arm = write_elf(tmp_path / "p32" / "prog32", EM_ARM, needed=("libquibex-ipc.so",), runpath="$ORIGIN/own",
                    interpreter=INTERP)
    own32 = write_elf(tmp_path / "p32" / "own" / "libquibex-ipc.so", EM_ARM, needed=("libc.so.6",))
    a64 = write_elf(tmp_path / "p64" / "prog64", EM_AARCH64, needed=("libquibex-ipc.so",), runpath="$ORIGIN/own",
                    interpreter=INTERP64, wide=True)
    own64 = write_elf(tmp_path / "p64" / "own" / "libquibex-ipc.so", EM_AARCH64, needed=("libc.so.6",), wide=True)
    files = build_job(tmp_path, both, [arm, a64])
    assert files["usr/local/lib/libquibex-ipc.so"] == own32.read_bytes()
    assert files["usr/local/lib64/libquibex-ipc.so"] == own64.read_bytes()
    # The device's own: nothing added, for either.
    plain32 = write_elf(tmp_path / "plain32", EM_ARM, needed=("libquibex-ipc.so", "libc.so.6"), interpreter=INTERP)
    plain64 = write_elf(tmp_path / "plain64", EM_AARCH64, needed=("libquibex-ipc.so", "libc.so.6"),
                        interpreter=INTERP64, wide=True)
    assert set(build_job(tmp_path, both, [plain32, plain64])) == {"job.sh", "root/plain32", "root/plain64"}
    # --lib of each ABI, each in its folder, and a program of each gets its own.
    files = build_job(tmp_path, both, [plain32, plain64], [own32, own64])
    assert files["usr/local/lib/libquibex-ipc.so"] == own32.read_bytes()
    assert files["usr/local/lib64/libquibex-ipc.so"] == own64.read_bytes()
