#include "bridgetexts.h"
#include "logbound.h"
#include "logcapture.h"
#include "logfile.h"
#include "logfolders.h"
#include "logoutput.h"
#include "logoutput_p.h"
#include "logwritehold.h"
#include "processwiring.h"
#include "shutdownwatchdog.h"
#include "specialpaths.h"
#include "stdoutbacklog.h"
#include "testplatform.h"
#include "unicodetexts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTextCodec>
#include <QTime>
#include <QVector>

#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

using TraceStatement = std::function<void()>;
Q_DECLARE_METATYPE(TraceStatement)
Q_DECLARE_METATYPE(SpecialPath)
Q_DECLARE_METATYPE(LogFile::Opening)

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

const char *const kScriptChildVariable = "VELTRANO_LOG_SCRIPT_CHILD";

// Every line a script logs is this long in the log, line feed included: "Debug: <tag> <index> xx…".
const int kLineBytes = 100;

QByteArray scriptLine(const QByteArray &tag, int nIndex)
{
    QByteArray text = tag + ' ' + QByteArray::number(nIndex).rightJustified(5, '0') + ' ';
    return text + QByteArray(kLineBytes - int(sizeof("Debug: \n")) + 1 - text.size(), 'x');
}

// The log of a process of its own, run by the commands its parent writes to its standard input, one a line:
// "log <n> <tag>" (n lines of scriptLine), "wide <tag> <units> <hex code>" (a trace line), "nowait <text>"
// (logWithoutWaiting with 200 ms), "bound <bytes> <reserve>", "check <ms>" (how often the file is looked for
// at its path), "stop" (logStopBegins), "arm" (a watchdog wired to the log as main wires it is armed),
// "final" (logFinalCount), "hold" and "release" (a thread of its own takes the log lock and gives it back),
// "open" and "close" (a LogWriteHold begins and ends), "quit". Each command is acknowledged with "DONE
// <number>" on standard error, outside the log.
int runScriptChild()
{
    setLogStandardOutput(std::make_shared<StdoutBacklog>());
    initLogFilePath();
    qInstallMessageHandler(logMessageHandler);
    std::unique_ptr<ShutdownWatchdog> pWatchdog;
    std::optional<LogWriteHold> writeHold;
    std::mutex mutex;
    std::condition_variable changed;
    bool bHeld = false;
    bool bRelease = false;
    std::thread holder;
    char buffer[512];
    int nCommand = 0;
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        const QList<QByteArray> words = QByteArray(buffer).trimmed().split(' ');
        const QByteArray command = words.value(0);
        if (command == "log") {
            for (int i = 0; i < words.value(1).toInt(); ++i) {
                qDebug("%s", scriptLine(words.value(2), i).constData());
            }
        } else if (command == "wide") {
            // "wide <tag> <units> <code>": one trace line whose part holds units units of the code point.
            const uint nCode = words.value(3).toUInt(nullptr, 16);
            const int nUnits = words.value(2).toInt();
            traceDebug(words.value(1).constData(), 1,
                       QString::fromUcs4(&nCode, 1).repeated(nUnits / (nCode > 0xffff ? 2 : 1)));
        } else if (command == "nowait") {
            logWithoutWaiting(QtWarningMsg, QString::fromLatin1(words.value(1)), 200);
        } else if (command == "bound") {
            setLogFileBoundForTests(words.value(1).toLongLong(), words.value(2).toLongLong());
        } else if (command == "check") {
            setLogFileCheckIntervalForTests(words.value(1).toLongLong());
        } else if (command == "stop") {
            logStopBegins();
        } else if (command == "arm") {
            // Its limit outlasts the script.
            pWatchdog = std::make_unique<ShutdownWatchdog>(600000);
            openLogReserveWhenArmed(*pWatchdog);
            pWatchdog->arm();
        } else if (command == "final") {
            logFinalCount();
        } else if (command == "hold") {
            holder = std::thread([&]() {
                QMutex &lock = logLockForTests();
                lock.lock();
                std::unique_lock<std::mutex> locker(mutex);
                bHeld = true;
                changed.notify_all();
                changed.wait(locker, [&]() { return bRelease; });
                lock.unlock();
            });
            std::unique_lock<std::mutex> locker(mutex);
            changed.wait(locker, [&]() { return bHeld; });
        } else if (command == "open") {
            writeHold.emplace();
        } else if (command == "close") {
            writeHold.reset();
        } else if (command == "release") {
            {
                std::lock_guard<std::mutex> locker(mutex);
                bRelease = true;
            }
            changed.notify_all();
            holder.join();
        }
        std::fprintf(stderr, "DONE %d\n", ++nCommand);
        std::fflush(stderr);
        if (command == "quit") {
            break;
        }
    }
    drainStandardOutput(10000);
    return 0;
}

