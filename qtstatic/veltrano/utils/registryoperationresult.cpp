#include "registryoperationresult.h"

#include "registryviews.h"

#include <QLatin1String>
#include <QSettings>

namespace Utils {

RegistryOperationResult::RegistryOperationResult(const QString &qsPath, const QString &qsName)
    : nErrorCode(2), qsErrorString(), varValue()
{
    const RegistryViews views = openRegistryViews(qsPath);
    for (QSettings *pView : {views.pNative.get(), views.p32.get(), views.p64.get()}) {
        if (pView != nullptr && pView->contains(qsName)) {
            varValue = pView->value(qsName, QVariant());
            nErrorCode = 0;
            qsErrorString = QLatin1String("");
            return;
        }
    }

    // One arg() call for both values, so a "%2" inside the value name is not taken for the path.
    varValue = QVariant(2);
    nErrorCode = 2;
    qsErrorString = QString(QLatin1String("Variable %1 doesn't exist by path: %2")).arg(qsName, qsPath);
}

RegistryOperationResult::~RegistryOperationResult() = default;

QVariant RegistryOperationResult::value() const
{
    return varValue;
}

} // namespace Utils
