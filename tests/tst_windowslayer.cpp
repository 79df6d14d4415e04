// tst_windowslayer: the Qt-free Windows layer on Windows itself (or under Wine). Loads the stand-in SDK
// and the broken libraries through SdkHolder, drives the SDK's table of operations and callbacks, and
// opens the service pipe with ServerLink against pipe servers made here. One line per check, then
// "N passed, M failed"; the exit code is non-zero when a check failed.
//
// Finds tools/epsdk/sdk/epsdk.dll and tests/sdkfixtures/<case>/epsdk.dll in the build folder named by
// VELTRANO_BINARY_DIR. Parts that could crash or hang when broken run in a child process
// (the same program started with --child), so that the rest still reports.

#include "sdkholder.h"
#include "serverlink.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- checks ---------------------------------------------------------------------------------------

int nPassed = 0;
int nFailed = 0;

void check(bool bOk, const std::string &name, const std::string &detail = std::string())
{
    if (bOk) {
        ++nPassed;
        std::printf("PASS: %s\n", name.c_str());
    } else {
        ++nFailed;
        std::printf("FAIL: %s%s%s\n", name.c_str(), detail.empty() ? "" : " -- ", detail.c_str());
    }
    std::fflush(stdout);
}

std::string str(long long n)
{
    return std::to_string(n);
}

// A fault or an abort ends the run with a failure line of its own (and, for the main run, the closing
// line) instead of Wine's debugger, which would end the process with code 0.
bool bChildRun = false;

void reportCrash(const char *what)
{
    // One report, whichever thread faults first; the others wait for the end.
    static std::atomic<bool> bReported{false};
    if (bReported.exchange(true))
        Sleep(INFINITE);
    char line[160];
    int nLength = std::snprintf(line, sizeof line, "FAIL: the process crashed (%s)\n", what);
    if (!bChildRun)
        nLength += std::snprintf(line + nLength, sizeof line - size_t(nLength), "%d passed, %d failed\n",
                                 nPassed, nFailed + 1);
    DWORD nWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, DWORD(nLength), &nWritten, nullptr);
    TerminateProcess(GetCurrentProcess(), 2);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS *pInfo)
{
    char what[64];
    std::snprintf(what, sizeof what, "exception 0x%08lx", pInfo->ExceptionRecord->ExceptionCode);
    reportCrash(what);
    return EXCEPTION_EXECUTE_HANDLER;
}

void onAbort(int)
{
    reportCrash("abort");
}

// ---- paths and files ------------------------------------------------------------------------------

std::string utf8(const std::wstring &wide)
{
    const int nLength =
        WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(nLength > 0 ? nLength : 0), '\0');
    if (nLength > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), &out[0], nLength, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string &text)
{
    const int nLength = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(nLength > 0 ? nLength : 0), L'\0');
    if (nLength > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), &out[0], nLength);
    return out;
}

std::wstring modulePath(HMODULE hModule)
{
    std::wstring path(32768, L'\0');
    const DWORD nLength = GetModuleFileNameW(hModule, &path[0], DWORD(path.size()));
    path.resize(nLength);
    return path;
}

// The build folder as a full Windows path with its final separator.
std::wstring binaryDir()
{
    const std::wstring given = wide(VELTRANO_BINARY_DIR);
    std::wstring full(32768, L'\0');
    full.resize(GetFullPathNameW(given.c_str(), DWORD(full.size()), &full[0], nullptr));
    return full + L"\\";
}

bool samePath(const std::wstring &a, const std::wstring &b)
{
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// A folder of this run under the system's temporary folder.
std::wstring tempRoot()
{
    static const std::wstring root = [] {
        wchar_t buffer[MAX_PATH + 1];
        const DWORD nLength = GetTempPathW(MAX_PATH + 1, buffer);
        std::wstring folder =
            std::wstring(buffer, nLength) + L"veltrano-wl-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(folder.c_str(), nullptr);
        return folder + L"\\";
    }();
    return root;
}

std::vector<std::string> readLines(const std::wstring &path)
{
    std::vector<std::string> lines;
    FILE *file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr)
        return lines;
    std::string line;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += char(c);
        }
    }
    if (!line.empty())
        lines.push_back(line);
    std::fclose(file);
    return lines;
}

int indexOf(const std::vector<std::string> &lines, const std::string &line, int nFrom = 0)
{
    for (size_t i = size_t(nFrom); i < lines.size(); ++i) {
        if (lines[i] == line)
            return int(i);
    }
    return -1;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &line : lines)
        out += (out.empty() ? "" : " | ") + line;
    return out;
}

// Makes the stand-in SDK write its trace to path (it reads the variable at every line).
void traceTo(const std::wstring &path)
{
    DeleteFileW(path.c_str());
    const std::string assignment = "VELTRANO_EPSDK_TRACE=" + utf8(path);
    _putenv(assignment.c_str());
}

void stopTrace()
{
    _putenv("VELTRANO_EPSDK_TRACE=");
}

std::string hexPointer(const void *p)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buffer;
}

double msSince(const LARGE_INTEGER &start)
{
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return double(now.QuadPart - start.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

LARGE_INTEGER counterNow()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now;
}

// For waits of 500 ms: Sleep and tick-count deadlines may end up to one tick of the default system timer
// (15.6 ms) early.
constexpr double HalfSecondLowerBoundMs = 484.0;

bool loaded(const std::wstring &path)
{
    return GetModuleHandleW(path.c_str()) != nullptr;
}

// Waits until condition holds, up to ms; true when it did.
bool waitFor(const std::function<bool()> &condition, DWORD ms)
{
    const ULONGLONG deadline = GetTickCount64() + ms;
    while (!condition()) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(5);
    }
    return true;
}

