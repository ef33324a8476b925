# SPDX-License-Identifier: Apache-2.0
"""A user's own kernel, stood in for by Debian's of the download cache:
python3 own_kernel_files.py ARCH KERNEL OUT writes OUT/vmlinuz (the cache's
image), OUT/modules (lib/modules/RELEASE as make modules_install leaves it:
the router's, the tunnel endpoint's and the virtio modules of the cache, a
modules.builtin of the virtio ones that Debian builds in, modules.order),
OUT/modules.tar.gz (the same as a tar), OUT/no-router (the modules without
qrtr.ko) and OUT/no-tunnel (without qrtr-tun.ko). With --kernel-build also
OUT/kernel-build, the kernel's build folder as --kernel-build takes it:
Debian's headers of the kernel (downloaded as the cache's fetch does), with
a source link to the router's sources of the cache. Exits with 77 when
Debian's archive no longer has the kernel (the fetch says so), 1 when the
headers cannot be downloaded."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(TOP / "device"))

from quibex_device import archive, devices, fetch, tunnel  # noqa: E402
from quibex_device.archive import Apt  # noqa: E402
from quibex_device.fetch import VIRTIO_MODULES  # noqa: E402


def modules_folder(kernel_dir: Path, out: Path, router: bool = True, tunnel: bool = True) -> None:
    """OUT/lib/modules/RELEASE of the cache's kernel folder KERNEL_DIR."""
    release = (kernel_dir / "release").read_text().strip()
    root = out / "lib" / "modules" / release
    files = {}
    if router:
        files["kernel/net/qrtr/qrtr.ko"] = kernel_dir / "qrtr.ko"
    if tunnel:
        files["updates/qrtr-tun.ko"] = kernel_dir / "qrtr-tun.ko"
    builtin = []
    for module in VIRTIO_MODULES:
        where = "block" if module == "virtio_blk" else "virtio"
        name = f"kernel/drivers/{where}/{module}.ko"
        if (kernel_dir / "virtio" / f"{module}.ko").is_file():
            files[name] = kernel_dir / "virtio" / f"{module}.ko"
        else:
            builtin.append(name)
    for name, source in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, root / name)
    (root / "modules.builtin").write_text("".join(f"{name}\n" for name in builtin))
    (root / "modules.order").write_text("".join(f"{name}\n" for name in files))


def kernel_build(kernel: str, kernel_dir: Path, out: Path) -> bool:
    """OUT/kernel-build: the kernel's build folder, from its Debian headers
    (what KERNEL_DIR's packages name) and the router's sources of the
    cache. False when a package cannot be downloaded."""
    cache = fetch.cache_dir()
    source, packages = tunnel.read_packages(kernel_dir / "packages")
    version = source.partition("=")[2]
    apt = Apt(cache / "apt" / devices.KERNELS[kernel].suite, devices.KERNELS[kernel].suite, archive.archive(), False)
    apt.configure()
    root = out / "build-root"
    downloads = out / "downloads"
    for package in packages:
        downloads.mkdir()
        if not apt.download(package, downloads, out / "apt.log"):
            print(f"cannot download {package}", file=sys.stderr)
            return False
        for deb in downloads.glob("*.deb"):
            subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        shutil.rmtree(downloads)
    release = (kernel_dir / "release").read_text().strip()
    headers = root / "usr" / "src" / f"linux-headers-{release}"
    makefile = headers / "Makefile"
    makefile.write_text(makefile.read_text().replace("/usr/src/", f"{root}/usr/src/"))
    sources = out / "linux" / "net" / "qrtr"
    sources.mkdir(parents=True)
    for name in ("tun.c", "qrtr.h"):
        shutil.copyfile(cache / "source" / f"qrtr-{archive.without_epoch(version)}" / name, sources / name)
    (headers / "source").symlink_to(out / "linux")
    (out / "kernel-build").symlink_to(headers)
    return True


def main(argv: list[str]) -> int:
    build = "--kernel-build" in argv
    argv = [arg for arg in argv if arg != "--kernel-build"]
    arch, kernel, out = argv[0], argv[1], Path(argv[2])
    fetch = subprocess.run([sys.executable, "-B", "-m", "quibex_device.fetch", arch, kernel], stdout=subprocess.PIPE,
                           env={**os.environ, "PYTHONPATH": str(TOP / "device")}, check=False, text=True)
    if fetch.returncode != 0:
        return fetch.returncode
    kernel_dir = Path(fetch.stdout.splitlines()[0])
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    shutil.copyfile(kernel_dir / "vmlinuz", out / "vmlinuz")
    modules_folder(kernel_dir, out / "modules")
    modules_folder(kernel_dir, out / "no-router", router=False)
    modules_folder(kernel_dir, out / "no-tunnel", tunnel=False)
    with tarfile.open(out / "modules.tar.gz", "w:gz") as tar:
        tar.add(out / "modules", arcname=".")
    return 0 if not build or kernel_build(kernel, kernel_dir, out) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
