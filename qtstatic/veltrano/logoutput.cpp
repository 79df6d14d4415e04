#include "logoutput.h"

#include "localclock.h"
#include "stdoutbacklog.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStandardPaths>
#include <QTextCodec>
#include <QTextStream>

#include <cstdio>

namespace {

// Both live until the process ends: Qt may still log from its own global destructors after main returns.
QString &storedLogFilePath()
{
    static QString *path = new QString;
    return *path;
}

QMutex &handlerLock()
{
    static QMutex *lock = new QMutex;
    return *lock;
}

// The text before the message for each level ("Debug: %1" and so on, with the message for %1);
// unknown types write an empty line.
const char *levelPrefix(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug: ";
    case QtWarningMsg:
        return "Warning: ";
    case QtCriticalMsg:
        return "Critical: ";
    case QtFatalMsg:
        return "Fatal: ";
    case QtInfoMsg:
        return "Info: ";
    }
    return nullptr;
}

} // namespace

void initLogFilePath()
{
    QString &path = storedLogFilePath();
    if (!path.isEmpty()) {
        return;
    }
    const QString stamp = LocalClock::fileStamp(LocalClock::now());
    const QString base = QStandardPaths::standardLocations(QStandardPaths::DataLocation).value(1);
    // The fixed parts use the platform's separator; the doubled one before the file name is kept.
    const QString sep = QDir::separator();
    const QString agentFolder = QStringLiteral("QuorvaneAgent") + sep + QStringLiteral("logs") + sep;
    const QString folder = QString(QStringLiteral("%1") + sep + QStringLiteral("%2")).arg(base, agentFolder);
    path = QString(QStringLiteral("%1") + sep + QStringLiteral("%2_%3.log"))
               .arg(folder, QStringLiteral("Veltrano"), stamp);

    const QString announcement = QStringLiteral("Log file: ") + path + QLatin1Char('\n');
    for (FILE *console : {stdout, stderr}) {
        QTextStream stream(console);
        stream << announcement;
        stream.flush();
    }
}

QString logFilePath()
{
    return storedLogFilePath();
}

namespace {

// Above this, the prefix goes in front of the encoded text in place rather than into a copy of it.
const int kInPlaceBytes = 64 * 1024;

// The line is encoded once, in the locale's encoding as a QTextStream with default settings would, and the
// same bytes go to standard output and to the file: a line may carry a whole 16 MiB reply. Late in the
// process's exit Qt's codecs are already gone; the line is then written in UTF-8.
QByteArray encodedLine(QtMsgType type, const QString &message)
{
    const char *prefix = levelPrefix(type);
    if (!prefix) {
        return QByteArray("\n");
    }
    const QTextCodec *codec = QTextCodec::codecForLocale();
    QByteArray encoded = codec ? codec->fromUnicode(message) : message.toUtf8();
    if (encoded.size() > kInPlaceBytes) {
        // The encoder leaves room to spare, so a long line is not copied into fresh memory. Its unused room
        // is never touched and so never resident.
        encoded.prepend(prefix);
        encoded += '\n';
        return encoded;
    }
    // A short line is copied to its exact size: lines wait in the standard output backlog.
    const int nPrefix = int(qstrlen(prefix));
    QByteArray bytes;
    bytes.reserve(nPrefix + encoded.size() + 1);
    bytes.append(prefix, nPrefix);
    bytes += encoded;
    bytes += '\n';
    return bytes;
}

void appendToFile(const QByteArray &bytes)
{
    QFile file(storedLogFilePath());
    // Unbuffered: the line goes to the file in one write from its own bytes, not through a copy in QFile's
    // buffer first.
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        file.write(bytes);
        file.close();
    }
}

} // namespace

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Q_UNUSED(context);
    initLogFilePath();
    QMutexLocker locker(&handlerLock());
    const QByteArray bytes = encodedLine(type, message);
    // Queued under the lock, so standard output gets the lines in the file's order.
    StdoutBacklog::push(bytes);
    appendToFile(bytes);
}

void logWithoutWaiting(QtMsgType type, const QString &message, int nWaitMs)
{
    initLogFilePath();
    const QByteArray bytes = encodedLine(type, message);
    if (handlerLock().tryLock(nWaitMs)) {
        StdoutBacklog::push(bytes);
        appendToFile(bytes);
        handlerLock().unlock();
        return;
    }
    // The lock's holder is stuck: the line still goes to the file, appended in one write.
    appendToFile(bytes);
}

bool drainStandardOutput(int nTimeoutMs)
{
    return StdoutBacklog::drain(nTimeoutMs);
}

void TraceDetail::output(QtMsgType type, const QString &text)
{
    qt_message_output(type, QMessageLogContext(nullptr, 0, nullptr, "default"), text);
}