// Runs work on a thread of its own; false when it has not finished within ms (the thread is then left
// behind, blocked, and the caller reports the hang).
bool finishedWithin(std::function<void()> work, DWORD ms)
{
    auto *pWork = new std::function<void()>(std::move(work));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()> *>(p));
            (*owned)();
            return 0;
        },
        pWork, 0, nullptr);
    if (thread == nullptr) {
        delete pWork;
        return false;
    }
    const bool bDone = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return bDone;
}

// ---- child processes ------------------------------------------------------------------------------

// This program started again with arguments, its standard input and output on pipes.
class Child
{
public:
    explicit Child(const std::vector<std::string> &arguments)
    {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE childOut = nullptr;
        HANDLE childIn = nullptr;
        // Large buffers, so that a child never blocks on its output while the parent waits for its end.
        if (!CreatePipe(&hOut, &childOut, &inheritable, 1 << 20) ||
            !CreatePipe(&childIn, &hIn, &inheritable, 1 << 16))
            return;
        SetHandleInformation(hOut, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(hIn, HANDLE_FLAG_INHERIT, 0);

        std::wstring commandLine = L"\"" + modulePath(nullptr) + L"\" --child";
        for (const std::string &argument : arguments)
            commandLine += L" \"" + wide(argument) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = childOut;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &info)) {
            hProcess = info.hProcess;
            nProcessId = info.dwProcessId;
            CloseHandle(info.hThread);
        }
        CloseHandle(childOut);
        CloseHandle(childIn);
    }

    ~Child()
    {
        closeInput();
        if (hProcess != nullptr) {
            if (WaitForSingleObject(hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(hProcess, 99);
            CloseHandle(hProcess);
        }
        if (hOut != nullptr)
            CloseHandle(hOut);
    }

    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return hProcess != nullptr; }
    DWORD processId() const { return nProcessId; }

    // One line of its output without the line break; empty at the end of its output.
    std::string readLine()
    {
        std::string line;
        char c = 0;
        DWORD nRead = 0;
        while (ReadFile(hOut, &c, 1, &nRead, nullptr) && nRead == 1) {
            if (c == '\n')
                break;
            if (c != '\r')
                line += c;
        }
        return line;
    }

    std::vector<std::string> readAll()
    {
        std::vector<std::string> lines;
        std::string text;
        char buffer[4096];
        DWORD nRead = 0;
        while (ReadFile(hOut, buffer, sizeof buffer, &nRead, nullptr) && nRead > 0)
            text.append(buffer, nRead);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }

    void closeInput()
    {
        if (hIn != nullptr) {
            CloseHandle(hIn);
            hIn = nullptr;
        }
    }

    // The exit code, or -1 when the child has not ended within ms (it is then terminated).
    long long finish(DWORD ms)
    {
        if (hProcess == nullptr)
            return -1;
        if (WaitForSingleObject(hProcess, ms) != WAIT_OBJECT_0) {
            TerminateProcess(hProcess, 99);
            WaitForSingleObject(hProcess, INFINITE);
            return -1;
        }
        DWORD nCode = 0;
        GetExitCodeProcess(hProcess, &nCode);
        return nCode;
    }

    // Ends the child's life as a process object here, so that its id names no process any more.
    void release()
    {
        if (hProcess != nullptr) {
            CloseHandle(hProcess);
            hProcess = nullptr;
        }
    }

private:
    HANDLE hProcess = nullptr;
    DWORD nProcessId = 0;
    HANDLE hOut = nullptr;
    HANDLE hIn = nullptr;
};

// Runs a child that makes checks of its own and takes them over; a child that crashed or hung fails.
void runCheckingChild(const std::vector<std::string> &arguments, const std::string &what)
{
    Child child(arguments);
    if (!child.started()) {
        check(false, what + ": child process started", "CreateProcessW error " + str(GetLastError()));
        return;
    }
    const long long nCode = child.finish(60000);
    for (const std::string &line : child.readAll()) {
        if (line.rfind("PASS: ", 0) == 0)
            check(true, line.substr(6));
        else if (line.rfind("FAIL: ", 0) == 0)
            check(false, line.substr(6));
        else if (!line.empty())
            std::printf("  (child) %s\n", line.c_str());
    }
    if (nCode != 0 && nCode != 1)
        check(false, what + ": child process ended normally",
              nCode < 0 ? std::string("still running after 60 s") : "exit code " + str(nCode));
}

// ---- notification targets -------------------------------------------------------------------------

void spinMicroseconds(int us)
{
    const LARGE_INTEGER start = counterNow();
    while (msSince(start) * 1000.0 < us) {
        YieldProcessor();
    }
}

// Records what arrives without a lock of its own, so that only the holder's critical section can keep
// two calls apart.
class RecordingTarget : public bd::epsdk::Integration::INotifications
{
public:
    static constexpr int MaxThreads = 64;

