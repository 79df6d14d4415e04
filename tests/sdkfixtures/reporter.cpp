// A library that reports on demand, on the thread that runs it. It reports once as soon as its callbacks
// are registered (a product event "early" and a run result "early"), and each synchronous run reports
// what its command asks for:
//   "event|<name>|<data>"            a product event
//   "ran|<context>|<error>|<result>" a run result
//   "late|<count>"                   a faulty SDK from then on: UnregisterCallbacks starts a thread that
//                                    keeps reporting product events "late" through the withdrawn record;
//                                    the release lets it report <count> more, then stops it, so that no
//                                    thread of the library is left when it is unloaded
//   "hang"                           never returns, as a stuck SDK call
// The last field takes the rest of the command; a field "(null)" is passed as a null pointer.
#include "fixtureexport.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int ErrorInvalidFunction = 1;
constexpr int ErrorInvalidParameter = 87;

std::vector<std::string> fields(const std::string &text, size_t nFields)
{
    std::vector<std::string> result;
    size_t nStart = 0;
    while (result.size() + 1 < nFields) {
        const size_t nBar = text.find('|', nStart);
        if (nBar == std::string::npos)
            break;
        result.push_back(text.substr(nStart, nBar - nStart));
        nStart = nBar + 1;
    }
    result.push_back(text.substr(nStart));
    return result;
}

const char *textOrNull(const std::string &field)
{
    return field == "(null)" ? nullptr : field.c_str();
}

class ReporterInstance final : public SdkInstance
{
public:
    ~ReporterInstance()
    {
        if (!lateReporter.joinable())
            return;
        const long nUntil = nLateReports.load() + nLateCount;
        while (nLateReports.load() < nUntil)
            std::this_thread::yield();
        bStopLate = true;
        lateReporter.join();
    }

    int reserved0() override { return ErrorInvalidFunction; }
    int reserved1() override { return ErrorInvalidFunction; }

    int RunSync(const char *command, char **result, int32_t) override
    {
        if (command == nullptr || result == nullptr)
            return ErrorInvalidParameter;
        *result = nullptr;
        const std::string text(command);
        if (pCallbacks != nullptr && text.rfind("event|", 0) == 0) {
            const std::vector<std::string> parts = fields(text, 3);
            if (parts.size() != 3)
                return ErrorInvalidParameter;
            pCallbacks->pfnOnProductEvent(pContext, textOrNull(parts[1]), textOrNull(parts[2]));
        } else if (pCallbacks != nullptr && text.rfind("ran|", 0) == 0) {
            const std::vector<std::string> parts = fields(text, 4);
            if (parts.size() != 4)
                return ErrorInvalidParameter;
            pCallbacks->pfnOnRan(pContext, textOrNull(parts[1]), std::atoi(parts[2].c_str()),
                                 textOrNull(parts[3]));
        } else if (text == "hang") {
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        } else if (text.rfind("late|", 0) == 0) {
            nLateCount = std::atol(text.c_str() + 5);
        } else {
            return ErrorInvalidFunction;
        }
        answer = "{}";
        *result = &answer[0];
        return 0;
    }

    int RunAsync(const char *, const char *) override { return ErrorInvalidFunction; }

    int RegisterCallbacks(const SdkCallbacks *callbacks, void *context) override
    {
        if (callbacks == nullptr)
            return ErrorInvalidParameter;
        pCallbacks = callbacks;
        pContext = context;
        callbacks->pfnOnProductEvent(context, "early", "{}");
        callbacks->pfnOnRan(context, "early", 0, "{}");
        return 0;
    }

    int UnregisterCallbacks(const SdkCallbacks *) override
    {
        if (nLateCount > 0 && pCallbacks != nullptr) {
            const SdkCallbacks *pWithdrawn = pCallbacks;
            void *pWithdrawnContext = pContext;
            lateReporter = std::thread([this, pWithdrawn, pWithdrawnContext]() {
                while (!bStopLate) {
                    pWithdrawn->pfnOnProductEvent(pWithdrawnContext, "late", "{}");
                    ++nLateReports;
                }
            });
        }
        pCallbacks = nullptr;
        pContext = nullptr;
        return 0;
    }

private:
    const SdkCallbacks *pCallbacks = nullptr;
    void *pContext = nullptr;
    std::string answer;
    long nLateCount = 0;
    std::thread lateReporter;
    std::atomic<long> nLateReports{0};
    std::atomic<bool> bStopLate{false};
};

} // namespace

FIXTURE_EXPORT int EPSDK_GetInstance(SdkInstance **ppInstance, int)
{
    if (ppInstance == nullptr)
        return ErrorInvalidParameter;
    *ppInstance = new ReporterInstance;
    return 0;
}

FIXTURE_EXPORT void EPSDK_ReleaseInstance(SdkInstance *pInstance)
{
    delete static_cast<ReporterInstance *>(pInstance);
}
