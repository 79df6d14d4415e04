#include "processwiring.h"

#include "logoutput.h"
#include "shutdownwatchdog.h"

void openLogReserveWhenArmed(ShutdownWatchdog &watchdog)
{
    // logStopBegins only sets a lock-free flag, as a signal handler may.
    watchdog.setOnFirstArm(&logStopBegins);
}
