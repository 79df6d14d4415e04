#include "quitsignals.h"

#include "logoutput.h"
#include "processcontext.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>

#include <windows.h>

// The ways Windows asks a process to stop, each ending in the same orderly stop: a quit message posted to
// the main thread, which Qt's event dispatcher turns into QCoreApplication::quit().
//   - WM_QUIT posted to the main thread by a tool of one's own: handled by Qt alone.
//   - Console events (Ctrl+C, Ctrl+Break, the console closed, the session's end): a handler on a thread
//     of its own, which Windows starts for each event.
//   - WM_CLOSE (taskkill without /F) and the session's end (WM_QUERYENDSESSION, WM_ENDSESSION): a hidden
//     top-level window on the main thread, since those reach top-level windows only.

namespace {

const wchar_t kWindowClass[] = L"VeltranoQuitWindow";
// How long Windows waits for a console handler before it ends the process (HandlerRoutine): 5 s after the
// console is closed, 20 s at logoff and shutdown.
const DWORD kCloseLimitMs = 5000;
const DWORD kSessionEndLimitMs = 20000;

std::atomic<bool> quitRequested{false};
std::atomic<ShutdownWatchdog *> watchdogToArm{nullptr};
DWORD mainThreadId = 0;
HANDLE mainThread = nullptr;
HWND quitWindow = nullptr;

// From any thread. The first request arms the watchdog, which bounds the end from now on whatever the main
// thread is doing, and posts the one quit message; false for the later ones.
bool requestQuit()
{
    if (quitRequested.exchange(true)) {
        return false;
    }
    if (ShutdownWatchdog *pWatchdog = watchdogToArm.load()) {
        pWatchdog->arm();
    }
    PostThreadMessageW(mainThreadId, WM_QUIT, 0, 0);
    return true;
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

// Whether the process runs in session 0, where services run: a logoff seen there is another user's.
bool inServiceSession()
{
    DWORD sessionId = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &sessionId) && sessionId == 0;
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        // A second one while stopping takes the default action, which ends the process at once.
        return requestQuit() ? TRUE : FALSE;
    case CTRL_LOGOFF_EVENT:
        if (inServiceSession()) {
            return TRUE;
        }
        requestQuit();
        waitForTheStop(kSessionEndLimitMs);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        requestQuit();
        waitForTheStop(kCloseLimitMs);
        return TRUE;
    case CTRL_SHUTDOWN_EVENT:
        requestQuit();
        waitForTheStop(kSessionEndLimitMs);
        return TRUE;
    default:
        return FALSE;
    }
}

LRESULT CALLBACK quitWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        // Not destroyed: the window stays until the process ends.
        requestQuit();
        return 0;
    case WM_QUERYENDSESSION:
        requestQuit();
        return TRUE;
    case WM_ENDSESSION:
        if (wParam == FALSE) {
            return 0;
        }
        requestQuit();
        // The process may be ended as soon as this returns, so the orderly stop (bound to aboutToQuit) runs
        // here, while the event loop serves; the watchdog armed above bounds it. The stop runs once: the
        // aboutToQuit of the loop's end then finds nothing left to do. During the start-up it only stops
        // the start-up after the call in progress.
        if (QCoreApplication *application = QCoreApplication::instance();
            application && QThread::currentThread()->loopLevel() > 0) {
            QMetaObject::invokeMethod(application, "aboutToQuit", Qt::DirectConnection);
        }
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

} // namespace

void installQuitOnSignals(QCoreApplication *application)
{
    (void)application;
    if (mainThreadId != 0) {
        return;
    }
    mainThreadId = GetCurrentThreadId();
    mainThread = OpenThread(SYNCHRONIZE, FALSE, mainThreadId);
    watchdogToArm.store(ProcessContext::instance().watchdog);
    quitWindow = makeQuitWindow();
    if (!quitWindow) {
        traceWarning("installQuitOnSignals", __LINE__,
                     "QUIT WINDOW NOT CREATED, TASKKILL WITHOUT /F CANNOT STOP THE PROCESS, ERROR: ",
                     QString::number(GetLastError()));
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool quitWasRequested()
{
    if (quitRequested.load()) {
        return true;
    }
    // Messages waiting for the main thread: a quit message, or the window's close (taskkill), which is
    // taken by the event loop. Looking also handles a message sent to the window meanwhile.
    MSG message;
    return PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != 0 ||
           (quitWindow && PeekMessageW(&message, quitWindow, WM_CLOSE, WM_CLOSE, PM_NOREMOVE) != 0);
}
