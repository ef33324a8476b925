#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs what building, testing and the emulated device need on Debian 12.
# Safe to run again: it does nothing when everything is in place.
set -eu

packages="cmake make g++ googletest pkg-config cpio xz-utils
android-liblog-dev android-liblog-dev:armhf
g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user-static
qemu-system-x86 qemu-system-arm blueprint-tools clang-tidy
clang libclang-rt-14-dev tmux"

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo dpkg --add-architecture armhf
fi
# shellcheck disable=SC2086
if dpkg-query -W -f='${db:Status-Status}\n' $packages 2>/dev/null | grep -qvx installed ||
    [ "$(dpkg-query -W -f='${db:Status-Status}\n' $packages 2>/dev/null | wc -l)" -ne "$(echo $packages | wc -w)" ]; then
    $sudo apt-get update -q
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $packages
fi
