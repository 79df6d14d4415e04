#pragma once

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
// Writes the fixed head of a trace line: time stamp, location and line number.
void writeHead(QDebug &stream, const char *location, int line);

template <typename... Parts> void write(QDebug stream, const char *location, int line, const Parts &...parts)
{
    writeHead(stream, location, line);
    (void)(stream << ... << parts);
}

// The trace line as one text, as the trace functions hand it to the message handler.
template <typename... Parts> QString text(const char *location, int line, const Parts &...parts)
{
    QString qsText;
    write(QDebug(&qsText), location, line, parts...);
    if (qsText.endsWith(QLatin1Char(' '))) {
        qsText.chop(1);
    }
    return qsText;
}

inline QMessageLogger logger()
{
    return QMessageLogger(nullptr, 0, nullptr, "default");
}
} // namespace TraceDetail

// Trace lines: "[ <time> ] <location> (<line>)  ** <parts...>" written through Qt's debug stream, so text
// literals appear as they are, QString parts quoted and escaped, integers in decimal.
// traceDebug takes the calling file's VELTRANO_SOURCE_LOCATION, the others the calling function's name.
template <typename... Parts> void traceDebug(const char *location, int line, const Parts &...parts)
{
    TraceDetail::write(TraceDetail::logger().debug(), location, line, parts...);
}

template <typename... Parts> void traceInfo(const char *location, int line, const Parts &...parts)
{
    TraceDetail::write(TraceDetail::logger().info(), location, line, parts...);
}

template <typename... Parts> void traceWarning(const char *location, int line, const Parts &...parts)
{
    TraceDetail::write(TraceDetail::logger().warning(), location, line, parts...);
}

#ifndef VELTRANO_SOURCE_LOCATION
#define VELTRANO_SOURCE_LOCATION "unknown"
#endif
