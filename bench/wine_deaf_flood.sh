#!/bin/sh
# Peak memory of veltrano.exe under Wine while six threads of the stand-in SDK flood a service that has
# stopped reading: the bounds on the notifications and on the send queue hold it, as on Linux.
#
#   bench/wine_deaf_flood.sh <Windows build folder> [seconds]      (default: build/windows, 15 s)
#
# Runs in a Wine prefix of its own (a copy of the tests' template), with the stand-in service
# (--read-at-most 2: the greeting and one envelope) and the stand-in SDK registered with reg.exe. Prints
# the Linux process's VmHWM and VmRSS at the end; Wine's own share is in both.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
seconds=${2:-15}
template=$build/wine/template
sh "$root/scripts/run-under-wine.sh" --boot "$template"

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(dirname "$wine")/wineserver64
[ -x "$wineserver" ] || wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
work=$(mktemp -d)
trap 'WINEPREFIX=$work/prefix "$wineserver" -k 2>/dev/null; rm -rf "$work"' EXIT
cp -a "$template" "$work/prefix"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

sdk="Z:$(echo "$build/tools/epsdk/sdk" | sed 's|/|\\|g')\\"
"$wine" reg add 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Endpoint Security' \
    /v InstallLocation /d "$sdk" /f >/dev/null

command='{"dst":"BITDEFENDER_PW","async":"true","data":"{\"op\":\"events\",\"threads\":6,\"count\":100000000}"}'
"$wine" "$build/tools/agentservice/veltrano-agentservice.exe" --stay --read-at-most 2 --send "$command" \
    >/dev/null 2>"$work/service.err" &
until grep -q LISTENING "$work/service.err" 2>/dev/null; do sleep 0.2; done
"$wine" "$build/qtstatic/veltrano/veltrano.exe" >/dev/null 2>&1 &
sleep 3
pid=$(pgrep -f 'veltrano/veltrano.exe' | head -n 1)
[ -n "$pid" ] || { echo "veltrano.exe is not running" >&2; exit 1; }
sleep "$seconds"
echo "veltrano.exe under Wine, deaf service, 6 SDK threads, $seconds s:" \
    "$(grep -E 'VmHWM|VmRSS' /proc/"$pid"/status | tr -s ' \t' ' ' | tr '\n' ' ')(target: VmHWM under 320 MiB)"
