#include "registryviews.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

// A read-only, file-backed stand-in for the registry: the folder named by VELTRANO_REGISTRY_DIR holds
// registry64.ini (the native and 64-bit view) and registry32.ini (the 32-bit view). Each key is a
// section named by its full path; QSettings reads the section's backslashes as group separators.

namespace Utils {

namespace {

QString registryFolder()
{
    const QByteArray folder = qgetenv("VELTRANO_REGISTRY_DIR");
    if (folder.isEmpty()) {
        return QStringLiteral("/etc/veltrano/registry");
    }
    return QFile::decodeName(folder);
}

// QSettings keeps parsed files in a process-wide cache and does not read a file again while its size
// and modification time stay the same, so only the first QSettings on a malformed file reports the
// error. The files found malformed are remembered here under the same identification.
struct FileVersion
{
    qint64 nSize;
    QDateTime lastModified;
};

bool isRejected(const QString &qsFilePath, QSettings::Status status)
{
    static QMutex mutex;
    static QHash<QString, FileVersion> rejectedFiles;

    const QFileInfo fileInfo(qsFilePath);
    const FileVersion version{fileInfo.size(), fileInfo.lastModified()};
    const QMutexLocker locker(&mutex);
    if (status != QSettings::NoError) {
        rejectedFiles.insert(qsFilePath, version);
        return true;
    }
    const auto it = rejectedFiles.constFind(qsFilePath);
    if (it == rejectedFiles.constEnd()) {
        return false;
    }
    if (it->nSize == version.nSize && it->lastModified == version.lastModified) {
        return true;
    }
    rejectedFiles.remove(qsFilePath);
    return false;
}

// A view on one key of one stand-in file. A missing file is a view without values; a file that cannot
// be read or does not parse as INI is no view at all, since QSettings keeps whatever it did parse.
std::unique_ptr<QSettings> openView(const QString &qsFileName, const QString &qsPath)
{
    const QString qsFilePath = QDir(registryFolder()).absoluteFilePath(qsFileName);
    auto pView = std::make_unique<QSettings>(qsFilePath, QSettings::IniFormat);
    pView->setIniCodec("UTF-8");
    // Sections are parsed on first use; parse them all now so that a fault anywhere sets the status.
    pView->allKeys();
    if (isRejected(qsFilePath, pView->status())) {
        return nullptr;
    }
    pView->beginGroup(QString(qsPath).replace(QLatin1Char('\\'), QLatin1Char('/')));
    return pView;
}

} // namespace

RegistryViews openRegistryViews(const QString &qsPath)
{
    RegistryViews views;
    views.pNative = openView(QStringLiteral("registry64.ini"), qsPath);
    views.p32 = openView(QStringLiteral("registry32.ini"), qsPath);
    views.p64 = openView(QStringLiteral("registry64.ini"), qsPath);
    return views;
}

} // namespace Utils
