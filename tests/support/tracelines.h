#pragma once

#include "logcapture.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// A trace line, "[  "<time>"  ]  <location>  ( <line> )   **  <body>", split into its level, location and
// body (the message parts after "**").
struct TraceLine
{
    QtMsgType type = QtDebugMsg;
    QString location;
    QString body;
};

// A message as Qt's message handler gets it; false if it is not a trace line.
bool parseTrace(QtMsgType type, const QString &text, TraceLine &line);
// A line of the log file or of standard output, "<Level>: <trace line>"; false for any other line.
bool parseLogLine(const QString &text, TraceLine &line);
// Index of the first log line of location whose message is message, or -1.
int indexOfTrace(const QStringList &lines, const QString &location, const QString &message);

// Every captured message in order; a message that is not a trace line gets an empty location.
QList<TraceLine> traceLines(const LogCapture &log);
// The bodies of the captured trace lines of one location and level, in order.
QStringList traceBodies(const LogCapture &log, const QString &location, QtMsgType type);
// The bodies of the log lines of one location and level, in order.
QStringList traceBodies(const QStringList &logLines, const QString &location, QtMsgType type);
// Captured messages that are not trace lines (Qt's own warnings, for instance).
QStringList foreignLines(const LogCapture &log);

// The sum of the counts of the drop lines among the bodies: lines that end in "DROPPED" and ": <n>" (with
// words between them). Each counts only what was dropped since the previous line of its kind.
quint64 dropLineSum(const QStringList &bodies);
quint64 dropLineSum(const LogCapture &log);

// A QString part as a trace line writes it: quoted and escaped by QDebug.
QString quoted(const QString &text);

// A text as the log holds it: in the system's locale encoding, which on Windows is a code page, so that
// the characters it cannot hold come back as "?". decodeLog reads log or output bytes in that encoding.
QString asLogged(const QString &text);
QString decodeLog(const QByteArray &bytes);
