#include "quitsignals.h"

// On Windows the loop is ended by a quit message posted to the main thread, which Qt handles itself.
void installQuitOnSignals(QCoreApplication *application)
{
    (void)application;
}
