#pragma once

class QCoreApplication;

// Lets the platform end the event loop from outside, so that the orderly shutdown runs and the exit code
// stays 0. Called once, after the core application exists. On Linux SIGTERM, SIGINT and SIGHUP ask the loop
// to quit; a second signal while shutting down takes the default action, so a stuck shutdown can still be
// ended.
void installQuitOnSignals(QCoreApplication *application);
