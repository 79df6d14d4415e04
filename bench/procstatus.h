#pragma once

#include <QString>

// A memory field of /proc/<process>/status ("VmRSS", "VmHWM", "RssAnon", ...) in KiB, or -1.
// process is "self" or a process id.
qint64 procStatusKiB(const QString &process, const char *field);
