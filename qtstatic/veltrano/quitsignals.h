#pragma once

class QCoreApplication;

// Lets the platform end the event loop from outside, so that the orderly shutdown runs and the exit code
// stays 0. Called once, after the core application exists. On Linux SIGTERM, SIGINT and SIGHUP ask the loop
// to quit and arm the process's watchdog (ProcessContext) at once, whatever the main thread is doing; a
// second signal while shutting down takes the default action, so a stuck shutdown can still be ended.
void installQuitOnSignals(QCoreApplication *application);

// Whether the process has been asked to quit, for the start-up to stop between its steps. On Windows the
// quit message waiting for the main thread is looked for (and left for the event loop to take).
bool quitWasRequested();
