#pragma once

#include <QString>

// The SDK's key as its installer leaves it, for the bridge under test: on Unix in the file-backed registry
// stand-in in standInFolder (its 64-bit view), on Windows in the registry's 64-bit view, where
// standInFolder is not used.

// Writes the key with its install location; a null installLocation writes the key without the value.
bool writeSdkRegistry(const QString &standInFolder, const QString &installLocation);
// Removes what writeSdkRegistry wrote, so that the bridge finds no install location.
bool removeSdkRegistry(const QString &standInFolder);
