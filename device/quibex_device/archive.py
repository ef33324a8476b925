# SPDX-License-Identifier: Apache-2.0
"""Debian's archive, reached through apt without touching the system's own:
where the archive is (this machine's apt sources, or QUIBEX_MIRROR), the
private apt configuration of each Debian release under the download cache,
apt-get and apt-cache, downloads and their unpacking, the checks on the
names and versions that apt's metadata gives, and the progress lines of the
long steps."""

from __future__ import annotations

import fnmatch
import functools
import lzma
import os
import re
import subprocess
import tarfile
import tempfile
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import IO, cast

from . import cache
from .messages import DeviceError, say
from .processes import child_process

# The keyring of Debian's archive, which the private configurations trust.
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# The architectures of the private package lists.
ARCHITECTURES = ("amd64", "armhf", "arm64")
# The longest silence of a step that takes long: then a line says it goes on.
HEARTBEAT_S = 3.0

# Names and versions from apt's metadata go into file names and apt's
# arguments: only Debian's characters pass.
_PACKAGE = re.compile(r"[a-z0-9][a-z0-9+.:-]*")
_VERSION = re.compile(r"[0-9][A-Za-z0-9.+~:-]*")
_ARCH = re.compile(r"[a-z0-9][a-z0-9-]*")


def package_name(text: str) -> bool:
    """TEXT is a Debian package name (with :ARCH, as apt writes a foreign one)."""
    return _PACKAGE.fullmatch(text) is not None


def version_name(text: str) -> bool:
    """TEXT is a Debian version."""
    return _VERSION.fullmatch(text) is not None


def package_pin(text: str) -> bool:
    """TEXT is PACKAGE[:ARCH]=VERSION, as apt takes a package of one version."""
    name, equals, version = text.partition("=")
    if not equals or not version_name(version):
        return False
    package, colon, arch = name.partition(":")
    return package_name(package) and (not colon or _ARCH.fullmatch(arch) is not None)


def _order(char: str) -> int:
    """A character's weight in dpkg's comparison of the non-digit parts."""
    if char == "~":
        return -1
    if char.isalpha():
        return ord(char)
    return ord(char) + 256


def _compare_part(a: str, b: str) -> int:
    """dpkg's comparison of two upstream versions or revisions."""
    while a or b:
        a_text = re.match(r"[^0-9]*", a)
        b_text = re.match(r"[^0-9]*", b)
        assert a_text is not None and b_text is not None
        x, y = a_text.group(), b_text.group()
        for i in range(max(len(x), len(y))):
            cx = _order(x[i]) if i < len(x) else 0
            cy = _order(y[i]) if i < len(y) else 0
            if cx != cy:
                return -1 if cx < cy else 1
        a, b = a[len(x):], b[len(y):]
        a_num = re.match(r"[0-9]*", a)
        b_num = re.match(r"[0-9]*", b)
        assert a_num is not None and b_num is not None
        nx, ny = int(a_num.group() or 0), int(b_num.group() or 0)
        if nx != ny:
            return -1 if nx < ny else 1
        a, b = a[len(a_num.group()):], b[len(b_num.group()):]
    return 0


def compare_versions(a: str, b: str) -> int:
    """Debian's order of versions A and B (epoch, upstream, revision, ~
    before anything): -1, 0 or 1."""
    def split(version: str) -> tuple[int, str, str]:
        epoch, colon, rest = version.partition(":")
        if not colon:
            epoch, rest = "0", version
        upstream, dash, revision = rest.rpartition("-")
        if not dash:
            upstream, revision = rest, ""
        return int(epoch or 0), upstream, revision

    ea, ua, ra = split(a)
    eb, ub, rb = split(b)
    if ea != eb:
        return -1 if ea < eb else 1
    return _compare_part(ua, ub) or _compare_part(ra, rb)


def without_epoch(version: str) -> str:
    """VERSION without its epoch, as the cache's folders are named."""
    return version.partition(":")[2] or version