// The parent's end of a script child: its log path, its commands, what it wrote.
class ScriptChild
{
public:
    ~ScriptChild()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
        if (!qsPath.isEmpty()) {
            // On Windows every child logs into the machine's folder: the next child may take the same name.
            QFile::remove(qsPath);
            QDir().rmdir(qsPath);
        }
    }

    // Starts the child with dataFolder as its machine-wide data folder (on Windows the machine's own is
    // taken), through wrapper if one is given (a program and its arguments, to which the child's file is
    // appended), and waits for its log path. An empty text on success, else what the child said.
    QString start(const QString &dataFolder, QStringList wrapper = QStringList())
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kScriptChildVariable), QStringLiteral("1"));
        qsDataFolder = setMachineDataFolder(environment, dataFolder);
        // On Windows this process logs into the same folder: the child's file must not get its name.
        while (logFilePath().endsWith(
            QDateTime::currentDateTime().toString(QStringLiteral("ddMMyyyy_HH.mm.ss")) +
            QStringLiteral(".log"))) {
            QTest::qWait(100);
        }
        process.setProcessEnvironment(environment);
        process.setReadChannel(QProcess::StandardError);
        if (wrapper.isEmpty()) {
            process.start(QCoreApplication::applicationFilePath(), QStringList());
        } else {
            const QString program = wrapper.takeFirst();
            process.start(program, wrapper << QCoreApplication::applicationFilePath());
        }
        const QByteArray label = "Log file: ";
        const auto pathWritten = [&]() {
            return baError.contains(label) && baError.indexOf('\n', baError.indexOf(label)) > 0;
        };
        if (!waitForError(pathWritten)) {
            return QStringLiteral("no log path: ") + QString::fromLocal8Bit(baError);
        }
        const int nStart = baError.indexOf(label) + label.size();
        qsPath =
            QString::fromLocal8Bit(baError.mid(nStart, baError.indexOf('\n', nStart) - nStart)).trimmed();
        return QString();
    }

    QString path() const { return qsPath; }
    QString dataFolder() const { return qsDataFolder; }
    qint64 processId() const { return process.processId(); }

    // Sends one command and waits for the child to have done it.
    bool run(const QByteArray &command)
    {
        process.write(command + '\n');
        const QByteArray done = "DONE " + QByteArray::number(++nSent) + '\n';
        return waitForError([&]() { return baError.contains(done); });
    }

    bool finish()
    {
        if (!run("quit") || !process.waitForFinished(30000)) {
            return false;
        }
        baError += process.readAllStandardError();
        baOutput = process.readAllStandardOutput().replace("\r\n", "\n");
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // Standard error so far; standard output once finished.
    QByteArray error() const { return baError; }
    QByteArray output() const { return baOutput; }

    QByteArray logBytes() const
    {
        QFile file(qsPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    // Reads standard error, its line ends made line feeds, until bDone says so; false if the child went
    // quiet or away first.
    template <typename Done> bool waitForError(const Done &bDone)
    {
        for (;;) {
            baError += process.readAllStandardError();
            baError.replace("\r\n", "\n");
            if (bDone()) {
                return true;
            }
            if (!process.waitForReadyRead(30000)) {
                return false;
            }
        }
    }

    QProcess process;
    QString qsPath;
    QString qsDataFolder;
    QByteArray baError;
    QByteArray baOutput;
    int nSent = 0;
};

// The log's whole lines that carry tag, in order, as "<tag> <index>" without the padding.
QStringList linesOf(const QByteArray &log, const QByteArray &tag)
{
    QStringList found;
    QList<QByteArray> lines = log.split('\n');
    // What follows the last line feed is not a whole line.
    lines.removeLast();
    for (const QByteArray &line : lines) {
        if (line.startsWith("Debug: " + tag + ' ')) {
            found << QString::fromLatin1(line.mid(7, tag.size() + 6));
        }
    }
    return found;
}

QStringList expectedLines(const QByteArray &tag, int nFrom, int nTo)
{
    QStringList lines;
    for (int i = nFrom; i < nTo; ++i) {
        lines << QString::fromLatin1(tag + ' ' + QByteArray::number(i).rightJustified(5, '0'));
    }
    return lines;
}

// The count of the log's "LOG FILE, LINES DROPPED: <n>" line, -1 without one.
qint64 finalCount(const QByteArray &log)
{
    const QRegularExpression count(QStringLiteral("LOG FILE, LINES DROPPED: (\\d+)$"),
                                   QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = count.match(QString::fromLatin1(log));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// A folder's mode in which only its owner may write to it.
const QFile::Permissions kOwnerOnlyWrites = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                            QFile::ExeOther;

// A folder of the test's own for a child's machine-wide data folder, with the log folder in it unless told
// otherwise.
QString childDataFolder(QTemporaryDir &folder, bool bLogFolder = true)
{
    if (bLogFolder) {
        makeLogFolders(folder.path());
    }
    return folder.path();
}

} // namespace

namespace {

// What a test does to the chain <data folder>/QuorvaneAgent/logs/<file> of a run's log.
enum class ChainChange {
    AgentFolderLink, // QuorvaneAgent moved aside and made a link to a folder elsewhere
    LogFolderLink,   // the same for logs
    AgentFolderGroupWritable,
    LogFolderWorldWritable,
    AgentFolderOfAnotherUser,
    LogFolderOfAnotherUser,
    FileOfAnotherUser,  // made at the run's name in advance, rw-r--r--
    FileOthersMayWrite, // made at the run's name in advance by this process's user, rw-rw-rw-
    OwnFile,            // made at the run's name in advance by this process's user, rw-r--r--
};

QString madeInAdvance(const QString &path, QFile::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("someone\n") != 8) {
        return QStringLiteral("cannot make the file");
    }
    file.close();
    return file.setPermissions(permissions) ? QString() : QStringLiteral("cannot set its mode");
}

// Moves folder aside, to "<folder>.old", and puts a link to a folder elsewhere in its place.
QString linkInPlaceOf(const QString &folder, const QString &elsewhere)
{
    if (!QDir().mkpath(elsewhere + QStringLiteral("/logs")) ||
        !QFile::rename(folder, folder + QStringLiteral(".old"))) {
        return QStringLiteral("cannot move the folder aside");
    }
    SpecialPathPlacer placer;
    return placer.place(SpecialPath::FolderLink, folder, elsewhere);
}

// An empty text once made, else why it cannot be made here.
QString changeChain(ChainChange change, const QString &dataFolder, const QString &logPath,
                    const QString &elsewhere)
{
    const QString agent = dataFolder + QStringLiteral("/QuorvaneAgent");
    const QString logs = agent + QStringLiteral("/logs");
    const QFile::Permissions readable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    switch (change) {
    case ChainChange::AgentFolderLink:
        return linkInPlaceOf(agent, elsewhere + QStringLiteral("/QuorvaneAgent"));
    case ChainChange::LogFolderLink:
        return linkInPlaceOf(logs, elsewhere);
    case ChainChange::AgentFolderGroupWritable:
        return QFile::setPermissions(agent, kOwnerOnlyWrites | QFile::WriteGroup) ? QString()
                                                                                  : QStringLiteral("chmod");
    case ChainChange::LogFolderWorldWritable:
        return QFile::setPermissions(logs, kOwnerOnlyWrites | QFile::WriteGroup | QFile::WriteOther)
                   ? QString()
                   : QStringLiteral("chmod");
    case ChainChange::AgentFolderOfAnotherUser:
        return giveToAnotherUser(agent);
    case ChainChange::LogFolderOfAnotherUser:
        return giveToAnotherUser(logs);
    case ChainChange::FileOfAnotherUser: {
        const QString made = madeInAdvance(logPath, readable);
        return made.isEmpty() ? giveToAnotherUser(logPath) : made;
    }
    case ChainChange::FileOthersMayWrite:
        return madeInAdvance(logPath, readable | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther);
    case ChainChange::OwnFile:
        return madeInAdvance(logPath, readable);
    }
    return QStringLiteral("unknown change");
}

} // namespace

// UTF-8, but for a tilde, which it doubles, as a codec with escapes might: a codec that does not write every
// ASCII text as its own bytes. Qt keeps the codecs made for the rest of the process.
class TildeCodec : public QTextCodec
{
public:
    static constexpr const char *kName = "x-veltrano-test-tilde";

    QByteArray name() const override { return kName; }
    int mibEnum() const override { return 3999; }

protected:
    QString convertToUnicode(const char *in, int nLength, ConverterState *) const override
    {
        return QString::fromUtf8(in, nLength).replace(QStringLiteral("~~"), QStringLiteral("~"));
    }
    QByteArray convertFromUnicode(const QChar *in, int nLength, ConverterState *) const override
    {
        return QString(in, nLength).toUtf8().replace('~', "~~");
    }
};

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
    void bytesAreThoseOfAnyLocaleCodec_data();
    void bytesAreThoseOfAnyLocaleCodec();
    void linesFromSeveralThreadsStayWhole();
    void heldLinesReachTheFileInTheirOrder_data();
    void heldLinesReachTheFileInTheirOrder();
    void logFileOpensOnlyRegularFiles_data();
    void logFileOpensOnlyRegularFiles();
    void logFileChecksTheChain_data();
    void logFileChecksTheChain();
    void logFileKnowsWhenItIsGone_data();
    void logFileKnowsWhenItIsGone();
    void refusedPathLeavesTheRunWithoutFile_data();
    void refusedPathLeavesTheRunWithoutFile();
    void goneLogFileIsMadeAgain_data();
    void goneLogFileIsMadeAgain();
    void renamedLogFileIsBackWithinASecond();
    void boundStaysTheRunsWhenTheFileIsMadeAgain();
    void foldersAndFileOfOthersAreRefused_data();
    void foldersAndFileOfOthersAreRefused();
    void logFolderReplacedIsWaitedOut();
    void missingFolderIsTriedAgain();
    void boundCountsLinesAndKeepsTheStops_data();
    void boundCountsLinesAndKeepsTheStops();
    void fullFileSystemCountsWhatFails_data();
    void fullFileSystemCountsWhatFails();
    void lineThatCannotFitIsCountedNotBuilt_data();
    void lineThatCannotFitIsCountedNotBuilt();
    void longLineIsEncodedWhole_data();
    void longLineIsEncodedWhole();
    void logWithoutWaitingReturns_data();
    void logWithoutWaitingReturns();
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
    // ASCII lines are written as their own bytes where the codec writes ASCII so; a single unit beyond ASCII,
    // wherever it is, sends the line to the codec.
    QString ascii;
    for (int nUnit = 0; nUnit < 0x80; ++nUnit) {
        ascii += QChar(ushort(nUnit));
    }
    QTest::newRow("every ASCII unit") << ascii;
    for (const ushort nUnit : {0x80, 0xe9, 0xff, 0x100, 0x20ac, 0xd800, 0xdc00, 0xfffd, 0xffff}) {
        for (const int nAt : {0, 1, 3, 4, 15, 16, 17, 63, 64, 65, 69}) {
            QString text = QString(70, QLatin1Char('x'));
            text[nAt] = QChar(nUnit);
            QTest::addRow("unit %04x alone at %d of 70", nUnit, nAt) << text;
        }
    }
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

void TstLogOutput::bytesAreThoseOfAnyLocaleCodec_data()
{
    static TildeCodec *pTildeCodec = new TildeCodec;
    Q_UNUSED(pTildeCodec);
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QString>("message");
    QString ascii;
    for (int nUnit = 0; nUnit < 0x80; ++nUnit) {
        ascii += QChar(ushort(nUnit));
    }
    const QString plain =
        QStringLiteral("[  \"02:51:07:123\"  ]  loc ( 1 )   **  SEND:  \"{\\\"a\\\":1}\" +~");
    // The codecs of locales, which write ASCII as its own bytes, and one that does not for a tilde (file
    // names go through the locale's codec too, so it must keep theirs).
    for (const char *codec : {"UTF-8", "ISO-8859-1", "ISO-8859-15", "windows-1252", "Shift_JIS", "GB18030",
                              "Big5", "EUC-JP", "KOI8-R", TildeCodec::kName}) {
        if (!QTextCodec::codecForName(codec)) {
            continue;
        }
        QTest::addRow("%s, every ASCII unit", codec) << QByteArray(codec) << ascii;
        QTest::addRow("%s, a trace line", codec) << QByteArray(codec) << plain;
        QTest::addRow("%s, one unit beyond ASCII", codec) << QByteArray(codec) << plain + QChar(0xe9);
        QTest::addRow("%s, unencodable", codec) << QByteArray(codec) << plain + QChar(0x4e2d) + QChar(0xdc00);
    }
}

// Whatever the locale's codec, a line's bytes are the prefix, the message as that codec encodes it, and a
// line feed: the locale can be one whose codec writes ASCII otherwise than as its own bytes.
void TstLogOutput::bytesAreThoseOfAnyLocaleCodec()
{
    QFETCH(QByteArray, codec);
    QFETCH(QString, message);
    QTextCodec *const localeCodec = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName(codec));
    const auto restore = qScopeGuard([localeCodec]() { QTextCodec::setCodecForLocale(localeCodec); });

    QByteArray echoed;
    const QByteArray logged = appendedToLog([&]() {
        StdoutCapture capture;
        handle(QtInfoMsg, message);
        echoed = capture.text();
    });
    const QByteArray expected = "Info: " + QTextCodec::codecForName(codec)->fromUnicode(message) + '\n';
    QCOMPARE(logged, expected);
    QCOMPARE(echoed, QByteArray(expected).replace("\r\n", "\n"));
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

namespace {

// nCount sizes of nBytes each.
QList<int> sizesOf(int nCount, int nBytes)
{
    return QVector<int>(nCount, nBytes).toList();
}

// The text of a debug line nBytes long in the log, line feed included: "Debug: <tag> <index> xx…".
QString heldLineText(const char *tag, int nIndex, int nBytes)
{
    const QString text =
        QStringLiteral("%1 %2 ").arg(QLatin1String(tag)).arg(nIndex, 5, 10, QLatin1Char('0'));
    return text + QString(nBytes - int(sizeof("Debug: \n")) + 1 - text.size(), QLatin1Char('x'));
}

} // namespace

void TstLogOutput::heldLinesReachTheFileInTheirOrder_data()
{
    QTest::addColumn<QList<int>>("lineBytes");  // the holding thread's lines, by their size in the file
    QTest::addColumn<int>("nOtherAfter");       // how many of them come before another thread's lines
    QTest::addColumn<int>("nOtherLines");       // that thread's lines, 100 bytes each
    QTest::addColumn<qint64>("nWrittenInHold"); // bytes in the file before the hold ends

    QTest::newRow("one turn") << sizesOf(256, 100) << 0 << 0 << qint64(0);
    QTest::newRow("another thread's lines in between") << sizesOf(20, 100) << 10 << 10 << qint64(0);
    QTest::newRow("exactly 64 KiB") << sizesOf(64, 1024) << 0 << 0 << qint64(0);
    QTest::newRow("one line past 64 KiB") << sizesOf(65, 1024) << 0 << 0 << qint64(65536);
    QTest::newRow("past 64 KiB, many lines") << sizesOf(700, 100) << 0 << 0 << qint64(65500);
    QTest::newRow("past 64 KiB with another thread's lines")
        << sizesOf(650, 100) << 600 << 10 << qint64(65500);
    QTest::newRow("a line above 64 KiB") << (sizesOf(3, 100) << 70000 << 100) << 0 << 0 << qint64(70300);
}

// Inside a LogWriteHold the lines of every thread are held and then reach the file, and standard output, as
// the same bytes in the same order as lines written at once; the held bytes are written before they would
// pass 64 KiB, and a line larger than that is written at once after them.
void TstLogOutput::heldLinesReachTheFileInTheirOrder()
{
    QFETCH(QList<int>, lineBytes);
    QFETCH(int, nOtherAfter);
    QFETCH(int, nOtherLines);
    QFETCH(qint64, nWrittenInHold);

    QByteArray expected;
    QByteArray echoed;
    qint64 nWrittenBeforeEnd = -1;
    const qint64 nStart = QFileInfo(logFilePath()).size();
    const QByteArray logged = appendedToLog([&]() {
        StdoutCapture capture;
        {
            LogWriteHold hold;
            for (int i = 0; i < lineBytes.size(); ++i) {
                if (i == nOtherAfter && nOtherLines > 0) {
                    std::thread other([&]() {
                        for (int j = 0; j < nOtherLines; ++j) {
                            handle(QtDebugMsg, heldLineText("other", j, 100));
                        }
                    });
                    other.join();
                    for (int j = 0; j < nOtherLines; ++j) {
                        expected += "Debug: " + heldLineText("other", j, 100).toLatin1() + '\n';
                    }
                }
                const QString text = heldLineText("held", i, lineBytes.at(i));
                handle(QtDebugMsg, text);
                expected += "Debug: " + text.toLatin1() + '\n';
            }
            nWrittenBeforeEnd = QFileInfo(logFilePath()).size() - nStart;
        }
        echoed = capture.text();
    });

    QCOMPARE(nWrittenBeforeEnd, nWrittenInHold);
    QCOMPARE(logged, expected);
    QCOMPARE(echoed, expected);
}

void TstLogOutput::logFileOpensOnlyRegularFiles_data()
{
    QTest::addColumn<QString>("path"); // relative to a folder of the test's own, unless absolute
    QTest::addColumn<LogFile::Opening>("expected");
    QTest::addColumn<QString>("reason");

    QTest::newRow("new file") << "new.log" << LogFile::Opening::Opened << "";
    QTest::newRow("existing file") << "existing.log" << LogFile::Opening::Opened << "";
    QTest::newRow("missing folder") << "missing/new.log" << LogFile::Opening::Retry << "";
    QTest::newRow("folder") << "folder" << LogFile::Opening::Refused << "not a regular file";
#ifdef Q_OS_WIN
    // A DOS device name in any folder is the device.
    QTest::newRow("device") << "NUL" << LogFile::Opening::Refused << "not a disk file";
#else
    QTest::newRow("device") << "/dev/null" << LogFile::Opening::Refused << "not a regular file";
#endif
}

// The file layer alone: what it opens, what it refuses, and that an opened file takes appended lines.
void TstLogOutput::logFileOpensOnlyRegularFiles()
{
    QFETCH(QString, path);
    QFETCH(LogFile::Opening, expected);
    QFETCH(QString, reason);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("folder")));
    QFile existing(folder.filePath(QStringLiteral("existing.log")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("before\n");
    existing.close();
    // Whatever the umask: an existing file is taken only if no one else may write to it.
    QVERIFY(
        existing.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const bool bOwnFolder = !QDir::isAbsolutePath(path) && !path.startsWith(QLatin1Char('\\'));
    const QString fullPath = bOwnFolder ? folder.filePath(path) : path;
    const QByteArray before = QFile::exists(fullPath) && QFileInfo(fullPath).isFile() ? "before\n" : "";
    {
        LogFile file(bOwnFolder ? folder.path() : QFileInfo(path).path(), fullPath);
        LogFile::Refusal refusal;
        QCOMPARE(file.open(refusal), expected);
        QCOMPARE(file.isOpen(), expected == LogFile::Opening::Opened);
        QCOMPARE(QString::fromLatin1(refusal.pReason), reason);
        QCOMPARE(refusal.qsPart, reason.isEmpty() ? QString() : fullPath);
        if (!file.isOpen()) {
            QCOMPARE(file.append("line\n", 5), qint64(0));
            return;
        }
        QCOMPARE(file.append("one\n", 4), qint64(4));
        QCOMPARE(file.append("two\n", 4), qint64(4));
    }
    QFile written(fullPath);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), before + "one\ntwo\n");
}

void TstLogOutput::logFileChecksTheChain_data()
{
    QTest::addColumn<int>("change");     // a ChainChange; -1 for none
    QTest::addColumn<QString>("reason"); // empty: opened
    QTest::addColumn<QString>("part");   // what is refused, below the data folder; empty for the file

#ifdef Q_OS_WIN
    const char *const link = "a reparse point";
#else
    const char *const link = "a symbolic link";
#endif
    const QString agent = QStringLiteral("QuorvaneAgent");
    const QString logs = QStringLiteral("QuorvaneAgent/logs");
    QTest::newRow("folders and file of its own") << -1 << "" << QString();
    QTest::newRow("link at QuorvaneAgent") << int(ChainChange::AgentFolderLink) << link << agent;
    QTest::newRow("link at logs") << int(ChainChange::LogFolderLink) << link << logs;
    QTest::newRow("QuorvaneAgent of another user")
        << int(ChainChange::AgentFolderOfAnotherUser) << "a folder of another user" << agent;
    QTest::newRow("logs of another user")
        << int(ChainChange::LogFolderOfAnotherUser) << "a folder of another user" << logs;
    QTest::newRow("file of another user")
        << int(ChainChange::FileOfAnotherUser) << "a file of another user" << QString();
    QTest::newRow("file of its own made before") << int(ChainChange::OwnFile) << "" << QString();
}

// The file layer alone, on every platform, with a data folder of the test's own: a link (on Windows a
// junction) at a folder of the chain, or a folder or file of another account, is refused and named.
void TstLogOutput::logFileChecksTheChain()
{
    QFETCH(int, change);
    QFETCH(QString, reason);
    QFETCH(QString, part);

    QTemporaryDir data;
    QTemporaryDir elsewhere;
    QVERIFY(data.isValid() && elsewhere.isValid());
    QVERIFY(makeLogFolders(data.path()));
    const QString path = data.path() + QStringLiteral("/QuorvaneAgent/logs//Veltrano_test.log");
    if (change >= 0) {
        const QString notChanged = changeChain(ChainChange(change), data.path(), path, elsewhere.path());
        if (!notChanged.isEmpty()) {
            QSKIP(qPrintable(notChanged));
        }
    }
    LogFile file(data.path(), path);
    LogFile::Refusal refusal;
    QCOMPARE(file.open(refusal), reason.isEmpty() ? LogFile::Opening::Opened : LogFile::Opening::Refused);
    QCOMPARE(QString::fromLatin1(refusal.pReason), reason);
    if (reason.isEmpty()) {
        QCOMPARE(file.append("line\n", 5), qint64(5));
        QVERIFY(file.isStillAtPath());
        return;
    }
    QCOMPARE(refusal.qsPart, part.isEmpty() ? path : data.path() + QLatin1Char('/') + part);
    QDirIterator written(elsewhere.path(), QDir::Files | QDir::System | QDir::Hidden,
                         QDirIterator::Subdirectories);
    QVERIFY2(!written.hasNext(), "a file was written where a link leads");
}

void TstLogOutput::logFileKnowsWhenItIsGone_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("bStillAtPath");

    QTest::newRow("left alone") << "" << true;
    QTest::newRow("deleted") << "delete" << false;
    QTest::newRow("renamed") << "rename" << false;
    QTest::newRow("replaced") << "replace" << false;
    QTest::newRow("its folder renamed") << "rename folder" << false;
}

