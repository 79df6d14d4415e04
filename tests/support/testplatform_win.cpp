#include "testplatform.h"

#include "bridgetexts.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <windows.h>

#include <sddl.h>
#include <tlhelp32.h>

QString serviceAddress(const QString &)
{
    return kServerName;
}

QString serviceFullName(const QString &)
{
    return QStringLiteral("\\\\.\\pipe\\") + kServerName;
}

namespace {

// The temporary folder the process started with, before setTempFolder moved it.
QString startTempFolder()
{
    static const QString folder = QDir::tempPath();
    return folder;
}

} // namespace

bool setTempFolder(const QString &folder)
{
    startTempFolder();
    // GetTempPath, behind QDir::tempPath(), reads TMP first.
    qputenv("TMP", QFile::encodeName(QDir::toNativeSeparators(folder)));
    return QDir::tempPath() == folder;
}

QString setMachineDataFolder(QProcessEnvironment &, const QString &)
{
    return QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).value(1);
}

QString ownAccount()
{
    QString account;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return account;
    }
    DWORD nSize = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &nSize);
    QByteArray buffer(int(nSize), '\0');
    wchar_t *pSid = nullptr;
    if (nSize != 0 && GetTokenInformation(token, TokenUser, buffer.data(), nSize, &nSize) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &pSid)) {
        account = QString::fromWCharArray(pSid);
        LocalFree(pSid);
    }
    CloseHandle(token);
    return account;
}

bool isSuperUser()
{
    return false;
}

QString cutWriteWarning()
{
    return QStringLiteral("QWindowsPipeWriter");
}

QString folderTemplate(const QString &prefix)
{
    // Not under QDir::tempPath(), which may be the folder of an earlier test, gone by now.
    return startTempFolder() + QLatin1Char('/') + prefix + QStringLiteral("-XXXXXX");
}

bool isModuleLoaded(const QString &path)
{
    return GetModuleHandleW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16())) !=
           nullptr;
}

namespace {

// The first thread of the process, which is its main thread: the snapshot lists a process's threads in
// the order they were created.
DWORD mainThreadOf(DWORD processId)
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD threadId = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Thread32First(snapshot, &entry); bMore && threadId == 0;
         bMore = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == processId) {
            threadId = entry.th32ThreadID;
        }
    }
    CloseHandle(snapshot);
    return threadId;
}

} // namespace

bool askToQuit(QProcess &process)
{
    if (process.state() != QProcess::Running) {
        return false;
    }
    const DWORD threadId = mainThreadOf(DWORD(process.processId()));
    return threadId != 0 && PostThreadMessageW(threadId, WM_QUIT, 0, 0) != 0;
}

bool askThisProcessToQuit()
{
    return PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 0, 0) != 0;
}

QString mappedText(qint64, QChar)
{
    return QString();
}
