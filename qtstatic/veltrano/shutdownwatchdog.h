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
// still be inside. Its line, and the count of lines the log file left out, are logged without waiting for
// the log lock, whose holder may be stuck.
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

    // Starts the limit at the first call, and opens the log file's reserve for the stop's lines; later
    // calls change nothing. Async-signal-safe once the log is set up.
    void arm();
    void setPhase(Phase phase, const QString &qsWhat);

private:
    void run();
    void endTheProcess();

    const int nLimitMs;
    std::atomic<bool> bArmed{false};
    std::atomic<bool> bFinished{false};
    SignalSafeEvent wake;
    std::mutex phaseLock; // guards the two below
    Phase phase = Phase::StartingUp;
    QString qsPhase;
    std::thread watcher;
};
