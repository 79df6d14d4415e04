#!/bin/sh
# Links veltrano.exe from the object code in objects/ against a Qt 5 for mingw-w64 of your choice.
#   sh relink.sh <Qt prefix> [program to write, default ./veltrano.exe]
# CXX names the compiler; by default the first of x86_64-w64-mingw32-g++-posix, x86_64-w64-mingw32-g++
# and g++ (MSYS2's MinGW shell) that is found. A static Qt (lib/libQt5Core.a with lib/libqtpcre2.a)
# gives one self-contained program, as shipped; with a shared Qt the program needs Qt's DLLs beside it.
set -eu

kit=$(cd "$(dirname "$0")" && pwd)
qt=${1:?usage: sh relink.sh <Qt prefix> [program]}
out=${2:-veltrano.exe}
[ -f "$qt/lib/libQt5Core.a" ] || { echo "relink.sh: $qt/lib/libQt5Core.a not found" >&2; exit 1; }

cxx=${CXX:-}
if [ -z "$cxx" ]; then
    for candidate in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++ g++; do
        if command -v "$candidate" >/dev/null 2>&1; then
            cxx=$candidate
            break
        fi
    done
fi
[ -n "$cxx" ] || { echo "relink.sh: no mingw-w64 C++ compiler found; set CXX" >&2; exit 1; }

objects="$kit/objects/main.cpp.obj $kit/objects/mocs_compilation.cpp.obj $kit/objects/version.rc.res"
if [ -f "$qt/lib/libqtpcre2.a" ]; then
    # A static Qt: the network plugin that QtNetwork imports, and Qt's own parts.
    objects="$objects $kit/objects/Qt5Network_QGenericEnginePlugin_Import.cpp.obj"
    qtlibs="$qt/plugins/bearer/libqgenericbearer.a $qt/lib/libQt5Network.a $qt/lib/libQt5Core.a $qt/lib/libqtpcre2.a"
else
    qtlibs="$qt/lib/libQt5Network.a $qt/lib/libQt5Core.a"
fi

# shellcheck disable=SC2086 # the lists are meant to split
"$cxx" -static -o "$out" -Wl,--whole-archive $objects -Wl,--no-whole-archive \
    "$kit/objects/libveltranocore.a" $qtlibs \
    -ldnsapi -liphlpapi -lmpr -luserenv -lversion -lnetapi32 -lws2_32 -ladvapi32 -lkernel32 -lole32 \
    -loleaut32 -lshell32 -luuid -luser32 -lwinmm -lgdi32 -lwinspool -lcomdlg32
echo "relink.sh: wrote $out"
