# SPDX-License-Identifier: Apache-2.0
"""The fetch's parts that need no network: the checks on the names and
versions that apt's metadata gives, Debian's order of versions, the archive
read from this machine's apt sources, the private apt configuration, the
choice of a kernel's candidates from apt-cache's output, and the tunnel
module's refusal of a package list that is not Debian's."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from quibex_device import archive, fetch, tunnel
from quibex_device.devices import device, kernel
from quibex_device.messages import DeviceError


@pytest.mark.parametrize("text, name, version", [
    ("linux-headers-6.1.0-59-armmp", True, False),
    ("linux-image-6.1.0-59-armmp:armhf", True, False),
    ("busybox-static", True, False),
    ("6.1.195-1", True, True),
    ("6.12.122-1~deb12u1", False, True),
    ("1:1.35.0-4+deb12u1+b1", True, True),
    ("", False, False),
    ("-olinux-source-6.1", False, False),
    ("Linux-source", False, False),
    ("linux-source-6.1;touch${IFS}pwned", False, False),
    ("$(touch pwned)", False, False),
    ("6.1 195", False, False),
    ("6.1.195-1\n", False, False),
    ("~1", False, False),
    ("linux/../../etc", False, False),
])
def test_names_and_versions(text: str, name: bool, version: bool) -> None:
    assert archive.package_name(text) is name
    assert archive.version_name(text) is version


@pytest.mark.parametrize("line, ok", [
    ("linux-source-6.1=6.1.195-1", True),
    ("linux-kbuild-6.1:amd64=6.1.195-1", True),
    ("linux-headers-6.1.0-59-common=6.1.195-1", True),
    ("linux-source-6.1=6.1.195-1;touch${IFS}pwned", False),
    ("linux-source-6.1=$(touch pwned)", False),
    ("-olinux-source-6.1=6.1.195-1", False),
    ("linux-source-6.1=6.1 195", False),
    ("linux-source-6.1", False),
    ("linux-kbuild-6.1:=6.1.195-1", False),
    ("linux-kbuild-6.1:AMD64=6.1.195-1", False),
    ("=6.1.195-1", False),
])
def test_package_pins(line: str, ok: bool) -> None:
    assert archive.package_pin(line) is ok


@pytest.mark.parametrize("older, newer", [
    ("6.1.176-1", "6.1.195-1"),
    ("5.10.223-1", "5.10.262-1"),
    ("6.1.9-1", "6.1.10-1"),
    ("6.12.122-1~deb12u1", "6.12.122-1"),
    ("1.0~rc1", "1.0"),
    ("1.0", "1.0a"),
    ("1.0", "1.0-1"),
    ("1.0-1", "1.0-1+b1"),
    ("9.9-9", "1:1.0-1"),
    ("1.35.0-4+deb12u1", "1.35.0-4+deb12u1+b1"),
])
def test_debian_order_of_versions(older: str, newer: str) -> None:
    assert archive.compare_versions(older, newer) == -1
    assert archive.compare_versions(newer, older) == 1
    assert archive.compare_versions(newer, newer) == 0


SOURCES_LIST = """\
# The machine's own.
deb http://mirror.example/debian/ bookworm main contrib
deb-src http://src.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian \
bookworm-updates main
deb cdrom:[Debian GNU/Linux 12]/ bookworm main
deb [ signed-by=/k.gpg ] http://security.example/debian-security bookworm-security main
"""

DEB822 = """\
Types: deb
# http://snapshot.example/archive/debian/20250520T000000Z
URIs: http://deb.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://src.example/debian
Suites: bookworm

Types: deb
URIs: http://off.example/debian-security
Suites: bookworm-security
Enabled: no

Types: deb
URIs:
 http://deb.example/debian-security
 http://other.example/debian-security