# Debian's releases by their code names and suites: a machine's apt source
# with one of these suites is an entry of Debian's archive.
_DEBIAN_SUITE = re.compile(
    r"(jessie|stretch|buster|bullseye|bookworm|trixie|forky|duke|sid|"
    r"oldoldstable|oldstable|stable|testing|unstable|experimental)"
    r"(-updates|-security|-backports|-proposed-updates|/updates)?")


@dataclass(frozen=True)
class Entry:
    """One URI and suite of an apt source ("deb" entries only)."""

    uri: str
    suite: str


def one_line_entries(text: str) -> Iterator[Entry]:
    """The entries of a one-line-style list (sources.list, *.list)."""
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if not words or words[0] != "deb":
            continue
        words = words[1:]
        if words and words[0].startswith("["):
            # Options: [a=b c=d], which may hold blanks only inside the brackets.
            while words and not words[0].endswith("]"):
                words = words[1:]
            words = words[1:]
        if len(words) >= 2:
            yield Entry(words[0].rstrip("/"), words[1])


def deb822_entries(text: str) -> Iterator[Entry]:
    """The entries of a deb822-style list (*.sources)."""
    for stanza in re.split(r"\n[ \t]*\n", text):
        fields: dict[str, str] = {}
        name = ""
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and name:
                fields[name] += " " + line.strip()
                continue
            key, colon, value = line.partition(":")
            if colon:
                name = key.strip().lower()
                fields[name] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                yield Entry(uri.rstrip("/"), suite)


def machine_entries(etc: Path = Path("/etc/apt")) -> Iterator[Entry]:
    """This machine's apt sources, in the order apt reads them."""
    main = etc / "sources.list"
    if main.is_file():
        yield from one_line_entries(main.read_text(errors="replace"))
    parts = etc / "sources.list.d"
    if parts.is_dir():
        for path in sorted(parts.iterdir()):
            if path.suffix == ".list":
                yield from one_line_entries(path.read_text(errors="replace"))
            elif path.suffix == ".sources":
                yield from deb822_entries(path.read_text(errors="replace"))


@dataclass(frozen=True)
class Archive:
    """Debian's archive: its main part and its security part."""

    debian: str
    security: str


def archive_of(entries: Iterable[Entry]) -> Archive | None:
    """The archive of the first Debian entries among ENTRIES: the URI of a
    release or its updates, and that of its security suite (when there is
    none, the main URI's neighbour debian-security, as Debian lays it out)."""
    debian = security = ""
    for entry in entries:
        match = _DEBIAN_SUITE.fullmatch(entry.suite)
        if match is None or entry.uri.startswith("cdrom:"):
            continue
        if match.group(2) in ("-security", "/updates"):
            security = security or entry.uri
        else:
            debian = debian or entry.uri
    if not debian:
        return None
    return Archive(debian, security or re.sub(r"/debian$", "/debian-security", debian))


def archive(env: dict[str, str] | None = None, etc: Path = Path("/etc/apt")) -> Archive:
    """The archive the device's packages come from: QUIBEX_MIRROR (a host
    with debian/ and debian-security/) when set, else the one this machine's
    apt takes its Debian packages from."""
    mirror = (os.environ if env is None else env).get("QUIBEX_MIRROR", "").rstrip("/")
    if mirror:
        return Archive(f"{mirror}/debian", f"{mirror}/debian-security")
    found = archive_of(machine_entries(etc))
    if found is None:
        raise DeviceError(f"this machine's apt sources ({etc}/sources.list, sources.list.d) name no Debian "
                          "archive: name one with QUIBEX_MIRROR (a host with debian/ and debian-security/)")
    return found


@functools.cache
def host_arch() -> str:
    """This machine's Debian architecture, as dpkg names it."""
    return subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          check=True, text=True).stdout.strip()


