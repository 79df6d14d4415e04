// A library that notes when the loader attached it, and exports neither SDK entry point. The Windows
// layer test loads it through SdkHolder to see how long the holder waited before its first loading call.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {
LARGE_INTEGER attachCounter;
}

extern "C" __declspec(dllexport) long long veltranoAttachCounter()
{
    return attachCounter.QuadPart;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        QueryPerformanceCounter(&attachCounter);
    return TRUE;
}