Suites: bookworm-security
Components: main
"""

NOT_DEBIAN_LIST = "deb https://packages.example/apt cloud-sdk-bookworm main\n"
NOT_DEBIAN_SOURCES = "Types: deb\nURIs: https://deb.example/node_20.x\nSuites: nodistro\nComponents: main\n"


def etc_apt(tmp_path: Path, files: dict[str, str]) -> Path:
    """An /etc/apt of FILES (sources.list, sources.list.d/NAME)."""
    etc = tmp_path / "apt"
    (etc / "sources.list.d").mkdir(parents=True)
    for name, text in files.items():
        (etc / name).write_text(text)
    return etc


@pytest.mark.parametrize("files, debian, security", [
    # One-line style: options, a trailing slash, deb-src and cdrom left out.
    ({"sources.list": SOURCES_LIST}, "http://mirror.example/debian", "http://security.example/debian-security"),
    # deb822 style: a comment, deb-src, a disabled entry, several URIs in a folded field.
    ({"sources.list.d/debian.sources": DEB822}, "http://deb.example/debian", "http://deb.example/debian-security"),
    # Another archive's entries first are not Debian's.
    ({"sources.list.d/cloud.list": NOT_DEBIAN_LIST, "sources.list.d/node.sources": NOT_DEBIAN_SOURCES,
      "sources.list.d/zz.sources": DEB822}, "http://deb.example/debian", "http://deb.example/debian-security"),
    # sources.list first, then sources.list.d in the order of its names.
    ({"sources.list": "deb http://first.example/debian bookworm main\n",
      "sources.list.d/a.list": "deb http://second.example/debian bookworm main\n"},
     "http://first.example/debian", "http://first.example/debian-security"),
    # No security entry: the archive's neighbour, as Debian lays it out.
    ({"sources.list.d/a.list": "deb http://proxy.example:3142/debian/ trixie main\n"},
     "http://proxy.example:3142/debian", "http://proxy.example:3142/debian-security"),
    # A mirror list, taken as apt takes it.
    ({"sources.list.d/debian.sources":
      "Types: deb\nURIs: mirror+file:///etc/apt/mirrors/debian.list\nSuites: bookworm\nComponents: main\n\n"
      "Types: deb\nURIs: mirror+file:///etc/apt/mirrors/debian-security.list\nSuites: bookworm-security\n"},
     "mirror+file:///etc/apt/mirrors/debian.list", "mirror+file:///etc/apt/mirrors/debian-security.list"),
])
def test_archive_from_the_machines_apt_sources(tmp_path: Path, files: dict[str, str], debian: str,
                                               security: str) -> None:
    assert archive.archive({}, etc_apt(tmp_path, files)) == archive.Archive(debian, security)


def test_quibex_mirror_goes_first(tmp_path: Path) -> None:
    etc = etc_apt(tmp_path, {"sources.list": SOURCES_LIST})
    assert archive.archive({"QUIBEX_MIRROR": "file:///srv/mirror/"}, etc) == archive.Archive(
        "file:///srv/mirror/debian", "file:///srv/mirror/debian-security")


def test_no_debian_archive_is_said(tmp_path: Path) -> None:
    etc = etc_apt(tmp_path, {"sources.list.d/cloud.list": NOT_DEBIAN_LIST})
    with pytest.raises(DeviceError, match="name no Debian archive: name one with QUIBEX_MIRROR"):
        archive.archive({}, etc)


@pytest.mark.parametrize("release, security_options", [("bookworm", ""), ("bullseye", "arch=amd64,arm64 ")])
def test_private_apt_configuration(tmp_path: Path, release: str, security_options: str) -> None:
    folder = tmp_path / "apt" / release
    apt = archive.Apt(folder, release, archive.Archive("http://a.example/debian", "http://s.example/sec"), False)
    apt.configure()
    keyring = archive.KEYRING
    assert (folder / "sources.list").read_text().splitlines() == [
        f"deb [signed-by={keyring}] http://a.example/debian {release} main",
        f"deb [signed-by={keyring}] http://a.example/debian {release}-updates main",
        f"deb [{security_options}signed-by={keyring}] http://s.example/sec {release}-security main"]
    conf = (folder / "apt.conf").read_text()
    for line in (f'Dir::State "{folder}";', f'Dir::Etc::sourcelist "{folder}/sources.list";',
                 f'Dir::State::status "{folder}/status";', 'Acquire::Languages "none";'):
        assert line in conf.splitlines()
    assert "/etc/apt" not in conf
    assert apt.env["APT_CONFIG"] == str(folder / "apt.conf")
    assert sorted(p.name for p in folder.iterdir()) == ["apt.conf", "archives", "lists", "sources.list", "status"]
    assert not apt.has_lists("arm64")
    (folder / "lists" / f"a.example_debian_dists_{release}_main_binary-arm64_Packages").touch()
    assert apt.has_lists("arm64") and not apt.has_lists("armhf")


# apt-cache's output for arm64's 5.10 on an amd64 machine, as Debian's
# bullseye lists give it: 5.10.262-1 whole in the lists, 5.10.223-1 too,
# 5.10.218-1 without this machine's kbuild, 5.10.209-2 without its source, and
# 5.10.205-1 only as armhf's headers.
HEADERS_MADISON = """\
linux-headers-5.10.0-46-arm64:arm64 | 5.10.262-1 | http://x.example/debian-security bullseye-security/main arm64 \
Packages
linux-headers-5.10.0-32-arm64:arm64 | 5.10.223-1 | http://x.example/debian bullseye/main arm64 Packages
linux-headers-5.10.0-30-arm64:arm64 | 5.10.218-1 | http://x.example/debian bullseye-updates/main arm64 Packages
linux-headers-5.10.0-28-arm64:arm64 | 5.10.209-2 | http://x.example/debian bullseye/main arm64 Packages
linux-headers-5.10.0-27-arm64:armhf | 5.10.205-1 | http://x.example/debian bullseye/main armhf Packages
not a line of madison
linux-headers-5.10.0-26-arm64:arm64 | 5.10.197;rm -rf ~ | http://x.example/debian bullseye/main arm64 Packages
"""


def stanza(abi: str, version: str) -> str:
    return (f"Package: linux-headers-{abi}-arm64\nVersion: {version}\nArchitecture: arm64\n"
            f"Depends: linux-headers-{abi}-common (= {version}), linux-kbuild-5.10 (>= {version}), "
            "linux-compiler-gcc-10-arm\nDescription: headers\n continued\n")


SHOW = "\n".join(stanza(abi, version) for abi, version in (
    ("5.10.0-46", "5.10.262-1"), ("5.10.0-32", "5.10.223-1"), ("5.10.0-30", "5.10.218-1"),
    ("5.10.0-28", "5.10.209-2")))


def madison(rows: list[tuple[str, str, str]]) -> str:
    return "".join(f"{name} | {version} | http://x.example/debian bullseye/main {arch} Packages\n"
                   for name, arch, version in rows)


def found_rows() -> list[tuple[str, str, str]]:
    rows = []
    for abi, version in (("5.10.0-46", "5.10.262-1"), ("5.10.0-32", "5.10.223-1"), ("5.10.0-30", "5.10.218-1"),
                         ("5.10.0-28", "5.10.209-2")):
        rows += [(f"linux-image-{abi}-arm64:arm64", "arm64", version),
                 (f"linux-headers-{abi}-common", "arm64", version)]
        if abi != "5.10.0-30":
            rows.append(("linux-kbuild-5.10", "amd64", version))
        rows.append(("linux-kbuild-5.10:arm64", "arm64", version))
        if abi != "5.10.0-28":
            rows += [("linux-source-5.10", "amd64", version), ("linux-source-5.10", "arm64", version)]
    rows.append(("linux-image-5.10.0-32-arm64-unsigned:arm64", "arm64", "5.10.223-1"))
    return rows


def test_candidates_from_apt_cache_output() -> None:
    headers = fetch.madison_rows(HEADERS_MADISON)
    assert ("linux-headers-5.10.0-46-arm64", "arm64", "5.10.262-1") in headers
    assert not any("rm -rf" in version for _, _, version in headers)
    needs = fetch.depends(SHOW)
    assert needs[("linux-headers-5.10.0-46-arm64", "5.10.262-1")] == [
        "linux-headers-5.10.0-46-common", "linux-kbuild-5.10", "linux-compiler-gcc-10-arm"]
    chosen = fetch.choose(device("arm64"), kernel("5.10"), "amd64", headers, needs,
                          fetch.madison_rows(madison(found_rows())))
    assert [c.version for c in chosen] == ["5.10.262-1", "5.10.223-1"]
    newest, older = chosen
    assert newest.release == "5.10.0-46-arm64"
    assert newest.images == ("linux-image-5.10.0-46-arm64:arm64=5.10.262-1",)
    assert newest.packages == ("linux-headers-5.10.0-46-arm64:arm64=5.10.262-1",
                               "linux-headers-5.10.0-46-common=5.10.262-1",
                               "linux-kbuild-5.10:amd64=5.10.262-1", "linux-source-5.10=5.10.262-1")
    # The unsigned image first: it comes from the same source as the headers.
    assert older.images == ("linux-image-5.10.0-32-arm64-unsigned:arm64=5.10.223-1",
                            "linux-image-5.10.0-32-arm64:arm64=5.10.223-1")
    assert all(archive.package_pin(p) for c in chosen for p in c.images + c.packages)


def test_no_candidates_without_an_image() -> None:
    rows = [row for row in found_rows() if not row[0].startswith("linux-image-")]
    assert fetch.choose(device("arm64"), kernel("5.10"), "amd64", fetch.madison_rows(HEADERS_MADISON),
                        fetch.depends(SHOW), fetch.madison_rows(madison(rows))) == []


@pytest.mark.parametrize("line", [
    "linux-source-6.1=6.1.195-1;touch${IFS}pwned", "linux-source-6.1=$(touch pwned)",
    "-olinux-source-6.1=6.1.195-1", "linux-source-6.1=6.1 195"])
def test_tunnel_refuses_packages_that_are_not_debians(tmp_path: Path, line: str,
                                                      monkeypatch: pytest.MonkeyPatch) -> None:
    kernel_dir = tmp_path / "kernel"
    kernel_dir.mkdir()
    (kernel_dir / "release").write_text("6.1.0-59-amd64\n")
    (kernel_dir / "packages").write_text(f"{line}\nlinux-headers-6.1.0-59-amd64=6.1.195-1\n")
    # Stand-ins that leave a mark if anything runs.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("apt-get", "apt-cache", "dpkg-deb", "make", "tar"):
        (bin_dir / name).write_text(f"#!/bin/sh\ntouch '{tmp_path}/ran-{name}'\n")
        (bin_dir / name).chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    monkeypatch.chdir(tmp_path)
    apt = archive.Apt(tmp_path / "apt", "bookworm", archive.Archive("file:///none/debian", "file:///none/sec"),
                      False)
    with pytest.raises(DeviceError) as refused:
        tunnel.build_module(device("x86_64"), kernel_dir, tmp_path / "sources", apt, tmp_path, False)
    assert str(refused.value) == f"not a Debian PACKAGE[:ARCH]=VERSION line in {kernel_dir / 'packages'}: '{line}'"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bin", "kernel"]
    assert sorted(p.name for p in kernel_dir.iterdir()) == ["packages", "release"]


def test_a_program_that_cannot_run_is_one_line(tmp_path: Path) -> None:
    broken = tmp_path / "apt-cache"
    broken.write_bytes(b"")
    broken.chmod(0o755)
    with pytest.raises(DeviceError, match=f"cannot run {broken}: Exec format error"):
        archive.watch([str(broken)], archive.Ticker("looking"))
