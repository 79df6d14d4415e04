#pragma once

#include "baseveltrano.h"
#include "workermanager.h"

#include <QString>

using VeltranoWorkerManager = WorkerManager<QString, BaseVeltrano>;

// The one process-wide object through which every component reaches the worker registry. It is created on
// first use and never destroyed; it does not own the registry.
class ProcessContext
{
public:
    static ProcessContext &instance();

    VeltranoWorkerManager *workerManager = nullptr;

private:
    ProcessContext() = default;
};
