#pragma once

class QCoreApplication;

// Creates the worker registry, registers, initialises and starts the workers, and connects the quit handler
// that stops and deletes them when the event loop ends.
void bringUpWorkers(QCoreApplication *application);
