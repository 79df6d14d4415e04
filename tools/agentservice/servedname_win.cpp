#include "servedname.h"

#include <windows.h>

bool isNameServed(const QString &qsName)
{
    // QLocalServer's pipe for the name. WaitNamedPipe opens no instance: the serving process sees nothing.
    const QString qsPipe =
        qsName.startsWith(QLatin1String("\\\\")) ? qsName : QStringLiteral("\\\\.\\pipe\\") + qsName;
    if (WaitNamedPipeW(reinterpret_cast<const wchar_t *>(qsPipe.utf16()), 1)) {
        return true;
    }
    // Every instance busy (the time-out) is served all the same.
    return GetLastError() == ERROR_SEM_TIMEOUT;
}
