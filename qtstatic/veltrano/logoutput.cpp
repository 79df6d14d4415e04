#include "logoutput.h"

#include "localclock.h"
#include "stdoutbacklog.h"
#include "utf8encoding.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStandardPaths>
#include <QTextCodec>
#include <QTextStream>

#include <cstdio>
#include <cstring>
#include <limits>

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

// MIB number of UTF-8.
const int kUtf8Mib = 106;
// Longer texts are left to Qt's encoder: the line's buffer, three bytes per unit at most, must stay well
// within what one QByteArray holds.
const int kMaxDirectUnits = std::numeric_limits<int>::max() / 4;

// The line is encoded once, in the locale's encoding as a QTextStream with default settings would, and the
// same bytes go to standard output and to the file: a line may carry a whole 16 MiB reply. Late in the
// process's exit Qt's codecs are already gone; the line is then written in UTF-8.
QByteArray encodedLine(QtMsgType type, const QString &message)
{
    const char *prefix = levelPrefix(type);
    if (!prefix) {
        return QByteArray("\n");
    }
    const int nPrefix = int(qstrlen(prefix));
    const QTextCodec *codec = QTextCodec::codecForLocale();
    QByteArray bytes;
    if ((!codec || codec->mibEnum() == kUtf8Mib) && message.size() <= kMaxDirectUnits) {
        // Written straight into the line's buffer, after the prefix and with the line end: no second copy.
        // The room to spare is never touched, and is given back below.
        bytes = QByteArray(nPrefix + int(Utf8Encoding::maxBytes(message.size())) + 1, Qt::Uninitialized);
        std::memcpy(bytes.data(), prefix, size_t(nPrefix));
        char *pEnd = Utf8Encoding::encode(message.constData(), message.size(), bytes.data() + nPrefix,
                                          codec ? Utf8Encoding::Form::AsCodec : Utf8Encoding::Form::AsToUtf8);
        *pEnd++ = '\n';
        bytes.resize(int(pEnd - bytes.constData()));
    } else {
        bytes = codec ? codec->fromUnicode(message) : message.toUtf8();
        // Qt's encoders mostly leave room to spare, so the prefix usually goes in front in place.
        bytes.prepend(prefix);
        bytes += '\n';
    }
    // Lines wait in the standard output backlog: only their own bytes stay allocated. The allocator shrinks
    // a block in place, without a copy.
    bytes.squeeze();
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
