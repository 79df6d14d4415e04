#include "shutdownwatchdog.h"

#include "logoutput.h"
#include "processplatform.h"

#include <chrono>

namespace {

// How long the watchdog waits for the log lock before it writes its line to the file alone.
const int kLogLockWaitMs = 1000;

} // namespace

ShutdownWatchdog::ShutdownWatchdog(int nLimitMs) : nLimitMs(nLimitMs), watcher(&ShutdownWatchdog::run, this)
{}

ShutdownWatchdog::~ShutdownWatchdog()
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        bArmed = false;
        bFinished = true;
    }
    changed.notify_all();
    watcher.join();
}

void ShutdownWatchdog::watch(const QString &qsWorker)
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        qsWatched = qsWorker;
        bArmed = true;
        ++nGeneration;
    }
    changed.notify_all();
}

void ShutdownWatchdog::disarm()
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        bArmed = false;
        ++nGeneration;
    }
    changed.notify_all();
}

void ShutdownWatchdog::run()
{
    std::unique_lock<std::mutex> locker(mutex);
    while (!bFinished) {
        if (!bArmed) {
            changed.wait(locker);
            continue;
        }
        const unsigned long long nWatching = nGeneration;
        const bool bMoved = changed.wait_for(locker, std::chrono::milliseconds(nLimitMs),
                                             [&]() { return bFinished || nGeneration != nWatching; });
        if (bMoved) {
            continue;
        }
        const QString qsLine =
            TraceDetail::text(VELTRANO_SOURCE_LOCATION, __LINE__, "WATCHDOG: WORKER NOT STOPPED WITHIN ",
                              nLimitMs, " ms, ENDING THE PROCESS: ", qsWatched);
        logWithoutWaiting(QtWarningMsg, qsLine, kLogLockWaitMs);
        drainStandardOutput(kLogLockWaitMs);
        ProcessPlatform::endProcessAtOnce(ExitCode);
    }
}
