#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Checks that every source, script and build file that git tracks carries
# the licence line "SPDX-License-Identifier: Apache-2.0" at its top: in its
# first line, or in its second after a shebang (or a JSON file's brace).
# Sources and build files are told by their names, scripts by a shebang.
# usage: spdx_test.sh SOURCE_DIR   (exit 77: not a git checkout, skipped)
set -eu
cd "$1"
if ! files=$(git ls-files 2>/dev/null) || [ -z "$files" ]; then
    echo "not a git checkout (or no git): the licence lines are not checked"
    exit 77
fi

status=0
checked=0
for file in $files; do
    [ -f "$file" ] || continue  # deleted in the working tree
    case $(basename "$file") in
    *.c | *.cc | *.cpp | *.h | *.hpp | *.sh | *.py | *.cmake | *.in | *.map | *.bp | *.json | \
        CMakeLists.txt | .clang-tidy | .flake8) ;;
    *) head -c 2 "$file" | grep -q '^#!' || continue ;;
    esac
    checked=$((checked + 1))
    if ! awk 'NR == 1 && (/^#!/ || /^\{$/) {next} {found = /SPDX-License-Identifier"?: "?Apache-2\.0/; exit}
        END {exit !found}' "$file"; then
        echo "no 'SPDX-License-Identifier: Apache-2.0' at the top of $file"
        status=1
    fi
done
[ $status = 0 ] && echo "spdx ok: $checked files carry the licence line"
exit $status
