#pragma once

#include "tracetext.h"

#include <QDebug>
#include <QMessageLogger>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <new>

class StdoutBacklog;

// The process-wide log: one file per run, every line also echoed to standard output.

// Standard output's copy of every line goes through pBacklog, which main makes and ends at its own end.
// Set once, before the first line is logged; without it, or once it has ended, lines reach the file only.
void setLogStandardOutput(std::shared_ptr<StdoutBacklog> pBacklog);

// Computes the log file path once (later calls do nothing) and announces it on stdout and stderr.
void initLogFilePath();

// The path computed by initLogFilePath(); empty before the first call.
QString logFilePath();

// The Qt message handler: level prefix, standard output, then append to the log file. The file is opened
// at the first line that finds its folder, and only if the path names a regular file of the process's own
// through folders of its own (see LogFile); a refused path leaves the run without a log file and says so
// once on standard error. A file deleted, renamed or replaced is made again within a second. The file takes
// lines up to its bound (LogBound), one bound for the run; lines beyond it, or that fail to be written, are
// counted.
void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// For a thread that must not wait behind a stuck holder of the log lock: waits at most nWaitMs for it, and
// without it the line goes to standard output only and is counted as left out of the file. Never opens
// anything that can block.
void logWithoutWaiting(QtMsgType type, const QString &message, int nWaitMs);

// The stop has begun: from now on lines beyond the file's bound go into its reserve while they fit. Never
// waits, and async-signal-safe once the log is set up: the watchdog's arming calls it (see main).
void logStopBegins();

// Writes "LOG FILE, LINES DROPPED: <n>", the lines left out of the file since the last such line, if any,
// into the reserve; waits at most nWaitMs for the log lock (a negative value: as long as it takes).
void logFinalCount(int nWaitMs = -1);

// Waits up to nTimeoutMs until every logged line has reached standard output; false if some still wait.
bool drainStandardOutput(int nTimeoutMs);

namespace TraceDetail {
// Hands a finished trace line to Qt's message output at the given level, as the debug stream does when its
// statement ends: empty context (no file, line or function), category "default".
void output(QtMsgType type, const QString &text);

// The trace line as one text, as the trace functions hand it to the message handler.
template <typename... Parts> QString text(const char *location, int line, const Parts &...parts)
{
    TraceText trace(location, line, (qint64(0) + ... + TraceText::sizeHint(parts)));
    (trace.add(parts), ...);
    return trace.take();
}

// The most bytes a line may take in the log file: its bound.
qint64 lineLimitBytes();
// A line that was never built, or failed to be: counted among the lines the log left out.
void lineLeftOut();

// Whether the line can fit the log's bound, judged from its parts' sizes before it is built; the exact size
// is worked out only for a line that its parts' sizes alone do not show to fit.
template <typename... Parts> bool fitsInLog(const char *location, const Parts &...parts)
{
    const qint64 nLimit = lineLimitBytes();
    const auto fits = [nLimit](const TraceText::Size &size) {
        return size.nBytes <= nLimit && size.nUnits <= TraceText::kMaxLineUnits;
    };
    return fits((TraceText::headSize(location) + ... + TraceText::largestSize(parts))) ||
           fits((TraceText::headSize(location) + ... + TraceText::exactSize(parts)));
}

// A line that cannot fit the log is not built: it goes nowhere, standard output included, and is counted
// once, as is one whose building runs out of memory (the handler counts one it cannot encode).
template <typename... Parts> void write(QtMsgType type, const char *location, int line, const Parts &...parts)
{
    QString qsLine;
    try {
        if (!fitsInLog(location, parts...)) {
            lineLeftOut();
            return;
        }
        qsLine = text(location, line, parts...);
    } catch (const std::bad_alloc &) {
        lineLeftOut();
        return;
    }
    output(type, qsLine);
}
} // namespace TraceDetail

// Trace lines: "[ <time> ] <location> (<line>)  ** <parts...>" in the form of Qt's debug stream, so text
// literals appear as they are, QString parts quoted and escaped, integers in decimal.
// traceDebug takes the calling file's VELTRANO_SOURCE_LOCATION, the others the calling function's name.
template <typename... Parts> void traceDebug(const char *location, int line, const Parts &...parts)
{
    TraceDetail::write(QtDebugMsg, location, line, parts...);
}

template <typename... Parts> void traceInfo(const char *location, int line, const Parts &...parts)
{
    TraceDetail::write(QtInfoMsg, location, line, parts...);
}

template <typename... Parts> void traceWarning(const char *location, int line, const Parts &...parts)
{
    TraceDetail::write(QtWarningMsg, location, line, parts...);
}

#ifndef VELTRANO_SOURCE_LOCATION
#define VELTRANO_SOURCE_LOCATION "unknown"
#endif
