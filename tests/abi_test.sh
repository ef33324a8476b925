#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Checks the library's dynamic section: exactly its six functions exported
# (printed with their sizes, which differ by ABI), only liblog and libc as
# NEEDED, the SONAME libquibex-ipc.so, no RPATH, and a RUNPATH of exactly
# RUNPATH, or none at all.
# usage: abi_test.sh READELF LIBRARY RUNPATH|none
set -eu
readelf=$1 lib=$2 want_runpath=$3

# Each export: its name, type and size in bytes (the size is the ABI's own;
# the names are the same on every ABI).
symbols=$("$readelf" --dyn-syms --wide "$lib" |
    awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" {print $8, $4, $3}' | sort)
exports=$(echo "$symbols" | cut -d' ' -f1)
expected=$(sort <<'LIST'
_Z18quibex_socket_openPi
_Z19quibex_socket_closePi
_Z20quibex_socket_lookupiP13sockaddr_qrtr
_Z20quibex_socket_sendtoPiPviP13sockaddr_qrtrS_
_Z22quibex_socket_recvfromPiPviP13sockaddr_qrtrS_
_Z23quibex_socket_init_addrP13sockaddr_qrtr
LIST
)
# dynamic TAG: the values of the library's TAG entries, one a line.
dynamic() {
    "$readelf" -d "$lib" | sed -n "s/.*($1).*\\[\\(.*\\)\\]\$/\\1/p"
}
needed=$(dynamic NEEDED | sort | tr '\n' ' ')
soname=$(dynamic SONAME)
runpath=$(dynamic RUNPATH)
rpath=$(dynamic RPATH)

status=0
if [ "$exports" != "$expected" ]; then
    echo "exported symbols differ:"; echo "$exports"; status=1
fi
if echo "$symbols" | awk '$2 != "FUNC" || $3 == 0 {bad = 1} END {exit !bad}'; then
    echo "an export is not a function with code:"; echo "$symbols"; status=1
fi
# libc and liblog, by whatever soname the platform gives them (libc.so.6, libc.so).
if ! echo "$needed" | grep -Eq '^libc\.so[.0-9]* liblog\.so[.0-9]* $'; then
    echo "NEEDED is not only libc and liblog: $needed"; status=1
fi
if [ "$soname" != libquibex-ipc.so ]; then
    echo "SONAME is '$soname', not libquibex-ipc.so"; status=1
fi
if [ -n "$rpath" ]; then
    echo "the library has an RPATH: $rpath"; status=1
fi
case $runpath in
:* | *: | *::*) echo "RUNPATH has an empty entry, which is the current folder"; status=1 ;;
esac
if [ "${runpath:-none}" != "$want_runpath" ]; then
    echo "RUNPATH is '${runpath:-none}', not '$want_runpath'"; status=1
fi
if [ $status = 0 ]; then
    echo "abi ok: 6 exports; NEEDED: $needed; SONAME $soname; RUNPATH ${runpath:-none}"
    "$readelf" -h "$lib" | sed -n 's/^ *Machine: *\(.*\)/exports on \1, with their sizes in bytes:/p'
    echo "$symbols" | awk '{printf "  %-52s %5d\n", $1, $3}'
fi
exit $status
