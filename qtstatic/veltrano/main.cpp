#include "logoutput.h"
#include "veltrano.h"

int main(int argc, char *argv[])
{
    // The command line is ignored.
    (void)argc;
    (void)argv;

    initLogFilePath();
    qInstallMessageHandler(logMessageHandler);
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "BEGIN VELTRANO");

    {
        Veltrano veltrano;
        veltrano.run();
    }
    // The handler stays installed: its path, lock and stream live until the process ends, so messages that
    // Qt emits during exit are still logged.
    return 0;
}
