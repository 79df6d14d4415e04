// The real veltrano process under faults of its surroundings: SIGHUP, standard descriptors closed at
// start, a reader of standard output that goes away or stops reading.
#include "bridgerun.h"
#include "bridgetexts.h"
#include "tracelines.h"

#include <QFile>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const int kTimeoutMs = 30000;

bool startLinked(BridgeRun &run, BridgeRun::Streams streams = BridgeRun::Streams::Read)
{
    return run.isValid() && run.listen() && run.start(streams) && run.waitForClient(kTimeoutMs) &&
           run.waitForFrame(0, kGreeting, kTimeoutMs);
}

// The read end of the run's fifo, opened before the process opens the write end; closed with the object.
class FifoReader
{
public:
    explicit FifoReader(const QString &path) : qsPath(path) {}
    ~FifoReader() { close(); }

    bool open()
    {
        fd = ::open(QFile::encodeName(qsPath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    }
    void close()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // Reads what is there now.
    void readAvailable()
    {
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, int(n));
        }
    }

    QByteArray bytes;

private:
    QString qsPath;
    int fd = -1;
};

bool makeFifo(const BridgeRun &run)
{
    return ::mkfifo(QFile::encodeName(run.fifoPath()).constData(), 0600) == 0;
}

QString linkTarget(qint64 nPid, int fd)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(nPid).arg(fd));
}

int countMessages(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    TraceLine trace;
    for (const QString &line : lines) {
        n += parseLogLine(line, trace) && trace.body.startsWith(prefix) ? 1 : 0;
    }
    return n;
}

} // namespace

class TstEndToEndFaults : public QObject
{
    Q_OBJECT

private slots:
    void sighupQuitsLikeSigterm();
    void closedStandardDescriptorsStayOnDevNull();
    void vanishedOutputReaderCostsOnlyOutput();
    void stalledOutputReaderHoldsNothingUp();
};

void TstEndToEndFaults::sighupQuitsLikeSigterm()
{
    BridgeRun run;
    QVERIFY2(startLinked(run), qPrintable(run.error()));
    QVERIFY(::kill(pid_t(run.processId()), SIGHUP) == 0);
    QString why;
    QVERIFY2(run.waitForEnd(kTimeoutMs, why), qPrintable(why));
    const QByteArrayList trace = run.traceLines();
    QVERIFY2(trace.size() >= 3, trace.join('\n').constData());
    QCOMPARE(trace.mid(trace.size() - 3),
             (QByteArrayList{"UnregisterCallbacks", "ReleaseInstance", "Unloaded"}));
    QCOMPARE(
        traceBodies(run.logLines(), kIpcLocation, QtDebugMsg).filter(QStringLiteral("DESTRUCTOR")).size(), 1);
}

// Started with 0-2 closed, the process holds /dev/null there, so that no file it opens later (Qt's
// event descriptors, the log file) is taken for one of them; it runs as usual and logs to its file.
void TstEndToEndFaults::closedStandardDescriptorsStayOnDevNull()
{
    BridgeRun run;
    QVERIFY2(startLinked(run, BridgeRun::Streams::Closed), qPrintable(run.error()));
    for (int fd = 0; fd <= 2; ++fd) {
        QCOMPARE(linkTarget(run.processId(), fd), QStringLiteral("/dev/null"));
    }
    QVERIFY(run.send(echoCommand(QStringLiteral(R"({"n":1})"))));
    QVERIFY2(run.waitForFrame(1, echoReply(QStringLiteral(R"({"n":1})")), kTimeoutMs),
             qPrintable(run.frames().join('\n')));
    QString why;
    QVERIFY2(run.terminate(kTimeoutMs, why), qPrintable(why));
    const QStringList lines = run.logLines();
    QVERIFY2(!lines.isEmpty() && lines.first().endsWith(QLatin1String("**  BEGIN VELTRANO")),
             qPrintable(lines.join('\n')));
    QCOMPARE(countMessages(lines, QStringLiteral("DESTRUCTOR")), 2);
}

