// An SDK whose synchronous run answers with the command text itself, so that whatever the service puts in
// a command's "data" comes back as the SDK's result. Nothing runs asynchronously and nothing is reported.
#include "sdkinterface.h"

#include <string>

namespace {

constexpr int ErrorInvalidFunction = 1;
constexpr int ErrorInvalidParameter = 87;

class EchoInstance final : public SdkInstance
{
public:
    int reserved0() override { return ErrorInvalidFunction; }
    int reserved1() override { return ErrorInvalidFunction; }
    int RunSync(const char *command, char **result, int32_t) override
    {
        if (command == nullptr || result == nullptr) {
            return ErrorInvalidParameter;
        }
        lastResult = command;
        *result = &lastResult[0];
        return 0;
    }
    int RunAsync(const char *command, const char *) override
    {
        return command == nullptr ? ErrorInvalidParameter : 0;
    }
    int RegisterCallbacks(const SdkCallbacks *callbacks, void *) override
    {
        return callbacks == nullptr ? ErrorInvalidParameter : 0;
    }
    int UnregisterCallbacks(const SdkCallbacks *) override { return 0; }

private:
    std::string lastResult;
};

} // namespace

extern "C" __attribute__((visibility("default"))) int EPSDK_GetInstance(SdkInstance **ppInstance, int)
{
    if (ppInstance == nullptr) {
        return ErrorInvalidParameter;
    }
    *ppInstance = new EchoInstance;
    return 0;
}

extern "C" __attribute__((visibility("default"))) void EPSDK_ReleaseInstance(SdkInstance *pInstance)
{
    delete static_cast<EchoInstance *>(pInstance);
}
