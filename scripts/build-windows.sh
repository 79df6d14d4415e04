#!/usr/bin/env bash
# Builds the whole tree for 64-bit Windows with mingw-w64 and a static Qt made by build-qt-windows.sh
# (built first when the cache lacks it): veltrano.exe as one static file, the stand-ins and the tests,
# which `ctest` in the build folder runs under Wine.
#   Usage: scripts/build-windows.sh [build folder] [extra cmake arguments...]   (default: build/windows)
# VELTRANO_QT_MINGW names an existing Qt for mingw-w64 instead; VELTRANO_JOBS the build's parallelism.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/windows}
shift || true

command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 ||
    { echo "build-windows.sh: x86_64-w64-mingw32-g++-posix not found (package g++-mingw-w64-x86-64-posix)" >&2; exit 1; }

# The last line of the Qt script's output is the prefix; it says itself why it failed.
qt=$(bash "$root/scripts/build-qt-windows.sh" | tail -n 1) || { echo "build-windows.sh: no Qt for mingw-w64" >&2; exit 1; }

cmake -S "$root" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DVELTRANO_QT_PREFIX="$qt" \
    -DCMAKE_BUILD_TYPE=Release \
    -DVELTRANO_WERROR=ON \
    "$@"
cmake --build "$build" -j"${VELTRANO_JOBS:-$(nproc 2>/dev/null || echo 2)}"
