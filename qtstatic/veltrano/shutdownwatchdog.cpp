#include "shutdownwatchdog.h"

#include "logoutput.h"
#include "processplatform.h"

#include <chrono>

static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "arm() runs in signal handlers");
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "requestQuit() runs in signal handlers");
static_assert(std::atomic<void (*)()>::is_always_lock_free, "arm() runs in signal handlers");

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

void ShutdownWatchdog::setOnFirstArm(void (*pCalled)())
{
    pOnFirstArm.store(pCalled);
}

void ShutdownWatchdog::arm()
{
    if (!bArmed.exchange(true)) {
        if (void (*pCalled)() = pOnFirstArm.load()) {
            pCalled();
        }
        wake.post();
    }
}

void ShutdownWatchdog::requestQuit(const char *pCause, Repeat repeat)
{
    const char *pNone = nullptr;
    if (pFirstCause.compare_exchange_strong(pNone, pCause)) {
        arm();
        // Wakes the thread for the cause's line, also when the stop had armed it already.
        wake.post();
        return;
    }
    pNone = nullptr;
    if (repeat == Repeat::EndsTheProcess && pSecondCause.compare_exchange_strong(pNone, pCause)) {
        wake.post();
    }
}

void ShutdownWatchdog::logQuitCause()
{
    const char *pCause = pFirstCause.load();
    if (!pCause) {
        return;
    }
    std::lock_guard<std::mutex> locker(causeLock);
    if (bCauseLogged) {
        return;
    }
    bCauseLogged = true;
    logWithoutWaiting(QtDebugMsg,
                      TraceDetail::text(VELTRANO_SOURCE_LOCATION, __LINE__, "QUIT REQUESTED:", pCause),
                      kLogLockWaitMs);
}

void ShutdownWatchdog::setPhase(Phase newPhase, const QString &qsWhat)
{
    std::lock_guard<std::mutex> locker(phaseLock);
    phase = newPhase;
    qsPhase = qsWhat;
}

void ShutdownWatchdog::run()
{
    // Set when the thread first sees the watchdog armed.
    std::chrono::steady_clock::time_point deadline;
    bool bDeadlineSet = false;
    for (;;) {
        int nWaitMs = -1;
        if (bArmed.load()) {
            if (!bDeadlineSet) {
                deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nLimitMs);
                bDeadlineSet = true;
            }
            const auto nLeftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count();
            if (nLeftMs <= 0) {
                break;
            }
            nWaitMs = int(nLeftMs);
        }
        // Woken by arm(), by a quit request, or by the end of the watch.
        wake.wait(nWaitMs);
        if (bFinished.load()) {
            return;
        }
        logQuitCause();
        if (const char *pSecond = pSecondCause.load()) {
            endTheProcess(pSecond);
        }
    }
    endTheProcess(nullptr);
}

// pSecond: the second quit request that ends the process, or null at the limit.
void ShutdownWatchdog::endTheProcess(const char *pSecond)
{
    const char *const location = "ShutdownWatchdog::endTheProcess";
    Phase watched;
    QString qsWatched;
    {
        std::lock_guard<std::mutex> locker(phaseLock);
        watched = phase;
        qsWatched = qsPhase;
    }
    // The cause inside the text, as one item: "(SIGTERM)".
    const QByteArray secondHead =
        pSecond ? QByteArray("WATCHDOG: SECOND QUIT REQUEST (") + pSecond + "), ENDING THE PROCESS: "
                : QByteArray();
    const QString qsLine =
        pSecond ? TraceDetail::text(location, __LINE__, secondHead.constData(), qsWatched)
        : watched == Phase::StoppingWorker
            ? TraceDetail::text(location, __LINE__, "WATCHDOG: WORKER NOT STOPPED WITHIN ", nLimitMs,
                                " ms, ENDING THE PROCESS: ", qsWatched)
            : TraceDetail::text(location, __LINE__, "WATCHDOG: NOT ENDED WITHIN ", nLimitMs,
                                " ms OF THE QUIT REQUEST, ENDING THE PROCESS: ", qsWatched);
    logQuitCause();
    logWithoutWaiting(QtWarningMsg, qsLine, kLogLockWaitMs);
    logFinalCount(kLogLockWaitMs);
    drainStandardOutput(kLogLockWaitMs);
    ProcessPlatform::endProcessAtOnce(ExitCode);
}
