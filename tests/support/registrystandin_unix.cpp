#include "registrystandin.h"

#include "veltranoconstants.h"

#include <QFile>

bool writeSdkRegistry(const QString &folder, const QString &installLocation)
{
    QByteArray contents = QByteArray("[") + Veltrano::kSdkRegistryKey + "]\n";
    if (!installLocation.isNull()) {
        // Quoted, with backslashes doubled, so that no character of the path is special to the INI reader.
        QString value = installLocation;
        value.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('"'), QLatin1String("\\\""));
        contents += QByteArray(Veltrano::kSdkRegistryValue) + "=\"" + value.toUtf8() + "\"\n";
    }
    QFile file(folder + QStringLiteral("/registry64.ini"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}
