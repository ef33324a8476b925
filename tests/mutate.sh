#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Mutation testing: plants the one-line faults of tests/mutations.txt in the
# library, one at a time, and runs the tests that guard it against each: the
# scripted tests (lookup_reply_test, call_fault_test), the size test (no
# writable data), the lookup's fuzzer, and the device's test suite and its
# remote test (the guest and guest-remote tests) on one device. A fault is
# caught by the first of them that fails; the next ones are not run for it
# (with --all-stages they are). At the end come the faults that survived,
# each with its line.
#
# It works on a copy of the source tree (the working tree's files, committed
# or not) in build-mutation/tree, with that copy's own build folders (the host
# and arm presets' there, without -Werror: a fault may leave a variable
# unused), so the working tree and its builds are never touched. The device
# boots cold (--cold), so the device cache keeps its saved states.
# Not a test: it runs for about 10 minutes here, more with each fault that
# only the device catches; before a release and after a change to the
# library (docs/testing.md).
#
# usage: mutate.sh [--all-stages] [--fuzz-seconds N] [--no-device]
#                  [--arch ARCH] [--kernel KERNEL] [-j JOBS] [NAME...]
#   NAME...        only these faults of the list
# Exit status: 0 when every fault that is not marked equivalent was caught,
# 1 when one survived or did not build, 2 bad arguments.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
list=$top/tests/mutations.txt
work=$top/build-mutation
tree=$work/tree
all_stages=false fuzz_seconds=30 device=true arch=arm kernel=6.1 jobs=4

usage() {
    sed -n 's/^# usage: /usage: /p; /^#   NAME/p' "$0" >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case $1 in
    --all-stages) all_stages=true ;;
    --no-device) device=false ;;
    --fuzz-seconds | --arch | --kernel | -j)
        [ $# -ge 2 ] || usage
        case $1 in
        --fuzz-seconds) fuzz_seconds=$2 ;;
        --arch) arch=$2 ;;
        --kernel) kernel=$2 ;;
        -j) jobs=$2 ;;
        esac
        shift
        ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) break ;;
    esac
    shift
done
case $fuzz_seconds$jobs in *[!0-9]* | "") usage ;; esac
only=" $* "

case $arch in
x86_64) device_preset=host device_build=$tree/build ;;
arm | arm64) device_preset=arm device_build=$tree/build-arm ;;
*) usage ;;
esac
native=$tree/build
logs=$work/logs
mkdir -p "$logs"
start=$(date +%s)

# The copy of the tree: the files git tracks or would track, as they are in
# the working tree, their times kept so that the copy's builds stay current.
mkdir -p "$tree"
(cd "$top" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -C "$tree" -xf - ||
    exit 1
library=$tree/src/quibex-ipc.cpp
pristine=$work/quibex-ipc.cpp
cp -p "$top/src/quibex-ipc.cpp" "$pristine"
# restore: the library as it is, newer than anything built from a fault.
restore() {
    cp "$pristine" "$library"
}
trap 'restore; exit 130' INT TERM

# say TEXT: a line of the run's output, with the time since its start.
say() {
    now=$(date +%s)
    printf '[%3d:%02d] %s\n' $(((now - start) / 60)) $(((now - start) % 60)) "$*"
}

# configure PRESET: the copy's build folder of PRESET, configured once.
configure() {
    [ -f "$tree/$(preset_dir "$1")/CMakeCache.txt" ] && return
    (cd "$tree" && cmake --preset "$1" -DQUIBEX_WERROR=OFF) >"$logs/configure-$1.log" 2>&1 || {
        cat "$logs/configure-$1.log"
        echo "mutate.sh: the copy's $1 build does not configure"
        exit 1
    }
}
preset_dir() {
    case $1 in host) echo build ;; arm) echo build-arm ;; esac
}

# build_native, build_device: the programs each stage runs, built against the
# library as it is now.
build_native() {
    cmake --build "$native" -j "$jobs" --target quibex-ipc lookup_reply_test call_fault_test lookup-fuzz
}
build_device() {
    cmake --build "$device_build" -j "$jobs"
}

