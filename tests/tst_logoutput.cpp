#include "bridgetexts.h"
#include "logcapture.h"
#include "logoutput.h"
#include "testplatform.h"
#include "unicodetexts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTextCodec>
#include <QTime>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>
#include <vector>

using TraceStatement = std::function<void()>;
Q_DECLARE_METATYPE(TraceStatement)

namespace {

// Redirects file descriptor 1 into a temporary file for its lifetime; text() returns what was written, with
// the line ends that Windows' text-mode standard output writes as "\r\n" read back as "\n".
class StdoutCapture
{
public:
    StdoutCapture()
    {
        file.open();
        // Lines logged before stay out: the handler's copy for standard output is written by a thread of
        // its own, possibly later.
        drainStandardOutput(10000);
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        // A descriptor of its own: on Windows QFile::handle() gives none.
        const int fd = ::open(QFile::encodeName(file.fileName()).constData(), O_WRONLY);
        dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutCapture() { restore(); }

    QByteArray text()
    {
        restore();
        file.seek(0);
        return file.readAll().replace("\r\n", "\n");
    }

private:
    void restore()
    {
        if (saved < 0) {
            return;
        }
        QVERIFY(drainStandardOutput(10000));
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        saved = -1;
    }

    QTemporaryFile file;
    int saved = -1;
};

} // namespace

class TstLogOutput : public QObject
{
    Q_OBJECT

public:
    TstLogOutput(const QString &baseFolder, const QDateTime &before, const QDateTime &after)
        : qsBaseFolder(baseFolder), earliestStamp(before), latestStamp(after)
    {}

private slots:
    void logFilePathForm();
    void levelPrefixes_data();
    void levelPrefixes();
    void bytesAreTheLocaleEncodings_data();
    void bytesAreTheLocaleEncodings();
    void linesFromSeveralThreadsStayWhole();
    void missingFolderSkipsTheFileOnly();
    void traceLineForm_data();
    void traceLineForm();
    void messageDuringExitIsHarmless();

private:
    // Bytes that running the statement appended to the log file.
    static QByteArray appendedToLog(const std::function<void()> &statement)
    {
        QFile file(logFilePath());
        const qint64 before = file.exists() ? file.size() : 0;
        statement();
        if (!file.open(QIODevice::ReadOnly)) {
            return QByteArray();
        }
        file.seek(before);
        return file.readAll();
    }

    static void handle(QtMsgType type, const QString &message)
    {
        logMessageHandler(type, QMessageLogContext(), message);
    }

    // The log folder as the handler names it, with the platform's separators and the final one.
    QString logFolder() const
    {
        const QChar separator = QDir::separator();
        return qsBaseFolder + separator + QStringLiteral("QuorvaneAgent") + separator +
               QStringLiteral("logs") + separator;
    }

    QString qsBaseFolder;
    // The first computation of the path happened between these two moments.
    QDateTime earliestStamp;
    QDateTime latestStamp;
};

void TstLogOutput::logFilePathForm()
{
    const QString path = logFilePath();
    const QString prefix = logFolder() + QDir::separator() + QStringLiteral("Veltrano_");
    QVERIFY2(path.startsWith(prefix), qPrintable(path));
    QVERIFY2(path.endsWith(QStringLiteral(".log")), qPrintable(path));

    const QString stamp = path.mid(prefix.size()).chopped(4);
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{8}_\\d{2}\\.\\d{2}\\.\\d{2}$")).match(stamp).hasMatch(),
             qPrintable(stamp));
    // Day, month, four-digit year, then the 24-hour local time of the first call.
    const QDateTime stamped = QDateTime::fromString(stamp, QStringLiteral("ddMMyyyy_HH.mm.ss"));
    QVERIFY2(stamped.isValid(), qPrintable(stamp));
    const QDateTime earliest = earliestStamp.addMSecs(-earliestStamp.time().msec());
    QVERIFY2(stamped >= earliest && stamped <= latestStamp, qPrintable(stamp));

