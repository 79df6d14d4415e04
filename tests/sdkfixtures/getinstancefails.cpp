// A library whose instance entry point fails with its own code.
#include "fixtureexport.h"

FIXTURE_EXPORT int EPSDK_GetInstance(SdkInstance **ppInstance, int)
{
    *ppInstance = nullptr;
    return 1234;
}

FIXTURE_EXPORT void EPSDK_ReleaseInstance(SdkInstance *) {}
