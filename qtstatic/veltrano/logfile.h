#pragma once

#include "logpathchain.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// The run's log file as the process opens it: a regular file of its own, reached through folders of its
// own, never what a link, a pipe or a device placed at the path or at a folder above it leads to. The
// folders below the data folder are opened one by one from it without following a link; each, like an
// existing file, must belong to the process's user or the system (on Unix: a folder to root or the user, a
// file to the user) and, on Unix, be writable by no one else. Once open it stays open, each line (or run
// of lines a LogWriteHold held) appended in one write, until isStillAtPath() finds the path leads elsewhere.
// Not thread-safe: the log lock serialises every call. Nothing here emits a Qt message or waits on anything
// that can hang, as it runs under that lock. One source file per platform.
class LogFile
{
public:
    enum class Opening {
        Opened,
        // Nothing there yet that can be opened (a folder is missing, not writable, the file locked): a
        // later line tries again.
        Retry,
        // Something not of its own is at the path or above it: no log file for this run.
        Refused,
    };

    struct Refusal
    {
        const char *pReason = nullptr; // in words that follow "Log file refused, "
        QString qsPart;                // the path of the part that was refused
    };

    // The file at path, below dataFolder; both are converted to the system's form once, here.
    LogFile(const QString &dataFolder, const QString &path);
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // Opens the file for appending, creating it if it is missing. On Refused, refusal says what and why.
    Opening open(Refusal &refusal);
    bool isOpen() const;
    void close();

    // Whether the path still leads, through folders that pass the checks, to the open file: false once it
    // was deleted, renamed or replaced, or the way to it changed.
    bool isStillAtPath() const;

    // Appends the bytes at the file's end with as few writes as the system allows (one for a line, or for a
    // run of held lines); returns how many reached the file, fewer than nSize when writing failed (a full
    // disk, say).
    qint64 append(const char *pData, qint64 nSize);

private:
    LogPathChain chain;
    // Each part of the chain in the system's form. Unix: the data folder, then each name; Windows: each
    // part's whole path as UTF-16 with its terminator.
    QList<QByteArray> nativeParts;
    qintptr nHandle = -1; // Unix: the descriptor; Windows: the HANDLE
};