    // Fixed at first use.
    initLogFilePath();
    handle(QtDebugMsg, QStringLiteral("path stays"));
    QCOMPARE(logFilePath(), path);
}

void TstLogOutput::levelPrefixes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");

    QTest::newRow("debug") << int(QtDebugMsg) << "abc"
                           << "Debug: abc";
    QTest::newRow("warning") << int(QtWarningMsg) << "abc"
                             << "Warning: abc";
    QTest::newRow("critical") << int(QtCriticalMsg) << "abc"
                              << "Critical: abc";
    QTest::newRow("fatal") << int(QtFatalMsg) << "abc"
                           << "Fatal: abc";
    QTest::newRow("info") << int(QtInfoMsg) << "abc"
                          << "Info: abc";
    QTest::newRow("unknown type") << 5 << "abc"
                                  << "";
    QTest::newRow("placeholders kept") << int(QtDebugMsg) << "%1 and %2 stay"
                                       << "Debug: %1 and %2 stay";
    // Long and short lines, in one-, two- and three-byte UTF-8.
    const QString longText =
        QString(40000, QChar(0xe9)) + QString(30000, QChar(0x20ac)) + QStringLiteral("end");
    QTest::newRow("long line") << int(QtWarningMsg) << longText << QStringLiteral("Warning: ") + longText;
    for (const int nBytes : {64 * 1024 - 1, 64 * 1024, 64 * 1024 + 1}) {
        const QString text(nBytes, QLatin1Char('x'));
        QTest::newRow(qPrintable(QStringLiteral("%1 bytes").arg(nBytes)))
            << int(QtDebugMsg) << text << QStringLiteral("Debug: ") + text;
    }
}

void TstLogOutput::levelPrefixes()
{
    QFETCH(int, type);
    QFETCH(QString, message);
    QFETCH(QString, expected);

    QByteArray echoed;
    const QByteArray logged = appendedToLog([&]() {
        StdoutCapture capture;
        handle(QtMsgType(type), message);
        echoed = capture.text();
    });
    // The handler writes in the locale's encoding: UTF-8 here, the ANSI code page on Windows.
    QTextCodec *codec = QTextCodec::codecForLocale();
    QCOMPARE(codec->toUnicode(logged), expected + QLatin1Char('\n'));
    QCOMPARE(codec->toUnicode(echoed), expected + QLatin1Char('\n'));
}

void TstLogOutput::bytesAreTheLocaleEncodings_data()
{
    QTest::addColumn<QString>("message");
    addUnicodeTextRows();
    // Long lines too, whose prefix goes in front of the encoded text in place rather than into a copy.
    const QString longText = QString(70000, QLatin1Char('x'));
    QTest::newRow("long, lone high surrogate at the end") << longText + QChar(0xd800);
    QTest::newRow("long, lone low surrogate at the end") << longText + QChar(0xdc00);
    QTest::newRow("long, pair at the end") << longText + QChar(0xd83d) + QChar(0xde00);
}

// Every line's bytes, in the file and on standard output, are the prefix, the message as the locale's codec
// encodes it (UTF-8 here, the ANSI code page on Windows) and a line feed.
void TstLogOutput::bytesAreTheLocaleEncodings()
{
    QFETCH(QString, message);

    QByteArray echoed;
    const QByteArray logged = appendedToLog([&]() {
        StdoutCapture capture;
        handle(QtInfoMsg, message);
        echoed = capture.text();
    });
    const QByteArray expected = "Info: " + QTextCodec::codecForLocale()->fromUnicode(message) + '\n';
    QVERIFY2(logged == expected, "the file's bytes differ");
    // The capture reads Windows' text-mode line ends back as line feeds.
    QVERIFY2(echoed == QByteArray(expected).replace("\r\n", "\n"), "standard output's bytes differ");
}

