# Sourced by the scripts that run Windows programs (POSIX sh): sets wine, the wine64 to use (VELTRANO_WINE,
# else /usr/lib/wine/wine64, wine64 or wine on the PATH), and wineserver, the server that goes with it.
# Calls the sourcing script's fail() when either is missing.
wine=
for candidate in "${VELTRANO_WINE:-}" /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)" \
    "$(command -v wine 2>/dev/null)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
        wine=$candidate
        break
    fi
done
[ -n "$wine" ] || fail "no wine64 or wine found (Debian package wine64)"
wineserver=
for candidate in "$(dirname "$wine")/wineserver64" "$(dirname "$wine")/wineserver" \
    "$(command -v wineserver 2>/dev/null)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
        wineserver=$candidate
        break
    fi
done
[ -n "$wineserver" ] || fail "no wineserver beside $wine"
