#include "registrystandin.h"

#include "veltranoconstants.h"

#include <QSettings>

bool writeSdkRegistry(const QString &, const QString &installLocation)
{
    // The key in the 64-bit view of the registry, which the test's own Wine prefix keeps apart from every
    // other test's. A key without values does not exist for QSettings, so a null location leaves another.
    QSettings key(QString::fromLatin1(Veltrano::kSdkRegistryKey), QSettings::Registry64Format);
    key.remove(QString());
    if (installLocation.isNull()) {
        key.setValue(QStringLiteral("DisplayName"), QStringLiteral("Endpoint Security"));
    } else {
        key.setValue(QString::fromLatin1(Veltrano::kSdkRegistryValue), installLocation);
    }
    key.sync();
    return key.status() == QSettings::NoError;
}
