#pragma once

class QCoreApplication;

// Lets the platform end the event loop from outside, so that the orderly shutdown runs and the exit code
// stays 0. Called once, after the core application exists. On Linux SIGTERM, SIGINT and SIGHUP ask the loop
// to quit and arm the process's watchdog (ProcessContext) at once, whatever the main thread is doing; a
// second signal while shutting down takes the default action, so a stuck shutdown can still be ended. On
// Windows the console's events (Ctrl+C, Ctrl+Break, close, logoff, shutdown) do the same from the handler's
// thread, and a hidden top-level window takes WM_CLOSE (taskkill without /F) and the session's end.
void installQuitOnSignals(QCoreApplication *application);

// Whether the process has been asked to quit, for the start-up to stop between its steps. On Windows a
// console event counts, and so do a quit message and the hidden window's close waiting for the main thread
// (left for the event loop to take).
bool quitWasRequested();
