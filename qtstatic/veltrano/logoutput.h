#pragma once

#include "tracetext.h"

#include <QDebug>
#include <QMessageLogger>
#include <QString>
#include <QtGlobal>

// The process-wide log: one file per run, every line also echoed to standard output.

// Computes the log file path once (later calls do nothing) and announces it on stdout and stderr.
void initLogFilePath();

// The path computed by initLogFilePath(); empty before the first call.
QString logFilePath();

// The Qt message handler: level prefix, standard output, then append to the log file.
void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// For a thread that must not wait behind a stuck holder of the log lock: waits at most nWaitMs for it,
// and without it appends the line to the file alone.
void logWithoutWaiting(QtMsgType type, const QString &message, int nWaitMs);

// Waits up to nTimeoutMs until every logged line has reached standard output; false if some still wait.
bool drainStandardOutput(int nTimeoutMs);

namespace TraceDetail {
// Hands a finished trace line to Qt's message output at the given level, as the debug stream does when its
// statement ends: empty context (no file, line or function), category "default".
void output(QtMsgType type, const QString &text);

// The trace line as one text, as the trace functions hand it to the message handler.
template <typename... Parts> QString text(const char *location, int line, const Parts &...parts)
{
    TraceText trace(location, line, (qsizetype(0) + ... + TraceText::sizeHint(parts)));
    (trace.add(parts), ...);
    return trace.take();
}

template <typename... Parts> void write(QtMsgType type, const char *location, int line, const Parts &...parts)
{
    output(type, text(location, line, parts...));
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