// The reader of standard output goes away early, before any socket has made Qt ignore SIGPIPE (as
// `veltrano | head -1` does): the process goes on, and every line still reaches the file.
void TstEndToEndFaults::vanishedOutputReaderCostsOnlyOutput()
{
    BridgeRun run;
    FifoReader reader(run.fifoPath());
    // No service: the process keeps running without a link.
    QVERIFY(run.isValid() && makeFifo(run) && reader.open());
    QVERIFY2(run.start(BridgeRun::Streams::ToFifo), qPrintable(run.error()));
    QVERIFY(QTest::qWaitFor(
        [&]() {
            reader.readAvailable();
            return reader.bytes.contains('\n');
        },
        kTimeoutMs));
    reader.close();

    // Written after the SDK's load, half a second later, when the reader was long gone.
    QVERIFY(QTest::qWaitFor(
        [&]() { return countMessages(run.logLines(), QStringLiteral("***** slot_InError: ")) == 1; },
        kTimeoutMs));
    QVERIFY(run.isRunning());
    QString why;
    QVERIFY2(run.terminate(kTimeoutMs, why), qPrintable(why));
    const QStringList lines = run.logLines();
    QVERIFY(lines.first().endsWith(QLatin1String("**  BEGIN VELTRANO")));
    QCOMPARE(countMessages(lines, QStringLiteral("DESTRUCTOR")), 2);
}

// A reader that stops reading fills the pipe: the bridge still answers, its file gets every line, and
// standard output, once read again, has whole lines in the file's order, with a note of those it missed.
void TstEndToEndFaults::stalledOutputReaderHoldsNothingUp()
{
    BridgeRun run;
    FifoReader reader(run.fifoPath());
    QVERIFY(run.isValid() && run.listen() && makeFifo(run) && reader.open());
    QVERIFY2(run.start(BridgeRun::Streams::ToFifo), qPrintable(run.error()));
    QVERIFY(run.waitForClient(kTimeoutMs) && run.waitForFrame(0, kGreeting, kTimeoutMs));

    // Each command logs its 2 MiB result three times: far more than the pipe and the backlog hold.
    const QString big = QStringLiteral(R"({"s":"%1"})").arg(QString(2 * 1024 * 1024, QLatin1Char('s')));
    for (int i = 1; i <= 3; ++i) {
        QVERIFY(run.send(echoCommand(big)));
        QVERIFY2(run.waitForFrames(i + 1, 60000), qPrintable(QString::number(run.frames().size())));
        QVERIFY(run.frames().at(i) == echoReply(big));
    }

    // Read again. A command's lines reach standard output once the backlog has room for them; the note of
    // what was missed comes first.
    int nFrames = 4;
    bool bShown = false;
    for (int nTry = 0; nTry < 5 && !bShown; ++nTry) {
        const QString small = QStringLiteral(R"({"n":%1})").arg(nTry);
        QVERIFY(run.send(echoCommand(small)));
        QVERIFY(QTest::qWaitFor(
            [&]() {
                reader.readAvailable();
                return run.frames().size() > nFrames;
            },
            kTimeoutMs));
        QVERIFY(run.frames().at(nFrames++) == echoReply(small));
        const QByteArray smallSend = "SEND:  " + quoted(echoReply(small)).toUtf8();
        bShown = QTest::qWaitFor(
            [&]() {
                reader.readAvailable();
                return reader.bytes.contains(smallSend);
            },
            2000);
    }
    QVERIFY(bShown);

    QString why;
    QVERIFY2(run.terminate(kTimeoutMs, why), qPrintable(why));
    const QStringList fileLines = run.logLines();
    QCOMPARE(countMessages(fileLines, QStringLiteral("SEND: ")), nFrames);

    reader.readAvailable();
    QStringList outputLines = QString::fromUtf8(reader.bytes).split(QLatin1Char('\n'));
    if (!outputLines.isEmpty() && outputLines.last().isEmpty()) {
        outputLines.removeLast();
    }
    const QString notePrefix =
        QStringLiteral("Warning: standard output fell behind, log lines not written to it: ");
    int nNotes = 0;
    int nFileLine = 0;
    for (const QString &line : outputLines) {
        if (line.startsWith(QLatin1String("Log file: "))) {
            continue;
        }
        if (line.startsWith(notePrefix)) {
            ++nNotes;
            QVERIFY2(line.mid(notePrefix.size()).toInt() > 0, qPrintable(line));
            continue;
        }
        // Whole lines of the file, in its order.
        while (nFileLine < fileLines.size() && fileLines.at(nFileLine) != line) {
            ++nFileLine;
        }
        QVERIFY2(nFileLine < fileLines.size(), qPrintable(line.left(200)));
        ++nFileLine;
    }
    // A line too long for the room left is dropped while shorter ones still fit, so notes may come more than
    // once.
    QVERIFY(nNotes >= 1);
}

QTEST_GUILESS_MAIN(TstEndToEndFaults)
#include "tst_endtoend_faults.moc"