    std::atomic<int> nInside{0};
    std::atomic<int> nMaxInside{0};
    std::atomic<int> nEvents{0};
    std::atomic<int> nMalformed{0};
    std::atomic<int> nOutOfOrder{0};
    std::atomic<int> nLate{0};
    std::atomic<bool> bUnloaded{false};
    int nextSeq[MaxThreads] = {};
    int nSpinUs = 0;

    std::mutex ranMutex; // guards the run records
    std::vector<std::string> rans;

    void OnProductEvent(const char *name, const char *data) override
    {
        enter();
        int t = -1;
        int seq = -1;
        if (name != nullptr && data != nullptr && std::sscanf(data, "{\"t\":%d,\"seq\":%d}", &t, &seq) == 2 &&
            t >= 0 && t < MaxThreads) {
            // Each SDK thread writes only its own slot.
            if (seq != nextSeq[t])
                ++nOutOfOrder;
            nextSeq[t] = seq + 1;
        } else {
            ++nMalformed;
        }
        ++nEvents;
        spinMicroseconds(nSpinUs);
        --nInside;
    }

    void OnRan(const char *batchContext, int error, const char *result) override
    {
        enter();
        {
            std::lock_guard<std::mutex> lock(ranMutex);
            rans.push_back(std::string(batchContext != nullptr ? batchContext : "(null)") + " " + str(error) +
                           " " + (result != nullptr ? result : "(null)"));
        }
        --nInside;
    }

    size_t ranCount()
    {
        std::lock_guard<std::mutex> lock(ranMutex);
        return rans.size();
    }

    std::string ran(size_t i)
    {
        std::lock_guard<std::mutex> lock(ranMutex);
        return i < rans.size() ? rans[i] : std::string();
    }

private:
    void enter()
    {
        if (bUnloaded)
            ++nLate;
        const int nNow = ++nInside;
        int nMax = nMaxInside.load();
        while (nNow > nMax && !nMaxInside.compare_exchange_weak(nMax, nNow)) {
        }
    }
};

class ThrowingTarget : public bd::epsdk::Integration::INotifications
{
public:
    std::atomic<int> nEvents{0};
    std::atomic<int> nRans{0};

    void OnProductEvent(const char *, const char *) override
    {
        ++nEvents;
        throw std::runtime_error("notification target failed");
    }

    void OnRan(const char *, int, const char *) override
    {
        ++nRans;
        throw std::runtime_error("notification target failed");
    }
};

// ---- the SDK loader -------------------------------------------------------------------------------

std::wstring sdkPath()
{
    return binaryDir() + L"tools\\epsdk\\sdk\\epsdk.dll";
}

std::wstring fixturePath(const wchar_t *folder)
{
    return binaryDir() + L"tests\\sdkfixtures\\" + folder + L"\\epsdk.dll";
}

void testLoadFailures()
{
    struct Row
    {
        const char *name;
        std::wstring path;
        int nExpected;
        bool bStaysLoaded; // the library is loaded, without an instance, until the unload
    };
    const Row rows[] = {
        {"missing file", tempRoot() + L"epsdk.dll", 126, false},
        {"not a module", fixturePath(L"notamodule"), ERROR_BAD_EXE_FORMAT, false},
        {"no EPSDK_GetInstance", fixturePath(L"nogetinstance"), 87, true},
        {"no EPSDK_ReleaseInstance", fixturePath(L"norelease"), 87, true},
        {"neither entry point", fixturePath(L"loadclock"), 87, true},
        {"EPSDK_GetInstance fails", fixturePath(L"getinstancefails"), 1234, true},
        {"EPSDK_GetInstance gives no instance", fixturePath(L"noinstance"), 5023, true},
    };
    for (const Row &row : rows) {
        const std::string name = std::string("load, ") + row.name;
        SdkHolder holder;
        const int rc = holder.loadSdk(utf8(row.path).c_str());
        check(rc == row.nExpected, name + ": returns " + str(row.nExpected), "got " + str(rc));
        check(loaded(row.path) == row.bStaysLoaded && (holder.hModule != nullptr) == row.bStaysLoaded &&
                  holder.pInstance == nullptr,
              name + (row.bStaysLoaded ? ": library stays loaded, no instance" : ": nothing loaded"),
              "GetModuleHandleW " + std::string(loaded(row.path) ? "finds" : "does not find") + " it");
        if (row.bStaysLoaded) {
            holder.unload();
            check(!loaded(row.path) && holder.hModule == nullptr, name + ": freed by the unload");
        }
    }
}

void testLoadPause()
{
    const std::wstring clockPath = fixturePath(L"loadclock");
    {
        SdkHolder holder;
        const LARGE_INTEGER start = counterNow();
        holder.loadSdk(utf8(clockPath).c_str());
        using AttachCounterFn = long long (*)();
        auto pfnAttach = reinterpret_cast<AttachCounterFn>(
            holder.hModule != nullptr
                ? GetProcAddress(static_cast<HMODULE>(holder.hModule), "veltranoAttachCounter")
                : nullptr);
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        const double msBeforeLoad =
            pfnAttach != nullptr ? double(pfnAttach() - start.QuadPart) * 1000.0 / double(frequency.QuadPart)
                                 : -1;
        check(msBeforeLoad >= HalfSecondLowerBoundMs, "load: the library is loaded only after a 500 ms pause",
              "loaded after " + str(static_cast<long long>(msBeforeLoad)) + " ms");
    }
    {
        SdkHolder holder;
        const LARGE_INTEGER start = counterNow();
        const int rc = holder.loadSdk(utf8(tempRoot() + L"epsdk.dll").c_str());
        const double ms = msSince(start);
        check(rc == 126 && ms >= HalfSecondLowerBoundMs,
              "load: the pause comes also when the file is missing",
              "rc " + str(rc) + " after " + str(static_cast<long long>(ms)) + " ms");
    }
}

