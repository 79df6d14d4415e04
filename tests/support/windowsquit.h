#pragma once

#include <QString>
#include <QStringList>

// The ways a Windows administrator stops a process, delivered to another process of the same prefix or
// session as Windows delivers them.

// The console events, with the values of wincon.h.
enum class ConsoleEvent : unsigned long {
    CtrlC = 0,
    CtrlBreak = 1,
    Close = 2,
    Logoff = 5,
    Shutdown = 6,
};

// Delivers a console event the way the console does: a thread started in the process at the system's
// CtrlRoutine, which calls the process's handlers. False if the thread could not be started.
bool sendConsoleEvent(qint64 processId, ConsoleEvent event);

// Runs taskkill.exe with the arguments; its exit code, or -1 if it did not run. Its output in output.
int runTaskkill(const QStringList &arguments, QString &output);

// The session's end as its top-level windows see it at logoff: asked (WM_QUERYENDSESSION), then told
// (WM_ENDSESSION with TRUE), after which Windows may end the process at any time.
enum class SessionMessage {
    QueryEnd,
    End,
};

// Sends the message to the top-level windows of the process and returns once their window procedures have
// returned. False if no window handled it within timeoutMs.
bool sendToWindows(qint64 processId, SessionMessage message, int timeoutMs);
