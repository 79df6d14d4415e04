#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs under it every test labelled "threaded" in tests/CMakeLists.txt: those
# that run more than one thread, the ones that start the real process among them (a report ends it with
# code 66). Qt's own libraries are suppressed (tests/tsan.supp), and of ours only the one known case that
# file names, which is checked first; the edges Qt hides from our code are made visible by
# tests/support/tsanqt.cpp. The build folder is the first argument, else VELTRANO_TSAN_BUILD_DIR, else
# build/tsan.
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
cmake --build . -j"$jobs" --target "${tests[@]}" tsan_suppressioncheck
options="halt_on_error=1:history_size=7:second_deadlock_stack=1"

# tests/tsan.supp hides nothing of ours but the one known case: faults planted in code of ours that frees
# QString data are reported under it, and the known case is hidden by its race line alone, which names
# the function that frees (tests/tsan/suppressioncheck.cpp has the cases).
grep -v '^race:' "$root/tests/tsan.supp" >tsan-without-race.supp
# check <suppressions> <case> <expected exit code> [<text the report holds>...]
check() {
    local supp=$1 name=$2 expected=$3 rc=0 text
    shift 3
    TSAN_OPTIONS="suppressions=$supp:$options" timeout 300 tests/tsan_suppressioncheck "$name" \
        >tsan-suppressioncheck.log 2>&1 || rc=$?
    local ok=true
    [ "$rc" -eq "$expected" ] || ok=false
    if [ "$expected" -eq 0 ] && grep -q ThreadSanitizer tsan-suppressioncheck.log; then
        ok=false
    fi
    for text in "$@"; do
        grep -qF -- "$text" tsan-suppressioncheck.log || ok=false
    done
    if ! $ok; then
        echo "suppression check failed: $name under $(basename "$supp"): exit code $rc, expected $expected" >&2
        cat tsan-suppressioncheck.log >&2
        exit 1
    fi
    echo "suppression check: $name under $(basename "$supp"): exit code $rc, as expected"
}
check "$root/tests/tsan.supp" kept-pointer-freed-then-read 66 "heap-use-after-free" replaceSharedText
check "$root/tests/tsan.supp" kept-pointer-read-then-freed 66 "data race" replaceSharedText
for name in product-event run-result; do
    check "$root/tests/tsan.supp" "$name" 0
    check "$PWD/tsan-without-race.supp" "$name" 66 "data race" releaseSdkThreadCopies
done
# And tests/support/tsanqt.cpp orders what a thread did before the end that Qt reports before finished.
check "$root/tests/tsan.supp" thread-finishing 0

TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:$options" ctest --output-on-failure -j"$jobs" -L '^threaded$'
