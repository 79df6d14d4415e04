#include "sdkregistry.h"

#include "veltranoconstants.h"

#include <QFile>

namespace {

QString standInFile(const QString &standInFolder)
{
    return standInFolder + QStringLiteral("/registry64.ini");
}

} // namespace

bool writeSdkRegistry(const QString &standInFolder, const QString &installLocation)
{
    QByteArray contents = QByteArray("[") + Veltrano::kSdkRegistryKey + "]\n";
    if (!installLocation.isNull()) {
        // Quoted, with backslashes doubled, so that no character of the path is special to the INI reader.
        QString value = installLocation;
        // Backslashes go first; the other order would double the one just put before a quote. A
        // path a\b"c becomes a\\b\"c.
        value.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('"'), QLatin1String("\\\""));
        contents += QByteArray(Veltrano::kSdkRegistryValue) + "=\"" + value.toUtf8() + "\"\n";
    }
    QFile file(standInFile(standInFolder));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

bool removeSdkRegistry(const QString &standInFolder)
{
    // A file that is not there counts as removed, so repeated calls succeed.
    return !QFile::exists(standInFile(standInFolder)) || QFile::remove(standInFile(standInFolder));
}
