// Inbound frames of 1 KiB, 1 MiB and 64 MiB through the real local socket into IpcProxy: the time from the
// start of the heartbeat tick that reads a frame to its delivery to a worker, and the peak memory.
//
//   bench_ipcproxy                      runs every size, each in a child process of its own, prints a table
//   bench_ipcproxy --measure SIZE N     receives N frames of SIZE bytes and prints one RESULT line
//   bench_ipcproxy --serve SIZE N       the sending service used by --measure
#include "procstatus.h"

#include "baseveltrano.h"
#include "ipcproxy.h"
#include "processcontext.h"
#include "veltranoconstants.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A bare name, which Qt resolves under the temporary folder, so the sender and the receiver meet
// only if both run with the same TMPDIR.
const QString kServerName = QString::fromLatin1(Veltrano::kServerName);
const QString kWorkerKey = QStringLiteral("BITDEFENDER_PW");
const int kHeartbeatMs = 20;

// A command text whose frame (4 count bytes + 2 bytes per character) is exactly nFrameBytes long.
QString commandOfFrameSize(qint64 nFrameBytes)
{
    // For 1024 bytes there are (1024 - 4) / 2 = 510 characters: 32 of head, 2 of tail and 476 of
    // padding. The size has to be even and at least 72 bytes to be met exactly.
    const QString head = QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"data\":\"");
    const QString tail = QStringLiteral("\"}");
    const int nChars = int((nFrameBytes - 4) / 2);
    return head + QString(nChars - head.size() - tail.size(), QLatin1Char('x')) + tail;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// ---- sending side (a process of its own, so its buffers do not count) ----

