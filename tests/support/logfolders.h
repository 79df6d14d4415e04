#pragma once

#include <QString>

// Makes <dataFolder>/QuorvaneAgent/logs for a run of the bridge, writable by their owner only whatever the
// umask: the log refuses folders that others may write to. False if either could not be made so.
bool makeLogFolders(const QString &dataFolder);
