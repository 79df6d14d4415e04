#pragma once

#include "baseveltrano.h"
#include "shutdownwatchdog.h"
#include "workermanager.h"

#include <QString>

using VeltranoWorkerManager = WorkerManager<QString, BaseVeltrano>;

// The one process-wide object through which every component reaches the worker registry. It is created on
// first use and never destroyed; it does not own the registry. The watchdog, when main made one, lives
// as long: it bounds the end of the process up to its last step.
class ProcessContext
{
public:
    static ProcessContext &instance();

    VeltranoWorkerManager *workerManager = nullptr;
    ShutdownWatchdog *watchdog = nullptr;

private:
    ProcessContext() = default;
};
