// The stand-in antivirus SDK: the two entry points and an instance that runs a small JSON command
// language (see README.md), reports product events and asynchronous results through the registered
// callbacks, and writes its lifecycle to a trace file when VELTRANO_EPSDK_TRACE names one.

#include "bigtext.h"
#include "minijson.h"
#include "sdkinterface.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
// C linkage keeps the entry points' names unmangled, so a host can look them up by plain name in
// the loaded library.
#define EPSDK_EXPORT extern "C" __declspec(dllexport)
#else
// Default visibility keeps the symbol exported even when the library is built with hidden
// visibility.
#define EPSDK_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using MiniJson::Value;

namespace {

// Windows error numbers, as a real SDK would give them.
constexpr int ErrorInvalidFunction = 1;   // unknown "op"
constexpr int ErrorInvalidData = 13;      // the command is not a JSON object with a string "op"
constexpr int ErrorInvalidParameter = 87; // a null text, or a member missing or of the wrong kind
constexpr int ErrorNotFound = 1168;       // no such scan task or threat
constexpr int ErrorTimeout = 1460;        // a synchronous run took longer than its time-out

// Upper bound for "threads" in the events command.
constexpr int64_t MaxThreads = 64;
// 8 GiB (8589934592 bytes), held in real memory. The cast comes before the shift because a 32-bit
// int cannot hold the result.
constexpr int64_t MaxBigSize = int64_t(1) << 33;
// A mapped text costs address space only.
constexpr int64_t MaxMappedSize = int64_t(1) << 36;

// Serialises writes to both the trace file and the count file. It is declared before
// unloadReporter and so destroyed after it, which lets the "Unloaded" line still take the lock.
std::mutex traceMutex;

// Opens, appends and closes for every line, so what was traced is already in the file if the
// process later hangs or dies. A file that cannot be opened drops the line silently; tracing never
// changes the result of a call.
void trace(const std::string &line)
{
    const char *path = std::getenv("VELTRANO_EPSDK_TRACE");
    if (path == nullptr || *path == '\0')
        return;
    std::lock_guard<std::mutex> lock(traceMutex);
    // Binary, so that a line ends with a line feed alone on Windows too.
    if (FILE *file = std::fopen(path, "ab")) {
        std::fputs(line.c_str(), file);
        std::fputc('\n', file);
        std::fclose(file);
    }
}

// Callbacks made by every instance since the library was loaded.
std::atomic<long long> nCallbacksMade{0};

// Writes that number into the file VELTRANO_EPSDK_COUNT names, replacing what it held.
void writeCallbackCount()
{
    const char *path = std::getenv("VELTRANO_EPSDK_COUNT");
    if (path == nullptr || *path == '\0')
        return;
    std::lock_guard<std::mutex> lock(traceMutex);
    if (FILE *file = std::fopen(path, "wb")) {
        std::fprintf(file, "%lld\n", nCallbacksMade.load());
        std::fclose(file);
    }
}

// Holds the calling thread in the lifecycle call named call when VELTRANO_EPSDK_STALL names it:
// "<call>=<ms>" items separated by commas, with GetInstance, RegisterCallbacks, UnregisterCallbacks or
// ReleaseInstance as the call and -1 for a stall that never ends. Read at each call.
void stallIn(const char *call)
{
    const char *spec = std::getenv("VELTRANO_EPSDK_STALL");
    if (spec == nullptr)
        return;
    // The added commas let the first and last items match like those in the middle. For
    // "GetInstance=50,ReleaseInstance=-1" and the call ReleaseInstance, the search is for
    // ",ReleaseInstance=" in ",GetInstance=50,ReleaseInstance=-1,", so only a whole call name
    // matches.
    const std::string items = std::string(",") + spec + ",";
    const std::string key = std::string(",") + call + "=";
    const std::size_t at = items.find(key);
    if (at == std::string::npos)
        return;
    // atoll stops at the comma that ends the item, and text without digits counts as 0, which
    // means no stall.
    const long long ms = std::atoll(items.c_str() + at + key.size());
    if (ms < 0) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A text as one trace line: line breaks escaped, a null pointer shown as (null).
std::string traceText(const char *text)
{
    if (text == nullptr)
        return "(null)";
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\n')
            out += "\\n";
        else if (*p == '\r')
            out += "\\r";
        else
            out += *p;
    }
    return out;
}

std::string tracePointer(const void *p)
{
    // Room for "0x", 16 hex digits and the NUL. The number is formatted by hand because the output
    // of %p differs between platforms.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buffer;
}

// Reports the library's unloading: its static objects are destroyed when it is freed.
struct UnloadReporter
{
    // Runs during static destruction, so it may use only objects defined earlier in this file,
    // such as traceMutex.
    ~UnloadReporter() { trace("Unloaded"); }
} unloadReporter;

// What execute gives back for one command. Either result or pMapped holds the text; sharing the
// mapping lets an Outcome be moved or copied without touching its bytes.
struct Outcome
{
    int code = 0;
    bool bHasResult = true;
    std::string result;
    // In place of result, for a mapped text.
    std::shared_ptr<MappedText> pMapped;