# Each stage: status 0 when the tests pass, and the first lines of what
# failed in $logs/NAME.STAGE.log.
# A fault can make a test loop and fill its records: each program has a
# minute and 2 GiB (they take a second and some MiB).
stage_scripted() {
    for test in lookup_reply_test call_fault_test; do
        GTEST_COLOR=no prlimit --as=2147483648 timeout 60 "$native/tests/$test" >"$2" 2>&1
        status=$?
        [ $status = 0 ] && continue
        failed=$(grep -m 1 '^\[  FAILED  \]' "$2" | sed 's/^\[  FAILED  \] //;s/, where GetParam.*//;s/ ([0-9]* ms)$//')
        verdict="$test: ${failed:-exit status $status}"
        [ $status = 124 ] && verdict="$test: did not end within 60 s"
        return 1
    done
}
stage_fuzzer() {
    corpus=$work/corpus
    rm -rf "$corpus" && mkdir -p "$corpus"
    timeout $((fuzz_seconds + 120)) "$native/fuzz/lookup_fuzz" -seed=1 -max_total_time="$fuzz_seconds" -max_len=1024 \
        "$corpus" "$tree/tests/fuzz/corpus" >"$2" 2>&1 && return 0
    verdict="lookup_fuzz: $(grep -m 1 -E 'lookup_fuzz: |ERROR: |SUMMARY: ' "$2")"
    return 1
}
# test_command BUILD NAME: the command of BUILD's test NAME, as CTest runs
# it; not its fixture's (the kernel's fetch), which -R would bring along.
test_command() {
    ctest --test-dir "$1" -N -V -FA '.*' -R "^$2\$" | sed -n 's/^[0-9]*: Test command: //p' | tr -d '"'
}
# The size test of the native build: no writable data in the library's objects.
stage_size() {
    log=$2
    command=$(test_command "$native" size)
    [ -n "$command" ] || {
        echo "mutate.sh: the build has no test size" >"$log"
        verdict="no size test"
        return 1
    }
    set -f
    # shellcheck disable=SC2086  # the test's command, word by word
    set -- $command
    set +f
    "$@" >"$log" 2>&1 && return 0
    verdict="$(grep -m 1 -E 'has writable data|^no \.text' "$log")"
    return 1
}
# The device's suite and its remote test (the server on another processor)
# of the device's build folder, as CTest would run them, but each with a cold
# boot; the second only when the first passes, unless --all-stages.
stage_device() {
    log=$2
    : >"$log"
    failed=""
    for test in guest-$arch-$kernel guest-remote-$arch-$kernel; do
        [ -z "$failed" ] || $all_stages || break
        command=$(test_command "$device_build" "$test")
        if [ -z "$command" ]; then
            echo "mutate.sh: the build has no test $test" >>"$log"
            failed="$failed; $test: no such test"
            continue
        fi
        set -f
        # shellcheck disable=SC2086  # the test's command, word by word
        set -- $command
        set +f
        # sh run-on-device.sh DEVICE ARCH KERNEL OPTION...
        shell=$1 script=$2 quibex_device=$3
        shift 5
        echo "== $test" >>"$log"
        "$shell" "$script" "$quibex_device" "$arch" "$kernel" --cold "$@" >"$log.part" 2>&1 && {
            cat "$log.part" >>"$log"
            continue
        }
        failed="$failed; $test: $(grep -m 1 -E '^\[  FAILED  \]|^FAIL: |suite.sh: .* failed|^quibex-device: ' "$log.part" | sed 's/^\[  FAILED  \] //;s/, where GetParam.*//')"
        cat "$log.part" >>"$log"
    done
    rm -f "$log.part"
    verdict=${failed#; }
    [ -z "$failed" ]
}
stages="scripted size fuzzer"
$device && stages="$stages device"

# run_stages NAME: runs the stages; $caught is the first that failed ("" when
# none did), $verdicts says what failed in each.
run_stages() {
    caught="" verdicts=""
    for stage in $stages; do
        if [ -n "$caught" ] && ! $all_stages; then
            break
        fi
        if [ "$stage" = device ]; then
            build_device >"$logs/$1.build-device.log" 2>&1 || {
                verdicts="$verdicts; device: the device's build failed"
                continue
            }
        fi
        verdict=""
        if ! "stage_$stage" "$1" "$logs/$1.$stage.log"; then
            [ -n "$caught" ] || caught=$stage
            verdicts="$verdicts; $stage: $verdict"
        fi
    done
    verdicts=${verdicts#; }
}

# plant OLD NEW FUNCTION: the library with OLD replaced by NEW on the one line
# that has it (in FUNCTION's body, when given); prints that line's number, or
# nothing when no line or several have OLD.
plant() {
    OLD=$1 NEW=$2 FN=$3 OUT=$library awk '
        BEGIN { old = ENVIRON["OLD"]; new = ENVIRON["NEW"]; fn = ENVIRON["FN"]; out = ENVIRON["OUT"] }
        fn != "" && $0 ~ ("^[^ #].*[ *]" fn "\\(") { inside = 1 }
        (fn == "" || inside) && (i = index($0, old)) {
            count++
            line = NR
            $0 = substr($0, 1, i - 1) new substr($0, i + length(old))
        }
        { print >out }
        inside && /^}/ { inside = 0 }
        END { if (count == 1) print line }
    ' "$pristine"
}

configure host
$device && configure "$device_preset"

# The library as it is: every stage must pass before any fault is planted.
restore
say "the library without a fault: building and running the stages ($stages)"
build_native >"$logs/baseline.build.log" 2>&1 || {
    cat "$logs/baseline.build.log"
    echo "mutate.sh: the copy does not build"
    exit 1
}
saved_all=$all_stages all_stages=true
run_stages baseline
all_stages=$saved_all
if [ -n "$caught" ]; then
    echo "mutate.sh: the tests fail without a fault ($verdicts): logs in $logs"
    exit 1
fi
say "the library without a fault: every stage passes"

total=0 caught_count=0 survived="" survived_count=0 equivalent_count=0 broken=""
while IFS= read -r entry <&3; do
    case $entry in "" | "#"*) continue ;; esac
    head=${entry%%: *} rest=${entry#*: }
    name=${head%% in *} fn=""
    [ "$name" = "$head" ] || fn=${head#* in }
    case $only in "  ") ;; *" $name "*) ;; *) continue ;; esac
    code=${rest%% # *} why=${rest#* # }
    [ "$why" != "$rest" ] || why=""
    while :; do case $code in *" ") code=${code% } ;; *) break ;; esac; done
    old=${code%% =>*} new=${code#* =>}
    new=${new# }
    equivalent=false
    case $why in "equivalent:"*) equivalent=true ;; esac
    total=$((total + 1))

    line=$(plant "$old" "$new" "$fn")
    if [ -z "$line" ]; then
        say "NOT PLANTED $name: '$old' is not on exactly one line${fn:+ of $fn}"
        broken="$broken $name"
        restore
        continue
    fi
    if ! build_native >"$logs/$name.build.log" 2>&1; then
        say "NOT BUILT  $name (line $line): $logs/$name.build.log"
        broken="$broken $name"
        restore
        continue
    fi
    run_stages "$name"
    if [ -n "$caught" ]; then
        caught_count=$((caught_count + 1))
        say "caught     $name (line $line): $verdicts"
        ! $equivalent || say "           $name is marked equivalent, yet it was caught: mend its line in the list"
    else
        survived_count=$((survived_count + 1))
        $equivalent && equivalent_count=$((equivalent_count + 1))
        survived="$survived
  line $line: $name: '$old' => '$new'
      $why"
        say "SURVIVED   $name (line $line)"
    fi
    restore
done 3<"$list"
restore
# Leave the copy's builds as the library is, for the next run.
build_native >/dev/null 2>&1
$device && build_device >/dev/null 2>&1

end=$(date +%s)
echo
echo "$total faults: $caught_count caught, $survived_count survived ($equivalent_count of them marked equivalent)${broken:+, not planted or not built:$broken}"
[ -z "$survived" ] || echo "Survived:$survived"
echo "Stages: $stages ($arch device, kernel $kernel; fuzzer $fuzz_seconds s). Time: $(((end - start) / 60)) min $(((end - start) % 60)) s. Logs: $logs"
[ -z "$broken" ] && [ "$survived_count" = "$equivalent_count" ]
