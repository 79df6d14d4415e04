/*
 * Creates the whole folder chain first, then sets the mode of both levels explicitly.
 */
#include "logfolders.h"

#include <QDir>
#include <QFile>

bool makeLogFolders(const QString &dataFolder)
{
    // On Unix these bits add up to mode 0755.
    const QFile::Permissions ownerOnlyWrites = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                               QFile::ExeOther;
    const QString agent = dataFolder + QStringLiteral("/QuorvaneAgent");
    const QString logs = agent + QStringLiteral("/logs");
    // mkpath must come first, since setPermissions fails on a missing folder.
    return QDir().mkpath(logs) && QFile::setPermissions(agent, ownerOnlyWrites) &&
           QFile::setPermissions(logs, ownerOnlyWrites);
}
