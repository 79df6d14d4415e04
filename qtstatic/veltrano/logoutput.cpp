#include "logoutput.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStandardPaths>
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

QString levelFormat(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("Debug: %1");
    case QtWarningMsg:
        return QStringLiteral("Warning: %1");
    case QtCriticalMsg:
        return QStringLiteral("Critical: %1");
    case QtFatalMsg:
        return QStringLiteral("Fatal: %1");
    case QtInfoMsg:
        return QStringLiteral("Info: %1");
    }
    return QString();
}

} // namespace

void initLogFilePath()
{
    QString &path = storedLogFilePath();
    if (!path.isEmpty()) {
        return;
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("ddMMyyyy_HH.mm.ss"));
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

QString logFilePath() { return storedLogFilePath(); }

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Q_UNUSED(context);
    initLogFilePath();
    QMutexLocker locker(&handlerLock());

    const QString format = levelFormat(type);
    const QString text = format.isEmpty() ? QString() : format.arg(message);

    static QTextStream *out = new QTextStream(stdout);
    *out << text << '\n';
    out->flush();

    QFile file(storedLogFilePath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        QTextStream stream(&file);
        stream << text << '\n';
        stream.flush();
        file.close();
    }
}

void TraceDetail::writeHead(QDebug &stream, const char *location, int line)
{
    stream << "[ " << QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss:zzz")) << " ] " << location
           << " (" << line << ") " << " ** ";
}