// Loads a copy of the stand-in SDK from a folder whose name is outside ASCII and drives it through the
// holder: the operations, both callbacks, forwarding from several threads, and the unload.
void testSdkSession()
{
    // "Séance-测试": outside ASCII and outside every single-byte code page.
    const std::wstring folder = tempRoot() + L"S\u00e9ance-\u6d4b\u8bd5";
    const std::wstring path = folder + L"\\epsdk.dll";
    const std::string utf8Path = utf8(tempRoot()) + u8"S\u00e9ance-\u6d4b\u8bd5\\epsdk.dll";
    CreateDirectoryW(folder.c_str(), nullptr);
    if (!CopyFileW(sdkPath().c_str(), path.c_str(), FALSE)) {
        check(false, "sdk: copy epsdk.dll into the non-ASCII folder", "error " + str(GetLastError()));
        return;
    }
    if (GetACP() != CP_UTF8) {
        // The folder must be one that the byte-string loader cannot reach, or the next check shows nothing.
        HMODULE hAnsi = LoadLibraryA(utf8Path.c_str());
        check(hAnsi == nullptr,
              "sdk: the ANSI loader cannot find the non-ASCII folder (code page " + str(GetACP()) + ")");
        if (hAnsi != nullptr)
            FreeLibrary(hAnsi);
    }

    const std::wstring tracePath = tempRoot() + L"trace-session.txt";
    traceTo(tracePath);
    RecordingTarget target;
    target.nSpinUs = 20;
    auto pHolder = std::make_unique<SdkHolder>();
    SdkHolder &holder = *pHolder;
    const int rc = holder.loadSdk(utf8Path.c_str());
    check(rc == 0 && holder.pInstance != nullptr, "sdk: loads from the non-ASCII folder", "rc " + str(rc));
    if (rc != 0 || holder.pInstance == nullptr) {
        stopTrace();
        return;
    }
    check(samePath(modulePath(static_cast<HMODULE>(holder.hModule)), path),
          "sdk: the module loaded is the copy in that folder",
          utf8(modulePath(static_cast<HMODULE>(holder.hModule))));
    holder.publish(&target);

    char *result = nullptr;
    const int nRun = holder.pInstance->RunSync("{\"op\":\"echo\"}", &result, SdkRunSyncTimeout);
    check(nRun == 0 && result != nullptr && std::strcmp(result, "{\"ok\":1}") == 0,
          "sdk: RunSync through the table answers", "rc " + str(nRun));

    const int nAsync = holder.pInstance->RunAsync("{\"op\":\"echo\",\"result\":\"r1\"}", "ctx-1");
    const bool bRan = waitFor([&] { return target.ranCount() > 0; }, 10000);
    check(nAsync == 0 && bRan && target.ran(0) == "ctx-1 0 r1",
          "sdk: OnRan reaches the target through forwardRan", "got '" + target.ran(0) + "'");

    // Eight SDK threads at once; the target spins inside each call, so unserialised calls would overlap.
    const int nThreads = 8;
    const int nCount = 250;
    result = nullptr;
    const int nEventsRun = holder.pInstance->RunSync(
        ("{\"op\":\"events\",\"threads\":" + str(nThreads) + ",\"count\":" + str(nCount) + "}").c_str(),
        &result, SdkRunSyncTimeout);
    const std::string expectedAnswer = "{\"ok\":1,\"delivered\":" + str(nThreads * nCount) + "}";
    check(nEventsRun == 0 && result != nullptr && expectedAnswer == result &&
              target.nEvents == nThreads * nCount && target.nMalformed == 0 && target.nOutOfOrder == 0,
          "sdk: every event of 8 threads reaches OnProductEvent, each thread's in order",
          "rc " + str(nEventsRun) + ", events " + str(target.nEvents) + ", malformed " +
              str(target.nMalformed) + ", out of order " + str(target.nOutOfOrder));
    check(target.nMaxInside == 1, "sdk: the critical section lets one callback into the target at a time",
          "up to " + str(target.nMaxInside) + " at once");

    std::vector<std::string> lines = readLines(tracePath);
    const int nGet = indexOf(lines, "GetInstance");
    const int nRegister = indexOf(lines, "RegisterCallbacks cbSize=24 context=" + hexPointer(&holder));
    check(nGet >= 0 && nRegister > nGet,
          "sdk: the SDK is given the record (cbSize 24) with the holder as context", joined(lines));
    check(indexOf(lines, "RunSync timeout=15000 command={\"op\":\"echo\"}") > nRegister,
          "sdk: RunSync reaches the SDK with the time-out 15000", joined(lines));
    check(loaded(path), "sdk: the library stays loaded while in use");

    // Unload while events are streaming: nothing may arrive once unload() has returned.
    target.nSpinUs = 0;
    const int nStream =
        holder.pInstance->RunAsync("{\"op\":\"events\",\"threads\":4,\"count\":20000}", "stream");
    const bool bStreaming = waitFor([&] { return target.nEvents > nThreads * nCount; }, 10000);
    holder.unload();
    target.bUnloaded = true;
    const int nAtUnload = target.nEvents;
    Sleep(300);
    check(nStream == 0 && bStreaming && target.nLate == 0 && target.nEvents == nAtUnload,
          "sdk: no callback after the unload",
          str(target.nLate) + " late, " + str(target.nEvents - nAtUnload) + " after it returned");
    check(!loaded(path) && holder.hModule == nullptr && holder.pInstance == nullptr,
          "sdk: the unload frees the library");
    lines = readLines(tracePath);
    const int nUnregister = indexOf(lines, "UnregisterCallbacks", nRegister);
    const int nRelease = indexOf(lines, "ReleaseInstance", nUnregister);
    const int nUnloaded = indexOf(lines, "Unloaded", nRelease);
    check(nUnregister > 0 && nRelease > nUnregister && nUnloaded == int(lines.size()) - 1,
          "sdk: the unload withdraws the callbacks, releases the instance, then frees the library",
          joined(lines));

    // A second load of the same holder, then its destructor: the library is freed then and not before.
    const int nAgain = holder.loadSdk(utf8Path.c_str());
    check(nAgain == 0 && loaded(path), "sdk: loads again into the same holder", "rc " + str(nAgain));
    pHolder.reset();
    check(!loaded(path), "sdk: the holder's destructor frees the library");
    stopTrace();
    DeleteFileW(path.c_str());
    RemoveDirectoryW(folder.c_str());
    DeleteFileW(tracePath.c_str());
}

