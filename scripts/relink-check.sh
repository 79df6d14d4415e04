#!/usr/bin/env bash
# Checks the relink kit of a Windows build as a user would use it: unpacks
# <build>/packages/veltrano-relink-kit-*.zip, links veltrano.exe and veltrano-agentservice.exe with its
# relink.sh against the build's Qt (the cached one), and runs the relinked programs under Wine, the bridge
# against the service, until the service has its greeting. It also links veltrano.exe against a copy of
# that Qt made to look built with a system PCRE2 (no lib/libqtpcre2.a; its .prl files name -lpcre2-16),
# which must be taken as static too. Usage: scripts/relink-check.sh <Windows build folder>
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
cleanup() {
    if [ -n "${WINEPREFIX:-}" ]; then
        "$wineserver" -k 2>/dev/null || true
        "$wineserver" -w 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && mkdir kit && cd kit && cmake -E tar xf "${zips[0]}")
# Its README says how the shipped Qt was built: every line of the record in the Qt prefix.
record="$qt/build-record/qt-build.txt"
[ -f "$record" ] || fail "$record is missing (scripts/build-qt-windows.sh keeps it)"
tr -d '\r' <"$work/kit/README.txt" >"$work/README.txt"
while IFS= read -r line; do
    [ -z "$line" ] || grep -qxF -- "$line" "$work/README.txt" || fail "the kit's README.txt lacks the line: $line"
done <"$record"
sh "$work/kit/relink.sh" "$qt" "$work/veltrano.exe" >"$work/relink.log" 2>&1 ||
    { cat "$work/relink.log" >&2; fail "the kit's relink.sh failed"; }
service="$work/veltrano-agentservice.exe"
sh "$work/kit/relink.sh" --agentservice "$qt" "$service" >"$work/relink.log" 2>&1 ||
    { cat "$work/relink.log" >&2; fail "the kit's relink.sh --agentservice failed"; }

# The Qt as a static build with a system PCRE2 would be: the same files (linked, not copied) but no
# libqtpcre2.a, and .prl files that name a libpcre2-16.a elsewhere, here Qt's own under that name.
fake="$work/qt-system-pcre"
cp -rs "$qt/." "$fake"
mkdir "$work/pcre"
cp "$qt/lib/libqtpcre2.a" "$work/pcre/libpcre2-16.a"
rm -f "$fake/lib/libqtpcre2.a" "$fake/lib/qtpcre2.prl"
grep -RlF 'libqtpcre2.a' "$fake/lib" "$fake/plugins" --include='*.prl' | while read -r prl; do
    sed 's#\$\$\[QT_INSTALL_LIBS\]/libqtpcre2\.a#-L'"$work"'/pcre -lpcre2-16#g' "$prl" >"$prl.new"
    rm "$prl"
    mv "$prl.new" "$prl"
done
if grep -RqF 'libqtpcre2.a' "$fake/lib" "$fake/plugins" --include='*.prl'; then
    fail "the copy of Qt still names libqtpcre2.a"
fi
sh "$work/kit/relink.sh" "$fake" "$work/veltrano-system-pcre.exe" >"$work/relink.log" 2>&1 ||
    { cat "$work/relink.log" >&2; fail "the kit's relink.sh failed with a static Qt that has a system PCRE2"; }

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
echo "relink-check.sh: the relinked veltrano.exe greeted the relinked service; it links with a system PCRE2 too"
