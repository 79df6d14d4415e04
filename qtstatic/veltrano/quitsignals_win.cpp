#include "quitsignals.h"

#include "logoutput.h"
#include "shutdownwatchdog.h"

#include <QCoreApplication>

#include <atomic>

#include <windows.h>

// The ways Windows asks a process to stop, each ending in the same orderly stop: a quit message posted to
// the main thread, which Qt's event dispatcher turns into QCoreApplication::quit().
//   - WM_QUIT posted to the main thread by a tool of one's own: handled by Qt alone.
//   - Console events (Ctrl+C, Ctrl+Break, the console closed, the session's end): a handler on a thread
//     of its own, which Windows starts for each event.
//   - WM_CLOSE (taskkill without /F) and the session's end (WM_QUERYENDSESSION, WM_ENDSESSION): a hidden
//     top-level window, since those reach top-level windows only, on a thread of its own, so that they are
//     taken also while the main thread is inside a call that does not return (the SDK's start-up).
// Each request goes to the watchdog, which logs its cause; a second Ctrl+C, Ctrl+Break or WM_CLOSE ends the
// process at once through it. The session's end and the quit message told again are the same request.

namespace {

const wchar_t kWindowClass[] = L"VeltranoQuitWindow";
// How long Windows waits for a console handler before it ends the process (HandlerRoutine): 5 s after the
// console is closed, 20 s at logoff and shutdown.
const DWORD kCloseLimitMs = 5000;
const DWORD kSessionEndLimitMs = 20000;

using Repeat = ShutdownWatchdog::Repeat;

std::atomic<bool> quitRequested{false};
std::atomic<ShutdownWatchdog *> watchdogToArm{nullptr};
DWORD mainThreadId = 0;
HANDLE mainThread = nullptr;
// Set once the orderly stop has run, for the session's end to wait for.
HANDLE stopEnded = nullptr;

// From any thread. Each request goes to the watchdog, which names it in the log and bounds the end from
// the first on, whatever the main thread is doing. True for the first one.
bool recordRequest(const char *pCause, Repeat repeat)
{
    const bool bFirst = !quitRequested.exchange(true);
    if (ShutdownWatchdog *pWatchdog = watchdogToArm.load()) {
        pWatchdog->requestQuit(pCause, repeat);
    }
    return bFirst;
}

// A request from outside the main thread: the first one also posts the one quit message.
void requestQuit(const char *pCause, Repeat repeat)
{
    if (recordRequest(pCause, repeat)) {
        PostThreadMessageW(mainThreadId, WM_QUIT, 0, 0);
    }
}

// Windows ends the process once the handler returns from these, or at its limit: the handler waits for the
// orderly stop, which ends the process itself (exit code 0) and this thread with it.
void waitForTheStop(DWORD limitMs)
{
    if (mainThread) {
        WaitForSingleObject(mainThread, limitMs);
    } else {
        Sleep(limitMs);
    }
}

// The session's end may end the process as soon as WM_ENDSESSION has been handled: waits for the orderly
// stop's end (or the main thread's), within the time Windows gives.
void waitForTheOrderlyStop(DWORD limitMs)
{
    HANDLE handles[2];
    DWORD nHandles = 0;
    for (HANDLE handle : {stopEnded, mainThread}) {
        if (handle) {
            handles[nHandles++] = handle;
        }
    }
    if (nHandles == 0) {
        Sleep(limitMs);
        return;
    }
    WaitForMultipleObjects(nHandles, handles, FALSE, limitMs);
}

// Whether the process runs in session 0, where services run: a logoff seen there is another user's.
bool inServiceSession()
{
    DWORD sessionId = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &sessionId) && sessionId == 0;
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    // Handled, also when repeated: the default action would end the process with exit code 0 and run the
    // libraries' detach while a thread may be inside the SDK; the watchdog ends it instead.
    case CTRL_C_EVENT:
        requestQuit("Ctrl+C", Repeat::EndsTheProcess);
        return TRUE;
    case CTRL_BREAK_EVENT:
        requestQuit("Ctrl+Break", Repeat::EndsTheProcess);
        return TRUE;
    case CTRL_LOGOFF_EVENT:
        if (inServiceSession()) {
            return TRUE;
        }
        requestQuit("logoff", Repeat::Ignored);
        waitForTheStop(kSessionEndLimitMs);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        requestQuit("console close", Repeat::Ignored);
        waitForTheStop(kCloseLimitMs);
        return TRUE;
    case CTRL_SHUTDOWN_EVENT:
        requestQuit("shutdown", Repeat::Ignored);
        waitForTheStop(kSessionEndLimitMs);
        return TRUE;
    default:
        return FALSE;
    }
}

