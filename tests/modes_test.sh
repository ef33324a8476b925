#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Checks that the scripts the manuals (README.md, docs/*.md) name under tests/
# and device/ run as they write them: each named script that starts with a
# shebang has its execute bit, and each command of their code blocks that is
# such a path (after any VAR=value words) is a script with a shebang and the
# bit. The bits are git's (a checkout gives them) where this is a git
# checkout, else the files'.
# usage: modes_test.sh SOURCE_DIR
set -eu
cd "$1"
manuals="README.md $(ls docs/*.md)"
git_modes=$(git ls-files -s -- tests device 2>/dev/null) || git_modes=""

# executable FILE: FILE has its execute bit.
executable() {
    if [ -n "$git_modes" ]; then
        printf '%s\n' "$git_modes" | awk -v f="$1" '$4 == f && $1 == "100755" {found = 1} END {exit !found}'
    else
        [ -x "$1" ]
    fi
}
shebang() {
    head -c 2 "$1" | grep -q '^#!'
}

status=0 checked=0
# The commands of the code blocks: the first word after VAR=value words.
# shellcheck disable=SC2086  # the manuals' names, without blanks
commands=$(awk '/^```/ {block = !block; next}
    block {
        for (i = 1; i <= NF && $i ~ /^[A-Za-z_][A-Za-z0-9_]*=/; i++) {}
        if ($i ~ /^(\.\/)?(tests|device)\//) { sub(/^\.\//, "", $i); print $i }
    }' $manuals | sort -u)
for command in $commands; do
    if [ ! -f "$command" ]; then
        echo "the manuals run $command, which is not in the tree"
        status=1
    elif ! shebang "$command"; then
        echo "the manuals run $command, which has no shebang"
        status=1
    fi
done
# shellcheck disable=SC2086
named=$(grep -ohE '(tests|device)/[A-Za-z0-9_./-]*[A-Za-z0-9_-]' $manuals | sort -u)
for file in $named; do
    { [ -f "$file" ] && shebang "$file"; } || continue
    checked=$((checked + 1))
    if ! executable "$file"; then
        echo "$file, which the manuals name, has no execute bit (git update-index --chmod=+x $file)"
        status=1
    fi
done
[ "$checked" -gt 0 ] || { echo "the manuals name no script under tests/ or device/"; exit 1; }
[ $status = 0 ] && echo "the $checked scripts the manuals name have their execute bit"
exit $status
