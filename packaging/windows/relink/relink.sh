#!/bin/sh
# Links veltrano.exe, or with --agentservice the stand-in service veltrano-agentservice.exe, from the
# object code in objects/ against a Qt 5 for mingw-w64 of your choice.
#   sh relink.sh [--agentservice] <Qt prefix> [program to write, default ./veltrano.exe or
#                                             ./veltrano-agentservice.exe]
# CXX names the compiler; by default the first of x86_64-w64-mingw32-g++-posix, x86_64-w64-mingw32-g++
# and g++ (MSYS2's MinGW shell) that is found. A static Qt (its mkspecs/qconfig.pri says so) gives one
# self-contained program, as shipped, linked with the libraries that Qt's .prl files name (its own PCRE2
# or a system one, and so on); with a shared Qt the program needs Qt's DLLs beside it.
set -eu

fail() {
    echo "relink.sh: $*" >&2
    exit 1
}

kit=$(cd "$(dirname "$0")" && pwd)
program=veltrano
objects="$kit/objects"
if [ "${1:-}" = --agentservice ]; then
    program=veltrano-agentservice
    objects="$kit/objects/agentservice"
    shift
fi
qt=${1:?usage: sh relink.sh [--agentservice] <Qt prefix> [program]}
out=${2:-$program.exe}
qconfig="$qt/mkspecs/qconfig.pri"
[ -f "$qconfig" ] || fail "$qconfig not found: $qt is no Qt 5 prefix"

cxx=${CXX:-}
if [ -z "$cxx" ]; then
    for candidate in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++ g++; do
        if command -v "$candidate" >/dev/null 2>&1; then
            cxx=$candidate
            break
        fi
    done
fi
[ -n "$cxx" ] || fail "no mingw-w64 C++ compiler found; set CXX"

# A static Qt has "static" among the words of its QT_CONFIG or CONFIG in qconfig.pri.
is_static() {
    grep -E '^[[:space:]]*(QT_CONFIG|CONFIG)[[:space:]]*\+?=' "$qconfig" | sed 's/^[^=]*=//' |
        tr -s ' \t' '\n' | grep -qx static
}

# The libraries that a static Qt library or plugin needs, from its .prl file, with qmake's
# $$[QT_INSTALL_...] placeholders made paths in this prefix.
prl_libs() {
    [ -f "$1" ] || fail "$1 not found: a static Qt lists there what its libraries need"
    sed -n 's/^QMAKE_PRL_LIBS[[:space:]]*=//p' "$1" | sed \
        -e 's#\$\$\[QT_INSTALL_LIBS[^]]*\]#'"$qt"'/lib#g' \
        -e 's#\$\$\[QT_INSTALL_PLUGINS[^]]*\]#'"$qt"'/plugins#g' \
        -e 's#\$\$\[QT_INSTALL_PREFIX[^]]*\]#'"$qt"'#g'
}

# A library of a shared Qt: its import library, as Qt names it (libQt5Core.a) or as MSYS2 does (.dll.a).
import_lib() {
    for file in "$qt/lib/lib$1.dll.a" "$qt/lib/lib$1.a"; do
        if [ -f "$file" ]; then
            echo "$file"
            return
        fi
    done
    fail "$qt/lib holds no lib$1.a nor lib$1.dll.a"
}

# The program's objects; the import of QtNetwork's generic bearer plugin goes in only with a static Qt.
own=
plugin_import=
for file in "$objects"/*.obj "$objects"/*.res; do
    [ -f "$file" ] || continue
    case $file in
    *_Import.cpp.obj) plugin_import="$plugin_import $file" ;;
    *) own="$own $file" ;;
    esac
done
[ -n "$own" ] || fail "no objects in $objects"
if [ "$program" = veltrano ]; then
    own="$own $kit/objects/libveltranocore.a"
fi

if is_static; then
    for file in lib/libQt5Core.a lib/libQt5Network.a plugins/bearer/libqgenericbearer.a; do
        [ -f "$qt/$file" ] || fail "$qt/$file not found: a static Qt needs QtCore, QtNetwork and its generic bearer plugin"
    done
    own="$own $plugin_import"
    qtlibs="$qt/plugins/bearer/libqgenericbearer.a $(prl_libs "$qt/plugins/bearer/qgenericbearer.prl")
        $qt/lib/libQt5Network.a $(prl_libs "$qt/lib/Qt5Network.prl")
        $qt/lib/libQt5Core.a $(prl_libs "$qt/lib/Qt5Core.prl")"
else
    qtlibs="$(import_lib Qt5Network) $(import_lib Qt5Core)"
fi

# The objects' own Windows libraries: advapi32, and those a CMake build of the program links by default.
# shellcheck disable=SC2086 # the lists are meant to split
"$cxx" -static -o "$out" $own $qtlibs \
    -ladvapi32 -lkernel32 -luser32 -lgdi32 -lwinspool -lshell32 -lole32 -loleaut32 -luuid -lcomdlg32
echo "relink.sh: wrote $out"
