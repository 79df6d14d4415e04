#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# replays their regression inputs, then runs each target for a bounded time (VELTRANO_FUZZ_SECONDS, 60 by
# default) on its seed corpus. Fails on a crash, a hang (an input running over 10 s), a leak of our own
# or a sanitizer report. The build folder is the first argument, build/fuzz by default; the corpus grown
# by the run and any failing input stay there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz}
seconds=${VELTRANO_FUZZ_SECONDS:-60}
jobs=${VELTRANO_JOBS:-$(nproc 2>/dev/null || echo 2)}
fuzz=$root/tests/fuzz

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTRANO_WERROR=ON -DVELTRANO_FUZZ=ON -DVELTRANO_BUILD_TESTS=OFF -DVELTRANO_BUILD_TOOLS=OFF
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

for target in ipcinbound command tracequoting jsonkeys eventenvelope; do
    binary=$build/tests/fuzz/fuzz_$target
    echo "=== fuzz_$target: regression inputs"
    "$binary" "$fuzz/regressions/$target"/*

    echo "=== fuzz_$target: ${seconds} s"
    mkdir -p "$build/corpus/$target" "$build/artifacts"
    dict=()
    [ -f "$fuzz/$target.dict" ] && dict=(-dict="$fuzz/$target.dict")
    "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
        "${dict[@]}" -artifact_prefix="$build/artifacts/$target-" "$build/corpus/$target" "$fuzz/corpus/$target"
done