// Child: calls the instance's table by slot number, as the SDK's own definition numbers it, so that a
// table of ours in another order shows here.
int childSlots(const std::string &tracePath)
{
    _putenv(("VELTRANO_EPSDK_TRACE=" + tracePath).c_str());
    RecordingTarget target;
    SdkHolder holder;
    const int rc = holder.loadSdk(utf8(sdkPath()).c_str());
    if (rc != 0 || holder.pInstance == nullptr) {
        check(false, "slots: the SDK loads", "rc " + str(rc));
        return 1;
    }
    holder.publish(&target);
    SdkInstance *pInstance = holder.pInstance;
    void **table = *reinterpret_cast<void ***>(pInstance);

    using ReservedFn = int (*)(SdkInstance *);
    using RunSyncFn = int (*)(SdkInstance *, const char *, char **, int32_t);
    using RunAsyncFn = int (*)(SdkInstance *, const char *, const char *);
    using RegisterFn = int (*)(SdkInstance *, const SdkCallbacks *, void *);
    using UnregisterFn = int (*)(SdkInstance *, const SdkCallbacks *);

    const int nReserved0 = reinterpret_cast<ReservedFn>(table[0])(pInstance);
    const int nReserved1 = reinterpret_cast<ReservedFn>(table[1])(pInstance);
    check(nReserved0 == 1 && nReserved1 == 1, "slots: 0 and 1 are the reserved ones",
          str(nReserved0) + ", " + str(nReserved1));

    char *result = nullptr;
    const int nSync = reinterpret_cast<RunSyncFn>(table[2])(
        pInstance, "{\"op\":\"echo\",\"result\":\"slot2\"}", &result, SdkRunSyncTimeout);
    check(nSync == 0 && result != nullptr && std::strcmp(result, "slot2") == 0, "slots: 2 is RunSync",
          "rc " + str(nSync));

    const int nAsync = reinterpret_cast<RunAsyncFn>(table[3])(
        pInstance, "{\"op\":\"echo\",\"result\":\"slot3\"}", "ctx-slot3");
    const bool bRan = waitFor([&] { return target.ranCount() > 0; }, 10000);
    check(nAsync == 0 && bRan && target.ran(0) == "ctx-slot3 0 slot3", "slots: 3 is RunAsync",
          "rc " + str(nAsync) + ", ran '" + target.ran(0) + "'");

    const int nUnregister = reinterpret_cast<UnregisterFn>(table[5])(pInstance, &holder.callbacks);
    const int nRegister = reinterpret_cast<RegisterFn>(table[4])(pInstance, &holder.callbacks, &holder);
    const std::vector<std::string> lines = readLines(wide(tracePath));
    const int nUnregisterLine = indexOf(lines, "UnregisterCallbacks");
    const int nRegisterLine =
        indexOf(lines, "RegisterCallbacks cbSize=24 context=" + hexPointer(&holder), nUnregisterLine + 1);
    check(nUnregister == 0 && nRegister == 0 && nUnregisterLine >= 0 && nRegisterLine > nUnregisterLine,
          "slots: 5 is UnregisterCallbacks and 4 is RegisterCallbacks", joined(lines));
    check(indexOf(lines, "RunSync timeout=15000 command={\"op\":\"echo\",\"result\":\"slot2\"}") >= 0,
          "slots: RunSync's third argument arrives as 15000", joined(lines));
    holder.unload();
    return nFailed == 0 ? 0 : 1;
}