// The file layer alone, on every platform: whether the path still names the open file.
void TstLogOutput::logFileKnowsWhenItIsGone()
{
    QFETCH(QString, how);
    QFETCH(bool, bStillAtPath);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    QVERIFY(makeLogFolders(data.path()));
    const QString logs = data.path() + QStringLiteral("/QuorvaneAgent/logs");
    const QString path = logs + QStringLiteral("//Veltrano_test.log");
    LogFile file(data.path(), path);
    LogFile::Refusal refusal;
    QCOMPARE(file.open(refusal), LogFile::Opening::Opened);
    QCOMPARE(file.append("line\n", 5), qint64(5));
    if (how == QLatin1String("delete")) {
        const QString unseen = whyDeletionWhileOpenIsUnseen();
        if (!unseen.isEmpty()) {
            QSKIP(qPrintable(unseen));
        }
        QVERIFY(QFile::remove(path));
    } else if (how == QLatin1String("rename")) {
        QVERIFY(QFile::rename(path, path + QStringLiteral(".1")));
    } else if (how == QLatin1String("replace")) {
        QVERIFY(QFile::rename(path, path + QStringLiteral(".1")));
        QFile other(path);
        QVERIFY(other.open(QIODevice::WriteOnly));
    } else if (how == QLatin1String("rename folder")) {
        if (!QFile::rename(logs, logs + QStringLiteral(".1"))) {
            QSKIP("a folder that holds an open file cannot be renamed here");
        }
        QVERIFY(QDir().mkdir(logs));
    }
    QCOMPARE(file.isStillAtPath(), bStillAtPath);
}

