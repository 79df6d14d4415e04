#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs under it every test that runs more than one thread: the IPC worker,
# its outbound writer, the antivirus worker, the balance of the whole outbound road, the worker line-up, the notification stress test (many SDK threads reporting
# through both workers to a local server), the worker base, the registry, the SDK holder, the stand-in
# SDK, the log output, and the tests that start the real process (a report ends it with code 66). Only
# Qt's own libraries are suppressed (tests/tsan.supp); the edges Qt hides from our code are made visible
# by tests/support/tsanqt.cpp. The build folder is the first argument, else VELTRANO_TSAN_BUILD_DIR, else
# build/tsan.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VELTRANO_TSAN_BUILD_DIR:-$root/build/tsan}}
jobs=${VELTRANO_JOBS:-$(nproc 2>/dev/null || echo 2)}
tests=(tst_ipcproxy tst_outboundwriter tst_bitdefenderproxy tst_envelopebalance tst_workerlineup tst_notificationstress
    tst_baseveltrano tst_workermanager tst_sdkholder tst_epsdk tst_logoutput
    tst_startup tst_stdoutbacklog tst_endtoend_commands tst_endtoend_lifecycle tst_endtoend_faults tst_endtoend_watchdog)

cmake -S "$root" -B "$build" -DVELTRANO_WERROR=ON -DVELTRANO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$jobs" --target "${tests[@]}"
cd "$build"
pattern=$(IFS='|'; echo "^(${tests[*]})\$")
TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=1:history_size=7:second_deadlock_stack=1" \
    ctest --output-on-failure -j"$jobs" -R "$pattern"
