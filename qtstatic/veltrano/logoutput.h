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

namespace TraceDetail {
// Hands a finished trace line to Qt's message output at the given level, as the debug stream does when its
// statement ends: empty context (no file, line or function), category "default".
void output(QtMsgType type, const QString &text);

template <typename... Parts> void write(QtMsgType type, const char *location, int line, const Parts &...parts)
{
    TraceText text(location, line, (qsizetype(0) + ... + TraceText::sizeHint(parts)));
    (text.add(parts), ...);
    output(type, text.take());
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
