#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The run's log file as the process opens it: a regular file of its own, never what a link, a pipe or a
// device placed at the path leads to. Once open it stays open, so nothing swapped in at the path later is
// ever opened; each line is appended in one write. Not thread-safe: the log lock serialises every call.
// Nothing here emits a Qt message, as it runs under that lock. One source file per platform.
class LogFile
{
public:
    enum class Opening {
        Opened,
        // Nothing there yet that can be opened (the folder is missing, not writable, the file locked):
        // a later line tries again.
        Retry,
        // Something other than a regular file of its own is at the path: no log file for this run.
        Refused,
    };

    // The path is converted to the system's form once, here.
    explicit LogFile(const QString &path);
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // Opens the file for appending, creating it if it is missing. On Refused, *pReason says why, in words
    // that follow "Log file refused, ".
    Opening open(const char **pReason);
    bool isOpen() const;

    // Appends the bytes at the file's end with as few writes as the system allows (one for a line);
    // returns how many reached the file, fewer than nSize when writing failed (a full disk, say).
    qint64 append(const char *pData, qint64 nSize);

private:
    QByteArray nativePath; // Unix: the encoded file name; Windows: the UTF-16 name with its terminator
    qintptr nHandle = -1;  // Unix: the descriptor; Windows: the HANDLE
};
