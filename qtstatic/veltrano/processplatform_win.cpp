#include "processplatform.h"

#include <windows.h>

namespace ProcessPlatform {

void prepareStandardStreams() {}

bool writeStandardOutput(const char *data, std::size_t nSize)
{
    const HANDLE hOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    if (hOutput == nullptr || hOutput == INVALID_HANDLE_VALUE) {
        return false;
    }
    while (nSize > 0) {
        const DWORD nChunk = nSize > 0x40000000u ? 0x40000000u : DWORD(nSize);
        DWORD nWritten = 0;
        if (!WriteFile(hOutput, data, nChunk, &nWritten, nullptr) || nWritten == 0) {
            return false;
        }
        data += nWritten;
        nSize -= nWritten;
    }
    return true;
}

void endProcessAtOnce(int nExitCode)
{
    // Not ExitProcess: that would run the DLL detach code of a library a stuck thread may still be inside.
    TerminateProcess(GetCurrentProcess(), UINT(nExitCode));
    for (;;) {
        Sleep(INFINITE);
    }
}

} // namespace ProcessPlatform
