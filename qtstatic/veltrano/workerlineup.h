#pragma once

#include "processcontext.h"
#include "shutdownwatchdog.h"

class QCoreApplication;

// Creates the worker registry, publishes it in the process context, registers, initialises and starts the
// two workers, and connects the quit handler that stops and deletes them when the event loop ends.
void bringUpWorkers(QCoreApplication *application);

// The quit handler: stops the workers in reverse key order, waiting for each thread, then deletes the
// registry and with it the workers. A worker still running nStopLimitMs after it was told to stop ends
// the process (ShutdownWatchdog).
void shutDownWorkers(VeltranoWorkerManager *manager, int nStopLimitMs = ShutdownWatchdog::DefaultLimitMs);
