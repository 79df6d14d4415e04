#!/usr/bin/env bash
# Runs one benchmark of two builds in alternated rounds on the same cores, so that the machine's noise
# falls on both alike: before, after, before, after, ...
#
#   bench/alternate.sh <before build> <after build> <rounds> <benchmark> [arguments...]
#
# <benchmark> is the program's path under the build folder, e.g. bench/notification_bench. The cores are
# VELTRANO_BENCH_CORES (12-14 by default). Each run's output goes to standard output under a line that
# names the build and the round.
set -euo pipefail

if [ $# -lt 4 ]; then
    echo "usage: $0 <before build> <after build> <rounds> <benchmark> [arguments...]" >&2
    exit 2
fi
before=$1
after=$2
rounds=$3
benchmark=$4
shift 4
cores=${VELTRANO_BENCH_CORES:-12-14}

for round in $(seq 1 "$rounds"); do
    for side in before after; do
        build=$before
        [ "$side" = after ] && build=$after
        echo "=== $side, round $round: $build/$benchmark $*"
        taskset -c "$cores" "$build/$benchmark" "$@"
    done
done
