#pragma once

#include "processcontext.h"

class QCoreApplication;

// Creates the worker registry, publishes it in the process context, registers, initialises and starts the
// two workers, and connects the quit handler that stops and deletes them when the event loop ends.
void bringUpWorkers(QCoreApplication *application);

// The quit handler: stops the workers in reverse key order, waiting for each thread, then deletes the
// registry and with it the workers.
void shutDownWorkers(VeltranoWorkerManager *manager);