class Apt:
    """apt of Debian RELEASE with its configuration, lists and state in
    FOLDER (apt/RELEASE of the cache), the archive ARCHIVE: the system's own
    apt and dpkg are left alone."""

    def __init__(self, folder: Path, release: str, archive: Archive, verbose: bool) -> None:
        self.folder = folder
        self.release = release
        self.archive = archive
        self.verbose = verbose
        self.env = dict(os.environ, APT_CONFIG=str(folder / "apt.conf"))

    def configure(self) -> None:
        """Writes the configuration (the release's main component, its
        updates and security), each file renamed into place whole."""
        folder, release = self.folder, self.release
        for sub in ("lists/partial", "archives/partial"):
            (folder / sub).mkdir(parents=True, exist_ok=True)
        (folder / "status").touch()
        # bullseye-security has no armhf lists.
        security = "arch=amd64,arm64 " if release == "bullseye" else ""
        host = host_arch()
        architectures = " ".join(f'"{a}";' for a in (host, *(a for a in ARCHITECTURES if a != host)))
        sources = (f"deb [signed-by={KEYRING}] {self.archive.debian} {release} main\n"
                   f"deb [signed-by={KEYRING}] {self.archive.debian} {release}-updates main\n"
                   f"deb [{security}signed-by={KEYRING}] {self.archive.security} {release}-security main\n")
        try:
            import pwd
            user = pwd.getpwuid(os.getuid()).pw_name
        except KeyError:
            user = str(os.getuid())
        conf = "".join(f"{line}\n" for line in (
            f'Dir::State "{folder}";',
            f'Dir::State::Lists "{folder}/lists";',
            f'Dir::State::status "{folder}/status";',
            f'Dir::Cache "{folder}";',
            f'Dir::Cache::archives "{folder}/archives";',
            f'Dir::Etc::sourcelist "{folder}/sources.list";',
            f'Dir::Etc::sourceparts "{folder}/sources.list.d";',
            f'APT::Architecture "{host}";',
            f"APT::Architectures {{ {architectures} }};",
            'Acquire::Languages "none";',
            f'APT::Sandbox::User "{user}";'))
        for name, text in (("sources.list", sources), ("apt.conf", conf)):
            cache.write(folder / name, text)

    def has_lists(self, arch: str) -> bool:
        """The release's main lists of ARCH are there."""
        return any((self.folder / "lists").glob(f"*_dists_{self.release}_main_binary-{arch}_Packages*"))

    def query(self, args: list[str], ticker: Ticker) -> str:
        """apt-cache ARGS's output (nothing when it fails), a step of
        TICKER's (its first run builds apt's cache of the lists, which takes
        seconds)."""
        with tempfile.TemporaryFile() as out:
            watch(["apt-cache", *args], ticker, env=self.env, log=out, stderr=subprocess.DEVNULL)
            out.seek(0)
            return out.read().decode(errors="replace")

    def run(self, args: list[str], ticker: Ticker, log: Path, cwd: Path | None = None) -> bool:
        """Runs apt-get ARGS, a step of TICKER's, its output added to LOG
        (standard error with verbose); true when it succeeds."""
        quiet = "-q" if self.verbose else "-qq"
        with open(log, "ab") as out:
            status = watch(["apt-get", quiet, *args], ticker, env=self.env, cwd=cwd,
                           log=None if self.verbose else out)
        return status == 0

    def download(self, package: str, into: Path, log: Path) -> bool:
        """Downloads PACKAGE (PACKAGE[:ARCH]=VERSION) into INTO (empty first);
        true when it is there."""
        for old in into.glob("*.deb"):
            old.unlink()
        name, _, version = package.partition("=")
        ticker = Ticker(f"downloading Debian's {name.partition(':')[0]} {version}", lambda: f"{_megabytes(into)} MB")
        return self.run(["download", package], ticker, log, cwd=into) and any(into.glob("*.deb"))


def _megabytes(folder: Path) -> int:
    """The size of the files of FOLDER and its partial/, in MB."""
    total = 0
    for sub in (folder, folder / "partial"):
        try:
            total += sum(entry.stat().st_size for entry in os.scandir(sub) if entry.is_file())
        except OSError:
            pass
    return total // 1000000


_last_line = [time.monotonic()]


def progress(text: str) -> None:
    """A progress line: quibex-device's line TEXT, whose time the tickers
    count from."""
    say(text)
    _last_line[0] = time.monotonic()


