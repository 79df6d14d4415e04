/*
 * Answers the tests' platform questions from the environment, the effective user id, the dynamic
 * loader and signals.
 */
#include "testplatform.h"

#include "bridgetexts.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

QString serviceAddress(const QString &tempDir)
{
    return tempDir.isEmpty() ? kServerName : tempDir + QLatin1Char('/') + kServerName;
}

QString serviceFullName(const QString &tempDir)
{
    return serviceAddress(tempDir.isEmpty() ? QDir::tempPath() : tempDir);
}

bool setTempFolder(const QString &folder)
{
    qputenv("TMPDIR", QFile::encodeName(folder));
    // tempPath() returns a cleaned path, so a folder written with a trailing slash gives false
    // although TMPDIR has changed.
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
    return QStringLiteral("/tmp/") + prefix + QStringLiteral("-XXXXXX");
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
