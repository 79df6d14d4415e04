// A library with only the instance entry point; it must never be called.
#include "fixtureexport.h"

#include <cstdlib>

FIXTURE_EXPORT int EPSDK_GetInstance(SdkInstance **, int)
{
    std::abort();
}