void TstLogOutput::refusedPathLeavesTheRunWithoutFile_data()
{
    QTest::addColumn<SpecialPath>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("link to another file") << SpecialPath::LinkToFile << "a symbolic link";
    QTest::newRow("link to /dev/null") << SpecialPath::LinkToDevNull << "a symbolic link";
    QTest::newRow("link to a file not there yet") << SpecialPath::DanglingLink << "a symbolic link";
    QTest::newRow("FIFO without a reader") << SpecialPath::FifoNoReader << "not a regular file";
    QTest::newRow("FIFO with a reader") << SpecialPath::FifoWithReader << "not a regular file";
    QTest::newRow("device") << SpecialPath::Device << "not a regular file";
    QTest::newRow("hard link to another file") << SpecialPath::HardLinkToFile << "a hard link";
    QTest::newRow("folder") << SpecialPath::Directory << "not a regular file";
}

// Whatever waits at the run's log path and is not a regular file of its own: the run has no log file, says
// why once on standard error, leaves what the path leads to alone, and still logs to standard output, the
// line that must not wait included.
void TstLogOutput::refusedPathLeavesTheRunWithoutFile()
{
    QFETCH(SpecialPath, kind);
    QFETCH(QString, reason);

    QTemporaryDir data;
    QTemporaryDir elsewhere;
    QVERIFY(data.isValid() && elsewhere.isValid());
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    if (kind != SpecialPath::DanglingLink) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("target\n");
    }

    ScriptChild child;
    const QString started = child.start(childDataFolder(data));
    QVERIFY2(started.isEmpty(), qPrintable(started));
    SpecialPathPlacer placer;
    const QString notPlaced = placer.place(kind, child.path(), target);
    if (!notPlaced.isEmpty()) {
        QSKIP(qPrintable(notPlaced));
    }
    QVERIFY(child.run("log 3 before"));
    QVERIFY(child.run("nowait watchdog-line"));
    QVERIFY(child.run("log 2 after"));
    QVERIFY2(child.finish(), child.error().constData());

    const QByteArray refusal =
        "Log file refused, " + reason.toLatin1() + ": " + QFile::encodeName(child.path());
    QCOMPARE(child.error().count("Log file refused"), 1);
    QVERIFY2(child.error().contains(refusal + '\n'), child.error().constData());
    QCOMPARE(linesOf(child.output(), "before"), expectedLines("before", 0, 3));
    QCOMPARE(linesOf(child.output(), "after"), expectedLines("after", 0, 2));
    QVERIFY(child.output().contains("Warning: watchdog-line\n"));

    QFile targetFile(target);
    if (kind == SpecialPath::DanglingLink) {
        QVERIFY2(!targetFile.exists(), "the link's target was created");
    } else {
        QVERIFY(targetFile.open(QIODevice::ReadOnly));
        QCOMPARE(targetFile.readAll(), QByteArray("target\n"));
    }
    QCOMPARE(placer.received(), QByteArray());
}

