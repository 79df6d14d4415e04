#!/usr/bin/env bash
# Runs a veltrano.exe under Wine against the stand-in agent service and checks that the service gets its
# greeting. With an SDK folder, that folder is registered as the SDK's install location in the prefix
# (64-bit view) and the service also sends one command ({"op":"info"}), whose reply must be that SDK's
# answer: the program has loaded the library.
#
#   scripts/greet-under-wine.sh <Windows build folder> <veltrano.exe> \
#       [<veltrano-agentservice.exe> [<SDK folder>]]
#
# The service defaults to the build's. The run gets a Wine prefix of its own, a copy of the build's
# template (<build>/wine/template, booted here if the tests have not run), removed at the end.
# Environment: VELTRANO_WINE, the wine64 to use (default: /usr/lib/wine/wine64, else wine64 or wine).
# Exit code 0 when the service got what it expected; 1 otherwise (one line says why).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
fail() {
    echo "greet-under-wine.sh: $*" >&2
    exit 1
}
{ [ $# -ge 2 ] && [ $# -le 4 ]; } ||
    fail "usage: greet-under-wine.sh <build> <veltrano.exe> [<veltrano-agentservice.exe> [<SDK folder>]]"
build=$(cd "$1" && pwd)
program=$(realpath "$2")
service=$(realpath "${3:-$build/tools/agentservice/veltrano-agentservice.exe}")
sdk=
if [ $# -ge 4 ]; then
    sdk=$(cd "$4" && pwd)
    [ -f "$sdk/epsdk.dll" ] || fail "no epsdk.dll in $sdk"
fi
[ -f "$program" ] || fail "no $program"
[ -f "$service" ] || fail "no $service"

. "$root/scripts/find-wine.sh"

work=$(mktemp -d)
cleanup() {
    if [ -n "${WINEPREFIX:-}" ]; then
        "$wineserver" -k 2>/dev/null || true
        "$wineserver" -w 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

template="$build/wine/template"
sh "$root/scripts/run-under-wine.sh" --boot "$template"
# Debian's Wine makes its server's folder in TMPDIR: in the work folder, it goes with it.
mkdir "$work/tmp"
export TMPDIR="$work/tmp" WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cp -a "$template" "$WINEPREFIX"

# The service leaves once it has received what it expects: the greeting, and with an SDK the reply.
send=()
expect=1
if [ -n "$sdk" ]; then
    "$wine" reg add 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Endpoint Security' \
        /v InstallLocation /d "Z:${sdk//\//\\}" /f >"$work/reg.log" 2>&1 ||
        { cat "$work/reg.log" >&2; fail "cannot register $sdk in the Wine prefix"; }
    send=(--send '{"dst":"BITDEFENDER_PW","module":"kit","func":"Info","data":"{\"op\":\"info\"}"}')
    expect=2
fi
"$wine" "$service" --expect "$expect" "${send[@]}" >"$work/service.out" 2>"$work/service.err" &
servicePid=$!
for _ in $(seq 300); do
    grep -q '^LISTENING ' "$work/service.err" && break
    kill -0 $servicePid 2>/dev/null || break
    sleep 0.1
done
grep -q '^LISTENING ' "$work/service.err" ||
    { cat "$work/service.err" >&2; fail "the stand-in service did not listen"; }
"$wine" "$program" >"$work/veltrano.out" 2>&1 &
for _ in $(seq 600); do
    kill -0 $servicePid 2>/dev/null || break
    sleep 0.1
done
# The service's standard output is in text mode there: CR LF.
tr -d '\r' <"$work/service.out" >"$work/texts"
greeting='{"user": "BITDEFENDER_PW", "command": "BITDEFENDER_PW|0"}'
reply='{"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"ok":1,"product":"Veltrano stand-in SDK",'
if ! grep -qxF "$greeting" "$work/texts"; then
    tail -n 20 "$work/veltrano.out" "$work/service.out" "$work/service.err" >&2
    fail "$program did not greet the service"
fi
if [ -n "$sdk" ] && ! sed -n 2p "$work/texts" | grep -qF "$reply"; then
    tail -n 20 "$work/veltrano.out" "$work/service.out" "$work/service.err" >&2
    fail "$program did not answer with the SDK in $sdk"
fi
