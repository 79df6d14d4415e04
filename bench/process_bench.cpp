// The real veltrano process against a local server held here and the stand-in SDK, with the real heartbeat:
//   - start to greeting: from QProcess::start to the greeting frame on the socket (the SDK load's 500 ms
//     pause is inside it);
//   - one synchronous command beyond the wait for its tick: from the IPC worker's "bytesAvailable: " line
//     (written at the start of the tick that reads the command, seen here on its standard output, which a
//     thread of this program reads from a fifo as fast as it comes) to the
//     whole reply on the socket, for a small result and for a large one (stand-in op "big");
//   - for the large reply, the log lines that carry the whole payload, from the log file's time stamps;
//   - one log line carrying the whole payload, timed inside a child process (--line-cost);
//   - resident memory and CPU of the process after it has been idle (connected, no traffic).
//
//   veltrano-process-bench [--runs N] [--commands N] [--big-runs N] [--big-mib M] [--idle-seconds S]
#include "procstatus.h"

#include "logfolders.h"
#include "logoutput.h"
#include "stdoutbacklog.h"
#include "veltranoconstants.h"
#include "wholeframe.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <sys/types.h>
#include <unistd.h>

namespace {

const QString kGreeting = QStringLiteral(R"({"user": "BITDEFENDER_PW", "command": "BITDEFENDER_PW|0"})");
const QByteArray kTickMarker = "bytesAvailable: ";
const int kTimeoutMs = 60000;

struct Options
{
    int nRuns = 5;
    int nCommands = 10;
    int nBigRuns = 3;
    int nBigMiB = 16;
    int nIdleSeconds = 60;
};

struct Stats
{
    double min = 0, median = 0, max = 0;
};

Stats statsOf(std::vector<double> values)
{
    Stats stats;
    if (values.empty()) {
        return stats;
    }
    std::sort(values.begin(), values.end());
    stats.min = values.front();
    stats.max = values.back();
    stats.median = values[values.size() / 2];
    return stats;
}

void printStats(const char *what, const std::vector<double> &values, const char *unit)
{
    const Stats stats = statsOf(values);
    std::printf("%-58s median %9.3f %s  (min %.3f, max %.3f, n=%zu)\n", what, stats.median, unit, stats.min,
                stats.max, values.size());
}

// Milliseconds since midnight of a log time stamp "hh:mm:ss:zzz", or -1.
int stampOf(const QByteArray &line)
{
    static const QRegularExpression stamp(
        QStringLiteral("^\\w+: \\[  \"(\\d\\d):(\\d\\d):(\\d\\d):(\\d\\d\\d)\""));
    const QRegularExpressionMatch match = stamp.match(QString::fromLatin1(line.left(40)));
    if (!match.hasMatch()) {
        return -1;
    }
    return ((match.captured(1).toInt() * 60 + match.captured(2).toInt()) * 60 + match.captured(3).toInt()) *
               1000 +
           match.captured(4).toInt();
}

// Runs the event loop until the condition holds. Unlike QTest::qWaitFor it never sleeps between rounds, so
// every event is handled (and time-stamped) as it comes and the process's output is drained at full speed.
template <typename Condition> bool waitUntil(Condition condition, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer wake;
    wake.start(50);
    while (!condition()) {
        if (elapsed.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// One process run in its own folders, with the server it connects to.
class Run : public QObject
{
public:
    Run(const QString &root, const QString &name) : folder(root + QLatin1Char('/') + name)
    {
        QDir().mkpath(folder + QStringLiteral("/tmp"));
        makeLogFolders(folder + QStringLiteral("/data"));
        QDir().mkpath(folder + QStringLiteral("/registry"));
        QFile registry(folder + QStringLiteral("/registry/registry64.ini"));
        if (registry.open(QIODevice::WriteOnly)) {
            registry.write(QByteArray("[") + Veltrano::kSdkRegistryKey + "]\n" + Veltrano::kSdkRegistryValue +
                           "=" VELTRANO_EPSDK_DIR "/\n");
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), folder + QStringLiteral("/tmp"));
        environment.insert(QStringLiteral("XDG_DATA_DIRS"), folder + QStringLiteral("/data"));
        environment.insert(QStringLiteral("VELTRANO_REGISTRY_DIR"), folder + QStringLiteral("/registry"));
        process.setProcessEnvironment(environment);
        // Standard output goes through a fifo that a thread of this program reads as fast as it comes (the
        // process blocks on a full pipe while it holds its log lock), noting the time of each tick line.
        clock.start();
        fifoPath = QFile::encodeName(folder + QStringLiteral("/stdout.fifo"));
        ::mkfifo(fifoPath.constData(), 0600);
        process.setStandardOutputFile(QFile::decodeName(fifoPath));
        reader = std::thread([this]() { readOutput(); });
        connect(&process, &QProcess::readyReadStandardError, this,
                [this]() { process.readAllStandardError(); });
        connect(&server, &QLocalServer::newConnection, this, [this]() {
            if (QLocalSocket *socket = server.nextPendingConnection()) {
                client = socket;
                connect(socket, &QLocalSocket::readyRead, this, [this]() { readFrames(); });
                readFrames();
            }
        });
        const QString path = folder + QStringLiteral("/tmp/") + QString::fromLatin1(Veltrano::kServerName);
        QLocalServer::removeServer(path);
        server.listen(path);
    }
    ~Run() override
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        // A reader still waiting for a writer (the process never started) is let go by a writer of our own.
        const int fd = ::open(fifoPath.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        }
        reader.join();
    }

    bool start()
    {
        nStartNs = clock.nsecsElapsed();
        process.start(QStringLiteral(VELTRANO_EXECUTABLE), QStringList());
        return process.waitForStarted(kTimeoutMs);
    }

    bool waitForFrames(int nCount)
    {
        return waitUntil([&]() { return int(frames.size()) >= nCount; }, kTimeoutMs);
    }

    bool send(const QString &text)
    {
        QByteArray frame;
        QDataStream out(&frame, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_0);
        out << text;
        return client && client->write(frame) == frame.size() && client->flush();
    }

    void terminate()
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        process.waitForFinished(kTimeoutMs);
    }

    struct Frame
    {
        QString text;
        qint64 nReceivedNs;
    };

    QString folder;
    QLocalServer server;
    QPointer<QLocalSocket> client;
    QProcess process;
    QElapsedTimer clock;
    std::vector<Frame> frames;
    qint64 nStartNs = 0;
    std::atomic<qint64> nTickNs{-1}; // arrival of the last "bytesAvailable: " line on standard output

    QString logFile() const
    {
        const QDir logs(folder + QStringLiteral("/data/QuorvaneAgent/logs"));
        return logs.filePath(logs.entryList(QDir::Files).value(0));
    }

private:
    void readOutput()
    {
        const int fd = ::open(fifoPath.constData(), O_RDONLY);
        if (fd < 0) {
            return;
        }
        std::vector<char> buffer(1 << 20);
        QByteArray carry;
        for (;;) {
            const ssize_t nRead = ::read(fd, buffer.data(), buffer.size());
            if (nRead < 0 && errno == EINTR) {
                continue;
            }
            if (nRead <= 0) {
                break;
            }
            const qint64 nNow = clock.nsecsElapsed();
            const QByteArray chunk = QByteArray::fromRawData(buffer.data(), int(nRead));
            const QByteArray seam = carry + chunk.left(kTickMarker.size());
            if (chunk.contains(kTickMarker) || seam.contains(kTickMarker)) {
                nTickNs = nNow;
            }
            carry = (carry + chunk.right(kTickMarker.size())).right(kTickMarker.size());
        }
        ::close(fd);
    }

    void readFrames()
    {
        qint64 nBytes = 0;
        while (client && (nBytes = wholeFrameBytes(*client)) >= 0) {
            const qint64 nNow = clock.nsecsElapsed();
            client->read(4);
            const QByteArray body = client->read(nBytes);
            QString text(int(nBytes / 2), Qt::Uninitialized);
            const uchar *bytes = reinterpret_cast<const uchar *>(body.constData());
            for (int i = 0; i < text.size(); ++i) {
                text[i] = QChar(ushort((bytes[2 * i] << 8) | bytes[2 * i + 1]));
            }
            frames.push_back(Frame{text, nNow});
        }
    }

    QByteArray fifoPath;
    std::thread reader;
};

// utime + stime of the process, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray text = stat.readAll();
    // The command name may hold blanks; the fields after it are counted from its closing parenthesis.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

QString echoCommand(const QString &data)
{
    QString escaped = data;
    escaped.replace(QLatin1String("\""), QLatin1String("\\\""));
    return QStringLiteral(R"({"dst":"BITDEFENDER_PW","module":"bench","func":"Run","data":"%1"})")
        .arg(escaped);
}

// Sends a command and waits for its reply; gives the cost from the tick that read it to the reply, and the
// whole time from send to reply.
bool timeCommand(Run &run, const QString &command, double &beyondTickMs, double &sendToReplyMs,
                 int &replyWallMs, QString *pReply = nullptr)
{
    const size_t nBefore = run.frames.size();
    run.nTickNs = -1;
    const qint64 nSentNs = run.clock.nsecsElapsed();
    if (!run.send(command) || !run.waitForFrames(int(nBefore) + 1)) {
        std::fprintf(stderr, "no reply\n");
        return false;
    }
    replyWallMs = QTime::currentTime().msecsSinceStartOfDay();
    const Run::Frame &reply = run.frames[nBefore];
    // The output thread may see the tick line a moment after the reply has been taken here.
    if (!waitUntil([&run]() { return run.nTickNs >= 0; }, kTimeoutMs)) {
        std::fprintf(stderr, "no tick line seen on standard output\n");
        return false;
    }
    beyondTickMs = double(reply.nReceivedNs - run.nTickNs) / 1e6;
    sendToReplyMs = double(reply.nReceivedNs - nSentNs) / 1e6;
    if (pReply) {
        *pReply = reply.text;
    }
    return true;
}

// Time stamps of the log lines of the last command in the log file, from its "bytesAvailable: " line on.
struct LineStamps
{
    int nTick = -1, nIncoming = -1, nRunResult = -1, nInvoke = -1, nSend = -1;
};

LineStamps lastCommandStamps(const QString &logFile)
{
    LineStamps stamps;
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return stamps;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const QByteArray head = line.left(200);
        const int nStamp = stampOf(head);
        if (head.contains(kTickMarker)) {
            stamps = LineStamps();
            stamps.nTick = nStamp;
        } else if (head.contains("BitDefenderProxy::getIncomingMessage: ")) {
            stamps.nIncoming = nStamp;
        } else if (head.contains("RUN SYNC COMMAND RESULT: ")) {
            stamps.nRunResult = nStamp;
        } else if (head.contains("invokeMethod sendToSvc: ")) {
            stamps.nInvoke = nStamp;
        } else if (head.contains("**  SEND: ")) {
            stamps.nSend = nStamp;
        }
    }
    return stamps;
}

