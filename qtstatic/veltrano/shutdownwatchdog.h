#pragma once

#include "signalsafeevent.h"

#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

// Bounds the end of the process. Armed by the quit request, whatever the process is doing then (starting
// up inside an SDK call, running, stopping a worker, unloading the SDK): if the process has not ended
// within the limit after the first arm(), the watchdog logs what it was doing and ends the process at
// once with ExitCode, without waiting for any thread and without unloading a library that a thread may
// still be inside. A second insistent quit request (a second signal, Ctrl+C, WM_CLOSE) ends it the same
// way at once. Its line, the quit request's cause, and the count of lines the log file left out are
// logged from the watchdog's thread without waiting for the log lock, whose holder may be stuck.
class ShutdownWatchdog
{
public:
    static constexpr int DefaultLimitMs = 30000;
    static constexpr int ExitCode = 3;

    // What the process is doing, as the line names it.
    enum class Phase {
        StartingUp,     // a worker's set-up, the SDK's loading among it
        StoppingWorker, // a worker told to stop, named "<key> (<worker>)"
        Ending,         // the workers deleted (the SDK unloaded), the application torn down
    };

    explicit ShutdownWatchdog(int nLimitMs = DefaultLimitMs);
    // Ends the watching thread: the process got this far in order.
    ~ShutdownWatchdog();
    ShutdownWatchdog(const ShutdownWatchdog &) = delete;
    ShutdownWatchdog &operator=(const ShutdownWatchdog &) = delete;

    // What a quit request does when it follows an earlier one.
    enum class Repeat {
        EndsTheProcess, // someone insists: the process ends at once, as at the limit
        Ignored,        // the same request told again (the session's end, the quit message)
    };

    // Called by the first arm(), on the arming thread, before the limit starts: main has the log file's
    // reserve for the stop's lines opened there. A plain function, since arm() runs in signal handlers; set
    // before a quit can be asked for.
    void setOnFirstArm(void (*pCalled)());
    // Starts the limit at the first call, after what setOnFirstArm names; later calls change nothing.
    // Async-signal-safe as long as that is.
    void arm();
    // A quit request, named by pCause (a string literal): arms the watchdog; the first one's cause is
    // logged ("QUIT REQUESTED: <cause>"), a later one acts as repeat says. Async-signal-safe like arm().
    void requestQuit(const char *pCause, Repeat repeat);
    // Logs the first request's cause now unless already logged: the stop calls it before its own lines.
    void logQuitCause();
    void setPhase(Phase phase, const QString &qsWhat);

private:
    void run();
    void endTheProcess(const char *pSecondCause);

    const int nLimitMs;
    std::atomic<bool> bArmed{false};
    std::atomic<void (*)()> pOnFirstArm{nullptr};
    std::atomic<bool> bFinished{false};
    std::atomic<const char *> pFirstCause{nullptr};
    std::atomic<const char *> pSecondCause{nullptr};
    SignalSafeEvent wake;
    std::mutex causeLock; // guards the one below, and the cause line's order before the stop's lines
    bool bCauseLogged = false;
    std::mutex phaseLock; // guards the two below
    Phase phase = Phase::StartingUp;
    QString qsPhase;
    std::thread watcher;
};
