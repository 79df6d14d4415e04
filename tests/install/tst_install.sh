#!/bin/sh
# Installs the build into a staging folder (DESTDIR) and runs the installed veltrano once against the
# installed stand-in agent service and the installed stand-in SDK, found through the registry stand-in:
# the greeting and the SDK's answer to one command reach the service, the run's log lands in the log
# folder, and SIGTERM ends the run with exit code 0.
# Usage: tst_install.sh <cmake> <build folder> <work folder> <bin folder> <SDK folder>, the last two
# relative to the install prefix.
set -eu

cmake=$1 build=$2 work=$3 bin_dir=$4 sdk_dir=$5
prefix=/usr
wait_seconds=30

fail() {
    echo "FAIL: $*" >&2
    for file in "$work"/service.err "$work"/veltrano.out; do
        [ -f "$file" ] && { echo "--- $file" >&2; tail -n 20 "$file" >&2; }
    done
    exit 1
}

# Waits until the shell command $1 succeeds, at most $wait_seconds.
wait_until() {
    deadline=$(($(date +%s) + wait_seconds))
    until eval "$1"; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "not within ${wait_seconds}s: $1"
        sleep 0.1
    done
}

service_pid="" veltrano_pid="" socket_dir=""
cleanup() {
    for pid in $veltrano_pid $service_pid; do
        kill "$pid" 2>/dev/null || true
    done
    [ -z "$socket_dir" ] || rm -rf "$socket_dir"
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
    fail "cmake --install: $(tail -n 5 "$work/install.log")"

veltrano=$stage$prefix/$bin_dir/veltrano
service=$stage$prefix/$bin_dir/veltrano-agentservice
sdk=$stage$prefix/$sdk_dir
for file in "$veltrano" "$service"; do
    [ -x "$file" ] || fail "not installed: $file"
done
[ -f "$sdk/epsdk.dll" ] || fail "not installed: $sdk/epsdk.dll"

# Private folders: the registry stand-in naming the installed SDK, the log folder, and the socket's
# folder, kept short for the length limit of Unix socket paths. The log refuses folders that others may
# write to, whatever the umask.
(umask 022 && mkdir -p "$work/registry" "$work/data/QuorvaneAgent/logs")
printf '%s\n' '[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Endpoint Security]' \
    "InstallLocation=$sdk/" >"$work/registry/registry64.ini"
socket_dir=$(mktemp -d "${TMPDIR:-/tmp}/veltrano-install-XXXXXX")
export VELTRANO_REGISTRY_DIR="$work/registry" XDG_DATA_DIRS="$work/data" TMPDIR="$socket_dir"

# The service leaves once it has received two texts: the greeting and the reply.
"$service" --expect 2 \
    --send '{"dst":"BITDEFENDER_PW","module":"kit","func":"Info","data":"{\"op\":\"info\"}"}' \
    >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
wait_until 'grep -q "^LISTENING " "$work/service.err"'

"$veltrano" >"$work/veltrano.out" 2>&1 &
veltrano_pid=$!

wait_until '! kill -0 "$service_pid" 2>/dev/null'
status=0
wait "$service_pid" || status=$?
service_pid=""
[ "$status" -eq 0 ] || fail "the service ended with $status"

greeting='{"user": "BITDEFENDER_PW", "command": "BITDEFENDER_PW|0"}'
[ "$(sed -n 1p "$work/service.out")" = "$greeting" ] ||
    fail "first text is not the greeting: $(sed -n 1p "$work/service.out")"
reply='{"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"ok":1,"product":"Veltrano stand-in SDK",'
sed -n 2p "$work/service.out" | grep -qF "$reply" ||
    fail "second text is not the installed SDK's answer: $(sed -n 2p "$work/service.out")"

kill -TERM "$veltrano_pid"
status=0
wait "$veltrano_pid" || status=$?
veltrano_pid=""
[ "$status" -eq 0 ] || fail "veltrano ended with $status on SIGTERM"

log=$(sed -n '1s/^Log file: //p' "$work/veltrano.out")
case $log in
"$work/data/QuorvaneAgent/logs/"*) ;;
*) fail "log file outside the log folder: $log" ;;
esac
grep -q 'BEGIN VELTRANO' "$log" || fail "no banner in $log"
echo "PASS: installed veltrano greeted the installed service, ran a command through the installed SDK, ended with 0"
