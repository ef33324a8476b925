#!/bin/sh
# Checks Android.bp: it parses and is in bpfmt's canonical form, and every
# file or folder it names exists in the tree.
# usage: android_bp_test.sh SOURCE_DIR
set -eu
cd "$1"

if ! unformatted=$(bpfmt -l Android.bp) || [ -n "$unformatted" ]; then
    echo "Android.bp does not parse or is not formatted (see: bpfmt -d Android.bp)"
    exit 1
fi

status=0
for path in $(sed -n -E 's/^ *(srcs|export_include_dirs|version_script): *\[?"([^"]*)".*/\2/p' Android.bp); do
    [ -e "$path" ] || { echo "Android.bp names a missing path: $path"; status=1; }
done
[ $status = 0 ] && echo "Android.bp ok"
exit $status