// Child mode: one trace line with a payload of nMiB MiB through the installed handler, stdout being
// /dev/null and the log file a real file; prints the time on stderr.
int lineCost(int nMiB)
{
    setLogStandardOutput(std::make_shared<StdoutBacklog>());
    initLogFilePath();
    qInstallMessageHandler(logMessageHandler);
    const QString payload(nMiB * 1024 * 1024, QLatin1Char('x'));
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "SEND: ", payload);
        std::fprintf(stderr, "LINE %.3f\n", double(timer.nsecsElapsed()) / 1e6);
    }
    return 0;
}

bool measureLineCost(const QString &root, int nMiB, std::vector<double> &costs)
{
    const QString data = root + QStringLiteral("/linecost");
    makeLogFolders(data);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), data);
    child.setProcessEnvironment(environment);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(),
                QStringList{QStringLiteral("--line-cost"), QString::number(nMiB)});
    if (!child.waitForFinished(5 * kTimeoutMs)) {
        return false;
    }
    for (const QByteArray &line : child.readAllStandardError().split('\n')) {
        if (line.startsWith("LINE ")) {
            costs.push_back(line.mid(5).toDouble());
        }
    }
    return !costs.empty();
}

int fail(const char *what)
{
    std::fprintf(stderr, "FAILED: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--line-cost") == 0) {
        return lineCost(QByteArray(argv[2]).toInt());
    }
    QCoreApplication application(argc, argv);
    Options options;
    const QStringList arguments = QCoreApplication::arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &name = arguments.at(i);
        const int nValue = arguments.at(i + 1).toInt();
        if (name == QLatin1String("--runs")) {
            options.nRuns = std::max(1, nValue);
        } else if (name == QLatin1String("--commands")) {
            options.nCommands = std::max(1, nValue);
        } else if (name == QLatin1String("--big-runs")) {
            options.nBigRuns = std::max(0, nValue);
        } else if (name == QLatin1String("--big-mib")) {
            options.nBigMiB = std::max(1, nValue);
        } else if (name == QLatin1String("--idle-seconds")) {
            options.nIdleSeconds = std::max(1, nValue);
        } else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(name));
            return 2;
        }
    }

    // The private folders, the log file's among them, go under VELTRANO_BENCH_DIR if set (say, a tmpfs, to
    // take the file system's write-back out of the figures), else under /tmp.
    const QString qsBase = qEnvironmentVariable("VELTRANO_BENCH_DIR", QStringLiteral("/tmp"));
    QTemporaryDir root(qsBase + QStringLiteral("/vb-XXXXXX"));
    if (!root.isValid()) {
        return fail("no temporary folder");
    }
    std::printf("veltrano process benchmark: %s\n", VELTRANO_EXECUTABLE);

    // Start to greeting, each run a fresh process in fresh folders; the last one stays for the rest.
    std::vector<double> startMs;
    std::unique_ptr<Run> run;
    for (int i = 0; i < options.nRuns; ++i) {
        if (run) {
            run->terminate();
        }
        run = std::make_unique<Run>(root.path(), QStringLiteral("run%1").arg(i));
        if (!run->start() || !run->waitForFrames(1) || run->frames.front().text != kGreeting) {
            return fail("no greeting");
        }
        startMs.push_back(double(run->frames.front().nReceivedNs - run->nStartNs) / 1e6);
    }
    printStats("start to greeting", startMs, "ms");

    // Small synchronous commands.
    std::vector<double> smallBeyond, smallTotal, smallByLog;
    for (int i = 0; i < options.nCommands; ++i) {
        double beyondMs = 0, totalMs = 0;
        int nWallMs = 0;
        QString reply;
        const QString command = echoCommand(QStringLiteral("{\"op\":\"echo\",\"result\":{\"n\":%1}}").arg(i));
        if (!timeCommand(*run, command, beyondMs, totalMs, nWallMs, &reply) ||
            !reply.endsWith(QStringLiteral("\"data\":{\"n\":%1}}").arg(i))) {
            std::fprintf(stderr, "reply: %s\n", qPrintable(reply.left(300)));
            return fail("small command");
        }
        smallBeyond.push_back(beyondMs);
        smallTotal.push_back(totalMs);
        smallByLog.push_back(nWallMs - lastCommandStamps(run->logFile()).nTick);
    }
    printStats("small command: tick line to reply", smallBeyond, "ms");
    printStats("small command: same, from the log's time stamp (1 ms steps)", smallByLog, "ms");
    printStats("small command: send to reply (includes the tick wait)", smallTotal, "ms");

    // Idle: connected, nothing sent.
    const qint64 pid = run->process.processId();
    const qint64 nTicksBefore = cpuTicks(pid);
    QElapsedTimer idle;
    idle.start();
    QTest::qWait(options.nIdleSeconds * 1000);
    const double idleSeconds = double(idle.nsecsElapsed()) / 1e9;
    const qint64 nTicks = cpuTicks(pid) - nTicksBefore;
    const double cpuPercent = 100.0 * double(nTicks) / double(sysconf(_SC_CLK_TCK)) / idleSeconds;
    std::printf("%-58s %9lld KiB (anonymous %lld KiB, peak %lld KiB)\n",
                qPrintable(QStringLiteral("resident memory after %1 s idle").arg(options.nIdleSeconds)),
                procStatusKiB(QString::number(pid), "VmRSS"), procStatusKiB(QString::number(pid), "RssAnon"),
                procStatusKiB(QString::number(pid), "VmHWM"));
    std::printf("%-58s %9.4f %%  (%lld ticks of 1/%ld s)\n", "idle CPU", cpuPercent, nTicks,
                sysconf(_SC_CLK_TCK));

    // Large replies.
    const qint64 nBigBytes = qint64(options.nBigMiB) * 1024 * 1024;
    std::vector<double> bigBeyond, lineIncoming, lineRun, lineInvoke, lineSendOn;
    for (int i = 0; i < options.nBigRuns; ++i) {
        double beyondMs = 0, totalMs = 0;
        int nWallMs = 0;
        QString reply;
        const QString command = echoCommand(QStringLiteral("{\"op\":\"big\",\"size\":%1}").arg(nBigBytes));
        if (!timeCommand(*run, command, beyondMs, totalMs, nWallMs, &reply)) {
            return fail("large command");
        }
        if (reply.size() < nBigBytes) {
            return fail("large reply cut short");
        }
        reply.clear();
        bigBeyond.push_back(beyondMs);
        const LineStamps stamps = lastCommandStamps(run->logFile());
        lineIncoming.push_back(stamps.nRunResult - stamps.nIncoming);
        lineRun.push_back(stamps.nInvoke - stamps.nRunResult);
        lineInvoke.push_back(stamps.nSend - stamps.nInvoke);
        lineSendOn.push_back(nWallMs - stamps.nSend);
    }
    if (options.nBigRuns > 0) {
        const QByteArray size = QByteArray::number(options.nBigMiB) + " MiB";
        printStats(("large command (" + size + "): tick line to reply").constData(), bigBeyond, "ms");
        printStats("  log: incoming line + RunSync (1 ms steps)", lineIncoming, "ms");
        printStats("  log: RUN SYNC line + add-data + serialize", lineRun, "ms");
        printStats("  log: \"invokeMethod sendToSvc: \" line + queue hop", lineInvoke, "ms");
        printStats("  log: \"SEND: \" line + frame + write + receive", lineSendOn, "ms");
        std::printf("%-58s %9lld KiB (peak %lld KiB)\n", "resident memory after the large replies",
                    procStatusKiB(QString::number(pid), "VmRSS"),
                    procStatusKiB(QString::number(pid), "VmHWM"));
        std::vector<double> lineMs;
        if (measureLineCost(root.path(), options.nBigMiB, lineMs)) {
            printStats(("one trace line with a " + size + " text part (stdout /dev/null)").constData(),
                       lineMs, "ms");
        }
    }

    run->terminate();
    std::printf("exit code on SIGTERM: %d\n", run->process.exitCode());
    return 0;
}