void TstLogOutput::goneLogFileIsMadeAgain_data()
{
    // "delete", "rename", "replace" (moved away, then a file of its own written at the path), "place"
    // (moved away, then kind put at the path)
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("kind");       // a SpecialPath, for "place"
    QTest::addColumn<QString>("reason"); // empty: the path is opened again and takes the later lines

    QTest::newRow("deleted") << "delete" << -1 << "";
    QTest::newRow("renamed") << "rename" << -1 << "";
    QTest::newRow("replaced by a file of its own") << "replace" << -1 << "";
    QTest::newRow("replaced by a FIFO without a reader")
        << "place" << int(SpecialPath::FifoNoReader) << "not a regular file";
    QTest::newRow("replaced by a link to /dev/null")
        << "place" << int(SpecialPath::LinkToDevNull) << "a symbolic link";
    QTest::newRow("replaced by a folder") << "place" << int(SpecialPath::Directory) << "not a regular file";
}

// A log file deleted, renamed or replaced while the run goes on: the first line that finds the path no
// longer naming the open file opens the path again, with every check, and goes to the new file itself;
// what the path leads to by then is refused as at the start if it is not a regular file of its own.
void TstLogOutput::goneLogFileIsMadeAgain()
{
    QFETCH(QString, how);
    QFETCH(int, kind);
    QFETCH(QString, reason);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    ScriptChild child;
    const QString started = child.start(childDataFolder(data));
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(child.run("check 0"));
    QVERIFY(child.run("log 2 first"));
    const QString moved = child.path() + QStringLiteral(".moved");
    const auto removeMoved = qScopeGuard([&]() { QFile::remove(moved); });
    if (how == QLatin1String("delete")) {
        const QString unseen = whyDeletionWhileOpenIsUnseen();
        if (!unseen.isEmpty()) {
            QSKIP(qPrintable(unseen));
        }
        QVERIFY(QFile::remove(child.path()));
    } else {
        QVERIFY(QFile::rename(child.path(), moved));
    }
    SpecialPathPlacer placer;
    if (how == QLatin1String("replace")) {
        QFile own(child.path());
        QVERIFY(own.open(QIODevice::WriteOnly));
        own.write("replacement\n");
        own.close();
        QVERIFY(
            own.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    } else if (how == QLatin1String("place")) {
        const QString notPlaced = placer.place(SpecialPath(kind), child.path(), QString());
        if (!notPlaced.isEmpty()) {
            QSKIP(qPrintable(notPlaced));
        }
    }
    QVERIFY(child.run("log 2 later"));
    QVERIFY(child.run("nowait watchdog-line"));
    QVERIFY(child.run("final"));
    QVERIFY2(child.finish(), child.error().constData());

    QCOMPARE(linesOf(child.output(), "first"), expectedLines("first", 0, 2));
    QCOMPARE(linesOf(child.output(), "later"), expectedLines("later", 0, 2));
    QVERIFY(child.output().contains("Warning: watchdog-line\n"));
    // Every line before the change stayed in the file it was written to, and no later one reached it.
    if (how != QLatin1String("delete")) {
        QFile old(moved);
        QVERIFY(old.open(QIODevice::ReadOnly));
        const QByteArray oldLog = old.readAll();
        QCOMPARE(linesOf(oldLog, "first"), expectedLines("first", 0, 2));
        QCOMPARE(linesOf(oldLog, "later"), QStringList());
    }
    if (!reason.isEmpty()) {
        QCOMPARE(child.error().count("Log file refused"), 1);
        const QByteArray refusal =
            "Log file refused, " + reason.toLatin1() + ": " + QFile::encodeName(child.path()) + '\n';
        QVERIFY2(child.error().contains(refusal), child.error().constData());
        QCOMPARE(placer.received(), QByteArray());
        return;
    }
    QVERIFY2(!child.error().contains("Log file refused"), child.error().constData());
    const QByteArray log = child.logBytes();
    QVERIFY2(log.startsWith(how == QLatin1String("replace") ? "replacement\nDebug: later 00000 "
                                                            : "Debug: later 00000 "),
             log.constData());
    QCOMPARE(linesOf(log, "later"), expectedLines("later", 0, 2));
    QVERIFY(log.endsWith("Warning: watchdog-line\n"));
    // Nothing was lost on the way, so there is no count.
    QCOMPARE(finalCount(log), qint64(-1));
    QCOMPARE(finalCount(child.output()), qint64(-1));
}

// At the run's own cadence a log renamed away (by a rotation tool, say) is made again: a little later, by
// the line that then finds it gone.
void TstLogOutput::renamedLogFileIsBackWithinASecond()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    ScriptChild child;
    const QString started = child.start(childDataFolder(data));
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(child.run("log 1 first"));
    const QString moved = child.path() + QStringLiteral(".1");
    const auto removeMoved = qScopeGuard([&]() { QFile::remove(moved); });
    QVERIFY(QFile::rename(child.path(), moved));
    int nProbes = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        (child.run("log 1 probe"), ++nProbes, !linesOf(child.logBytes(), "probe").isEmpty()), 10000);
    QVERIFY2(child.finish(), child.error().constData());

    // Each probe is in one file only: the old one until the path was found changed, the new one from then.
    QFile old(moved);
    QVERIFY(old.open(QIODevice::ReadOnly));
    const QByteArray oldLog = old.readAll();
    const QByteArray log = child.logBytes();
    QVERIFY2(log.startsWith("Debug: probe 00000 "), log.constData());
    QVERIFY(!log.contains("first"));
    QCOMPARE(linesOf(oldLog, "first"), expectedLines("first", 0, 1));
    QCOMPARE(linesOf(oldLog, "probe").size() + linesOf(log, "probe").size(), nProbes);
    QCOMPARE(linesOf(child.output(), "probe").size(), nProbes);
    QVERIFY2(!child.error().contains("Log file refused"), child.error().constData());
}

