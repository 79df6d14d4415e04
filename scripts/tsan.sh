#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs under it every test labelled "threaded" in tests/CMakeLists.txt: those
# that run more than one thread, the ones that start the real process among them (a report ends it with
# code 66). Only Qt's own libraries are suppressed (tests/tsan.supp); the edges Qt hides from our code are
# made visible by tests/support/tsanqt.cpp. The build folder is the first argument, else
# VELTRANO_TSAN_BUILD_DIR, else build/tsan.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VELTRANO_TSAN_BUILD_DIR:-$root/build/tsan}}
jobs=${VELTRANO_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S "$root" -B "$build" -DVELTRANO_WERROR=ON -DVELTRANO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$build"
# Each test's program has the test's name.
mapfile -t tests < <(ctest -N -L '^threaded$' | sed -n 's/^ *Test *#[0-9]*: *//p')
if [ "${#tests[@]}" -eq 0 ]; then
    echo "no test is labelled threaded" >&2
    exit 1
fi
cmake --build . -j"$jobs" --target "${tests[@]}"
TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=1:history_size=7:second_deadlock_stack=1" \
    ctest --output-on-failure -j"$jobs" -L '^threaded$'
