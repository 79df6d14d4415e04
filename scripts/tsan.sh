#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the notification stress test under it: many SDK threads reporting
# through the antivirus worker and the IPC worker to a local server. Only Qt's own internals are
# suppressed (tests/tsan.supp). The build folder is the first argument, else VELTRANO_TSAN_BUILD_DIR, else
# build/tsan.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VELTRANO_TSAN_BUILD_DIR:-$root/build/tsan}}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$root" -B "$build" -DVELTRANO_WERROR=ON -DVELTRANO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$jobs" --target tst_notificationstress
cd "$build"
TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=1:history_size=7:second_deadlock_stack=1" \
    ctest --output-on-failure -R notificationstress
