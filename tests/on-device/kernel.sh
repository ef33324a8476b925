# SPDX-License-Identifier: Apache-2.0
# On the device, in the folder of kernel_test and checks.sh: what differs by
# kernel for the library. The kernel's series comes from uname -r, its Debian
# version from uname -v.
#   - the name service's limit on lookups held at once (kernel_test): 128 on
#     6.1, 64 on 6.12 and on 5.10 from 5.10.2xx (Debian's 5.10.262), none on
#     older 5.10 (5.10.223, bullseye's armhf and arm64 kernel);
#   - 5.10's name service drops a remote link's announcement of a server on
#     another node than the link's own; 6.1 and later list it (kernel_test);
#   - 6.1 and later refuse the family outside the initial network namespace
#     (EAFNOSUPPORT); 5.10 allows it, and there the name service is the same.
set -u
# shellcheck source=device/on-device/quibex-device.sh
. /lib/quibex-device.sh
# shellcheck source=tests/on-device/checks.sh
. ./checks.sh
export GTEST_COLOR=no QUIBEX_GUEST=1 QUIBEX_REQUIRE_ROUTER=1
series=$(uname -r | cut -d. -f1-2)
version=$(uname -v | sed -n 's/.* Debian \([^ ]*\) .*/\1/p')
echo "kernel: $(uname -r) (Debian $version) on $(uname -m)"
case $series in
5.10)
    patch=${version#5.10.}
    patch=${patch%%-*}
    if [ "$patch" -ge 250 ]; then limit=64; else limit=none; fi
    forwarded=dropped ;;
6.1) limit=128 forwarded=listed ;;
6.12) limit=64 forwarded=listed ;;
*) echo "FAIL: no expectations for kernel $series"; exit 1 ;;
esac
device_load_router || { echo "FAIL: the IPC router did not load"; exit 1; }

echo "== the name service's limit on lookups: $limit; a forwarded server: $forwarded"
QUIBEX_NS_MAX_LOOKUPS=$limit QUIBEX_FORWARDED=$forwarded ./kernel_test || fail "kernel_test"

echo "== a network namespace of its own"
device_start_echo_server server.out || { echo "FAIL: the server did not get ready"; exit 1; }
if [ "$series" = 5.10 ]; then
    expect 0 unshare -n quibex-client lookup
    has "service 7000 instance 1 at"
else
    expect 3 unshare -n quibex-client lookup
    has "quibex-client: no IPC router in this network namespace: on 6.1 and later the family is refused outside the initial network namespace"
    expect 3 unshare -n quibex-echo-server
    has "quibex-echo-server: no IPC router in this network namespace"
fi
device_stop "$device_pid"
finish kernel
