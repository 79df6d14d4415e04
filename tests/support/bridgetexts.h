#pragma once

#include "veltranoconstants.h"

#include <QDir>
#include <QString>

// The bridge's own texts that tests of several components compare against.
inline const QString kAvKey = QString::fromLatin1(Veltrano::kAntivirusWorkerKey);
inline const QString kIpcKey = QString::fromLatin1(Veltrano::kIpcWorkerKey);
inline const QString kServerName = QString::fromLatin1(Veltrano::kServerName);
// The locations of traceDebug lines, spelled with the platform's separator as the build writes them.
inline const QString kAvLocation =
    QDir::toNativeSeparators(QStringLiteral("qtstatic/veltrano/bitdefenderproxy"));
inline const QString kIpcLocation = QDir::toNativeSeparators(QStringLiteral("qtstatic/veltrano/ipcproxy"));
inline const QString kMainLocation = QDir::toNativeSeparators(QStringLiteral("qtstatic/veltrano/main"));
// The antivirus worker's greeting, with its own spacing, and its reply when a command returns no text.
inline const QString kGreeting =
    QStringLiteral(R"({"user": "BITDEFENDER_PW", "command": "BITDEFENDER_PW|0"})");
inline const QString kEmptyReply =
    QStringLiteral(R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":""})");
