#pragma once

#include <QString>

// Writes the SDK's key with its install location set to installLocation; a null installLocation writes
// the key without the value. On Unix the key goes into the file-backed registry stand-in in folder (its
// 64-bit view); on Windows into the registry's 64-bit view, and folder is not used.
bool writeSdkRegistry(const QString &folder, const QString &installLocation);
