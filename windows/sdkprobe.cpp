// veltrano-sdkprobe <path of epsdk.dll> [command...]: loads the SDK the way the antivirus worker does,
// prints the load result, runs each command synchronously and prints its code and result, and prints
// every notification that arrives meanwhile. Exit code: the load result.

#include "sdkholder.h"

#include <cstdio>

namespace {

class PrintingTarget : public bd::epsdk::Integration::INotifications
{
public:
    void OnProductEvent(const char *name, const char *data) override
    {
        std::printf("event %s %s\n", name != nullptr ? name : "(null)", data != nullptr ? data : "(null)");
        std::fflush(stdout);
    }

    void OnRan(const char *batchContext, int error, const char *result) override
    {
        std::printf("ran %s %d %s\n", batchContext != nullptr ? batchContext : "(null)", error,
                    result != nullptr ? result : "(null)");
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: veltrano-sdkprobe <path of epsdk.dll> [command...]\n");
        return 2;
    }
    PrintingTarget target;
    SdkHolder holder;
    const int rc = holder.loadSdk(argv[1]);
    std::printf("load %d\n", rc);
    std::fflush(stdout);
    if (rc != 0)
        return rc;
    holder.publish(&target);
    for (int i = 2; i < argc; ++i) {
        char *result = nullptr;
        const int nRun = holder.pInstance->RunSync(argv[i], &result, SdkRunSyncTimeout);
        std::printf("run %d %s\n", nRun, nRun == 0 && result != nullptr ? result : "");
        std::fflush(stdout);
    }
    holder.unload();
    std::printf("unloaded\n");
    return 0;
}
