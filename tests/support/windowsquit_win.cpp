/*
 * Delivers stop requests to a process known by its id or by taskkill's arguments. Console events
 * travel as a remote thread, and session messages go to windows collected beforehand. The results
 * tell of delivery or of taskkill's exit code, so a caller must watch the target itself to learn
 * whether it ended.
 */
#include "windowsquit.h"

#include <QProcess>

#include <vector>

#include <windows.h>

bool sendConsoleEvent(qint64 processId, ConsoleEvent event)
{
    // The system's libraries lie at the same address in every process, so the routine's address here is
    // the one in the target.
    FARPROC routine = nullptr;
    for (const wchar_t *library : {L"kernelbase.dll", L"kernel32.dll"}) {
        // kernel32 is consulted only if kernelbase gave no routine. GetModuleHandleW takes no
        // reference, so nothing is released.
        if (HMODULE module = GetModuleHandleW(library); module && !routine) {
            routine = GetProcAddress(module, "CtrlRoutine");
        }
    }
    if (!routine) {
        return false;
    }
    const HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                           PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                                       FALSE, DWORD(processId));
    if (!process) {
        return false;
    }
    // The event's number itself is the thread's argument, so nothing is written into the target's
    // memory; CtrlBreak arrives as 1.
    const HANDLE thread = CreateRemoteThread(
        process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void *>(routine)),
        reinterpret_cast<void *>(static_cast<ULONG_PTR>(event)), 0, nullptr);
    if (thread) {
        // Closing the handle leaves the thread running. Nobody waits for it, so true does not mean
        // that the handlers have returned.
        CloseHandle(thread);
    }
    CloseHandle(process);
    return thread != nullptr;
}

int runTaskkill(const QStringList &arguments, QString &output)
{
    QProcess taskkill;
    taskkill.setProcessChannelMode(QProcess::MergedChannels);
    taskkill.start(QStringLiteral("taskkill.exe"), arguments);
    // A taskkill.exe that cannot start also ends here; output then holds QProcess's error text.
    if (!taskkill.waitForFinished(30000) || taskkill.exitStatus() != QProcess::NormalExit) {
        output = taskkill.errorString();
        return -1;
    }
    output = QString::fromLocal8Bit(taskkill.readAll());
    return taskkill.exitCode();
}

namespace {

struct WindowSearch
{
    DWORD processId;
    std::vector<HWND> windows;
};

BOOL CALLBACK collectWindow(HWND window, LPARAM parameter)
{
    auto *search = reinterpret_cast<WindowSearch *>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->processId) {
        search->windows.push_back(window);
    }
    // TRUE continues the enumeration, as a process may own several top-level windows.
    return TRUE;
}

} // namespace

bool sendToWindows(qint64 processId, SessionMessage message, int timeoutMs)
{
    WindowSearch search{DWORD(processId), {}};
    EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&search));
    // As the system does, to every window; one that refuses the message (Wine's IME window) does not hold up
    // the others.
    const UINT nMessage = message == SessionMessage::QueryEnd ? WM_QUERYENDSESSION : WM_ENDSESSION;
    // For WM_ENDSESSION, TRUE says that the session really ends; FALSE would say that it goes on.
    const WPARAM wParam = message == SessionMessage::QueryEnd ? 0 : TRUE;
    bool bHandled = false;
    for (HWND window : search.windows) {
        DWORD_PTR result = 0;
        // The timeout holds per window: three hung windows at 5000 ms can take 15 seconds. The
        // window's answer in result is not read, so a refused query counts as handled too.
        if (SendMessageTimeoutW(window, nMessage, wParam, ENDSESSION_LOGOFF, SMTO_NORMAL, UINT(timeoutMs),
                                &result)) {
            bHandled = true;
        }
    }
    return bHandled;
}
