#pragma once

// The boundary of the antivirus SDK library (epsdk.dll): its two entry points, the table of operations
// of its instance and the callback record it reports through. Texts crossing it are NUL-terminated UTF-8.
// Nothing here may have a virtual destructor or other compiler-specific table entries, so that the
// table layout is the same whichever compiler built the library.

#include <cstddef>
#include <cstdint>

using SdkProductEventFn = void (*)(void *context, const char *name, const char *data);
using SdkRanFn = void (*)(void *context, const char *batchContext, int error, const char *result);

// Registered by address; the SDK may read it for as long as it is registered.
struct SdkCallbacks
{
    int32_t cbSize;
    SdkProductEventFn pfnOnProductEvent;
    SdkRanFn pfnOnRan;
};

static_assert(sizeof(SdkCallbacks) == 24, "SdkCallbacks must be 24 bytes");
static_assert(offsetof(SdkCallbacks, cbSize) == 0, "cbSize must be at offset 0");
static_assert(offsetof(SdkCallbacks, pfnOnProductEvent) == 8, "pfnOnProductEvent must be at offset 8");
static_assert(offsetof(SdkCallbacks, pfnOnRan) == 16, "pfnOnRan must be at offset 16");

constexpr int32_t SdkCallbacksSize = 24;

// The time-out value every synchronous run passes to the SDK.
constexpr int32_t SdkRunSyncTimeout = 15000;

class SdkInstance
{
public:
    // Slots 0 and 1 belong to the SDK and are never called.
    virtual int reserved0() = 0;
    virtual int reserved1() = 0;
    // Slot 2. On 0, *result points at a text owned by the SDK that stays valid until copied.
    virtual int RunSync(const char *command, char **result, int32_t timeout) = 0;
    // Slot 3. The outcome of the run arrives later through pfnOnRan.
    virtual int RunAsync(const char *command, const char *batchContext) = 0;
    // Slot 4. Callbacks may come on any thread from now on.
    virtual int RegisterCallbacks(const SdkCallbacks *callbacks, void *context) = 0;
    // Slot 5. No callback comes after it has returned.
    virtual int UnregisterCallbacks(const SdkCallbacks *callbacks) = 0;

protected:
    // Only the SDK deletes its instance, through EPSDK_ReleaseInstance.
    ~SdkInstance() = default;
};

// "EPSDK_GetInstance": 0 and the instance in *ppInstance, or an error code. The second argument is 0.
using EpsdkGetInstanceFn = int (*)(SdkInstance **ppInstance, int nFlags);
// "EPSDK_ReleaseInstance": frees the instance.
using EpsdkReleaseInstanceFn = void (*)(SdkInstance *pInstance);

constexpr const char *EpsdkGetInstanceName = "EPSDK_GetInstance";
constexpr const char *EpsdkReleaseInstanceName = "EPSDK_ReleaseInstance";

namespace bd {
namespace epsdk {
namespace Integration {

// Where the SDK's notifications are delivered.
class INotifications
{
public:
    virtual void OnProductEvent(const char *name, const char *data) = 0;
    virtual void OnRan(const char *batchContext, int error, const char *result) = 0;

protected:
    ~INotifications() = default;
};

} // namespace Integration
} // namespace epsdk
} // namespace bd
