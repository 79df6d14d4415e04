#pragma once

#include "processcontext.h"
#include "shutdownwatchdog.h"

class QCoreApplication;

// Creates the worker registry, publishes it in the process context, registers, initialises and starts the
// two workers, and connects the quit handler that stops and deletes them when the event loop ends. A quit
// requested while a worker is being set up ends the start-up once that set-up returns: no further worker
// is set up and none is started, and the event loop, entered next, quits at once. The watchdog is told
// each step, and armed when the quit is seen.
void bringUpWorkers(QCoreApplication *application, ShutdownWatchdog &watchdog);

// The set-up and start of bringUpWorkers, on the workers registered in manager: each worker is set up in key
// order, then all are started, unless a quit is requested first, as above. False when a quit ended the
// start-up.
bool setUpAndStartWorkers(VeltranoWorkerManager *manager, ShutdownWatchdog &watchdog);

// The quit handler: arms the watchdog (if the quit request has not already), stops the workers in reverse
// key order, waiting for each thread, then deletes the registry and with it the workers (the antivirus
// worker unloads the SDK). The watchdog stays armed: it bounds the rest of the process's end too.
void shutDownWorkers(VeltranoWorkerManager *manager, ShutdownWatchdog &watchdog);
