#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The coverage report of a coverage build (the coverage presets): CTest runs
# the reset as the test coverage-reset, before every other test, and the
# report after them all (CTestCustom.cmake in the build folder):
#   reset BUILD                 forgets the counts of an earlier run: the
#                               native .gcda files and those pulled from the
#                               device (BUILD/device-coverage/TEST/)
#   report BUILD TOP GCOV NAME  once after each reset: gcovr over the library
#                               (src/) and the tools (tools/) of the source
#                               tree TOP, with GCOV (the build's own gcov): a
#                               summary of the native run, of the device's
#                               tests and of all merged; per file, the lines
#                               and branches not run. HTML in
#                               BUILD/coverage/index.html
# The report is for people to read: it never fails the test run.
set -u
command=$1 build=$2
devices=$build/device-coverage

if [ "$command" = reset ]; then
    find "$build" -name '*.gcda' -type f -delete
    rm -rf "$build/coverage" "$devices"
    mkdir -p "$build/coverage" && : >"$build/coverage/reset"
    exit 0
fi
top=$3 gcov=$4 name=$5
out=$build/coverage
[ -f "$out/reset" ] || exit 0  # no test ran since the last report
rm -f "$out/reset"
if ! command -v gcovr >/dev/null; then
    echo "coverage ($name): gcovr not found (Debian: gcovr; ./setup.sh installs it): no report"
    exit 0
fi

# run_gcovr [GCOVR-ARG...]: gcovr over the library and the tools. Not over
# the tests' own copy of the library (device_own_library, which the device's
# own test of quibex-device builds, and which a coverage build does not run).
run_gcovr() {
    gcovr --root "$top" --gcov-executable "$gcov" --filter "$top/src/" --filter "$top/tools/" \
        --exclude-directories '.*/device_own_library\.dir' "$@"
}

# summary TITLE TRACEFILE...: gcovr's figures of the tracefiles merged. The
# text report that comes with them goes to a file of the build, never to
# /dev/null: gcovr 5.2 puts a new file in place of its --output, so run as
# root it turns the system's /dev/null into a regular file.
summary() {
    title=$1
    shift
    echo "coverage ($name), $title:"
    for file; do set -- "$@" --add-tracefile "$file"; shift; done
    run_gcovr "$@" --print-summary --output "$out/text-report.txt" | sed 's/^/    /'
    gcovr --root "$top" --gcov-executable "$gcov" --filter "$top/src/" "$@" --print-summary --output "$out/text-report.txt" |
        awk '/^(lines|branches):/ { s = s sep $0; sep = ", " } END { print "    the library alone: " s }'
}
# summary_line TITLE TRACEFILE: the lines' and branches' figures in one line.
summary_line() {
    run_gcovr --add-tracefile "$2" --print-summary --output "$out/text-report.txt" |
        awk -v title="$1" '/^(lines|branches):/ { s = s sep $0; sep = ", " } END { print "    " title ": " s }'
}

echo
echo "coverage ($name): gcovr $(gcovr --version | sed -n 's/^gcovr //p;q'), gcov $("$gcov" --version | sed -n 's/.* //p;q')"
set --  # the tracefiles of the device tests
# The native run: the counts the tests here wrote into the build folder.
if run_gcovr --exclude-directories "$devices" --json "$out/native.json" "$build" 2>"$out/native.log"; then
    summary "the native run" "$out/native.json"
    native_json=$out/native.json
else
    native_json=""
    echo "coverage ($name): gcovr failed on the native run:"
    cat "$out/native.log"
fi

# Each device test's counts, pulled into BUILD/device-coverage/TEST/gcov as
# the build folder's paths (GCOV_PREFIX_STRIP took the build folder off them).
# gcov reads each .gcda beside its .gcno, so the build's .gcno files are
# copied in beside them.
for dir in "$devices"/*/; do
    [ -d "$dir" ] || continue
    test=$(basename "$dir")
    pulled=$dir/gcov
    [ -d "$pulled" ] || pulled=$dir  # the folder's files, not the folder, came back
    if [ -z "$(find "$pulled" -name '*.gcda' 2>/dev/null | head -n 1)" ]; then
        echo "coverage ($name), $test: no counts came back from the device (see its test's output)"
        continue
    fi
    (cd "$build" && find . -path ./device-coverage -prune -o -name '*.gcno' -print) |
        while read -r gcno; do
            mkdir -p "$pulled/$(dirname "$gcno")"
            cp "$build/$gcno" "$pulled/$gcno"
        done
    if run_gcovr --json "$out/$test.json" "$pulled" 2>"$out/$test.log"; then
        set -- "$@" "$out/$test.json"
    else
        echo "coverage ($name): gcovr failed on $test:"
        cat "$out/$test.log"
    fi
done
if [ $# -gt 0 ]; then
    summary "on the device, its $# tests merged" "$@"
    for file; do summary_line "$(basename "$file" .json)" "$file"; done
elif ! "$top/device/quibex-device" --help | grep -q -- --pull; then
    echo "coverage ($name): no counts from the device: quibex-device has no --pull to bring them back, so its tests were skipped"
else
    echo "coverage ($name): no counts from the device (its tests did not run)"
fi
set -- ${native_json:+"$native_json"} "$@"
[ $# -gt 0 ] || exit 0
for file; do set -- "$@" --add-tracefile "$file"; shift; done
run_gcovr "$@" --json "$out/all.json" --html-details "$out/index.html"
echo "coverage ($name), all runs merged: lines (Missing: the lines not run)"
run_gcovr --add-tracefile "$out/all.json" --txt | sed '/^-*$/d;/^ *GCC Code Coverage Report/d;/^Directory:/d'
echo "coverage ($name), all runs merged: branches (Missing: the lines with a branch not taken)"
run_gcovr --add-tracefile "$out/all.json" --txt --branches | sed '/^-*$/d;/^ *GCC Code Coverage Report/d;/^Directory:/d'
summary "all runs merged" "$out/all.json"
echo "coverage ($name): HTML report in $out/index.html"
exit 0