void TstLogOutput::linesFromSeveralThreadsStayWhole()
{
    const int nThreads = 8;
    const int nLines = 100;
    QStringList expected;
    for (int t = 0; t < nThreads; ++t) {
        for (int l = 0; l < nLines; ++l) {
            expected << QStringLiteral("Debug: thread %1 line %2 ").arg(t).arg(l) +
                            QString(400, QLatin1Char(char('a' + t)));
        }
    }

    QByteArray echoed;
    const QByteArray logged = appendedToLog([&]() {
        StdoutCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < nThreads; ++t) {
            threads.emplace_back([t, nLines, &expected]() {
                for (int l = 0; l < nLines; ++l) {
                    handle(QtDebugMsg, expected.at(t * nLines + l).mid(7));
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        echoed = capture.text();
    });

    expected.sort();
    for (const QByteArray &output : {logged, echoed}) {
        QVERIFY(output.endsWith('\n'));
        QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
        lines.removeLast();
        lines.sort();
        QCOMPARE(lines, expected);
    }
}

void TstLogOutput::missingFolderSkipsTheFileOnly()
{
    const QString parked = qsBaseFolder + QStringLiteral("/QuorvaneAgent/parked");
    QVERIFY(QDir().rename(logFolder(), parked));
    {
        StdoutCapture capture;
        handle(QtDebugMsg, QStringLiteral("while the folder is gone"));
        QCOMPARE(capture.text(), QByteArray("Debug: while the folder is gone\n"));
    }
    QVERIFY2(!QDir(logFolder()).exists(), "the handler must not create the log folder");
    QVERIFY(QDir().rename(parked, logFolder()));

    // The next message tries the file again.
    const QByteArray logged = appendedToLog([]() { handle(QtDebugMsg, QStringLiteral("folder is back")); });
    QCOMPARE(logged, QByteArray("Debug: folder is back\n"));
    QFile file(logFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("while the folder is gone"));
}

void TstLogOutput::traceLineForm_data()
{
    QTest::addColumn<TraceStatement>("statement");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("expected"); // the message after the time stamp's closing bracket

    // This file's location, with backslashes on Windows.
    const QString here = traceLocation(QStringLiteral("tests/tst_logoutput"));

    QTest::newRow("no parts") << TraceStatement([]() { traceDebug(VELTRANO_SOURCE_LOCATION, 7); })
                              << int(QtDebugMsg) << here + QStringLiteral("  ( 7 )   ** ");
    QTest::newRow("literal and string")
        << TraceStatement([]() { traceDebug(VELTRANO_SOURCE_LOCATION, 42, "SEND: ", QStringLiteral("abc")); })
        << int(QtDebugMsg) << here + QStringLiteral(R"(  ( 42 )   **  SEND:  "abc")");
    QTest::newRow("string path escaped")
        << TraceStatement([]() { traceDebug("loc", 3, "path", QStringLiteral("C:\\temp")); })
        << int(QtDebugMsg) << R"(loc  ( 3 )   **  path "C:\\temp")";
    QTest::newRow("string quotes and controls")
        << TraceStatement([]() { traceDebug("loc", 4, QStringLiteral("say \"hi\"\n\t")); }) << int(QtDebugMsg)
        << R"(loc  ( 4 )   **  "say \"hi\"\n\t")";
    QTest::newRow("literal written as it is")
        << TraceStatement([]() { traceDebug("loc", 5, "C:\\raw \"x\""); }) << int(QtDebugMsg)
        << R"(loc  ( 5 )   **  C:\raw "x")";
    QTest::newRow("last part keeps its blank") << TraceStatement([]() { traceDebug("loc", 6, "value: "); })
                                               << int(QtDebugMsg) << "loc  ( 6 )   **  value: ";
    QTest::newRow("placeholders kept")
        << TraceStatement([]() { traceDebug("loc", 8, "%1 of", QStringLiteral("%2")); }) << int(QtDebugMsg)
        << R"(loc  ( 8 )   **  %1 of "%2")";
    QTest::newRow("integers in decimal")
        << TraceStatement([]() { traceDebug("loc", 9, "error", 193, "count", -1); }) << int(QtDebugMsg)
        << "loc  ( 9 )   **  error 193 count -1";
    QTest::newRow("info") << TraceStatement([]() {
        traceInfo("BitDefenderProxy::init", 10, "folder", QStringLiteral("/opt/sdk/"));
    }) << int(QtInfoMsg) << R"(BitDefenderProxy::init  ( 10 )   **  folder "/opt/sdk/")";
    QTest::newRow("warning") << TraceStatement([]() {
        traceWarning("IpcProxy::slot_ReadFromSvc", 11, "error", 126);
    }) << int(QtWarningMsg) << "IpcProxy::slot_ReadFromSvc  ( 11 )   **  error 126";
}

void TstLogOutput::traceLineForm()
{
    QFETCH(TraceStatement, statement);
    QFETCH(int, type);
    QFETCH(QString, expected);

    QList<QPair<QtMsgType, QString>> entries;
    {
        LogCapture capture;
        statement();
        entries = capture.entries();
    }
    QCOMPARE(entries.size(), 1);
    QCOMPARE(int(entries.first().first), type);

    const QRegularExpression head(QStringLiteral("^\\[  \"(\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d)\"  \\]  (.*)$"),
                                  QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = head.match(entries.first().second);
    QVERIFY2(match.hasMatch(), qPrintable(entries.first().second));
    QVERIFY2(QTime::fromString(match.captured(1), QStringLiteral("hh:mm:ss:zzz")).isValid(),
             qPrintable(match.captured(1)));
    QCOMPARE(match.captured(2), expected);
}

namespace {

const char *const kExitChildVariable = "VELTRANO_LOG_EXIT_CHILD";

// Logs from its destructor, which runs late in the process's exit: it is constructed before Qt's codecs
// are first used, so it is destroyed after them.
struct LateLogger
{
    ~LateLogger() { qDebug("late message during exit"); }
};

int runLoggingDuringExit()
{
    static LateLogger lateLogger;
    initLogFilePath();
    qInstallMessageHandler(logMessageHandler);
    qDebug("early message");
    return 0;
}

} // namespace

// A message that arrives after global destruction has begun (no locale codec left) is written or dropped,
// and the process still ends normally.
void TstLogOutput::messageDuringExitIsHarmless()
{
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kExitChildVariable), QStringLiteral("1"));
    const QString folder =
        setMachineDataFolder(environment, temporary.path()) + QStringLiteral("/QuorvaneAgent/logs");
    QVERIFY(QDir().mkpath(folder));
    // On Windows this process logs into the same folder: the child's file must not get its name.
    QTRY_VERIFY(!logFilePath().endsWith(
        QDateTime::currentDateTime().toString(QStringLiteral("ddMMyyyy_HH.mm.ss")) + QStringLiteral(".log")));
    const QStringList before = QDir(folder).entryList(QDir::Files);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(30000));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             child.readAllStandardError().constData());

    QStringList logs = QDir(folder).entryList(QDir::Files);
    for (const QString &name : before) {
        logs.removeAll(name);
    }
    QCOMPARE(logs.size(), 1);
    QFile file(folder + QLatin1Char('/') + logs.first());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray log = file.readAll();
    QVERIFY2(log.startsWith("Debug: early message\n"), log.constData());
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kExitChildVariable)) {
        return runLoggingDuringExit();
    }
    // The log path is fixed at its first computation, before the application object exists (as in the
    // program, so that no application name is appended). On Unix the base folder is pointed at a temporary
    // one first; on Windows it is the machine-wide one, which the test's own Wine prefix keeps apart.
    QTemporaryDir temporary;
    if (!temporary.isValid()) {
        return 1;
    }
    qputenv("XDG_DATA_DIRS", QFile::encodeName(temporary.path()));
    const QString base = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).value(1);
    if (!QDir(base).mkpath(QStringLiteral("QuorvaneAgent/logs"))) {
        return 1;
    }
    const QDateTime before = QDateTime::currentDateTime();
    initLogFilePath();
    const QDateTime after = QDateTime::currentDateTime();

    QCoreApplication application(argc, argv);
    TstLogOutput test(base, before, after);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logoutput.moc"
