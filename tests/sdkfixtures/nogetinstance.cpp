// A library with only the release entry point.
#include "fixtureexport.h"

FIXTURE_EXPORT void EPSDK_ReleaseInstance(SdkInstance *) {}
