/*
 * Sets or removes the SDK's install location in the registry's 64-bit view; writing and removing
 * share one helper, which changes that value alone.
 */
#include "sdkregistry.h"

#include "veltranoconstants.h"

#include <QSettings>

namespace {

bool change(const QString &installLocation, bool bRemove)
{
    QSettings key(QString::fromLatin1(Veltrano::kSdkRegistryKey), QSettings::Registry64Format);
    const QString name = QString::fromLatin1(Veltrano::kSdkRegistryValue);
    if (bRemove || installLocation.isNull()) {
        key.remove(name);
    } else {
        key.setValue(name, installLocation);
    }
    // Writes the pending change out first, so that status() covers it too.
    key.sync();
    return key.status() == QSettings::NoError;
}

} // namespace

bool writeSdkRegistry(const QString &, const QString &installLocation)
{
    return change(installLocation, false);
}

bool removeSdkRegistry(const QString &)
{
    return change(QString(), true);
}