// The bound is the run's, not the file's: a file made again goes on from the bytes the run has written, so
// rotating the log never lets one run put more than the bound on the disk.
void TstLogOutput::boundStaysTheRunsWhenTheFileIsMadeAgain()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    ScriptChild child;
    const QString started = child.start(childDataFolder(data));
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(child.run("bound 1000 1200"));
    QVERIFY(child.run("check 0"));
    QVERIFY(child.run("log 6 old"));
    const QString moved = child.path() + QStringLiteral(".1");
    const auto removeMoved = qScopeGuard([&]() { QFile::remove(moved); });
    QVERIFY(QFile::rename(child.path(), moved));
    QVERIFY(child.run("log 6 new"));
    QVERIFY(child.run("final"));
    QVERIFY2(child.finish(), child.error().constData());

    const QByteArray log = child.logBytes();
    QCOMPARE(linesOf(log, "new"), expectedLines("new", 0, 4));
    QCOMPARE(log.count("LOG FILE BOUND REACHED, 1000 BYTES"), 1);
    QCOMPARE(finalCount(log), qint64(2));
}

void TstLogOutput::foldersAndFileOfOthersAreRefused_data()
{
    QTest::addColumn<int>("change");         // a ChainChange
    QTest::addColumn<bool>("bWhileRunning"); // made after the file was opened, else before the first line
    QTest::addColumn<QString>("reason");     // empty: the file is taken
    QTest::addColumn<QString>("part");       // what is refused, below the data folder; empty for the file

    const QString agent = QStringLiteral("QuorvaneAgent");
    const QString logs = QStringLiteral("QuorvaneAgent/logs");
    const auto row = [](const char *name, ChainChange change, bool bWhileRunning, const char *reason,
                        const QString &part) {
        QTest::newRow(name) << int(change) << bWhileRunning << reason << part;
    };
    row("link at QuorvaneAgent", ChainChange::AgentFolderLink, false, "a symbolic link", agent);
    row("link at logs", ChainChange::LogFolderLink, false, "a symbolic link", logs);
    row("link appearing at QuorvaneAgent", ChainChange::AgentFolderLink, true, "a symbolic link", agent);
    row("link appearing at logs", ChainChange::LogFolderLink, true, "a symbolic link", logs);
    row("QuorvaneAgent group-writable", ChainChange::AgentFolderGroupWritable, false,
        "a folder others may write to", agent);
    row("logs world-writable", ChainChange::LogFolderWorldWritable, false, "a folder others may write to",
        logs);
    row("logs made world-writable while running", ChainChange::LogFolderWorldWritable, true,
        "a folder others may write to", logs);
    row("QuorvaneAgent of another user", ChainChange::AgentFolderOfAnotherUser, false,
        "a folder of another user", agent);
    row("logs of another user", ChainChange::LogFolderOfAnotherUser, false, "a folder of another user", logs);
    row("file of another user made in advance", ChainChange::FileOfAnotherUser, false,
        "a file of another user", QString());
    row("file of its own, rw-rw-rw-, made in advance", ChainChange::FileOthersMayWrite, false,
        "a file others may write to", QString());
    row("file of its own, rw-r--r--, made in advance", ChainChange::OwnFile, false, "", QString());
}

// The folders below the data folder and a file already at the run's name are taken only if they are the
// process's own (or root's, for a folder) and no one else may write to them; a link at a folder is never
// followed, even one that appears while the run goes on. A refused part: no log file from then on, one line
// on standard error that names it, and nothing written where it leads.
void TstLogOutput::foldersAndFileOfOthersAreRefused()
{
#ifdef Q_OS_WIN
    QSKIP("the folders' modes are Unix's; on Windows the chain's checks are shown on the file layer");
#endif
    QFETCH(int, change);
    QFETCH(bool, bWhileRunning);
    QFETCH(QString, reason);
    QFETCH(QString, part);

    QTemporaryDir data;
    QTemporaryDir elsewhere;
    QVERIFY(data.isValid() && elsewhere.isValid());
    const QString agent = childDataFolder(data) + QStringLiteral("/QuorvaneAgent");
    ScriptChild child;
    const QString started = child.start(data.path());
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(child.run("check 0"));
    if (bWhileRunning) {
        QVERIFY(child.run("log 2 first"));
    }
    const QString notChanged = changeChain(ChainChange(change), data.path(), child.path(), elsewhere.path());
    if (!notChanged.isEmpty()) {
        QSKIP(qPrintable(notChanged));
    }
    QVERIFY(child.run("log 2 after"));
    QVERIFY(child.run("nowait watchdog-line"));
    QVERIFY2(child.finish(), child.error().constData());

    QCOMPARE(linesOf(child.output(), "after"), expectedLines("after", 0, 2));
    QVERIFY(child.output().contains("Warning: watchdog-line\n"));
    if (reason.isEmpty()) {
        QVERIFY2(!child.error().contains("Log file refused"), child.error().constData());
        const QByteArray log = child.logBytes();
        QVERIFY2(log.startsWith("someone\nDebug: after 00000 "), log.constData());
        QCOMPARE(linesOf(log, "after"), expectedLines("after", 0, 2));
        return;
    }
    const QString refused = part.isEmpty() ? child.path() : data.path() + QLatin1Char('/') + part;
    QCOMPARE(child.error().count("Log file refused"), 1);
    QVERIFY2(child.error().contains("Log file refused, " + reason.toLatin1() + ": " +
                                    QFile::encodeName(refused) + '\n'),
             child.error().constData());
    QDirIterator written(elsewhere.path(), QDir::Files | QDir::System | QDir::Hidden,
                         QDirIterator::Subdirectories);
    QVERIFY2(!written.hasNext(), "a file was written where a link leads");

    // Where the run's file was before the change: a folder moved aside took it along.
    const QString fileName = QFileInfo(child.path()).fileName();
    QString before = child.path();
    if (ChainChange(change) == ChainChange::AgentFolderLink) {
        before = agent + QStringLiteral(".old/logs/") + fileName;
    } else if (ChainChange(change) == ChainChange::LogFolderLink) {
        before = agent + QStringLiteral("/logs.old/") + fileName;
    }
    QFile file(before);
    if (bWhileRunning) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray log = file.readAll();
        QCOMPARE(linesOf(log, "first"), expectedLines("first", 0, 2));
        QCOMPARE(linesOf(log, "after"), QStringList());
    } else if (part.isEmpty()) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("someone\n"));
    } else {
        QVERIFY2(!file.exists(), "the log file was made in a refused folder");
    }
}

// Something other than a folder put in place of the log folder while the run goes on (here a FIFO, which
// would hold an open that waits) is waited out as a missing folder is, without waiting on it; once the
// folder is back, the next line makes the file again there.
void TstLogOutput::logFolderReplacedIsWaitedOut()
{
#ifdef Q_OS_WIN
    QSKIP("no FIFO at a folder's path on Windows");
#endif
    QTemporaryDir data;
    QVERIFY(data.isValid());
    ScriptChild child;
    const QString started = child.start(childDataFolder(data));
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(child.run("check 0"));
    QVERIFY(child.run("log 1 first"));
    const QString logs = QFileInfo(child.path()).absolutePath();
    QVERIFY(QFile::rename(logs, logs + QStringLiteral(".old")));
    {
        SpecialPathPlacer placer;
        const QString notPlaced = placer.place(SpecialPath::FifoNoReader, logs, QString());
        if (!notPlaced.isEmpty()) {
            QSKIP(qPrintable(notPlaced));
        }
        QVERIFY(child.run("log 2 away"));
        QVERIFY(child.run("nowait watchdog-line"));
        QVERIFY(QFile::remove(logs));
    }
    QVERIFY(makeLogFolders(data.path()));
    QVERIFY(child.run("log 1 back"));
    QVERIFY2(child.finish(), child.error().constData());

    QFile old(logs + QStringLiteral(".old/") + QFileInfo(child.path()).fileName());
    QVERIFY(old.open(QIODevice::ReadOnly));
    const QByteArray oldLog = old.readAll();
    QCOMPARE(linesOf(oldLog, "first"), expectedLines("first", 0, 1));
    QCOMPARE(linesOf(oldLog, "away"), QStringList());
    QCOMPARE(child.logBytes(), "Debug: " + scriptLine("back", 0) + '\n');
    QCOMPARE(linesOf(child.output(), "away"), expectedLines("away", 0, 2));
    QVERIFY2(!child.error().contains("Log file refused"), child.error().constData());
}

