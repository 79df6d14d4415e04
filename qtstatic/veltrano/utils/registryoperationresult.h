#pragma once

#include <QString>
#include <QVariant>

namespace Utils {

// Reads one value of a registry key, given as a full path with backslashes and the hive first, from
// the native, then the 32-bit, then the 64-bit view. Never writes. Found: nErrorCode 0, an empty
// qsErrorString and the value; not found in any view: nErrorCode 2, the error text and the int 2.
class RegistryOperationResult
{
public:
    RegistryOperationResult(const QString &qsPath, const QString &qsName);
    virtual ~RegistryOperationResult();

    QVariant value() const;

    int nErrorCode;
    QString qsErrorString;
    QVariant varValue;
};

} // namespace Utils
