#pragma once

// The log's hooks for tests, which only tests include.

#include <QtGlobal>

class QMutex;

// A smaller bound and reserve than LogBound's, so that reaching them costs little.
void setLogFileBoundForTests(qint64 nBoundBytes, qint64 nReserveBytes);
// How often the open file is looked for at its path (1000 ms in a run; 0: at every line).
void setLogFileCheckIntervalForTests(qint64 nIntervalMs);
// The log lock itself, to hold it from a thread of the test.
QMutex &logLockForTests();
// Whether a LogWriteHold is open.
bool logWriteHeldForTests();
