#!/usr/bin/env bash
# Checks the relink kit of a Windows build as a user would use it: unpacks
# <build>/packages/veltrano-relink-kit-*.zip, links veltrano.exe with its relink.sh against the build's Qt
# (the cached one), and runs the relinked program under Wine against the stand-in service until the
# service has its greeting (scripts/greet-under-wine.sh).
# Usage: scripts/relink-check.sh <Windows build folder>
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && mkdir kit && cd kit && cmake -E tar xf "${zips[0]}")
sh "$work/kit/relink.sh" "$qt" "$work/veltrano.exe" >"$work/relink.log" 2>&1 ||
    { cat "$work/relink.log" >&2; fail "the kit's relink.sh failed"; }

bash "$root/scripts/greet-under-wine.sh" "$build" "$work/veltrano.exe" ||
    fail "the relinked veltrano.exe did not greet the service"
echo "relink-check.sh: the relinked veltrano.exe greeted the service"
