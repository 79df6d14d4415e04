#!/bin/sh
# Cross-compiles the Qt-free Windows sources, the stand-in SDK and its broken variants with mingw-w64,
# warnings as errors, and the Windows layer test program. Usage: scripts/build-windows.sh [build folder]
# (default: build-windows). Run the test with: scripts/run-under-wine.sh <build>/wineprefix
# <build>/tst_windowslayer.exe (the Linux build's CTest does both as tst_windowslayer_wine).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-windows}

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
    echo "build-windows.sh: x86_64-w64-mingw32-g++-posix not found (package g++-mingw-w64-x86-64-posix)" >&2
    exit 1
fi

cmake -S "$root/windows" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --parallel "$(nproc 2>/dev/null || echo 2)"
