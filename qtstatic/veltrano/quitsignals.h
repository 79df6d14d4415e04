#pragma once

class QCoreApplication;
class ShutdownWatchdog;

// Lets the platform end the event loop from outside, so that the orderly shutdown runs and the exit code
// stays 0. Called once, after the core application exists. On Linux SIGTERM, SIGINT and SIGHUP ask the loop
// to quit and hand the request to pWatchdog at once, whatever the main thread is doing: it logs the cause
// and bounds the stop; a second signal ends the process at once through it (without a watchdog, which only
// tests leave out, a second signal takes its default action). On
// Windows the console's events (Ctrl+C, Ctrl+Break, close, logoff, shutdown) do the same from the handler's
// thread, and a hidden top-level window on a thread of its own takes WM_CLOSE (taskkill without /F) and the
// session's end; a second Ctrl+C, Ctrl+Break or WM_CLOSE ends the process at once.
void installQuitOnSignals(QCoreApplication *application, ShutdownWatchdog *pWatchdog);

// Whether the process has been asked to quit, for the start-up to stop between its steps. On Windows a
// quit message waiting for the main thread counts too (left for the event loop to take).
bool quitWasRequested();

// The event loop has ended and the stop begins. On Windows a quit that came by a quit message posted to
// the main thread, without any other request, is handed to the watchdog as "WM_QUIT".
void noteQuitReachedTheEventLoop();

// The orderly stop has run: the workers are down and the SDK unloaded. On Windows the session's end, which
// lets Windows end the process as soon as it returns, waits for this.
void noteOrderlyStopEnded();
