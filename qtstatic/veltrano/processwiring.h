#pragma once

class ShutdownWatchdog;

// How main joins the process's shared parts, which do not know one another.

// The watchdog's first arming opens the log file's reserve for the stop's lines, at once and on the thread
// that arms it (a signal handler among them), so that the lines of the stop that follows are written even
// with the file at its bound.
void openLogReserveWhenArmed(ShutdownWatchdog &watchdog);