    // The pointer belongs to this Outcome and must not be used after it is changed, moved from or
    // destroyed. Null means that there is no result at all, as opposed to an empty one.
    const char *text() const
    {
        if (!bHasResult)
            return nullptr;
        return pMapped ? pMapped->data() : result.c_str();
    }
};

// Leaves the result absent, so an asynchronous failure reaches the callback with a null text
// unless the caller fills one in, as "fail" does.
Outcome failure(int code)
{
    Outcome outcome;
    outcome.code = code;
    outcome.bHasResult = false;
    return outcome;
}

Outcome success(const Value &value)
{
    Outcome outcome;
    outcome.result = MiniJson::write(value);
    return outcome;
}

// A result member: a string is the result text itself, any other value its JSON text.
std::string resultText(const Value &value)
{
    // "result":"abc" gives abc without quotes, while "result":{"a":1} gives the object as JSON
    // text. A command can thus ask for a result that is not valid JSON.
    return value.isString() ? value.toString() : MiniJson::write(value);
}

// An optional integer member; false when present but not an integer in [minimum, maximum].
bool integerMember(const Value &command, const char *key, int64_t &n, int64_t minimum, int64_t maximum)
{
    // An absent member leaves n as it was, so the caller's initial value is the default. Callers
    // that require the member must test find themselves or start from a value they can recognise.
    const Value *pMember = command.find(key);
    if (pMember == nullptr)
        return true;
    int64_t value = 0;
    if (pMember->isString()) {
        // Identifiers may arrive as texts of digits.
        const std::string &s = pMember->toString();
        // The digits-only test runs before the parser, so texts such as "-5" or "1e3" are refused
        // here, although the plain number -5 is accepted where the range allows it.
        Value parsed;
        if (s.empty() ||
            !std::all_of(s.begin(), s.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
            !MiniJson::parse(s, parsed) || !parsed.toInteger(value))
            return false;
    } else if (!pMember->toInteger(value)) {
        return false;
    }
    // n is written only after this check; a refused value never reaches the caller.
    if (value < minimum || value > maximum)
        return false;
    n = value;
    return true;
}

// An empty array is accepted. On failure files may already hold the items that came before the bad
// one, so callers must discard it.
bool fileList(const Value &command, std::vector<std::string> &files)
{
    const Value *pFiles = command.find("files");
    if (pFiles == nullptr || !pFiles->isArray())
        return false;
    for (const Value &item : pFiles->items()) {
        if (!item.isString())
            return false;
        files.push_back(item.toString());
    }
    return true;
}

// The simulated scanner's verdict: a threat name, or empty for a clean file.
std::string threatName(const std::string &file)
{
    // Only the given path text is examined, without regard to case; the file is never opened and
    // need not exist.
    std::string lower = file;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Tested first, so a path containing both words, such as "virus/eicar.com", is reported under
    // the EICAR name.
    if (lower.find("eicar") != std::string::npos)
        return "EICAR-Test-File (not a virus)";
    if (lower.find("virus") != std::string::npos)
        return "Gen:Variant.Veltrano.Test";
    return std::string();
}

// scan initialises this by position, so the order of the fields must stay in step with the braces
// there.
struct Threat
{
    int64_t nThreatId = 0;
    int64_t nTaskId = 0;
    std::string file;
    std::string name;

    // Identifiers pass through double, which represents integers exactly up to 2^53.
    Value toValue() const
    {
        Value value = Value::object();
        value.set("ThreatId", Value::number(static_cast<double>(nThreatId)));
        value.set("TaskId", Value::number(static_cast<double>(nTaskId)));
        value.set("file", Value::string(file));
        value.set("threat", Value::string(name));
        return value;
    }
};

// RunSync executes a command on the caller's thread, RunAsync on a worker thread that reports
// through the callbacks; both go through parseCommand and execute. The mutexes mutex and
// scannerMutex are never held together, and neither is held while a callback runs, so a callback
// may itself send commands to the instance.
class Instance final : public SdkInstance
{
public:
    // Workers hold a plain pointer to this instance, and destroying a std::thread that is still
    // joinable terminates the process. Both require the threads to be stopped before the members
    // go away.
    ~Instance() { stopThreads(); }

    int reserved0() override { return ErrorInvalidFunction; }
    int reserved1() override { return ErrorInvalidFunction; }

    int RunSync(const char *command, char **result, int32_t timeout) override
    {
        trace("RunSync timeout=" + std::to_string(timeout) + " command=" + traceText(command));
        if (result == nullptr)
            return ErrorInvalidParameter;
        *result = nullptr;
        Value parsed;
        const int rc = parseCommand(command, parsed);
        if (rc != 0)
            return rc;
        int64_t nDelay = 0;
        if (!integerMember(parsed, "delay", nDelay, 0, INT32_MAX))
            return ErrorInvalidParameter;
        // The time-out is judged from the requested delay alone; the time execute takes is not
        // measured. With timeout 100 and delay 250 the call waits 100 ms and fails without
        // executing the command, so it has no side effects. Equal values still run, and a negative
        // timeout means no limit.
        if (timeout >= 0 && nDelay > timeout) {
            wait(timeout);
            return ErrorTimeout;
        }
        wait(nDelay);
        Outcome outcome = execute(parsed);
        // The error code is all a synchronous caller gets: *result stays null even for a "fail"
        // command that carries a "result", whose text is passed on only by RunAsync.
        if (outcome.code != 0)
            return outcome.code;
        // Stays valid until the next RunSync or the release of the instance.
        syncResult = std::move(outcome.result);
        // Assigned even when null, which drops the mapping kept for the previous run and makes the
        // next line choose syncResult.
        syncMapped = std::move(outcome.pMapped);
        *result = syncMapped ? const_cast<char *>(syncMapped->data()) : &syncResult[0];
        return 0;
    }

    int RunAsync(const char *command, const char *batchContext) override
    {
        trace("RunAsync context=" + traceText(batchContext) + " command=" + traceText(command));
        Value parsed;
        const int rc = parseCommand(command, parsed);
        if (rc != 0)
            return rc;
        // A non-zero "reject" is returned straight away as the call's own error: no worker starts
        // and no callback follows. Without the member, or with 0, the command is accepted.
        int64_t nReject = 0;
        int64_t nDelay = 0;
        if (!integerMember(parsed, "reject", nReject, INT32_MIN, INT32_MAX) ||
            !integerMember(parsed, "delay", nDelay, 0, INT32_MAX))
            return ErrorInvalidParameter;
        if (nReject != 0)
            return static_cast<int>(nReject);

        // The flag keeps a null context apart from an empty one, and the copy frees the host from
        // keeping its text alive after the call. A "context" member in the command replaces
        // whatever was passed.
        bool bHasContext = batchContext != nullptr;
        std::string context = bHasContext ? batchContext : "";
        if (const Value *pContext = parsed.find("context")) {
            if (!pContext->isString())
                return ErrorInvalidParameter;
            bHasContext = true;
            context = pContext->toString();
        }
        // Everything but the instance is captured by value, because the call returns before the
        // worker runs. The instance itself outlives the worker because stopThreads joins it.
        spawn([this, parsed, nDelay, bHasContext, context]() {
            // A worker stopped during its delay ends without executing the command or reporting
            // it.
            if (!wait(nDelay))
                return;
            const Outcome outcome = execute(parsed);
            deliverRan(bHasContext ? context.c_str() : nullptr, outcome.code, outcome.text());
        });
        return 0;
    }

    int RegisterCallbacks(const SdkCallbacks *callbacks, void *context) override
    {
        trace("RegisterCallbacks cbSize=" + std::to_string(callbacks != nullptr ? callbacks->cbSize : 0) +
              " context=" + tracePointer(context));
        stallIn("RegisterCallbacks");
        // The size must match exactly; a smaller or larger record is refused and any earlier
        // registration stays in force.
        if (callbacks == nullptr || callbacks->cbSize != SdkCallbacksSize)
            return ErrorInvalidParameter;
        // The record and its context change together under the lock, so deliver never pairs one
        // registration's functions with another's context. A second registration simply replaces
        // the first.
        std::lock_guard<std::mutex> lock(mutex);
        // The record is read through its address at every call, as it must stay in place.
        pCallbacks = callbacks;
        pContext = context;
        return 0;
    }

    int UnregisterCallbacks(const SdkCallbacks *callbacks) override
    {
        trace("UnregisterCallbacks");
        stallIn("UnregisterCallbacks");
        // Returns only after callbacks under way have ended, so the host may free its record and
        // context afterwards. The count is written after this, so that it includes the last of
        // them.
        const bool bWasRegistered = stopThreads();
        writeCallbackCount();
        // Reads as (registered or null argument) ? 0 : error. The argument is not compared with
        // the registered record: any pointer ends the current registration.
        return bWasRegistered || callbacks == nullptr ? 0 : ErrorNotFound;
    }

private:
    // The done flag is shared between the list entry and the thread's own function, so the thread
    // can still set it after its entry has gone.
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> pbDone;
    };

    std::mutex mutex; // guards everything below up to the scanner state
    // Serves two kinds of waiter: delayed workers watching bStopping and stopThreads watching
    // nInFlight. That is why every change is announced with notify_all.
    std::condition_variable condition;
    const SdkCallbacks *pCallbacks = nullptr;
    void *pContext = nullptr;
    // Callbacks that have taken the record and not yet returned; they run without the lock, so
    // this count is what stopThreads waits on.
    int nInFlight = 0;
    // True only while stopThreads is at work.
    bool bStopping = false;
    std::list<Worker> workers;

    std::mutex scannerMutex; // guards the scanner state
    // Identifiers start at 1, which leaves 0 as the task number of a direct "scan".
    int64_t nNextTaskId = 1;
    int64_t nNextThreatId = 1;
    std::map<int64_t, std::vector<std::string>> tasks;
    std::map<int64_t, Threat> quarantine;

    // Storage behind the pointer RunSync hands out: syncMapped when it is set, otherwise
    // syncResult.
    std::string syncResult;
    std::shared_ptr<MappedText> syncMapped;

    // Success guarantees an object with a string "op"; execute relies on this and reads the member
    // without checking it.
    static int parseCommand(const char *command, Value &parsed)
    {
        if (command == nullptr)
            return ErrorInvalidParameter;
        if (!MiniJson::parse(command, parsed) || !parsed.isObject())
            return ErrorInvalidData;
        const Value *pOp = parsed.find("op");
        if (pOp == nullptr || !pOp->isString())
            return ErrorInvalidData;
        return 0;
    }

    // Withdraws the callbacks, waits for those under way and joins every thread of the instance.
    // Returns whether callbacks were registered.
    bool stopThreads()
    {
        std::list<Worker> stopped;
        bool bWasRegistered = false;
        {
            // Clearing pCallbacks first makes later deliveries fail at once, so nInFlight can only
            // fall. The wait releases the mutex, which callbacks need in order to lower the count.
            std::unique_lock<std::mutex> lock(mutex);
            bWasRegistered = pCallbacks != nullptr;
            pCallbacks = nullptr;
            pContext = nullptr;
            bStopping = true;
            condition.notify_all();
            condition.wait(lock, [this]() { return nInFlight == 0; });
            stopped.swap(workers);
        }
        // Joined after the lock is released, since a worker may still need the mutex to leave wait
        // or deliver; joining while holding it would deadlock.
        for (Worker &worker : stopped) {
            // A thread cannot join itself, so a worker that gets here through its own call is
            // detached.
            if (worker.thread.get_id() != std::this_thread::get_id())
                worker.thread.join();
            else
                worker.thread.detach();
        }
        // Lowered again only after the joins, so every worker had the chance to see it, and the
        // instance can then be registered and used anew.
        std::lock_guard<std::mutex> lock(mutex);
        bStopping = false;
        return bWasRegistered;
    }

    // Waits ms milliseconds; false when the instance is stopping its threads meanwhile.
    bool wait(int64_t ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // With no delay this only reads the flag. The predicate guards against spurious wake-ups,
        // so only a stop ends the wait early.
        if (ms > 0)
            condition.wait_for(lock, std::chrono::milliseconds(ms), [this]() { return bStopping; });
        return !bStopping;
    }

    void spawn(std::function<void()> function)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Finished workers are removed whenever a new one starts, which keeps the list from
        // growing with each RunAsync. The join is brief because setting the flag is the thread's
        // last step.
        for (auto it = workers.begin(); it != workers.end();) {
            if (*it->pbDone) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        auto pbDone = std::make_shared<std::atomic<bool>>(false);
        workers.push_back(Worker{std::thread([function, pbDone]() {
                                     function();
                                     *pbDone = true;
                                 }),
                                 pbDone});
    }

    // Calls one callback unless none is registered; false when it was dropped.
    template <typename Call> bool deliver(Call call)
    {
        const SdkCallbacks *pRecord = nullptr;
        void *pTarget = nullptr;
        {
            // The check for null and the increment share one lock: either stopThreads sees this
            // callback counted and waits for it, or this call finds the record withdrawn and gives
            // up.
            std::lock_guard<std::mutex> lock(mutex);
            if (pCallbacks == nullptr)
                return false;
            pRecord = pCallbacks;
            pTarget = pContext;
            ++nInFlight;
        }
        // Called without the lock, so the host's function may take its time or call back into the
        // instance.
        call(*pRecord, pTarget);
        // Counted before nInFlight falls, so the number written at unregistration is complete.
        ++nCallbacksMade;
        std::lock_guard<std::mutex> lock(mutex);
        --nInFlight;
        condition.notify_all();
        return true;
    }

    bool deliverProductEvent(const std::string &name, const std::string &data)
    {
        // A null function pointer in the record still counts as delivered; only a missing
        // registration returns false.
        return deliver([&](const SdkCallbacks &record, void *pTarget) {
            if (record.pfnOnProductEvent != nullptr)
                record.pfnOnProductEvent(pTarget, name.c_str(), data.c_str());
        });
    }

    bool deliverRan(const char *batchContext, int error, const char *result)
    {
        return deliver([&](const SdkCallbacks &record, void *pTarget) {
            if (record.pfnOnRan != nullptr)
                record.pfnOnRan(pTarget, batchContext, error, result);
        });
    }

    Outcome execute(const Value &command)
    {
        const std::string op = command.find("op")->toString();
        if (op == "echo") {
            Outcome outcome;
            const Value *pResult = command.find("result");
            outcome.result = pResult != nullptr ? resultText(*pResult) : std::string("{\"ok\":1}");
            return outcome;
        }
        if (op == "fail") {
            int64_t nCode = 1;
            if (!integerMember(command, "code", nCode, INT32_MIN, INT32_MAX))
                return failure(ErrorInvalidParameter);
            // A "fail" command may carry a result text along with its error, to exercise a host
            // that receives both.
            Outcome outcome = failure(static_cast<int>(nCode));
            if (const Value *pResult = command.find("result")) {
                outcome.bHasResult = true;
                outcome.result = resultText(*pResult);
            }
            return outcome;
        }
        if (op == "big")
            return bigOrEvent(command);
        if (op == "events")
            return events(command);
        if (op == "info")
            return info();
        if (op == "CreateScanTask")
            return createScanTask(command);
        if (op == "RunScanTask")
            return runScanTask(command);
        if (op == "scan") {
            std::vector<std::string> files;
            if (!fileList(command, files))
                return failure(ErrorInvalidParameter);
            return scan(0, files);
        }
        if (op == "ListQuarantine")
            return listQuarantine();
        if (op == "Delete" || op == "Restore")
            return takeFromQuarantine(command, op == "Restore");
        return failure(ErrorInvalidFunction);
    }

    // A big text as the result, or with "event" as the data of a product event of that name.
    Outcome bigOrEvent(const Value &command)
    {
        // The text is built before "event" is looked at, so a bad size is reported first and the
        // full memory cost is paid either way.
        Outcome outcome = big(command);
        const Value *pEvent = command.find("event");
        if (outcome.code != 0 || pEvent == nullptr)
            return outcome;
        if (!pEvent->isString())
            return failure(ErrorInvalidParameter);
        // Whether anyone received the event is ignored: the answer is ok even with no callbacks
        // registered. The text is valid for the host only during the call, since outcome owns it.
        deliver([&](const SdkCallbacks &record, void *pTarget) {
            if (record.pfnOnProductEvent != nullptr)
                record.pfnOnProductEvent(pTarget, pEvent->toString().c_str(), outcome.text());
        });
        Value result = Value::object();
        result.set("ok", Value::number(1));
        return success(result);
    }

    static Outcome big(const Value &command)
    {
        static const std::string head = "{\"data\":\"";
        static const std::string tail = "\"}";
        std::string fill = "x";
        if (const Value *pFill = command.find("fill")) {
            if (!pFill->isString() || pFill->toString().empty() || pFill->toString().size() > 4)
                return failure(ErrorInvalidParameter);
            fill = pFill->toString();
        }
        bool bMapped = false;
        if (const Value *pMapped = command.find("mapped")) {
            if (pMapped->type() != Value::Type::Bool)
                return failure(ErrorInvalidParameter);
            bMapped = pMapped->toBool();
        }
        int64_t nSize = -1;
        // 11 bytes: 9 for the head and 2 for the tail. With fill "abc", size 20 leaves 9 bytes,
        // three fills, giving {"data":"abcabcabc"}; size 21 is refused because 10 is not a
        // multiple of 3.
        const int64_t nMinimum = static_cast<int64_t>(head.size() + tail.size());
        // nSize starts at -1, so a missing "size", which integerMember lets through, is caught by
        // the test for a negative value.
        if (!integerMember(command, "size", nSize, nMinimum, bMapped ? MaxMappedSize : MaxBigSize) ||
            nSize < 0 || (nSize - nMinimum) % static_cast<int64_t>(fill.size()) != 0)
            return failure(ErrorInvalidParameter);
        Outcome outcome;
        if (bMapped) {
            int nError = 0;
            outcome.pMapped = mapRepeatedText(head, fill, tail, static_cast<size_t>(nSize), nError);
            // The platform's own error number is passed on: errno on Linux, 50 on Windows.
            return outcome.pMapped ? outcome : failure(nError);
        }
        // Reserving the whole size first avoids regrowing, which would for a while need both the
        // old and the new buffer.
        outcome.result.reserve(static_cast<size_t>(nSize));
        outcome.result = head;
        const int64_t nFills = (nSize - nMinimum) / static_cast<int64_t>(fill.size());
        if (fill.size() == 1)
            outcome.result.append(static_cast<size_t>(nFills), fill[0]);
        else
            for (int64_t n = nFills; n > 0; --n)
                outcome.result += fill;
        outcome.result += tail;
        return outcome;
    }

    // Sends "count" events from each of "threads" threads at once: 3 threads with count 5 make up
    // to 15 events. "seq" rises within one "t", while the order between threads is not fixed.
    Outcome events(const Value &command)
    {
        int64_t nThreads = 1;
        int64_t nCount = 1;
        std::string name = "TestEvent";
        if (!integerMember(command, "threads", nThreads, 1, MaxThreads) ||
            !integerMember(command, "count", nCount, 0, INT32_MAX))
            return failure(ErrorInvalidParameter);
        if (const Value *pName = command.find("name")) {
            if (!pName->isString())
                return failure(ErrorInvalidParameter);
            name = pName->toString();
        }
        std::atomic<int64_t> nDelivered(0);
        std::vector<std::thread> threads;
        for (int64_t t = 0; t < nThreads; ++t) {
            // name and nDelivered can be captured by reference because the threads are joined
            // before this method returns; t must be copied, as the loop goes on changing it.
            threads.emplace_back([this, t, nCount, &name, &nDelivered]() {
                for (int64_t seq = 0; seq < nCount; ++seq) {
                    Value data = Value::object();
                    data.set("t", Value::number(static_cast<double>(t)));
                    data.set("seq", Value::number(static_cast<double>(seq)));
                    // Withdrawn callbacks end this thread's series early, so "delivered" can be
                    // less than threads times count, and is 0 when nothing was registered.
                    if (!deliverProductEvent(name, MiniJson::write(data)))
                        return;
                    ++nDelivered;
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        Value result = Value::object();
        result.set("ok", Value::number(1));
        result.set("delivered", Value::number(static_cast<double>(nDelivered.load())));
        return success(result);
    }

    Outcome info()
    {
        bool bRegistered = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            bRegistered = pCallbacks != nullptr;
        }
        Value result = Value::object();
        result.set("ok", Value::number(1));
        result.set("product", Value::string("Veltrano stand-in SDK"));
        result.set("version", Value::string("1.0"));
        result.set("registered", Value::boolean(bRegistered));
        return success(result);
    }

    Outcome createScanTask(const Value &command)
    {
        std::vector<std::string> files;
        if (!fileList(command, files))
            return failure(ErrorInvalidParameter);
        int64_t nTaskId = 0;
        {
            std::lock_guard<std::mutex> lock(scannerMutex);
            // Numbers are not reused and tasks are never removed, so a task can be run any number
            // of times.
            nTaskId = nNextTaskId++;
            tasks[nTaskId] = files;
        }
        Value result = Value::object();
        result.set("ok", Value::number(1));
        result.set("TaskId", Value::number(static_cast<double>(nTaskId)));
        return success(result);
    }

    Outcome runScanTask(const Value &command)
    {
        int64_t nTaskId = 0;
        // The separate find makes the member required, since integerMember accepts its absence.
        if (command.find("TaskId") == nullptr || !integerMember(command, "TaskId", nTaskId, 1, INT64_MAX))
            return failure(ErrorInvalidParameter);
        std::vector<std::string> files;
        {
            std::lock_guard<std::mutex> lock(scannerMutex);
            const auto it = tasks.find(nTaskId);
            if (it == tasks.end())
                return failure(ErrorNotFound);
            // Copied so that the lock can be released first: scan takes scannerMutex itself, and
            // locking it twice on one thread would deadlock.
            files = it->second;
        }
        return scan(nTaskId, files);
    }

    // Scans the files: each detection goes to the quarantine and is reported as a product event.
    Outcome scan(int64_t nTaskId, const std::vector<std::string> &files)
    {
        std::vector<Threat> detected;
        {
            // All detections are stored before the first event goes out, so a host that reacts to
            // an event by listing or deleting finds the threat in quarantine. The events are sent
            // after the lock is released, so that reaction does not deadlock.
            std::lock_guard<std::mutex> lock(scannerMutex);
            for (const std::string &file : files) {
                const std::string name = threatName(file);
                if (name.empty())
                    continue;
                // Every detection gets a new identifier, so a path listed twice, or a task run
                // again, adds further entries instead of replacing earlier ones.
                Threat threat{nNextThreatId++, nTaskId, file, name};
                quarantine[threat.nThreatId] = threat;
                detected.push_back(threat);
            }
        }
        Value threatIds = Value::array();
        for (const Threat &threat : detected) {
            deliverProductEvent("ThreatDetected", MiniJson::write(threat.toValue()));
            threatIds.append(Value::number(static_cast<double>(threat.nThreatId)));
        }
        Value result = Value::object();
        result.set("ok", Value::number(1));
        result.set("TaskId", Value::number(static_cast<double>(nTaskId)));
        // For a new instance and files "a.txt" and "EICAR.com", this gives scanned 2, detected 1
        // and ThreatIds [1].
        result.set("scanned", Value::number(static_cast<double>(files.size())));
        result.set("detected", Value::number(static_cast<double>(detected.size())));
        result.set("ThreatIds", threatIds);
        return success(result);
    }

    Outcome listQuarantine()
    {
        Value items = Value::array();
        {
            std::lock_guard<std::mutex> lock(scannerMutex);
            // The map is ordered by ThreatId, so items come out in the order of detection.
            for (const auto &entry : quarantine)
                items.append(entry.second.toValue());
        }
        Value result = Value::object();
        result.set("ok", Value::number(1));
        result.set("items", items);
        return success(result);
    }

    // Delete and Restore both just drop the entry and touch no file on disk; Restore also returns
    // the path. Repeating either for the same ThreatId gives ErrorNotFound.
    Outcome takeFromQuarantine(const Value &command, bool bRestore)
    {
        int64_t nThreatId = 0;
        if (command.find("ThreatId") == nullptr ||
            !integerMember(command, "ThreatId", nThreatId, 1, INT64_MAX))
            return failure(ErrorInvalidParameter);
        Threat threat;
        {
            std::lock_guard<std::mutex> lock(scannerMutex);
            const auto it = quarantine.find(nThreatId);
            if (it == quarantine.end())
                return failure(ErrorNotFound);
            // Copied before the erase, which invalidates the iterator.
            threat = it->second;
            quarantine.erase(it);
        }
        Value result = Value::object();
        result.set("ok", Value::number(1));
        result.set("ThreatId", Value::number(static_cast<double>(nThreatId)));
        if (bRestore)
            result.set("file", Value::string(threat.file));
        return success(result);
    }
};

} // namespace

// Each call creates a separate instance with its own tasks, quarantine and callbacks. The host
// owns it and must give it back through EPSDK_ReleaseInstance.
EPSDK_EXPORT int EPSDK_GetInstance(SdkInstance **ppInstance, int nFlags)
{
    trace("GetInstance");
    stallIn("GetInstance");
    (void)nFlags;
    if (ppInstance == nullptr)
        return ErrorInvalidParameter;
    *ppInstance = new Instance;
    return 0;
}

EPSDK_EXPORT void EPSDK_ReleaseInstance(SdkInstance *pInstance)
{
    trace("ReleaseInstance");
    stallIn("ReleaseInstance");
    // The cast makes delete run Instance's destructor, which stops the threads even if the host
    // never unregistered. Null is allowed and does nothing. The callback count is not written
    // here, only in UnregisterCallbacks.
    delete static_cast<Instance *>(pInstance);
}
