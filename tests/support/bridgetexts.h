#pragma once

#include "veltranoconstants.h"

#include <QDir>
#include <QString>

// The bridge's own texts that tests of several components compare against.
inline const QString kAvKey = QString::fromLatin1(Veltrano::kAntivirusWorkerKey);
inline const QString kIpcKey = QString::fromLatin1(Veltrano::kIpcWorkerKey);
inline const QString kServerName = QString::fromLatin1(Veltrano::kServerName);
// A source file's location as traceDebug writes it: from the repository root, without the extension, with
// the platform's separators (backslashes on Windows).
inline QString traceLocation(const QString &path)
{
    return QDir::toNativeSeparators(path);
}
// The locations of the two workers' traceDebug lines.
inline const QString kAvLocation = traceLocation(QStringLiteral("qtstatic/veltrano/bitdefenderproxy"));
inline const QString kIpcLocation = traceLocation(QStringLiteral("qtstatic/veltrano/ipcproxy"));
// The antivirus worker's greeting, with its own spacing, and its reply when a command returns no text.
inline const QString kGreeting =
    QStringLiteral(R"({"user": "BITDEFENDER_PW", "command": "BITDEFENDER_PW|0"})");
inline const QString kEmptyReply =
    QStringLiteral(R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":""})");
