#pragma once

// Dynamic loading, sleeping and a recursive lock, as the SDK holder needs them on each platform.

#include <cstddef>

namespace SdkPlatform {

using ModuleHandle = void *;

// Loads the library at a UTF-8 path: a plain attempt, then one with the altered search path (Windows:
// LoadLibraryW, then LoadLibraryExW with LOAD_WITH_ALTERED_SEARCH_PATH; elsewhere dlopen). On failure
// returns null and sets nError to the Windows error number: 126 when the file or one of its dependencies
// is missing, 193 when it is not a loadable module (elsewhere these two are the only numbers given).
ModuleHandle loadLibrary(const char *utf8Path, int &nError);
void *resolveSymbol(ModuleHandle hModule, const char *name);
void freeLibrary(ModuleHandle hModule);
void sleepMilliseconds(unsigned int ms);

// A lock the holding thread may enter again.
class CriticalSection
{
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

    void enter();
    void leave();

private:
    // Room for the platform's native lock, built in place by the platform's source file.
    alignas(alignof(std::max_align_t)) unsigned char storage[64];
};

} // namespace SdkPlatform
