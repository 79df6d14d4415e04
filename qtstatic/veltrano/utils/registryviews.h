#pragma once

#include <QSettings>
#include <QString>

#include <memory>

namespace Utils {

// The registry views that a value is looked up in, each opened read-only on one key and positioned so
// that contains(name) and value(name) address a value directly in that key. A null view cannot be
// read and is passed over. Nothing may ever be written through them.
struct RegistryViews
{
    std::unique_ptr<QSettings> pNative; // the process's own view (64-bit)
    std::unique_ptr<QSettings> p32;     // the 32-bit view
    std::unique_ptr<QSettings> p64;     // the 64-bit view
};

// Opens the views on a key given as a full path with backslashes, hive first,
// e.g. "HKEY_LOCAL_MACHINE\SOFTWARE\...".
RegistryViews openRegistryViews(const QString &qsPath);

} // namespace Utils
