#!/usr/bin/env bash
# Checks the relink kit of a Windows build as a user would use it: unpacks
# <build>/packages/veltrano-relink-kit-*.zip, links veltrano.exe and veltrano-agentservice.exe with its
# relink.sh against the build's Qt (the cached one), and runs the relinked programs under Wine, the bridge
# against the service, until the service has its greeting. It also links veltrano.exe against a copy of
# that Qt made to look built with a system PCRE2 (no lib/libqtpcre2.a; its .prl files name -lpcre2-16),
# which must be taken as static too. The run under Wine is scripts/greet-under-wine.sh's.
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

bash "$root/scripts/greet-under-wine.sh" "$build" "$work/veltrano.exe" "$service" ||
    fail "the relinked veltrano.exe did not greet the relinked service"
echo "relink-check.sh: the relinked veltrano.exe greeted the relinked service; it links with a system PCRE2 too"