// A log folder that is missing at the start: lines reach standard output only, the folder is not made,
// and once it is there the next line opens the file.
void TstLogOutput::missingFolderIsTriedAgain()
{
#ifdef Q_OS_WIN
    QSKIP("the log folder on Windows is the machine's, shared with this test's own open log file");
#endif
    QTemporaryDir data;
    QVERIFY(data.isValid());
    ScriptChild child;
    const QString started = child.start(childDataFolder(data, false));
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(child.run("log 2 gone"));
    const QString folder = QFileInfo(child.path()).absolutePath();
    QVERIFY2(!QDir(folder).exists(), "the handler must not create the log folder");
    QVERIFY(makeLogFolders(data.path()));
    QVERIFY(child.run("log 2 back"));
    QVERIFY2(child.finish(), child.error().constData());

    QCOMPARE(linesOf(child.logBytes(), "gone"), QStringList());
    QCOMPARE(linesOf(child.logBytes(), "back"), expectedLines("back", 0, 2));
    QCOMPARE(linesOf(child.output(), "gone"), expectedLines("gone", 0, 2));
    QVERIFY(!child.error().contains("Log file refused"));
}

void TstLogOutput::boundCountsLinesAndKeepsTheStops_data()
{
    QTest::addColumn<QList<QByteArray>>("commands");
    QTest::addColumn<int>("nRunWritten");   // lines tagged "run" in the file; -1: not fixed here
    QTest::addColumn<bool>("bReserveFull"); // not every "stop" line fits into the reserve

    // A bound of 10 lines and a reserve of 12, less the room kept for the log's own lines.
    QTest::newRow("bound, no stop") << QList<QByteArray>{"log 15 run", "nowait watchdog-line", "final"} << 10
                                    << false;
    QTest::newRow("bound, then the stop")
        << QList<QByteArray>{"log 15 run", "stop", "log 8 stop", "nowait watchdog-line", "final"} << 10
        << true;
    QTest::newRow("bound, then the watchdog armed")
        << QList<QByteArray>{"log 15 run", "arm", "log 8 stop", "nowait watchdog-line", "final"} << 10
        << true;
    QTest::newRow("stop before the bound")
        << QList<QByteArray>{"stop", "log 25 run", "final"}
        << int((1000 + 1200 - LogBound::kNoticeRoomBytes) / kLineBytes) << false;
    QTest::newRow("within the bound") << QList<QByteArray>{"log 10 run", "final"} << 10 << false;
    // Held lines are judged when they are logged; the final count writes what is held first.
    QTest::newRow("bound, held") << QList<QByteArray>{"open", "log 15 run", "nowait watchdog-line", "final",
                                                      "close"}
                                 << 10 << false;
    QTest::newRow("bound, then the stop, held")
        << QList<QByteArray>{"open",  "log 15 run", "stop", "log 8 stop", "nowait watchdog-line",
                             "final", "close"}
        << 10 << true;
    QTest::newRow("stop before the bound, held")
        << QList<QByteArray>{"open", "stop", "log 25 run", "close", "final"}
        << int((1000 + 1200 - LogBound::kNoticeRoomBytes) / kLineBytes) << false;
}

// With a small bound: lines up to it are written, then one notice, then lines are counted; once the stop
// has begun its lines go into the reserve while they fit; the final count sums every line left out, and
// standard output still gets every line.
void TstLogOutput::boundCountsLinesAndKeepsTheStops()
{
    QFETCH(QList<QByteArray>, commands);
    QFETCH(int, nRunWritten);
    QFETCH(bool, bReserveFull);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    ScriptChild child;
    const QString started = child.start(childDataFolder(data));
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(child.run("bound 1000 1200"));
    int nLogged = 0;
    int nStopLogged = 0;
    for (const QByteArray &command : commands) {
        QVERIFY(child.run(command));
        const QList<QByteArray> words = command.split(' ');
        if (words.first() == "log") {
            (words.value(2) == "stop" ? nStopLogged : nLogged) += words.value(1).toInt();
        }
    }
    QVERIFY2(child.finish(), child.error().constData());
    const bool bWatchdog = commands.contains("nowait watchdog-line");

    const QByteArray log = child.logBytes();
    QVERIFY2(log.size() <= 1000 + 1200, qPrintable(QString::number(log.size())));
    const QStringList runLines = linesOf(log, "run");
    QCOMPARE(runLines, expectedLines("run", 0, nRunWritten));
    const QStringList stopLines = linesOf(log, "stop");
    QCOMPARE(stopLines, expectedLines("stop", 0, stopLines.size()));
    if (nStopLogged > 0) {
        QVERIFY2(!stopLines.isEmpty(), "the reserve took no line of the stop");
    }
    QCOMPARE(stopLines.size() < nStopLogged, bReserveFull);
    const bool bWatchdogWritten = log.contains("Warning: watchdog-line\n");

    const int nLeftOut =
        nLogged - runLines.size() + nStopLogged - stopLines.size() + (bWatchdog && !bWatchdogWritten ? 1 : 0);
    const QByteArray notice =
        "LOG FILE BOUND REACHED, 1000 BYTES: LINES FROM HERE ON ARE COUNTED, NOT WRITTEN\n";
    QCOMPARE(log.count(notice), nLeftOut > 0 ? 1 : 0);
    QCOMPARE(finalCount(log), nLeftOut > 0 ? qint64(nLeftOut) : qint64(-1));
    if (nLeftOut > 0) {
        QVERIFY2(log.endsWith("LOG FILE, LINES DROPPED: " + QByteArray::number(nLeftOut) + '\n'),
                 log.constData());
    }
    // Standard output has no such bound.
    QCOMPARE(linesOf(child.output(), "run").size(), nLogged);
    QCOMPARE(linesOf(child.output(), "stop").size(), nStopLogged);
    QCOMPARE(finalCount(child.output()), finalCount(log));
}

void TstLogOutput::lineThatCannotFitIsCountedNotBuilt_data()
{
    QTest::addColumn<int>("nUnits");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<bool>("bFits");

    // With a bound of 1200 bytes a line has about 1140 for its part, which it must fit whole, as written;
    // those that fit leave room for two more lines.
    QTest::newRow("plain, fits") << 900 << QByteArray("78") << true;
    QTest::newRow("escaped to two, fits") << 450 << QByteArray("22") << true;
    QTest::newRow("escaped to two, too large") << 600 << QByteArray("22") << false;
    QTest::newRow("escaped to six, fits") << 150 << QByteArray("1") << true;
    QTest::newRow("escaped to six, too large") << 200 << QByteArray("1") << false;
    QTest::newRow("two bytes each, too large") << 600 << QByteArray("e9") << false;
    QTest::newRow("plain, too large") << 1200 << QByteArray("78") << false;
}

