#pragma once

#include <QString>

// The sum of the counts of a log file's drop lines (those ending in "DROPPED ...: <n>"), each of which
// counts what was dropped since the previous line of its kind; 0 for a file that cannot be read.
qint64 dropLineSum(const QString &logFile);
