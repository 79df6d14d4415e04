/*
 * Wraps the Windows calls for loading a library, looking up its symbols, sleeping and locking, so
 * that callers handle only a ModuleHandle and a lock object. A path goes through widePath() into
 * loadLibrary(), whose handle then serves resolveSymbol() and finally freeLibrary(). The lock
 * lives in the CriticalSection object's own bytes, built there by the constructor and reached
 * through nativeLock() afterwards.
 */
#include "sdkplatform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <new>
#include <string>

namespace SdkPlatform {

namespace {

CRITICAL_SECTION *nativeLock(unsigned char *storage)
{
    return std::launder(reinterpret_cast<CRITICAL_SECTION *>(storage));
}

// The path arrives as UTF-8; the wide-character loader takes it whatever the system's code page.
std::wstring widePath(const char *utf8Path)
{
    const int nLength = MultiByteToWideChar(CP_UTF8, 0, utf8Path, -1, nullptr, 0);
    if (nLength <= 0)
        return std::wstring();
    // The length asked for with -1 counts the terminating zero: "a.dll" gives 6, and the resize
    // below cuts the string back to 5.
    std::wstring wsPath(static_cast<size_t>(nLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8Path, -1, &wsPath[0], nLength);
    wsPath.resize(static_cast<size_t>(nLength - 1));
    return wsPath;
}

} // namespace

ModuleHandle loadLibrary(const char *utf8Path, int &nError)
{
    nError = 0;
    const std::wstring wsPath = widePath(utf8Path != nullptr ? utf8Path : "");
    HMODULE hModule = LoadLibraryW(wsPath.c_str());
    if (hModule == nullptr) {
        // Second try: for an absolute path, the altered search looks for the library's
        // dependencies in its own directory first. nError then holds this attempt's error, not the
        // first one's.
        hModule = LoadLibraryExW(wsPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (hModule == nullptr)
            nError = static_cast<int>(GetLastError());
    }
    return reinterpret_cast<ModuleHandle>(hModule);
}

void *resolveSymbol(ModuleHandle hModule, const char *name)
{
    if (hModule == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(hModule), name));
}

void freeLibrary(ModuleHandle hModule)
{
    if (hModule != nullptr)
        FreeLibrary(static_cast<HMODULE>(hModule));
}

void sleepMilliseconds(unsigned int ms)
{
    Sleep(ms);
}

static_assert(sizeof(CRITICAL_SECTION) <= 64, "the lock storage is too small");
static_assert(alignof(CRITICAL_SECTION) <= alignof(std::max_align_t), "the lock storage is misaligned");

CriticalSection::CriticalSection()
{
    InitializeCriticalSection(new (storage) CRITICAL_SECTION);
}

CriticalSection::~CriticalSection()
{
    DeleteCriticalSection(nativeLock(storage));
}

void CriticalSection::enter()
{
    EnterCriticalSection(nativeLock(storage));
}

void CriticalSection::leave()
{
    LeaveCriticalSection(nativeLock(storage));
}

} // namespace SdkPlatform
