#include "sdkholder.h"

namespace {

constexpr unsigned int LoadDelayMs = 500;
constexpr int ErrorInvalidParameter = 87;
constexpr int ErrorInvalidState = 5023;

} // namespace

SdkHolder::SdkHolder() = default;

SdkHolder::~SdkHolder()
{
    unload();
}

int SdkHolder::loadSdk(const char *path)
{
    unload();
    SdkPlatform::sleepMilliseconds(LoadDelayMs);

    int nError = 0;
    hModule = SdkPlatform::loadLibrary(path, nError);
    if (hModule == nullptr)
        return nError;

    pfnGetInstance =
        reinterpret_cast<EpsdkGetInstanceFn>(SdkPlatform::resolveSymbol(hModule, EpsdkGetInstanceName));
    pfnReleaseInstance = reinterpret_cast<EpsdkReleaseInstanceFn>(
        SdkPlatform::resolveSymbol(hModule, EpsdkReleaseInstanceName));
    if (pfnGetInstance == nullptr || pfnReleaseInstance == nullptr)
        return ErrorInvalidParameter;

    // The out value means something only on success, so a failing call leaves no instance behind.
    SdkInstance *pNewInstance = nullptr;
    const int rc = pfnGetInstance(&pNewInstance, 0);
    if (rc != 0)
        return rc;
    if (pNewInstance == nullptr)
        return ErrorInvalidState;
    pInstance = pNewInstance;

    callbacks.cbSize = SdkCallbacksSize;
    callbacks.pfnOnProductEvent = forwardProductEvent;
    callbacks.pfnOnRan = forwardRan;
    pInstance->RegisterCallbacks(&callbacks, this);
    return 0;
}

void SdkHolder::unload()
{
    if (hModule == nullptr)
        return;
    if (pInstance != nullptr) {
        pInstance->UnregisterCallbacks(&callbacks);
        pfnReleaseInstance(pInstance);
        pInstance = nullptr;
    }
    pfnGetInstance = nullptr;
    pfnReleaseInstance = nullptr;
    SdkPlatform::freeLibrary(hModule);
    hModule = nullptr;
}

void SdkHolder::publish(bd::epsdk::Integration::INotifications *p)
{
    criticalSection.enter();
    pNotifications = p;
    criticalSection.leave();
}

// Both callbacks run on the SDK's threads. Nothing may unwind into the SDK, so whatever the target
// throws is dropped here.
void forwardProductEvent(void *context, const char *name, const char *data)
{
    auto *pHolder = static_cast<SdkHolder *>(context);
    if (pHolder == nullptr)
        return;
    pHolder->criticalSection.enter();
    try {
        if (pHolder->pNotifications != nullptr)
            pHolder->pNotifications->OnProductEvent(name, data);
    } catch (...) {
    }
    pHolder->criticalSection.leave();
}

void forwardRan(void *context, const char *batchContext, int error, const char *result)
{
    auto *pHolder = static_cast<SdkHolder *>(context);
    if (pHolder == nullptr)
        return;
    pHolder->criticalSection.enter();
    try {
        if (pHolder->pNotifications != nullptr)
            pHolder->pNotifications->OnRan(batchContext, error, result);
    } catch (...) {
    }
    pHolder->criticalSection.leave();
}
