#include "sdkholder.h"

#include <mutex>
#include <unordered_set>

// The SDK's table of operations may come from a compiler without C++ type information (an SDK written in
// C), which UndefinedBehaviorSanitizer's vptr check would take for a bad object. The calls through it, and
// only those, are exempt from that check.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 8)
#define SDK_TABLE_CALL __attribute__((no_sanitize("vptr"), noinline))
#else
#define SDK_TABLE_CALL
#endif

namespace {

constexpr unsigned int LoadDelayMs = 500;
constexpr int ErrorInvalidParameter = 87;
constexpr int ErrorInvalidState = 5023;

// The holders that exist. A callback that comes late, after its holder is gone, carries a context that is
// no longer in here, and is dropped without touching it. Both live as long as the process, since an SDK
// thread may call back at any time. The lock is held for the whole of a forwarded call, so a holder that
// has left the table has no call left inside it.
std::mutex &liveHoldersLock()
{
    static std::mutex *lock = new std::mutex;
    return *lock;
}

std::unordered_set<const void *> &liveHolders()
{
    static std::unordered_set<const void *> *holders = new std::unordered_set<const void *>;
    return *holders;
}

SDK_TABLE_CALL int registerCallbacks(SdkInstance *pInstance, const SdkCallbacks *pCallbacks, void *context)
{
    return pInstance->RegisterCallbacks(pCallbacks, context);
}

SDK_TABLE_CALL int unregisterCallbacks(SdkInstance *pInstance, const SdkCallbacks *pCallbacks)
{
    return pInstance->UnregisterCallbacks(pCallbacks);
}

template <typename Call> void forwardToTarget(void *context, DropTally SdkHolder::*failed, Call call)
{
    if (context == nullptr)
        return;
    std::lock_guard<std::mutex> live(liveHoldersLock());
    if (liveHolders().count(context) == 0)
        return;
    auto *pHolder = static_cast<SdkHolder *>(context);
    pHolder->criticalSection.enter();
    try {
        if (pHolder->pNotifications != nullptr)
            call(pHolder->pNotifications);
        else
            pHolder->nWithoutTarget.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
        (pHolder->*failed).add();
    }
    pHolder->criticalSection.leave();
}

} // namespace

SdkHolder::SdkHolder()
{
    std::lock_guard<std::mutex> live(liveHoldersLock());
    liveHolders().insert(this);
}

SdkHolder::~SdkHolder()
{
    unload();
    std::lock_guard<std::mutex> live(liveHoldersLock());
    liveHolders().erase(this);
}

SDK_TABLE_CALL int SdkHolder::runSync(const char *command, char **result)
{
    return pInstance->RunSync(command, result, SdkRunSyncTimeout);
}

SDK_TABLE_CALL int SdkHolder::runAsync(const char *command, const char *batchContext)
{
    return pInstance->RunAsync(command, batchContext);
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
    registerCallbacks(pInstance, &callbacks, this);
    return 0;
}

void SdkHolder::unload()
{
    if (hModule == nullptr)
        return;
    if (pInstance != nullptr) {
        // Withdrawn first, so that a callback the SDK still makes after it has unregistered reaches
        // nothing; a callback running now is waited for.
        publish(nullptr);
        unregisterCallbacks(pInstance, &callbacks);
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
// throws is caught here, and the notification counted as dropped.
void forwardProductEvent(void *context, const char *name, const char *data)
{
    forwardToTarget(context, &SdkHolder::eventsFailed, [&](bd::epsdk::Integration::INotifications *pTarget) {
        pTarget->OnProductEvent(name, data);
    });
}

void forwardRan(void *context, const char *batchContext, int error, const char *result)
{
    forwardToTarget(context, &SdkHolder::runResultsFailed,
                    [&](bd::epsdk::Integration::INotifications *pTarget) {
                        pTarget->OnRan(batchContext, error, result);
                    });
}
