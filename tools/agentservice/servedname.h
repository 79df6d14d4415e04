#pragma once

#include <QString>

// Whether another process already serves the local server name, checked before listening: on Linux a
// second server would remove the first one's socket file, on Windows it would add pipe instances beside
// the first one's, and clients would reach either.
bool isNameServed(const QString &qsName);
