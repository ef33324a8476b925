#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# setup.sh as a user without root runs it, against stand-ins for id, sudo
# (which resets the environment, as sudo's env_reset does), dpkg, dpkg-query
# and apt-get that keep a package list of their own: one line per step and
# nothing of apt's unless it fails or --verbose asks, apt's front end kept
# from asking through sudo, nothing at all once everything is there.
# usage: setup_test.sh SETUP_SH
set -u
setup=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/harness.sh"

mkdir "$tmp/bin"
state=$tmp/state  # the stand-ins' packages ("NAME ARCH"), armhf, apt's calls
cat >"$tmp/bin/id" <<'EOF'
#!/bin/sh
echo 1000
EOF
cat >"$tmp/bin/sudo" <<'EOF'
#!/bin/sh
exec env -i PATH="$PATH" STATE="$STATE" "$@"
EOF
cat >"$tmp/bin/dpkg" <<'EOF'
#!/bin/sh
case $1 in
--print-architecture) echo amd64 ;;
--print-foreign-architectures) cat "$STATE/arches" 2>/dev/null ;;
--add-architecture) echo "$2" >>"$STATE/arches" ;;
esac
EOF
cat >"$tmp/bin/dpkg-query" <<'EOF'
#!/bin/sh
# dpkg-query -W -f=FORMAT NAME: "ARCH installed" for each ARCH of NAME.
awk -v name="$3" '$1 == name {print $2 " installed"; found = 1} END {exit !found}' "$STATE/packages"
EOF
cat >"$tmp/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $1 DEBIAN_FRONTEND=${DEBIAN_FRONTEND-}" >>"$STATE/apt"
echo "Reading package lists..."
[ ! -e "$STATE/apt-fails" ] || { echo "E: Unable to locate package"; exit 100; }
[ "$1" = install ] || exit 0
for arg; do
    case $arg in
    -*) ;;
    *:*) echo "${arg%%:*} ${arg#*:}" >>"$STATE/packages" ;;
    *) echo "$arg amd64" >>"$STATE/packages" ;;
    esac
done
EOF
chmod +x "$tmp/bin/"*
mkdir "$state"
: >"$state/packages"

# run STATUS ARG...: setup.sh ARGs exits STATUS; its output in out and err.
run() {
    want=$1
    shift
    : >"$state/apt"
    PATH="$tmp/bin:$PATH" STATE="$state" sh "$setup" "$@" >"$tmp/out" 2>"$tmp/err"
    got=$?
    [ "$got" = "$want" ] || fail "setup.sh $* exited $got, not $want"
}

# A new machine: four steps, a line each, on stderr.
run 0
{ read -r add; read -r add64; read -r update; read -r install; } <"$tmp/err"
[ "$add" = "adding the armhf architecture" ] || fail "first step: $add"
[ "$add64" = "adding the arm64 architecture" ] || fail "second step: $add64"
[ "$update" = "updating apt's package lists" ] || fail "third step: $update"
case $install in
# python3 for quibex-device (whose launcher runs setup.sh without it), and
# Debian's tools of the tests of its Python.
"installing packages: cmake "*" android-liblog-dev android-liblog-dev:armhf android-liblog-dev:arm64 "*" python3 python3-pytest flake8 mypy") ;;
*) fail "fourth step: $install" ;;
esac
case " $install " in
*" g++-aarch64-linux-gnu "*) ;;
*) fail "the AArch64 cross compiler is not installed: $install" ;;
esac
[ "$(wc -l <"$tmp/err")" = 4 ] || fail "not one line per step: $(cat "$tmp/err")"
[ ! -s "$tmp/out" ] || fail "apt's output is shown: $(cat "$tmp/out")"
[ "$(cat "$state/apt")" = "apt-get update DEBIAN_FRONTEND=noninteractive
apt-get install DEBIAN_FRONTEND=noninteractive" ] || fail "apt-get ran as: $(cat "$state/apt")"
for arch in armhf arm64; do
    grep -qx $arch "$state/arches" || fail "$arch was not added"
done

# Everything in place: nothing to say, nothing to run.
run 0
said=$(cat "$tmp/out" "$tmp/err")
[ -z "$said" ] || fail "a second run said: $said"
[ ! -s "$state/apt" ] || fail "a second run ran: $(cat "$state/apt")"

# One package missing, of the other architecture: only it is named.
grep -v '^android-liblog-dev armhf$' "$state/packages" >"$tmp/packages"
cp "$tmp/packages" "$state/packages"
run 0 --verbose
[ "$(grep -v '^Reading' "$tmp/err")" = "updating apt's package lists
installing packages: android-liblog-dev:armhf" ] || fail "--verbose, one missing: $(cat "$tmp/err")"
[ "$(cat "$tmp/out")" = "Reading package lists...
Reading package lists..." ] || fail "--verbose does not show apt's output: $(cat "$tmp/out")"

# apt fails: its output is shown, and setup.sh fails.
cp "$tmp/packages" "$state/packages"
touch "$state/apt-fails"
run 1
grep -qx "E: Unable to locate package" "$tmp/err" || fail "apt's failure is not shown: $(cat "$tmp/err")"
rm "$state/apt-fails"

for args in -x "-v extra"; do
    # shellcheck disable=SC2086  # the arguments, split
    run 2 $args
    grep -q "^usage: setup.sh" "$tmp/err" || fail "setup.sh $args: no usage"
done

finish setup
