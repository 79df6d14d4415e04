#pragma once

#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

// Bounds the shutdown. While armed, a worker that has not stopped within the limit after it was told to
// (an SDK call that never returns, say) is logged by name, and the process ends at once with
// ExitCode: without waiting for the worker, and without unloading a library that its thread may still be
// inside. The line is logged without waiting for the log lock, whose holder may be the stuck thread.
class ShutdownWatchdog
{
public:
    static constexpr int DefaultLimitMs = 30000;
    static constexpr int ExitCode = 3;

    explicit ShutdownWatchdog(int nLimitMs = DefaultLimitMs);
    // Disarms and ends the watching thread.
    ~ShutdownWatchdog();
    ShutdownWatchdog(const ShutdownWatchdog &) = delete;
    ShutdownWatchdog &operator=(const ShutdownWatchdog &) = delete;

    // Starts the limit for the worker about to be told to stop; replaces the one watched before.
    void watch(const QString &qsWorker);
    void disarm();

private:
    void run();

    const int nLimitMs;
    std::mutex mutex;
    std::condition_variable changed;
    QString qsWatched;
    bool bArmed = false;
    bool bFinished = false;
    unsigned long long nGeneration = 0;
    std::thread watcher;
};
