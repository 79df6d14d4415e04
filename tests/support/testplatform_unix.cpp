#include "testplatform.h"

#include "bridgetexts.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

QString serviceAddress(const QString &tempDir)
{
    return tempDir.isEmpty() ? kServerName : tempDir + QLatin1Char('/') + kServerName;
}

QString serviceFullName(const QString &tempDir)
{
    return serviceAddress(tempDir.isEmpty() ? QDir::tempPath() : tempDir);
}

namespace {

// Room for a test's folders and a socket inside them within the 108 bytes a Unix socket address holds.
const int kMaxStartTempFolderLength = 40;

// The temporary folder the process started with, before setTempFolder moved it; /tmp when that one is too
// long for socket paths inside it.
QString startTempFolder()
{
    static const QString folder =
        QDir::tempPath().size() <= kMaxStartTempFolderLength ? QDir::tempPath() : QStringLiteral("/tmp");
    return folder;
}

} // namespace

bool setTempFolder(const QString &folder)
{
    startTempFolder();
    qputenv("TMPDIR", QFile::encodeName(folder));
    return QDir::tempPath() == folder;
}

QString setMachineDataFolder(QProcessEnvironment &environment, const QString &dataFolder)
{
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), dataFolder);
    return dataFolder;
}

QString ownAccount()
{
    return QStringLiteral("uid %1").arg(::geteuid());
}

bool isSuperUser()
{
    return ::geteuid() == 0;
}

QString cutWriteWarning()
{
    return QString();
}

QString folderTemplate(const QString &prefix)
{
    return startTempFolder() + QLatin1Char('/') + prefix + QStringLiteral("-XXXXXX");
}

bool isModuleLoaded(const QString &path)
{
    // RTLD_NOLOAD yields a handle only for a library already mapped, but it still takes a
    // reference, which dlclose gives back.
    void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

bool askToQuit(QProcess &process)
{
    // The state check comes first because processId() is 0 without a process, and kill(0) would
    // signal the test's own group.
    return process.state() == QProcess::Running && ::kill(pid_t(process.processId()), SIGTERM) == 0;
}

bool askThisProcessToQuit()
{
    return raise(SIGTERM) == 0;
}

QString mappedText(qint64 nUnits, QChar fill)
{
    const qint64 nRun = 2 * 1024 * 1024;
    const qint64 nLength = (2 * nUnits / nRun + 1) * nRun;
    const int fd = memfd_create("mapped-text", 0);
    if (fd < 0) {
        return QString();
    }
    const std::vector<ushort> run(size_t(nRun / 2), fill.unicode());
    const bool bFilled = ::write(fd, run.data(), size_t(nRun)) == nRun;
    char *pBase = static_cast<char *>(
        mmap(nullptr, size_t(nLength), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    bool bMapped = bFilled && pBase != MAP_FAILED;
    for (qint64 nAt = 0; bMapped && nAt < nLength; nAt += nRun) {
        bMapped = mmap(pBase + nAt, size_t(nRun), PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
    }
    ::close(fd);
    if (!bMapped) {
        return QString();
    }
    return QString::fromRawData(reinterpret_cast<const QChar *>(pBase), int(nUnits));
}
