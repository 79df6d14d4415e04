#include "registryviews.h"

#include <QtGlobal>

// Registry32Format and Registry64Format exist on Windows from Qt 5.7 on.
#if QT_VERSION < QT_VERSION_CHECK(5, 7, 0)
#error "The registry views need Qt 5.7 or later"
#endif

namespace Utils {

RegistryViews openRegistryViews(const QString &qsPath)
{
    // QSettings takes the hive from the first component of the path.
    RegistryViews views;
    views.pNative = std::make_unique<QSettings>(qsPath, QSettings::NativeFormat);
    views.p32 = std::make_unique<QSettings>(qsPath, QSettings::Registry32Format);
    views.p64 = std::make_unique<QSettings>(qsPath, QSettings::Registry64Format);
    return views;
}

} // namespace Utils
