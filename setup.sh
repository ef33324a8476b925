#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs what building, testing and the emulated device need on Debian 12.
# Safe to run again: it does nothing, and says nothing, when everything is in
# place. One line on stderr per step; apt's own output only with --verbose,
# or when a step fails (then it is shown, and the exit status is 1).
# usage: setup.sh [-v|--verbose]   (exit 2: bad arguments)
set -eu

packages="cmake make g++ googletest pkg-config cpio xz-utils
android-liblog-dev android-liblog-dev:armhf android-liblog-dev:arm64
g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user-static
gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu dwarves
qemu-system-x86 qemu-system-arm blueprint-tools clang-tidy shellcheck
clang libclang-rt-14-dev tmux gcovr gdb-multiarch
python3 python3-pytest flake8 mypy"

verbose=false
case "$*" in
"") ;;
-v | --verbose) verbose=true ;;
*)
    echo "usage: setup.sh [-v|--verbose]" >&2
    exit 2
    ;;
esac

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo

# step MESSAGE COMMAND [ARG...]: says MESSAGE and runs COMMAND as root, with
# apt's front end kept from asking (sudo would drop it from the environment).
# Its output is shown as it comes with --verbose, else only if it fails.
step() {
    echo "$1" >&2
    shift
    if $verbose; then
        $sudo env DEBIAN_FRONTEND=noninteractive "$@" && return
    elif output=$($sudo env DEBIAN_FRONTEND=noninteractive "$@" 2>&1); then
        return
    else
        printf '%s\n' "$output" >&2
    fi
    echo "setup.sh: failed: $*" >&2
    exit 1
}

# Debian's liblog of the two ARM builds (32-bit ARM and AArch64) is the
# package of that architecture, installed beside this machine's own.
for arch in armhf arm64; do
    if ! dpkg --print-foreign-architectures | grep -qx $arch; then
        step "adding the $arch architecture" dpkg --add-architecture $arch
    fi
done

# installed NAME[:ARCH]: the package is installed for ARCH (by default this
# machine's own), or for all architectures.
native=$(dpkg --print-architecture)
installed() {
    case $1 in
    *:*) arch=${1#*:} ;;
    *) arch=$native ;;
    esac
    dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "${1%%:*}" 2>/dev/null |
        grep -Eqx "($arch|all) installed"
}

set --  # the packages missing
for package in $packages; do
    installed "$package" || set -- "$@" "$package"
done
if [ $# -gt 0 ]; then
    step "updating apt's package lists" apt-get update -q
    step "installing packages: $*" apt-get install -y -q --no-install-recommends "$@"
fi
