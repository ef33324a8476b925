#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Checks Android.bp: it parses and is in bpfmt's canonical form, every file
# or folder it names exists in the tree, the package's default licence is
# the Apache-2.0 license module of the file, and the library is built for
# both ABIs (compile_multilib: "both").
# usage: android_bp_test.sh SOURCE_DIR
set -eu
cd "$1"

if ! unformatted=$(bpfmt -l Android.bp) || [ -n "$unformatted" ]; then
    echo "Android.bp does not parse or is not formatted (see: bpfmt -d Android.bp)"
    exit 1
fi

status=0
while read -r path; do
    [ -z "$path" ] || [ -e "$path" ] || { echo "Android.bp names a missing path: $path"; status=1; }
done <<EOF
$(sed -n -E 's/^ *(srcs|export_include_dirs|version_script|license_text): *\[?"([^"]*)".*/\2/p' Android.bp)
EOF
default=$(sed -n 's/^ *default_applicable_licenses: \["\([^"]*\)"\],$/\1/p' Android.bp)
license=$(awk '/^license \{/ {l = 1} l && /^ *name:/ {gsub(/[",]/, "", $2); print $2; exit}' Android.bp)
kinds=$(awk '/^license \{/ {l = 1} l && /^ *license_kinds:/ {print; exit}' Android.bp)
if [ -z "$license" ] || [ "$default" != "$license" ]; then
    echo "Android.bp: default_applicable_licenses ('$default') is not its license module ('$license')"
    status=1
fi
case $kinds in
*'"SPDX-license-identifier-Apache-2.0"'*) ;;
*) echo "Android.bp: the license module is not Apache-2.0: $kinds"; status=1 ;;
esac
# The library module is built for both ABIs of a 64-bit device, its own and
# the 32-bit one of the programs beside it.
multilib=$(awk '
    /^[a-z_]+ \{/ {type = $1; name = ""; multilib = ""}
    /^    name:/ {name = $2; gsub(/[",]/, "", name)}
    /^    compile_multilib:/ {multilib = $2; gsub(/[",]/, "", multilib)}
    /^\}/ && type == "cc_library_shared" && name == "libquibex-ipc" {print multilib}
' Android.bp)
if [ "$multilib" != both ]; then
    echo "Android.bp: libquibex-ipc is not built for both ABIs (compile_multilib: '$multilib', not 'both')"
    status=1
fi
[ $status = 0 ] && echo "Android.bp ok: libquibex-ipc for both ABIs"
exit $status