class Ticker:
    """The progress lines of a step (WHAT it does, a line's text:
    "downloading …"): tick() says one when the last was a few seconds ago,
    with what DETAIL tells of the step so far."""

    def __init__(self, what: str, detail: Callable[[], str] | None = None) -> None:
        self.what = what
        self.detail = detail
        self.start = time.monotonic()

    def due(self) -> float:
        """The seconds until the next line."""
        return max(0.0, _last_line[0] + HEARTBEAT_S - time.monotonic())

    def tick(self) -> None:
        """Says that the step goes on, if no line has for a few seconds."""
        now = time.monotonic()
        if now - _last_line[0] >= HEARTBEAT_S:
            more = self.detail() if self.detail is not None else ""
            progress(f"still {self.what} ({int(now - self.start)} s{', ' + more if more else ''})")


def watch(args: list[str], ticker: Ticker, *, env: dict[str, str] | None = None, cwd: Path | None = None,
          log: IO[bytes] | None = None, stderr: int = subprocess.STDOUT) -> int:
    """Runs ARGS to its end, a step of TICKER's, and returns its status.
    Its output goes to LOG (standard error when None); a program that cannot
    run (apt missing) is the device's failure, said in a line."""
    try:
        with child_process(args, stdout=log if log is not None else 2, stderr=stderr, cwd=cwd, env=env) as child:
            while True:
                try:
                    return child.wait(timeout=ticker.due() + 0.01)
                except subprocess.TimeoutExpired:
                    ticker.tick()
    except OSError as error:
        raise DeviceError(f"cannot run {args[0]}: {error.strerror}") from None


class _Counted:
    """A pipe read through, counting its bytes."""

    def __init__(self, raw: IO[bytes]) -> None:
        self.raw = raw
        self.count = 0

    def read(self, size: int = -1) -> bytes:
        data = self.raw.read(size)
        self.count += len(data)
        return data


Wanted = Callable[[str], "Path | None"]


def unpack(deb: Path, wanted: Wanted, what: str, *, nested: Callable[[str], bool] | None = None,
           done: Callable[[], bool] | None = None) -> None:
    """Reads the files of the package DEB and writes each whose name WANTED
    maps to a path (NAME.xz decompressed). A file of the package that NESTED
    takes is a tar.xz archive whose own files are read the same way, until
    DONE says that all are there. WHAT is the step, for its progress lines."""
    with child_process(["dpkg-deb", "--fsys-tarfile", str(deb)], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL) as child:
        assert child.stdout is not None
        counted = _Counted(child.stdout)
        ticker = Ticker(what, lambda: f"{counted.count // 1000000} MB read")
        with tarfile.open(fileobj=cast(IO[bytes], counted), mode="r|") as outer:
            for member in outer:
                ticker.tick()
                if not member.isfile():
                    continue
                if nested is not None and nested(member.name):
                    source = outer.extractfile(member)
                    assert source is not None
                    with tarfile.open(fileobj=source, mode="r|xz") as inner:
                        for item in inner:
                            ticker.tick()
                            if item.isfile():
                                _write(inner, item, wanted)
                            if done is not None and done():
                                return
                    continue
                _write(outer, member, wanted)
        child.stdout.read()
        child.stdout.close()
        if child.wait() != 0:
            raise DeviceError(f"cannot read the package {deb.name}")


def _write(archive: tarfile.TarFile, member: tarfile.TarInfo, wanted: Wanted) -> None:
    """Writes MEMBER where WANTED says, if it says."""
    target = wanted(member.name)
    if target is None:
        return
    source = archive.extractfile(member)
    assert source is not None
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(target, "wb") as out:
        if member.name.endswith(".xz"):
            with lzma.LZMAFile(source) as plain:
                while chunk := plain.read(1 << 20):
                    out.write(chunk)
        else:
            while chunk := source.read(1 << 20):
                out.write(chunk)


def matcher(patterns: dict[str, Callable[[str], Path]]) -> Wanted:
    """WANTED for unpack(): for a member whose name matches one of the glob
    PATTERNS, the path that its function makes of the name."""
    def wanted(name: str) -> Path | None:
        for pattern, target in patterns.items():
            if fnmatch.fnmatchcase(name, pattern):
                return target(name)
        return None
    return wanted
