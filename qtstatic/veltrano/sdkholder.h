#pragma once

// The state of the loaded SDK: the library, its instance, the registered callback record, and the
// notification target the SDK's callbacks are forwarded to under a lock.

#include "droptally.h"
#include "sdkinterface.h"
#include "sdkplatform.h"

#include <atomic>

struct SdkHolder
{
    bd::epsdk::Integration::INotifications *pNotifications = nullptr;
    SdkPlatform::CriticalSection criticalSection;
    SdkPlatform::ModuleHandle hModule = nullptr;
    SdkInstance *pInstance = nullptr;
    SdkCallbacks callbacks{};
    EpsdkGetInstanceFn pfnGetInstance = nullptr;
    EpsdkReleaseInstanceFn pfnReleaseInstance = nullptr;

    SdkHolder();
    ~SdkHolder();
    SdkHolder(const SdkHolder &) = delete;
    SdkHolder &operator=(const SdkHolder &) = delete;

    // (Re)loads the library at path and registers the callbacks; returns 0 or an error code. After a
    // failure past the loading itself the library stays loaded, without an instance, until unload().
    int loadSdk(const char *path);
    // The instance's RunSync (with the interface's time-out) and RunAsync; pInstance must be set.
    int runSync(const char *command, char **result);
    int runAsync(const char *command, const char *batchContext);
    // Withdraws the notification target, then the callbacks, releases the instance and frees the library;
    // nothing when not loaded.
    void unload();
    // Sets where notifications go from now on.
    void publish(bd::epsdk::Integration::INotifications *p);
    // Notifications that found no target: before it was published, or after it was withdrawn.
    std::atomic<unsigned long long> nWithoutTarget{0};
    // Notifications whose target threw, product events and run results apart: nothing unwinds into the
    // SDK, and what was lost is counted here.
    DropTally eventsFailed;
    DropTally runResultsFailed;
};

// The callbacks registered with the SDK; context is the SdkHolder. A context that is not a holder that
// exists (a callback after its holder is gone) is ignored.
void forwardProductEvent(void *context, const char *name, const char *data);
void forwardRan(void *context, const char *batchContext, int error, const char *result);