// Child: a notification target that throws from both calls. An exception that got into the SDK would end
// this process or come out of RunSync.
int childThrowing()
{
    ThrowingTarget target;
    SdkHolder holder;
    const int rc = holder.loadSdk(utf8(sdkPath()).c_str());
    if (rc != 0 || holder.pInstance == nullptr) {
        check(false, "throwing target: the SDK loads", "rc " + str(rc));
        return 1;
    }
    holder.publish(&target);

    bool bEscaped = false;
    char *result = nullptr;
    int nEventsRun = -1;
    try {
        nEventsRun = holder.pInstance->RunSync("{\"op\":\"events\",\"threads\":4,\"count\":25}", &result,
                                               SdkRunSyncTimeout);
    } catch (...) {
        bEscaped = true;
    }
    check(!bEscaped && nEventsRun == 0 && target.nEvents == 100,
          "throwing target: events from SDK threads keep arriving after each throw",
          "rc " + str(nEventsRun) + ", " + str(target.nEvents) + " events");

    // The simulated scanner reports on the thread that runs the command, so an escaping exception would
    // unwind through RunSync into this frame.
    int nScan = -1;
    try {
        nScan = holder.pInstance->RunSync("{\"op\":\"scan\",\"files\":[\"eicar.com\"]}", &result,
                                          SdkRunSyncTimeout);
    } catch (...) {
        bEscaped = true;
    }
    check(!bEscaped && nScan == 0 && target.nEvents == 101,
          "throwing target: nothing comes out of RunSync when the target throws on the calling thread",
          bEscaped ? std::string("an exception came out") : "rc " + str(nScan));

    const int nAsync = holder.pInstance->RunAsync("{\"op\":\"echo\"}", "ctx-throw");
    const bool bRan = waitFor([&] { return target.nRans > 0; }, 10000);
    // The SDK's thread must outlive the throw; give it the time to end badly if it is going to.
    Sleep(200);
    check(nAsync == 0 && bRan, "throwing target: OnRan throws on an SDK thread and the process goes on");
    holder.unload();
    return nFailed == 0 ? 0 : 1;
}

// ---- the service pipe -----------------------------------------------------------------------------

std::string pipeName(const std::string &suffix)
{
    return "veltrano-wl-" + str(GetCurrentProcessId()) + "-" + suffix;
}

// A pipe server with the default security descriptor, or one that names owner (a SID in SDDL form).
HANDLE createPipeServer(const std::string &name, DWORD nInstances = 1,
                        const std::string &owner = std::string())
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!owner.empty() && !ConvertStringSecurityDescriptorToSecurityDescriptorA(
                              ("O:" + owner).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE pipe =
        CreateNamedPipeW((L"\\\\.\\pipe\\" + wide(name)).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, nInstances, 4096, 4096, 0,
                         descriptor != nullptr ? &attributes : nullptr);
    LocalFree(descriptor);
    return pipe;
}

// The owner that a client's handle reports for its pipe, as a SID string; empty for none.
std::string reportedOwner(HANDLE pipe)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::string sid;
    LPSTR text = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) == ERROR_SUCCESS &&
        owner != nullptr && ConvertSidToStringSidA(owner, &text)) {
        sid = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return sid;
}

