#include "sdkplatform.h"

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <thread>

namespace SdkPlatform {

namespace {

constexpr int ErrorModNotFound = 126;  // ERROR_MOD_NOT_FOUND
constexpr int ErrorBadExeFormat = 193; // ERROR_BAD_EXE_FORMAT

bool isMissingFile(const char *utf8Path, const char *dlError)
{
    // A path with a slash names the file itself; check it. A missing dependency shows only in the
    // loader's message, which carries the text of ENOENT.
    if (std::strchr(utf8Path, '/') != nullptr) {
        struct stat info;
        if (stat(utf8Path, &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return true;
    }
    return dlError != nullptr && std::strstr(dlError, std::strerror(ENOENT)) != nullptr;
}

std::recursive_mutex &nativeLock(unsigned char *storage)
{
    return *std::launder(reinterpret_cast<std::recursive_mutex *>(storage));
}

} // namespace

ModuleHandle loadLibrary(const char *utf8Path, int &nError)
{
    nError = 0;
    if (utf8Path == nullptr || *utf8Path == '\0') {
        nError = ErrorModNotFound;
        return nullptr;
    }
    // There is no altered search path here: dlopen finds dependencies through the library's run path
    // and the usual folders, so one attempt is all there is.
    ModuleHandle hModule = dlopen(utf8Path, RTLD_NOW | RTLD_LOCAL);
    if (hModule == nullptr)
        nError = isMissingFile(utf8Path, dlerror()) ? ErrorModNotFound : ErrorBadExeFormat;
    return hModule;
}

void *resolveSymbol(ModuleHandle hModule, const char *name)
{
    if (hModule == nullptr || name == nullptr)
        return nullptr;
    return dlsym(hModule, name);
}

void freeLibrary(ModuleHandle hModule)
{
    if (hModule != nullptr)
        dlclose(hModule);
}

void sleepMilliseconds(unsigned int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

static_assert(sizeof(std::recursive_mutex) <= 64, "the lock storage is too small");
static_assert(alignof(std::recursive_mutex) <= alignof(std::max_align_t), "the lock storage is misaligned");

CriticalSection::CriticalSection()
{
    new (storage) std::recursive_mutex;
}

CriticalSection::~CriticalSection()
{
    nativeLock(storage).~recursive_mutex();
}

void CriticalSection::enter()
{
    nativeLock(storage).lock();
}

void CriticalSection::leave()
{
    nativeLock(storage).unlock();
}

} // namespace SdkPlatform
