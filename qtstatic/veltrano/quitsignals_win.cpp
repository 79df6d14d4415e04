#include "quitsignals.h"

#include <windows.h>

// On Windows the loop is ended by a quit message posted to the main thread, which Qt handles itself.
void installQuitOnSignals(QCoreApplication *application)
{
    (void)application;
}

bool quitWasRequested()
{
    MSG message;
    return PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != 0;
}
