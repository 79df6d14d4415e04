#!/bin/sh
# Runs a Windows program under Wine, in a Wine prefix of its own that is created on first use, with no
# display and no Mono or Gecko installers. Works as root (the prefix is made by whoever runs this).
# Usage: scripts/run-under-wine.sh <prefix folder> <program.exe> [arguments...]
# Exit code: the program's, or 77 (the skip code CTest is given) when Wine itself cannot start.
set -u

if [ $# -lt 2 ]; then
    echo "usage: $0 <prefix folder> <program.exe> [arguments...]" >&2
    exit 2
fi
prefix=$1
shift

wine=
for candidate in "${VELTRANO_WINE:-}" /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)" \
    "$(command -v wine 2>/dev/null)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
        wine=$candidate
        break
    fi
done
if [ -z "$wine" ]; then
    echo "SKIPPED: Wine cannot start: no wine64 or wine found (Debian package wine64)"
    exit 77
fi
wineserver=
for candidate in "$(dirname "$wine")/wineserver64" "$(dirname "$wine")/wineserver" \
    "$(command -v wineserver 2>/dev/null)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
        wineserver=$candidate
        break
    fi
done

WINEPREFIX=$(mkdir -p "$prefix" && cd "$prefix" && pwd)
export WINEPREFIX
export WINEDEBUG=-all
# mscoree and mshtml would offer to install Mono and Gecko; the menu builder wants a desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Wine maps file names to the Unix ones through the locale's character set: it must be UTF-8 for names
# outside ASCII. C.UTF-8 is always there on Debian.
export LC_ALL=C.UTF-8

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Creating the Wine prefix $WINEPREFIX (takes a few seconds the first time)"
    bootlog="$WINEPREFIX-boot.log"
    if ! "$wine" wineboot -i >"$bootlog" 2>&1 || { [ -n "$wineserver" ] && ! "$wineserver" -w; } ||
        [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "SKIPPED: Wine cannot start ($wine wineboot -i failed); its output:"
        tail -n 20 "$bootlog"
        exit 77
    fi
fi

"$wine" "$@"
rc=$?
# Let this prefix's wineserver finish (it ends a few seconds after its last client), so that nothing of
# the run outlives it.
if [ -n "$wineserver" ]; then
    "$wineserver" -w
fi
exit $rc
