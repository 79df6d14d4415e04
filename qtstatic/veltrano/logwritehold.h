#pragma once

#include <QtGlobal>

// While one lives, lines admitted to the log file are appended to a buffer of the log, whichever thread logs
// them, in the order they are logged, and written with one write for many lines when the last hold ends, when
// the buffer would pass HeldBytes, before the file is closed, and at a fatal message or the final count.
// Each line's verdict and counts are those of a line written at once. For CPU work only: the lines wait in
// memory while it lasts, so no wait, socket write or other blocking call may happen inside one.
class LogWriteHold
{
public:
    static constexpr qint64 HeldBytes = 64 * 1024;

    LogWriteHold();
    ~LogWriteHold();
    LogWriteHold(const LogWriteHold &) = delete;
    LogWriteHold &operator=(const LogWriteHold &) = delete;
};