std::string ownUserSid()
{
    HANDLE token = nullptr;
    std::string sid;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return sid;
    DWORD nSize = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &nSize);
    std::vector<BYTE> buffer(nSize);
    LPSTR text = nullptr;
    if (nSize > 0 && GetTokenInformation(token, TokenUser, buffer.data(), nSize, &nSize) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

HANDLE pipeOf(const ServerLink::OpenResult &opened)
{
    return reinterpret_cast<HANDLE>(opened.handle);
}

void testPipeOpen()
{
    const std::string name = pipeName("open");
    HANDLE server = createPipeServer(name);
    const ServerLink::OpenResult opened = ServerLink::openLink("", name.c_str(), 5000);
    check(opened.failure == ServerLink::Failure::None && opened.handle != ServerLink::invalidHandle,
          "pipe: opens a server's pipe", "error " + str(opened.nError));
    if (opened.failure == ServerLink::Failure::None) {
        check(GetFileType(pipeOf(opened)) == FILE_TYPE_PIPE, "pipe: the handle is a pipe");
        ULONG nServer = 0;
        check(GetNamedPipeServerProcessId(pipeOf(opened), &nServer) && nServer == GetCurrentProcessId(),
              "pipe: GetNamedPipeServerProcessId names this process as the server", "got " + str(nServer));
        ServerLink::closeHandle(opened.handle);
    }
    CloseHandle(server);

    const ServerLink::OpenResult missing = ServerLink::openLink("", pipeName("nobody").c_str(), 1000);
    check(missing.failure == ServerLink::Failure::NotFound && missing.nError == ERROR_FILE_NOT_FOUND,
          "pipe: a name without a server is not found", "error " + str(missing.nError));

    // "\\.\pipe\..\" climbs out of the pipe namespace: the name then reaches a plain file, which is refused.
    const std::wstring filePath = tempRoot() + L"not-a-pipe.txt";
    HANDLE file = CreateFileW(filePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(file);
    const std::string climbing = "..\\" + utf8(filePath);
    HANDLE probe = CreateFileW((L"\\\\.\\pipe\\" + wide(climbing)).c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        const ServerLink::OpenResult notPipe = ServerLink::openLink("", climbing.c_str(), 1000);
        check(notPipe.failure != ServerLink::Failure::None && notPipe.nError == ERROR_BAD_PIPE,
              "pipe: a name that reaches a file is refused as not a pipe", "error " + str(notPipe.nError));
        if (notPipe.failure == ServerLink::Failure::None)
            ServerLink::closeHandle(notPipe.handle);
    } else {
        std::printf("  (a pipe name cannot reach a file here: error %lu)\n", GetLastError());
    }
    DeleteFileW(filePath.c_str());
}

void testServerIdentity()
{
    const std::string ownSid = ownUserSid();
    {
        // A server in another process of this user.
        const std::string name = pipeName("child");
        Child server({"pipe-server", name, "hold"});
        const bool bReady = server.started() && server.readLine() == "ready";
        const ServerLink::OpenResult opened = ServerLink::openLink("", name.c_str(), 5000);
        check(bReady && opened.failure == ServerLink::Failure::None,
              "identity: opens the pipe of a child server", "error " + str(opened.nError));
        if (opened.failure == ServerLink::Failure::None) {
            ULONG nServer = 0;
            check(GetNamedPipeServerProcessId(pipeOf(opened), &nServer) && nServer == server.processId(),
                  "identity: GetNamedPipeServerProcessId names the server process",
                  "got " + str(nServer) + ", server is " + str(server.processId()));
            ServerLink::ServerIdentity identity;
            const int rc = ServerLink::identifyServer(opened.handle, identity);
            check(rc == 0 && identity.bOwnUser && !ownSid.empty() && identity.account == ownSid,
                  "identity: a server of this process's own user is identified as such",
                  "rc " + str(rc) + ", account " + identity.account + ", own " + ownSid);
            check(rc == 0 && ServerLink::defaultTrustRule(identity),
                  "identity: a server of the own user is trusted");
            ServerLink::closeHandle(opened.handle);
        }
        server.closeInput();
        server.finish(10000);
    }
    // A server whose process is gone: its pipe lives on in this process, but the process named as its
    // server can no longer be opened, so its token cannot be read. A pipe that names its owner is still
    // identified by it; one that names none is not identified.
    for (const std::string &owner : {std::string(), std::string("SY")}) {
        const std::string what = owner.empty() ? "default descriptor" : "owner " + owner;
        const std::string name = pipeName("orphan" + owner);
        Child server({"pipe-server", name, "handover", str(GetCurrentProcessId()), owner});
        const std::string line = server.started() ? server.readLine() : std::string();
        const unsigned long long nHandle =
            line.rfind("handle ", 0) == 0 ? std::strtoull(line.c_str() + 7, nullptr, 10) : 0;
        HANDLE orphan = reinterpret_cast<HANDLE>(uintptr_t(nHandle));
        const DWORD nServerId = server.processId();
        const long long nExit = server.finish(10000);
        server.release();
        // Wine keeps an ended process for a moment after its last handle is closed.
        const bool bGone = waitFor(
            [&] {
                HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, nServerId);
                if (process != nullptr)
                    CloseHandle(process);
                return process == nullptr;
            },
            10000);
        const ServerLink::OpenResult opened =
            nHandle != 0 ? ServerLink::openLink("", name.c_str(), 5000) : ServerLink::OpenResult{};
        check(nHandle != 0 && nExit == 0 && bGone && opened.failure == ServerLink::Failure::None,
              "orphan, " + what + ": opens a pipe whose server process has exited",
              line + (bGone ? "" : ", process still there"));
        if (opened.failure == ServerLink::Failure::None) {
            // Windows gives every pipe an owner; Wine 8 none unless the descriptor names one.
            const std::string reported = reportedOwner(pipeOf(opened));
            ServerLink::ServerIdentity identity;
            const int rc = ServerLink::identifyServer(opened.handle, identity);
            if (reported.empty()) {
                check(rc != 0, "orphan, " + what + ": no owner and no readable token, not identified",
                      "rc " + str(rc) + ", account " + identity.account);
            } else {
                check(rc == 0 && identity.account == reported,
                      "orphan, " + what + ": identified by the pipe's owner " + reported,
                      "rc " + str(rc) + ", account " + identity.account);
            }
            ServerLink::closeHandle(opened.handle);
        }
        if (orphan != nullptr)
            CloseHandle(orphan);
    }
}

// Servers whose descriptors name their owner: the owner decides, whoever runs the server process (here
// always this process, of the own user). Wine lets any process name any owner, which is what makes
// owners other than the own user testable here.
void testPipeOwner()
{
    struct Row
    {
        const char *name;
        std::string owner;
        std::string account;
        bool bSystem;
        bool bAdministrators;
        bool bOwnUser;
        bool bTrusted;
    };
    const std::string ownSid = ownUserSid();
    const std::string otherSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
    const Row rows[] = {
        {"LocalSystem", "SY", "S-1-5-18", true, false, false, true},
        {"BUILTIN\\Administrators", "BA", "S-1-5-32-544", false, true, false, true},
        {"the own user", ownSid, ownSid, false, false, true, true},
        {"another user", otherSid, otherSid, false, false, false, false},
        {"BUILTIN\\Users", "BU", "S-1-5-32-545", false, false, false, false},
    };
    for (const Row &row : rows) {
        const std::string what = std::string("owner ") + row.name;
        const std::string name = pipeName("owner-" + row.account);
        HANDLE server = createPipeServer(name, 1, row.owner);
        if (server == INVALID_HANDLE_VALUE) {
            check(false, what + ": pipe server made", "error " + str(GetLastError()));
            continue;
        }
        const ServerLink::OpenResult opened = ServerLink::openLink("", name.c_str(), 5000);
        ServerLink::ServerIdentity identity;
        const int rc = opened.failure == ServerLink::Failure::None
                           ? ServerLink::identifyServer(opened.handle, identity)
                           : -1;
        check(rc == 0 && identity.account == row.account && identity.bSystem == row.bSystem &&
                  identity.bAdministrators == row.bAdministrators && identity.bOwnUser == row.bOwnUser,
              what + ": identified by the pipe's owner",
              "open error " + str(opened.nError) + ", rc " + str(rc) + ", account " + identity.account);
        check(rc == 0 && ServerLink::defaultTrustRule(identity) == row.bTrusted,
              what + (row.bTrusted ? ": trusted" : ": refused"));
        if (opened.failure == ServerLink::Failure::None)
            ServerLink::closeHandle(opened.handle);
        CloseHandle(server);
    }
}

void testBusyPipe()
{
    const std::string name = pipeName("busy");
    HANDLE server = createPipeServer(name, 1);
    const ServerLink::OpenResult first = ServerLink::openLink("", name.c_str(), 5000);
    check(first.failure == ServerLink::Failure::None, "busy: the first client takes the only instance");

    // A second client finds the instance busy; the server frees it after 300 ms.
    ServerLink::OpenResult second;
    LARGE_INTEGER secondDone{};
    const LARGE_INTEGER start = counterNow();
    std::thread worker([&] {
        second = ServerLink::openLink("", name.c_str(), 20000);
        secondDone = counterNow();
    });
    Sleep(300);
    const LARGE_INTEGER freed = counterNow();
    ServerLink::closeHandle(first.handle);
    DisconnectNamedPipe(server);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ConnectNamedPipe(server, &overlapped);
    worker.join();
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const double msWaited =
        double(secondDone.QuadPart - start.QuadPart) * 1000.0 / double(frequency.QuadPart);
    check(second.failure == ServerLink::Failure::None && secondDone.QuadPart >= freed.QuadPart,
          "busy: a client waits for the busy pipe and gets it once it is free",
          "error " + str(second.nError) + " after " + str(static_cast<long long>(msWaited)) + " ms");

    // All instances stay busy: the wait gives up with a time-out once its 500 ms are spent. The outcome
    // is shared, as a call that never returns would outlive this frame.
    struct Outcome
    {
        ServerLink::OpenResult opened;
        double ms = 0;
    };
    auto pThird = std::make_shared<Outcome>();
    const bool bGaveUp = finishedWithin(
        [pThird, name] {
            const LARGE_INTEGER thirdStart = counterNow();
            pThird->opened = ServerLink::openLink("", name.c_str(), 500);
            pThird->ms = msSince(thirdStart);
        },
        30000);
    check(bGaveUp && pThird->opened.failure == ServerLink::Failure::Timeout &&
              pThird->ms >= HalfSecondLowerBoundMs,
          "busy: a pipe busy for the whole wait gives a time-out after it",
          bGaveUp ? "error " + str(pThird->opened.nError) + " after " +
                        str(static_cast<long long>(pThird->ms)) + " ms"
                  : "did not return");
    if (second.failure == ServerLink::Failure::None)
        ServerLink::closeHandle(second.handle);
    CloseHandle(overlapped.hEvent);
    CloseHandle(server);
}

// Child: a pipe server, with the default descriptor or one naming owner. "hold": serves until its input
// ends. "handover": gives its pipe to the process named by its id and exits.
int childPipeServer(const std::string &name, const std::string &mode, const std::string &parentId,
                    const std::string &owner)
{
    HANDLE pipe = createPipeServer(name, 1, owner);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("error %lu\n", GetLastError());
        return 2;
    }
    if (mode == "handover") {
        HANDLE parent =
            OpenProcess(PROCESS_DUP_HANDLE, FALSE, DWORD(std::strtoul(parentId.c_str(), nullptr, 10)));
        HANDLE remote = nullptr;
        if (parent == nullptr ||
            !DuplicateHandle(GetCurrentProcess(), pipe, parent, &remote, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            std::printf("error %lu\n", GetLastError());
            return 2;
        }
        std::printf("handle %llu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(remote)));
        std::fflush(stdout);
        return 0;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    }
    CloseHandle(pipe);
    return 0;
}

int runChild(int argc, char **argv)
{
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "slots" && argc > 3)
        return childSlots(argv[3]);
    if (mode == "throwing")
        return childThrowing();
    if (mode == "pipe-server" && argc > 4)
        return childPipeServer(argv[3], argv[4], argc > 5 ? argv[5] : "", argc > 6 ? argv[6] : "");
    std::printf("unknown child mode\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // No error dialogs: a failed load must come back as an error code, a crash as a failure.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(onUnhandledException);
    std::signal(SIGABRT, onAbort);

    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        bChildRun = true;
        return runChild(argc, argv);
    }

    testLoadFailures();
    testLoadPause();
    testSdkSession();
    const std::wstring slotTrace = tempRoot() + L"trace-slots.txt";
    DeleteFileW(slotTrace.c_str());
    runCheckingChild({"slots", utf8(slotTrace)}, "slots");
    DeleteFileW(slotTrace.c_str());
    runCheckingChild({"throwing"}, "throwing target");
    testPipeOpen();
    testServerIdentity();
    testPipeOwner();
    testBusyPipe();
    RemoveDirectoryW(tempRoot().c_str());

    std::printf("%d passed, %d failed\n", nPassed, nFailed);
    return nFailed == 0 ? 0 : 1;
}
