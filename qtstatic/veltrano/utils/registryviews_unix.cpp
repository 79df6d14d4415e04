#include "registryviews.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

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

// A view on one key of one stand-in file. A file that is missing reads as empty; one that cannot be
// read or does not parse as INI (QSettings keeps whatever it did parse) is no view at all.
std::unique_ptr<QSettings> openView(const QString &qsFileName, const QString &qsPath)
{
    std::unique_ptr<QSettings> pView(
        new QSettings(QDir(registryFolder()).filePath(qsFileName), QSettings::IniFormat));
    if (pView->status() != QSettings::NoError) {
        return nullptr;
    }
    pView->setIniCodec("UTF-8");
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
