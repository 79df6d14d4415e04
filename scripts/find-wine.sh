# Sourced by the scripts that run Windows programs (POSIX sh): sets wine, the wine64 to use (VELTRANO_WINE,
# else /usr/lib/wine/wine64, wine64 or wine on the PATH), and wineserver, the server that goes with it.
# Calls the sourcing script's fail() when either is missing.

# The first of its arguments that is an executable file, or nothing.
first_executable() {
    for candidate in "$@"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then
            echo "$candidate"
            return
        fi
    done
}

wine=$(first_executable "${VELTRANO_WINE:-}" /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)" \
    "$(command -v wine 2>/dev/null)")
[ -n "$wine" ] || fail "no wine64 or wine found (Debian package wine64)"
wineserver=$(first_executable "$(dirname "$wine")/wineserver64" "$(dirname "$wine")/wineserver" \
    "$(command -v wineserver 2>/dev/null)")
[ -n "$wineserver" ] || fail "no wineserver beside $wine"