// A trace line that could never fit the log's bound is not built: it reaches neither the file nor standard
// output, is counted once among the lines the log left out, and the lines after it are written as before
// (it does not take the bound's room).
void TstLogOutput::lineThatCannotFitIsCountedNotBuilt()
{
    QFETCH(int, nUnits);
    QFETCH(QByteArray, code);
    QFETCH(bool, bFits);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    ScriptChild child;
    const QString started = child.start(childDataFolder(data));
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(child.run("bound 1200 1200"));
    QVERIFY(child.run("wide wideline " + QByteArray::number(nUnits) + ' ' + code));
    QVERIFY(child.run("log 2 after"));
    QVERIFY(child.run("final"));
    QVERIFY2(child.finish(), child.error().constData());

    const QByteArray log = child.logBytes();
    for (const QByteArray &bytes : {log, child.output()}) {
        QCOMPARE(bytes.contains("wideline"), bFits);
        QCOMPARE(linesOf(bytes, "after"), expectedLines("after", 0, 2));
        QVERIFY(!bytes.contains("LOG FILE BOUND REACHED"));
        QCOMPARE(finalCount(bytes), bFits ? qint64(-1) : qint64(1));
    }
}

void TstLogOutput::longLineIsEncodedWhole_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QByteArray>("code");

    // A line of more than 16 Mi units is encoded a piece at a time. Tags of both parities put a pair across
    // the first piece's end in one of the rows.
    QTest::newRow("two bytes each") << QByteArray("long") << QByteArray("e9");
    QTest::newRow("pairs, even") << QByteArray("long") << QByteArray("1f600");
    QTest::newRow("pairs, odd") << QByteArray("longer") << QByteArray("1f600");
}

// Written in pieces, a long line reaches the file and standard output as the same bytes it would have in
// one piece.
void TstLogOutput::longLineIsEncodedWhole()
{
    QFETCH(QByteArray, tag);
    QFETCH(QByteArray, code);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    ScriptChild child;
    const QString started = child.start(childDataFolder(data));
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const int nUnits = 17 * 1024 * 1024;
    QVERIFY(child.run("wide " + tag + ' ' + QByteArray::number(nUnits) + ' ' + code));
    QVERIFY2(child.finish(), child.error().constData());

    // In the locale's encoding, as the child's handler writes it (UTF-8 on Linux, the ANSI code page on
    // Windows).
    const uint nCode = code.toUInt(nullptr, 16);
    const QString text = QString::fromUcs4(&nCode, 1).repeated(nUnits / (nCode > 0xffff ? 2 : 1));
    const QByteArray part = '"' + QTextCodec::codecForLocale()->fromUnicode(text) + '"';
    for (const QByteArray &bytes : {child.logBytes(), child.output()}) {
        const int nAt = bytes.indexOf(tag + "  ( 1 )   **  \"");
        QVERIFY(nAt > 0);
        const int nPartAt = bytes.indexOf('"', nAt);
        QVERIFY(bytes.mid(nPartAt, part.size() + 1) == part + '\n');
    }
}

void TstLogOutput::fullFileSystemCountsWhatFails_data()
{
    QTest::addColumn<QList<QByteArray>>("commands");

    QTest::newRow("each line written at once") << QList<QByteArray>{"log 200 full"};
    QTest::newRow("lines held, written together") << QList<QByteArray>{"open", "log 200 full", "close"};
}

// A log file on a file system that fills up: the lines that do not reach the file whole are counted, the
// run goes on, and the count reaches standard output.
void TstLogOutput::fullFileSystemCountsWhatFails()
{
    QFETCH(QList<QByteArray>, commands);
#ifdef Q_OS_WIN
    QSKIP("a small file system of its own needs a private mount namespace (Linux)");
#else
    if (!isSuperUser()) {
        QSKIP("mounting a small tmpfs in a private mount namespace needs root (CI runs as root)");
    }
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty()) {
        QSKIP("unshare (util-linux) is not installed");
    }
    QTemporaryDir data;
    QVERIFY(data.isValid());
    ScriptChild child;
    const QString started = child.start(
        data.path(),
        QStringList{unshare, QStringLiteral("--mount"), QStringLiteral("--propagation"),
                    QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("mount -t tmpfs -o size=8k veltrano-test \"$1\" && "
                                   "umask 022 && mkdir -p \"$1/QuorvaneAgent/logs\" && exec \"$2\""),
                    QStringLiteral("sh"), data.path()});
    if (!started.isEmpty()) {
        QSKIP(qPrintable(QStringLiteral("no tmpfs in a private mount namespace here: ") + started));
    }
    for (const QByteArray &command : commands) {
        QVERIFY(child.run(command));
    }
    QVERIFY(child.run("final"));
    QVERIFY(child.run("log 1 after"));
    // The file lies in the child's mount namespace.
    QFile file(QStringLiteral("/proc/%1/root").arg(child.processId()) + child.path());
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QByteArray log = file.readAll();
    QVERIFY2(child.finish(), child.error().constData());

    const QStringList written = linesOf(log, "full");
    QVERIFY2(!written.isEmpty() && written.size() < 200, qPrintable(QString::number(written.size())));
    // The line that was cut by the full disk counts as left out.
    QCOMPARE(written, expectedLines("full", 0, written.size()));
    QCOMPARE(linesOf(child.output(), "full").size(), 200);
    QCOMPARE(finalCount(child.output()), qint64(200 - written.size()));
    QCOMPARE(linesOf(child.output(), "after"), expectedLines("after", 0, 1));
#endif
}

void TstLogOutput::logWithoutWaitingReturns_data()
{
    QTest::addColumn<bool>("bHold");
    QTest::addColumn<int>("kind"); // a SpecialPath at the log path, -1 for the regular file

    QTest::newRow("lock held by another thread") << true << -1;
    QTest::newRow("lock held, path a link to /dev/null") << true << int(SpecialPath::LinkToDevNull);
    QTest::newRow("path a FIFO without a reader") << false << int(SpecialPath::FifoNoReader);
}

// The line of a thread that must not wait (the watchdog's) returns whatever holds the log lock or waits at
// the path; without the lock it reaches standard output and is counted as left out of the file.
void TstLogOutput::logWithoutWaitingReturns()
{
    QFETCH(bool, bHold);
    QFETCH(int, kind);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    ScriptChild child;
    const QString started = child.start(childDataFolder(data));
    QVERIFY2(started.isEmpty(), qPrintable(started));
    SpecialPathPlacer placer;
    if (kind >= 0) {
        const QString notPlaced = placer.place(SpecialPath(kind), child.path(), QString());
        if (!notPlaced.isEmpty()) {
            QSKIP(qPrintable(notPlaced));
        }
    }
    QVERIFY(child.run("log 1 first"));
    if (bHold) {
        QVERIFY(child.run("hold"));
    }
    QVERIFY(child.run("nowait watchdog-line"));
    if (bHold) {
        QVERIFY(child.run("release"));
    }
    QVERIFY(child.run("final"));
    QVERIFY2(child.finish(), child.error().constData());

    QVERIFY(child.output().contains("Warning: watchdog-line\n"));
    if (kind < 0) {
        const QByteArray log = child.logBytes();
        QCOMPARE(linesOf(log, "first"), expectedLines("first", 0, 1));
        QVERIFY2(!log.contains("watchdog-line"), log.constData());
        QCOMPARE(finalCount(log), qint64(1));
    }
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
    setLogStandardOutput(std::make_shared<StdoutBacklog>());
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
    const QString base = setMachineDataFolder(environment, temporary.path());
    const QString folder = base + QStringLiteral("/QuorvaneAgent/logs");
    QVERIFY(makeLogFolders(base));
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
    if (qEnvironmentVariableIsSet(kScriptChildVariable)) {
        return runScriptChild();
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
    if (!makeLogFolders(base)) {
        return 1;
    }
    setLogStandardOutput(std::make_shared<StdoutBacklog>());
    const QDateTime before = QDateTime::currentDateTime();
    initLogFilePath();
    const QDateTime after = QDateTime::currentDateTime();

    QCoreApplication application(argc, argv);
    TstLogOutput test(base, before, after);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logoutput.moc"