int serve(qint64 nFrameBytes, int nFrames)
{
    QLocalServer server;
    // A socket file left behind by a process that died would make listen() fail.
    QLocalServer::removeServer(kServerName);
    if (!server.listen(kServerName)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    // Encoded once, before LISTENING is printed, so building the frame takes no part in the timed
    // exchange.
    QByteArray frame;
    {
        QDataStream out(&frame, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_0);
        out << commandOfFrameSize(nFrameBytes);
    }
    // measure() blocks on this line before it creates its workers. Standard output is a pipe there
    // and fully buffered, so without the flush the line would stay in this process.
    std::printf("LISTENING\n");
    std::fflush(stdout);
    if (!server.waitForNewConnection(60000)) {
        return 1;
    }
    QLocalSocket *pSocket = server.nextPendingConnection();
    QDataStream in(pSocket);
    in.setVersion(QDataStream::Qt_5_0);
    for (int i = 0; i < nFrames; ++i) {
        pSocket->write(frame);
        // No event loop runs in this process; write() may only queue the bytes, and the wait calls
        // push them out.
        while (pSocket->bytesToWrite() > 0) {
            if (!pSocket->waitForBytesWritten(60000)) {
                return 1;
            }
        }
        // One acknowledgement per delivered frame, so that only one frame is in flight at a time.
        for (;;) {
            // An incomplete string makes commitTransaction() fail and rewinds the stream, so the
            // next round decodes from the start of the string again with more bytes at hand.
            in.startTransaction();
            QString ack;
            in >> ack;
            if (in.commitTransaction()) {
                break;
            }
            if (!pSocket->waitForReadyRead(60000)) {
                return 1;
            }
        }
    }
    pSocket->disconnectFromServer();
    return 0;
}

// ---- receiving side ----

class TimedIpcProxy : public IpcProxy
{
    Q_OBJECT

public:
    TimedIpcProxy(int heartBeatInterval, QObject *parent) : IpcProxy(heartBeatInterval, parent) {}

    // Rewritten on every tick, so at delivery it holds the start of the latest one, however many
    // ticks the frame took.
    Clock::time_point tickStart;
    // The first tick that found bytes of the frame now being received.
    Clock::time_point firstSeen;
    // Set by the tick that sets firstSeen and cleared by TimingWorker on delivery. While it is
    // true, later ticks leave firstSeen alone.
    bool bReceiving = false;

protected:
    void timerEvent(QTimerEvent *event) override
    {
        // Taken before the base handler runs, so that the handler's reading and decoding count.
        tickStart = Clock::now();
        if (!bReceiving) {
            // The check has to come before the base handler, which may consume the bytes it looks
            // for.
            QLocalSocket *pSocket = socket();
            if (pSocket && pSocket->bytesAvailable() > 0) {
                firstSeen = tickStart;
                bReceiving = true;
            }
        }
        IpcProxy::timerEvent(event);
    }
};

// Notes how long after the start of its tick each frame arrived and acknowledges it.
class TimingWorker : public BaseVeltrano
{
    Q_OBJECT

public:
    TimingWorker(int heartBeatInterval, QObject *parent)
        : BaseVeltrano(QStringLiteral("TIMING"), parent, heartBeatInterval)
    {}

    // Derives two times from the proxy's time points. If ticks start at 0, 20 and 40 ms, the first
    // one sees bytes and the frame arrives at 43 ms, the tick time is 3 ms and the receive time 43
    // ms.
    void getIncomingMessage(QString msg) override
    {
        const auto now = Clock::now();
        // Depends on measure() having registered a TimedIpcProxy under this key and having set
        // workerManager before the workers start.
        auto *pIpc = qobject_cast<TimedIpcProxy *>(
            ProcessContext::instance().workerManager->findWorker(QStringLiteral("IPC_PW")));
        {
            QMutexLocker locker(&mutex);
            durationsMs.push_back(std::chrono::duration<double, std::milli>(now - pIpc->tickStart).count());
            receiveMs.push_back(std::chrono::duration<double, std::milli>(now - pIpc->firstSeen).count());
            pIpc->bReceiving = false;
        }
        Q_UNUSED(msg);
        // Counted after the times are stored, so a count of n seen by measure() means that n
        // entries are in both vectors.
        ++nDelivered;
        // Queued, so the acknowledgement goes out from the proxy's event loop after this handler
        // has returned, outside the time just taken. The sender holds back the next frame until it
        // arrives.
        QMetaObject::invokeMethod(pIpc, "slot_SendToSvc", Qt::QueuedConnection,
                                  Q_ARG(QString, QStringLiteral("ack")));
    }

    // Returns a copy made under the lock, since the caller is on another thread than the one that
    // appends.
    std::vector<double> durations()
    {
        QMutexLocker locker(&mutex);
        return durationsMs;
    }
    std::vector<double> receiveTimes()
    {
        QMutexLocker locker(&mutex);
        return receiveMs;
    }

    // Atomic because measure() polls it without taking the mutex.
    std::atomic<int> nDelivered{0};

private:
    QMutex mutex;
    std::vector<double> durationsMs;
    std::vector<double> receiveMs;
};

// Discards Qt's log messages, which keeps the cost of writing them out of the measured times.
void quietHandler(QtMsgType, const QMessageLogContext &, const QString &) {}

int measure(const QString &qsSelf, qint64 nFrameBytes, int nFrames)
{
    qInstallMessageHandler(quietHandler);
    // TMPDIR must be set before the sender starts, because the child inherits it and both ends
    // derive the socket path from it. The folder is removed when this function returns.
    QTemporaryDir tempDir(QStringLiteral("/tmp/vbench-XXXXXX"));
    qputenv("TMPDIR", QFile::encodeName(tempDir.path()));

    QProcess sender;
    sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sender.start(qsSelf, {QStringLiteral("--serve"), QString::number(nFrameBytes), QString::number(nFrames)});
    // Waiting for the line ensures that the server is listening before the proxy is started.
    if (!sender.waitForReadyRead(60000) || !sender.readLine().startsWith("LISTENING")) {
        std::fprintf(stderr, "sender did not come up\n");
        return 1;
    }

    auto *pManager = new VeltranoWorkerManager;
    ProcessContext::instance().workerManager = pManager;
    auto *pIpc = pManager->addWorker<TimedIpcProxy>(QStringLiteral("IPC_PW"));
    pIpc->setHeartBeatInterval(kHeartbeatMs);
    auto *pWorker = pManager->addWorker<TimingWorker>(kWorkerKey);
    pWorker->setHeartBeatInterval(0);

    // Read once the workers exist but before they start, followed directly by the peak reset, so
    // the later peak covers starting them and receiving the frames, not the setup above.
    const qint64 nBaselineKiB = procStatusKiB(QStringLiteral("self"), "VmRSS");
    const bool bPeakReset = resetPeakMemory();
    pManager->initWorkers();
    pManager->startWorkers();

    // Also ends when the sender exits, so a failed sender does not hang the run; the count check
    // further down then reports the missing frames.
    while (pWorker->nDelivered.load() < nFrames && sender.state() == QProcess::Running) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    // The sender exits after it has read the last acknowledgement, which is still queued when the
    // loop ends. Stopping the workers first could lose it.
    sender.waitForFinished(60000);
    const qint64 nPeakKiB = procStatusKiB(QStringLiteral("self"), "VmHWM");

    pManager->stopWorkers();
    // Copied after the workers have stopped and before the manager is deleted; pWorker is not used
    // after that.
    std::vector<double> durations = pWorker->durations();
    std::vector<double> receiveTimes = pWorker->receiveTimes();
    delete pManager;
    ProcessContext::instance().workerManager = nullptr;
    if (int(durations.size()) != nFrames) {
        std::fprintf(stderr, "only %d of %d frames delivered\n", int(durations.size()), nFrames);
        return 1;
    }
    // Sorting puts the minimum first, the maximum last and the median at size / 2: index 10 of 20
    // frames, the upper of the two middle ones, or index 2 of 5.
    std::sort(durations.begin(), durations.end());
    std::sort(receiveTimes.begin(), receiveTimes.end());
    // runAll() reads these ten fields by position, so a change here needs the same change there.
    // The last one, whether the peak reset worked, is not shown in its table.
    std::printf("RESULT %lld %d %.3f %.3f %.3f %.3f %lld %lld %d\n", static_cast<long long>(nFrameBytes),
                nFrames, durations[durations.size() / 2], durations.front(), durations.back(),
                receiveTimes[receiveTimes.size() / 2], static_cast<long long>(nBaselineKiB),
                static_cast<long long>(nPeakKiB), bPeakReset ? 1 : 0);
    return 0;
}

// One child's RESULT line, parsed.
struct Result
{
    qint64 nFrameBytes = 0;
    int nFrames = 0;
    double medianMs = 0, minMs = 0, maxMs = 0;
    double receiveMs = 0; // median, from the first tick that saw the frame's bytes to its delivery
    qint64 nBaselineKiB = 0, nPeakKiB = 0;
};

int runAll(const QString &qsSelf)
{
    // The order matters: the summary at the end takes index 1 as the 1 MiB run and index 2 as the
    // 64 MiB run.
    const QList<QPair<qint64, int>> runs{{1024, 20}, {1024 * 1024, 20}, {64 * 1024 * 1024, 5}};
    QList<Result> results;
    for (const auto &run : runs) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(qsSelf,
                    {QStringLiteral("--measure"), QString::number(run.first), QString::number(run.second)});
        // Allows ten minutes a run. On an early return the QProcess destructor kills a child that
        // is still running.
        if (!child.waitForFinished(600000) || child.exitCode() != 0) {
            std::fprintf(stderr, "run of %lld bytes failed\n", static_cast<long long>(run.first));
            return 1;
        }
        const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
        // Anything else on the child's standard output changes the field count and fails the run,
        // so diagnostics have to go to standard error.
        if (fields.size() != 10 || fields[0] != "RESULT") {
            std::fprintf(stderr, "unexpected output of the run of %lld bytes\n",
                         static_cast<long long>(run.first));
            return 1;
        }
        Result result;
        result.nFrameBytes = fields[1].toLongLong();
        result.nFrames = fields[2].toInt();
        result.medianMs = fields[3].toDouble();
        result.minMs = fields[4].toDouble();
        result.maxMs = fields[5].toDouble();
        result.receiveMs = fields[6].toDouble();
        result.nBaselineKiB = fields[7].toLongLong();
        result.nPeakKiB = fields[8].toLongLong();
        results << result;
    }

    std::printf("%-8s %6s %10s %18s %12s %12s %10s %11s\n", "frame", "frames", "tick ms", "tick min-max ms",
                "receive ms", "base KiB", "peak KiB", "growth/size");
    for (const Result &r : results) {
        // KiB are turned into bytes first: a growth of 196608 KiB for a 64 MiB frame is 201326592
        // / 67108864 = 3.00.
        const double growthRatio = double(r.nPeakKiB - r.nBaselineKiB) * 1024.0 / double(r.nFrameBytes);
        char range[64];
        std::snprintf(range, sizeof(range), "%.3f-%.3f", r.minMs, r.maxMs);
        const QString size = r.nFrameBytes >= 1024 * 1024 ? QStringLiteral("%1 MiB").arg(r.nFrameBytes >> 20)
                                                          : QStringLiteral("%1 KiB").arg(r.nFrameBytes >> 10);
        std::printf("%-8s %6d %10.3f %18s %12.3f %12lld %10lld %11.2f\n", qPrintable(size), r.nFrames,
                    r.medianMs, range, r.receiveMs, static_cast<long long>(r.nBaselineKiB),
                    static_cast<long long>(r.nPeakKiB), growthRatio);
    }
    // A cost strictly proportional to the size would give 64, the ratio of the two frame sizes.
    const double linearity = results[2].medianMs / results[1].medianMs;
    const double largeGrowth =
        double(results[2].nPeakKiB - results[2].nBaselineKiB) * 1024.0 / double(results[2].nFrameBytes);
    std::printf("\n64 MiB / 1 MiB time: %.1f (target at most 100)\n", linearity);
    std::printf("64 MiB peak growth / frame size: %.2f (target under 12)\n", largeGrowth);
    return 0;
}

} // namespace

// Picks one of three roles by the arguments. The parent starts this same executable with
// --measure, and that child starts it with --serve; arguments that fit no role end with exit code
// 2.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QString qsSelf = QCoreApplication::applicationFilePath();
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--serve")) {
        return serve(arguments[2].toLongLong(), arguments[3].toInt());
    }
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--measure")) {
        return measure(qsSelf, arguments[2].toLongLong(), arguments[3].toInt());
    }
    if (arguments.size() == 1) {
        return runAll(qsSelf);
    }
    std::fprintf(stderr, "usage: %s [--measure SIZE COUNT | --serve SIZE COUNT]\n", qPrintable(arguments[0]));
    return 2;
}

#include "bench_ipcproxy.moc"