// On the quit window's thread.
LRESULT CALLBACK quitWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        // Not destroyed: the window stays until the process ends.
        requestQuit("WM_CLOSE", Repeat::EndsTheProcess);
        return 0;
    case WM_QUERYENDSESSION:
        requestQuit("WM_QUERYENDSESSION", Repeat::Ignored);
        return TRUE;
    case WM_ENDSESSION:
        if (wParam == FALSE) {
            return 0;
        }
        requestQuit("WM_ENDSESSION", Repeat::Ignored);
        // The process may be ended as soon as this returns: the main thread's event loop runs the orderly
        // stop on the quit message, and this waits for it, bounded by the watchdog armed above.
        waitForTheOrderlyStop(kSessionEndLimitMs);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// Never shown and never activated; a tool window, so that no taskbar lists it.
HWND makeQuitWindow()
{
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = quitWindowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&windowClass)) {
        return nullptr;
    }
    return CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kWindowClass, L"Veltrano", WS_POPUP, 0, 0, 0,
                           0, nullptr, nullptr, windowClass.hInstance, nullptr);
}

struct QuitWindowStart
{
    HANDLE created; // set once the window exists, or failed to
    DWORD nError = 0;
};

// The quit window's thread: makes the window and serves its messages until the process ends.
DWORD WINAPI runQuitWindow(void *parameter)
{
    auto *pStart = static_cast<QuitWindowStart *>(parameter);
    const HWND window = makeQuitWindow();
    pStart->nError = window ? 0 : GetLastError();
    SetEvent(pStart->created);
    if (!window) {
        return 0;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    return 0;
}

// Starts the quit window's thread and waits for its window; the error if there is none.
DWORD startQuitWindow()
{
    QuitWindowStart start;
    start.created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!start.created) {
        return GetLastError();
    }
    const HANDLE thread = CreateThread(nullptr, 0, runQuitWindow, &start, 0, nullptr);
    if (!thread) {
        const DWORD nError = GetLastError();
        CloseHandle(start.created);
        return nError;
    }
    WaitForSingleObject(start.created, INFINITE);
    CloseHandle(start.created);
    CloseHandle(thread);
    return start.nError;
}

} // namespace

void installQuitOnSignals(QCoreApplication *application, ShutdownWatchdog *pWatchdog)
{
    (void)application;
    if (mainThreadId != 0) {
        return;
    }
    mainThreadId = GetCurrentThreadId();
    mainThread = OpenThread(SYNCHRONIZE, FALSE, mainThreadId);
    stopEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    watchdogToArm.store(pWatchdog);
    if (const DWORD nError = startQuitWindow()) {
        traceWarning("installQuitOnSignals", __LINE__,
                     "QUIT WINDOW NOT CREATED, TASKKILL WITHOUT /F CANNOT STOP THE PROCESS, ERROR: ",
                     QString::number(nError));
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool quitWasRequested()
{
    if (quitRequested.load()) {
        return true;
    }
    // A quit message waiting for the main thread, left for the event loop to take.
    MSG message;
    if (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) == 0) {
        return false;
    }
    recordRequest("WM_QUIT", Repeat::Ignored);
    return true;
}

void noteQuitReachedTheEventLoop()
{
    // Only a quit message ends the loop without a request seen here.
    if (!quitRequested.load()) {
        recordRequest("WM_QUIT", Repeat::Ignored);
    }
}

void noteOrderlyStopEnded()
{
    if (stopEnded) {
        SetEvent(stopEnded);
    }
}
