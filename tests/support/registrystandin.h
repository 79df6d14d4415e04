#pragma once

#include <QString>

// Writes the SDK's key into the file-backed registry stand-in in folder (its 64-bit view), with its
// install location set to installLocation; a null installLocation writes the key without the value.
bool writeSdkRegistry(const QString &folder, const QString &installLocation);
