#include "logoutput.h"
#include "processplatform.h"
#include "processwiring.h"
#include "shutdownwatchdog.h"
#include "stdoutbacklog.h"
#include "veltrano.h"

#include <memory>

int main(int argc, char *argv[])
{
    // The command line is ignored.
    (void)argc;
    (void)argv;

    // Before anything opens a file or writes to standard output.
    ProcessPlatform::prepareStandardStreams();
    const auto pStandardOutput = std::make_shared<StdoutBacklog>();
    setLogStandardOutput(pStandardOutput);
    initLogFilePath();
    qInstallMessageHandler(logMessageHandler);
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "BEGIN VELTRANO");
    // Armed by the quit request; never destroyed, so that it bounds the process's end up to its last step.
    auto *pWatchdog = new ShutdownWatchdog;
    openLogReserveWhenArmed(*pWatchdog);

    {
        Veltrano veltrano;
        veltrano.run(*pWatchdog);
    }
    // The workers are down: what the log file left out is counted in its last line. The log lock is never
    // held for long; still, the exit does not wait for it beyond a second.
    logFinalCount(1000);
    // Standard output is written by a thread of its own; give it a moment for the last lines, but not
    // longer: a parent that has stopped reading must not hold up the exit.
    drainStandardOutput(500);
    pStandardOutput->end();
    // The handler stays installed: its path, lock and file live until the process ends, so messages that
    // Qt emits during exit still reach the log file.
    return 0;
}
