#include "logoutput.h"
#include "processcontext.h"
#include "processplatform.h"
#include "shutdownwatchdog.h"
#include "veltrano.h"

int main(int argc, char *argv[])
{
    // The command line is ignored.
    (void)argc;
    (void)argv;

    // Before anything opens a file or writes to standard output.
    ProcessPlatform::prepareStandardStreams();
    initLogFilePath();
    qInstallMessageHandler(logMessageHandler);
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "BEGIN VELTRANO");
    // Armed by the quit request; never destroyed, so that it bounds the process's end up to its last step.
    ProcessContext::instance().watchdog = new ShutdownWatchdog;

    {
        Veltrano veltrano;
        veltrano.run();
    }
    // The workers are down: what the log file left out is counted in its last line. The log lock is never
    // held for long; still, the exit does not wait for it beyond a second.
    logFinalCount(1000);
    // Standard output is written by a thread of its own; give it a moment for the last lines, but not
    // longer: a parent that has stopped reading must not hold up the exit.
    drainStandardOutput(500);
    // The handler stays installed: its path, lock and stream live until the process ends, so messages that
    // Qt emits during exit are still logged.
    return 0;
}
