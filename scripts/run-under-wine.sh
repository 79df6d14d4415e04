#!/bin/sh
# Runs a Windows program under Wine in a Wine prefix of its own: a copy (cp -a) of a booted template
# prefix, removed when the program has ended. Every run therefore has its own registry, its own
# C:\users\root\Temp and its own wineserver, whose named pipes no other run can see. The template is
# booted on first use (no display, no Mono or Gecko installers; works as root).
#
#   run-under-wine.sh <template folder> <program.exe> [arguments...]
#   run-under-wine.sh --boot <template folder>     only boot the template (CTest's fixture does this)
#
# Wine does not pass Unix variables whose name starts with QT_ on to the program, so each one is handed
# over through its WINE-prefixed name, which Wine imports without the prefix. QtTest output goes to
# standard error instead of the debugger channel. VELTRANO_WINE_KEEP=1 keeps the copy of a failed run.
# Exit code: the program's; 1 when Wine cannot start.
set -u

boot_only=false
if [ "${1:-}" = "--boot" ]; then
    boot_only=true
    shift
fi
if [ $# -lt 1 ] || { ! $boot_only && [ $# -lt 2 ]; }; then
    echo "usage: $0 <template folder> <program.exe> [arguments...] | --boot <template folder>" >&2
    exit 2
fi
template=$1
shift

fail() {
    echo "run-under-wine.sh: $*" >&2
    exit 1
}

. "$(dirname "$0")/find-wine.sh"

export WINEDEBUG=-all
# mscoree and mshtml would offer to install Mono and Gecko; the menu builder wants a desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Wine maps file names to the Unix ones through the locale's character set: it must be UTF-8 for names
# outside ASCII. C.UTF-8 is always there on Debian.
export LC_ALL=C.UTF-8

mkdir -p "$template" || fail "cannot create $template"
template=$(cd "$template" && pwd)

# Boots the template once, under a lock, into a folder of its own that is renamed into place when the
# boot has finished, so that no run ever copies a half-made prefix.
# Windows get the null display driver, so that top-level windows can be made without a display.
template_ready() {
    [ -f "$template/system.reg" ] && grep -q '^"Graphics"="null"' "$template/user.reg" 2>/dev/null
}
if ! template_ready; then
    (
        flock 9
        if ! template_ready; then
            echo "Booting the Wine prefix template $template (some seconds, once)" >&2
            booting="$template.boot"
            rm -rf "$booting" "$booting.tmp"
            # Debian's Wine keeps its server's folder in TMPDIR under a name the prefix records; the
            # boot's goes with the boot.
            mkdir "$booting.tmp" || fail "cannot create $booting.tmp"
            export TMPDIR="$booting.tmp"
            if ! WINEPREFIX="$booting" "$wine" wineboot -i >"$booting.log" 2>&1 ||
                ! WINEPREFIX="$booting" "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
                    >>"$booting.log" 2>&1 ||
                ! WINEPREFIX="$booting" "$wineserver" -w || [ ! -f "$booting/system.reg" ]; then
                tail -n 20 "$booting.log" >&2
                fail "Wine cannot start: $wine wineboot -i failed"
            fi
            rm -rf "$template" "$booting.tmp" && mv "$booting" "$template" ||
                fail "cannot move $booting to $template"
        fi
    ) 9>"$template.lock" || exit 1
fi
if $boot_only; then
    exit 0
fi

runs="$template.runs"
mkdir -p "$runs" || fail "cannot create $runs"
run=$(mktemp -d "$runs/run.XXXXXX") || fail "cannot create a folder in $runs"
WINEPREFIX="$run/prefix"
export WINEPREFIX
# The Wine server's folder (Debian's Wine makes it in TMPDIR) lies in the run's folder, and goes with it.
TMPDIR="$run/tmp"
export TMPDIR
mkdir "$TMPDIR" || fail "cannot create $TMPDIR"
cp -a "$template" "$WINEPREFIX" || fail "cannot copy $template"

for name in $(env | sed -n 's/^\(QT_[A-Za-z0-9_]*\)=.*/\1/p'); do
    eval "export WINE$name=\"\$$name\""
done
export WINEQT_FORCE_STDERR_LOGGING=1

"$wine" "$@"
rc=$?
# Ends whatever the program left running in its prefix, and the prefix's wineserver with it.
"$wineserver" -k 2>/dev/null
"$wineserver" -w 2>/dev/null
if [ $rc -ne 0 ] && [ "${VELTRANO_WINE_KEEP:-}" = 1 ]; then
    echo "run-under-wine.sh: the prefix of this run is kept in $WINEPREFIX" >&2
else
    rm -rf "$run"
fi
exit $rc
