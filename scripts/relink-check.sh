#!/usr/bin/env bash
# Checks the relink kit of a Windows build as a user would use it: unpacks
# <build>/packages/veltrano-relink-kit-*.zip, links veltrano.exe with its relink.sh against the build's Qt
# (the cached one), and runs the relinked program under Wine against the stand-in service until the
# service has its greeting. Usage: scripts/relink-check.sh <Windows build folder>
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: relink-check.sh <Windows build folder>}" && pwd)
fail() {
    echo "relink-check.sh: $*" >&2
    exit 1
}

shopt -s nullglob
zips=("$build"/packages/veltrano-relink-kit-*.zip)
[ ${#zips[@]} -eq 1 ] || fail "no relink kit in $build/packages (run scripts/package.sh first)"
qt=$(sed -n 's/^VELTRANO_QT_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$qt" ] || fail "$build/CMakeCache.txt names no VELTRANO_QT_PREFIX"
service="$build/tools/agentservice/veltrano-agentservice.exe"

work=$(mktemp -d)
cleanup() {
    if [ -n "${WINEPREFIX:-}" ]; then
        "$wineserver" -k 2>/dev/null || true
        "$wineserver" -w 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && mkdir kit && cd kit && cmake -E tar xf "${zips[0]}")
sh "$work/kit/relink.sh" "$qt" "$work/veltrano.exe" >"$work/relink.log" 2>&1 ||
    { cat "$work/relink.log" >&2; fail "the kit's relink.sh failed"; }

wine=
for candidate in "${VELTRANO_WINE:-}" /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)" \
    "$(command -v wine 2>/dev/null)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
        wine=$candidate
        break
    fi
done
[ -n "$wine" ] || fail "no wine64 or wine found"
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(dirname "$wine")/wineserver64"

# A prefix of its own, copied from the build's template (booted here if the tests have not run).
template="$build/wine/template"
sh "$root/scripts/run-under-wine.sh" --boot "$template"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cp -a "$template" "$WINEPREFIX"

# The service leaves once it has received one text, the greeting.
"$wine" "$service" --expect 1 >"$work/service.out" 2>"$work/service.err" &
servicePid=$!
for _ in $(seq 300); do
    grep -q '^LISTENING ' "$work/service.err" && break
    kill -0 $servicePid 2>/dev/null || break
    sleep 0.1
done
grep -q '^LISTENING ' "$work/service.err" || { cat "$work/service.err" >&2; fail "the stand-in service did not listen"; }
"$wine" "$work/veltrano.exe" >"$work/veltrano.out" 2>&1 &
for _ in $(seq 600); do
    kill -0 $servicePid 2>/dev/null || break
    sleep 0.1
done
greeting='{"user": "BITDEFENDER_PW", "command": "BITDEFENDER_PW|0"}'
# The service's standard output is in text mode there: CR LF.
if ! tr -d '\r' <"$work/service.out" | grep -qxF "$greeting"; then
    tail -n 20 "$work/veltrano.out" "$work/service.out" "$work/service.err" >&2
    fail "the relinked veltrano.exe did not greet the service"
fi
echo "relink-check.sh: the relinked veltrano.exe greeted the service"
