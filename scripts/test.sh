#!/usr/bin/env bash
# Sets up, checks the sources against .clang-format, then builds and runs every test: a normal build and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, both with warnings as errors; then the threaded
# tests under ThreadSanitizer and the libFuzzer targets for about a minute each. The normal build is also
# made into Debian packages, which lintian checks. Last, the Windows build (mingw-w64 and a static Qt made
# from Debian's source, built once into a cache when it lacks it), its tests under Wine, its zip packages,
# and Authenticode signing of a copy of the zips' files with a throwaway certificate. Every step runs with a
# temporary folder of the run's own, and the run fails when anything is left in it. Any step that fails
# ends the run with an error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VELTRANO_JOBS:-$(nproc 2>/dev/null || echo 2)}

"$root/scripts/setup.sh"

echo "=== format: the sources against .clang-format"
bash "$root/scripts/format-check.sh"

# Every step runs with a temporary folder of this run's own, which must be as empty at the end as it was
# at the start: a test that leaves something behind in the temporary folder fails the run.
temp=$(mktemp -d "${TMPDIR:-/tmp}/veltrano-test.XXXXXX")
# Others may pass through it, as through /tmp: a test runs the stand-in service as another user, in a
# folder of its own inside.
chmod 711 "$temp"
trap 'rm -rf "$temp"' EXIT
export TMPDIR=$temp

run_build() {
    local dir=$1
    shift
    echo "=== $dir: configure, build, test"
    cmake -S "$root" -B "$root/$dir" -DVELTRANO_WERROR=ON "$@"
    cmake --build "$root/$dir" -j"$jobs"
    # The tests start processes and wait on sockets, so more of them than cores may run at once.
    (cd "$root/$dir" && ctest --output-on-failure -j"$((jobs * 2))")
}

run_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== build/release: Debian packages, lintian"
bash "$root/scripts/package.sh" "$root/build/release"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVELTRANO_SANITIZE=ON

echo "=== build/tsan: the threaded tests under ThreadSanitizer"
bash "$root/scripts/tsan.sh" "$root/build/tsan"

echo "=== build/fuzz: the libFuzzer targets, about a minute each"
bash "$root/scripts/fuzz.sh" "$root/build/fuzz"

echo "=== build/windows: cross build for Windows, tests under Wine"
VELTRANO_JOBS=$jobs bash "$root/scripts/build-windows.sh" "$root/build/windows"
# Each test runs in a Wine prefix of its own, so they run side by side like the Linux ones.
(cd "$root/build/windows" && ctest --output-on-failure -j"$((jobs * 2))")
echo "=== build/windows: zip packages"
bash "$root/scripts/package.sh" "$root/build/windows"
echo "=== build/windows: sign a copy of the zips' files with a throwaway certificate, verify, run them"
bash "$root/scripts/signing-check.sh" "$root/build/windows"

echo "=== the temporary folder: nothing left behind"
if [ -n "$(ls -A "$temp")" ]; then
    echo "test.sh: the run left these in its temporary folder $temp:" >&2
    ls -lA "$temp" >&2
    exit 1
fi
