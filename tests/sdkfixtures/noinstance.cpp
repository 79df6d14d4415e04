// A library whose instance entry point succeeds without giving an instance.
#include "fixtureexport.h"

FIXTURE_EXPORT int EPSDK_GetInstance(SdkInstance **ppInstance, int)
{
    *ppInstance = nullptr;
    return 0;
}

FIXTURE_EXPORT void EPSDK_ReleaseInstance(SdkInstance *) {}
