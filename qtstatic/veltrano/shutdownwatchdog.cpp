#include "shutdownwatchdog.h"

#include "logoutput.h"
#include "processplatform.h"

#include <chrono>

static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "arm() runs in signal handlers");

namespace {

// How long the watchdog waits for the log lock before it writes its line to the file alone.
const int kLogLockWaitMs = 1000;

} // namespace

ShutdownWatchdog::ShutdownWatchdog(int nLimitMs) : nLimitMs(nLimitMs), watcher(&ShutdownWatchdog::run, this)
{}

ShutdownWatchdog::~ShutdownWatchdog()
{
    bFinished.store(true);
    wake.post();
    watcher.join();
}

void ShutdownWatchdog::arm()
{
    if (!bArmed.exchange(true)) {
        // The stop's lines may take the log file's reserve from here on.
        logStopBegins();
        wake.post();
    }
}

void ShutdownWatchdog::setPhase(Phase newPhase, const QString &qsWhat)
{
    std::lock_guard<std::mutex> locker(phaseLock);
    phase = newPhase;
    qsPhase = qsWhat;
}

void ShutdownWatchdog::run()
{
    while (!bArmed.load()) {
        wake.wait(-1);
        if (bFinished.load()) {
            return;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nLimitMs);
    for (;;) {
        const auto nLeftMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (nLeftMs <= 0) {
            break;
        }
        // Woken early only by the end of the watch (arm() posts once, and only before this loop).
        if (wake.wait(int(nLeftMs)) && bFinished.load()) {
            return;
        }
    }
    endTheProcess();
}

void ShutdownWatchdog::endTheProcess()
{
    const char *const location = "ShutdownWatchdog::endTheProcess";
    Phase watched;
    QString qsWatched;
    {
        std::lock_guard<std::mutex> locker(phaseLock);
        watched = phase;
        qsWatched = qsPhase;
    }
    const QString qsLine =
        watched == Phase::StoppingWorker
            ? TraceDetail::text(location, __LINE__, "WATCHDOG: WORKER NOT STOPPED WITHIN ", nLimitMs,
                                " ms, ENDING THE PROCESS: ", qsWatched)
            : TraceDetail::text(location, __LINE__, "WATCHDOG: NOT ENDED WITHIN ", nLimitMs,
                                " ms OF THE QUIT REQUEST, ENDING THE PROCESS: ", qsWatched);
    logWithoutWaiting(QtWarningMsg, qsLine, kLogLockWaitMs);
    logFinalCount(kLogLockWaitMs);
    drainStandardOutput(kLogLockWaitMs);
    ProcessPlatform::endProcessAtOnce(ExitCode);
}
