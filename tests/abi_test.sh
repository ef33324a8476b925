#!/bin/sh
# Checks the library's exported ABI: exactly its six functions, and only
# liblog and libc as NEEDED.
# usage: abi_test.sh READELF LIBRARY
set -eu
readelf=$1 lib=$2

exports=$("$readelf" --dyn-syms --wide "$lib" |
    awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" {print $8}' | sort)
expected=$(sort <<'LIST'
_Z18quibex_socket_openPi
_Z19quibex_socket_closePi
_Z20quibex_socket_lookupiP13sockaddr_qrtr
_Z20quibex_socket_sendtoPiPviP13sockaddr_qrtrS_
_Z22quibex_socket_recvfromPiPviP13sockaddr_qrtrS_
_Z23quibex_socket_init_addrP13sockaddr_qrtr
LIST
)
needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')

status=0
if [ "$exports" != "$expected" ]; then
    echo "exported symbols differ:"; echo "$exports"; status=1
fi
# libc and liblog, by whatever soname the platform gives them (libc.so.6, libc.so).
if ! echo "$needed" | grep -Eq '^libc\.so[.0-9]* liblog\.so[.0-9]* $'; then
    echo "NEEDED is not only libc and liblog: $needed"; status=1
fi
[ $status = 0 ] && echo "abi ok: 6 exports; NEEDED: $needed"
exit $status
