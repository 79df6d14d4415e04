// Throughput and memory of the notification road: product events fired on the stand-in SDK's threads,
// forwarded under the critical section, turned into signals by the adapter, wrapped into envelopes by the
// antivirus worker and written by the IPC worker to a local server in this process, which reads every
// frame. The log goes through the program's own file logger.
//
//   notification_bench [--burst N] [--rate EVENTS_PER_SECOND] [--seconds S] [--frames N] [--lines N] [--echo]
//
// First the two costs that bound the road, in this process: the bare transport (N frames of 100 characters
// written one way through a QLocalSocket to the same server, no logging) and one log line (N times one write
// to a file in the log folder kept open, as the handler does for every line; open, append and close for
// each, as it did before, beside it). Their sum per event gives the ceiling 1 / (t_frame + t_line) for the
// burst. Beside it the machine's floor (see iofloor.h), measured in the same run.
// Then a burst of N events (default 100000) as fast as 8 SDK threads fire them, then a steady run at the
// given offered rate (default 10000/s) for S seconds (default 20), in batches every 10 ms, sampling VmRSS.
// The burst's rate counts the events that arrived, and the CPU each of the bridge's threads spent on it is
// printed per event arrived.
// The log lines normally echoed to standard output go to /dev/null unless --echo is given; the log file
// is written as in production.
#include "droplines.h"
#include "iofloor.h"
#include "procstatus.h"
#include "threadcpu.h"

#include "bitdefenderproxy.h"
#include "ipcproxy.h"
#include "logoutput.h"
#include "processcontext.h"
#include "stdoutbacklog.h"
#include "veltranoconstants.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QVector>

#include <QDataStream>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

const QByteArray kSdkSection = QByteArray("[") + Veltrano::kSdkRegistryKey + "]\n";

FILE *report = stdout;

// The service's end: counts whole frames of every connection and tells run results (kind "2") from
// product events ("1").
class Service
{
public:
    bool listen()
    {
        QLocalServer::removeServer(QString::fromLatin1(Veltrano::kServerName));
        return server.listen(QString::fromLatin1(Veltrano::kServerName));
    }

    void accept()
    {
        QObject::connect(&server, &QLocalServer::newConnection, [this]() {
            while (QLocalSocket *pPeer = server.nextPendingConnection()) {
                QObject::connect(pPeer, &QLocalSocket::readyRead, [this, pPeer]() { read(pPeer); });
                QObject::connect(pPeer, &QLocalSocket::disconnected, [this, pPeer]() {
                    pending.remove(pPeer);
                    pPeer->deleteLater();
                });
                read(pPeer);
            }
        });
    }

    long nFrames = 0;
    long nEvents = 0;
    long nRunResults = 0;

private:
    void read(QLocalSocket *pPeer)
    {
        QByteArray &buffer = pending[pPeer];
        buffer += pPeer->readAll();
        int nPos = 0;
        static const QByteArray kindMark = QByteArray::fromRawData("\0|\0", 3);
        while (buffer.size() - nPos >= 4) {
            quint32 nCount = 0;
            for (int i = 0; i < 4; ++i) {
                nCount = (nCount << 8) | quint8(buffer[nPos + i]);
            }
            if (nCount == 0xffffffffu) {
                nPos += 4;
                ++nFrames;
                continue;
            }
            if (quint32(buffer.size() - nPos - 4) < nCount) {
                break;
            }
            // The kind follows the first "|" of the command: UTF-16BE "|" then the digit.
            const int nBar = buffer.indexOf(kindMark, nPos + 4);
            if (nBar >= 0 && nBar + 3 < nPos + 4 + int(nCount)) {
                const char kind = buffer[nBar + 3];
                nEvents += kind == '1' ? 1 : 0;
                nRunResults += kind == '2' ? 1 : 0;
            }
            ++nFrames;
            nPos += 4 + int(nCount);
        }
        buffer.remove(0, nPos);
    }

    // Declared first, so it outlives the server: the server's sockets report their disconnection to it as
    // they are destroyed with the server.
    QHash<QLocalSocket *, QByteArray> pending;
    QLocalServer server;
};

QString eventsCommand(int nThreads, int nCount)
{
    return QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"async\":\"true\",\"data\":"
                          "\"{\\\"op\\\":\\\"events\\\",\\\"threads\\\":%1,\\\"count\\\":%2}\"}")
        .arg(nThreads)
        .arg(nCount);
}

// Queues a command to the antivirus worker's handler on the IPC worker's thread, as a read frame does.
void postCommand(IpcProxy *pIpc, BitDefenderProxy *pAv, const QString &text)
{
    QMetaObject::invokeMethod(
        pIpc, [pAv, text]() { pAv->getIncomingMessage(text); }, Qt::QueuedConnection);
}

// Runs the event loop until at least one event has been handled. processEvents with a time limit never
// waits (it drops WaitForMoreEvents), so a loop around it would keep a core busy beside the bridge's
// threads; this one sleeps until an event comes, or the waker's next tick, at most 50 ms away.
void waitForEvents()
{
    static QTimer *pWaker = nullptr;
    if (!pWaker) {
        pWaker = new QTimer(QCoreApplication::instance());
        pWaker->start(50);
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Runs the event loop until done() or until the service has read no frame for nStallMs (a run result that
// was dropped never comes). Returns done(); lastFrameSeconds is when, on timer, the last frame came.
bool runUntilDoneOrStalled(const Service &service, const std::function<bool()> &done, int nStallMs,
                           const QElapsedTimer &timer, double &lastFrameSeconds)
{
    long nFramesSeen = service.nFrames;
    QElapsedTimer sinceFrame;
    sinceFrame.start();
    lastFrameSeconds = timer.nsecsElapsed() / 1e9;
    while (!done()) {
        if (service.nFrames != nFramesSeen) {
            nFramesSeen = service.nFrames;
            lastFrameSeconds = timer.nsecsElapsed() / 1e9;
            sinceFrame.restart();
        } else if (sinceFrame.elapsed() > nStallMs) {
            return false;
        }
        waitForEvents();
    }
    lastFrameSeconds = timer.nsecsElapsed() / 1e9;
    return true;
}

// The first line of the log file that holds marker, waiting up to nTimeoutMs for it (drop lines are
// logged on the antivirus worker's ticks); empty if none came.
QByteArray awaitLogLine(const QByteArray &marker, int nTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QFile log(logFilePath());
        if (log.open(QIODevice::ReadOnly)) {
            const QByteArray content = log.readAll();
            const int nAt = content.indexOf(marker);
            if (nAt >= 0) {
                const int nStart = content.lastIndexOf('\n', nAt) + 1;
                const int nEnd = content.indexOf('\n', nAt);
                return content.mid(nStart, nEnd < 0 ? -1 : nEnd - nStart);
            }
        }
        if (timer.elapsed() > nTimeoutMs) {
            return QByteArray();
        }
        waitForEvents();
    }
}

// The id of the thread that runs pWorker's slots.
qint64 workerThreadId(QObject *pWorker)
{
    qint64 tid = -1;
    QMetaObject::invokeMethod(
        pWorker, []() { return currentThreadId(); }, Qt::BlockingQueuedConnection, &tid);
    return tid;
}

// CPU per event of each of the bridge's threads over a run, from two looks at the kernel's accounting.
// The SDK's threads of a burst have ended by its end: what the process spent beyond its live threads is
// theirs (and that of any other thread that ended meanwhile). The main thread is the service, not the
// bridge.
void reportThreadCpu(const char *label, const QMap<qint64, ThreadCpu> &before, qint64 nProcessBefore,
                     const QMap<qint64, ThreadCpu> &after, qint64 nProcessAfter, qint64 tidAv, qint64 tidIpc,
                     long nEvents)
{
    const qint64 tidMain = qint64(getpid());
    const double perEvent = nEvents > 0 ? 1e-3 / nEvents : 0;
    qint64 nLiveNs = 0;
    qint64 nBridgeNs = 0;
    QStringList parts;
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        const qint64 nNs = it.value().nNs - before.value(it.key()).nNs;
        nLiveNs += nNs;
        if (it.key() == tidMain || nNs <= 0) {
            continue;
        }
        nBridgeNs += nNs;
        const QString who = it.key() == tidAv    ? QStringLiteral("antivirus worker")
                            : it.key() == tidIpc ? QStringLiteral("IPC worker")
                                                 : QStringLiteral("thread %1").arg(it.key());
        parts << QStringLiteral("%1 (%2) %3")
                     .arg(who, QString::fromLatin1(it.value().name))
                     .arg(nNs * perEvent, 0, 'f', 3);
    }
    const qint64 nEndedNs = (nProcessAfter - nProcessBefore) - nLiveNs;
    nBridgeNs += nEndedNs;
    const qint64 nServiceNs = after.value(tidMain).nNs - before.value(tidMain).nNs;
    std::fprintf(report, "%s: CPU us an event: %s; SDK threads and others that ended %.3f\n", label,
                 qPrintable(parts.join(QStringLiteral("; "))), nEndedNs * perEvent);
    std::fprintf(report,
                 "%s: CPU us an event summed over the bridge's threads %.3f (service, main thread: %.3f)\n",
                 label, nBridgeNs * perEvent, nServiceNs * perEvent);
}

bool runUntil(const std::function<bool()> &done, int nTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > nTimeoutMs) {
            return false;
        }
        waitForEvents();
    }
    return true;
}

// The bare transport: nFrames frames of a 100-character text from a thread of their own through a
// QLocalSocket to the service, each built with QDataStream (Qt_5_0), written and waited for as the IPC
// worker does, no logging. Returns the seconds from the first write until the service has read them all.
double timeTransport(Service &service, int nFrames)
{
    const long nBefore = service.nFrames;
    const QString text(100, QLatin1Char('t'));
    QElapsedTimer timer;
    std::atomic<bool> bFailed{false};
    std::atomic<bool> bConnected{false};
    std::thread sender([&]() {
        QLocalSocket socket;
        socket.connectToServer(QStringLiteral("bitdefender_ipc"));
        if (!socket.waitForConnected(10000)) {
            bFailed = true;
            return;
        }
        bConnected = true;
        for (int i = 0; i < nFrames; ++i) {
            QByteArray frame;
            QDataStream out(&frame, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_5_0);
            out << text;
            socket.write(frame);
            while (socket.bytesToWrite() > 0) {
                if (!socket.waitForBytesWritten(30000)) {
                    bFailed = true;
                    return;
                }
            }
        }
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState) {
            socket.waitForDisconnected(10000);
        }
    });
    runUntil([&]() { return bConnected || bFailed; }, 10000);
    timer.start();
    const bool bAll = runUntil([&]() { return bFailed || service.nFrames - nBefore >= nFrames; }, 600000);
    const double seconds = timer.nsecsElapsed() / 1e9;
    sender.join();
    return bAll && !bFailed ? seconds : -1;
}

// One log line nLines times: open for append, write, close; and written to the file kept open, as the
// handler writes it. Returns the seconds of each, in a file of its own in the log folder.
QPair<double, double> timeLines(int nLines)
{
    const QString path = QFileInfo(logFilePath()).absolutePath() + QStringLiteral("/linecost.log");
    const QByteArray line =
        "Debug: [  \"12:34:56:789\"  ]  qtstatic/veltrano/ipcproxy  ( 205 )   **  SEND:  \"{\\\"user\\\":"
        "\\\"BITDEFENDER_PW\\\", \\\"command\\\":\\\"BITDEFENDER_PW|1\\\", \\\"data\\\":{\\\"data\\\":"
        "{\\\"i\\\":12345,\\\"thread\\\":3},\\\"name\\\":\\\"product-event\\\"}}\"\n";
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < nLines; ++i) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            file.write(line);
            file.close();
        }
    }
    const double reopened = timer.nsecsElapsed() / 1e9;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return qMakePair(reopened, -1.0);
    }
    timer.restart();
    for (int i = 0; i < nLines; ++i) {
        file.write(line);
        file.flush();
    }
    const double kept = timer.nsecsElapsed() / 1e9;
    file.close();
    QFile::remove(path);
    return qMakePair(reopened, kept);
}
} // namespace

int main(int argc, char *argv[])
{
    int nBurst = 100000;
    int nRate = 10000;
    int nSeconds = 20;
    int nFrames = 100000;
    int nLines = 50000;
    bool bEcho = false;
    for (int i = 1; i < argc; ++i) {
        const bool bHasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--burst") && bHasValue) {
            nBurst = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--rate") && bHasValue) {
            nRate = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--seconds") && bHasValue) {
            nSeconds = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--frames") && bHasValue) {
            nFrames = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--lines") && bHasValue) {
            nLines = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--echo")) {
            bEcho = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--burst N] [--rate EVENTS_PER_SECOND] [--seconds S] [--frames N] "
                         "[--lines N] [--echo]\n",
                         argv[0]);
            return 2;
        }
    }
    const int nThreads = 8;
    const int nBatchesPerSecond = 100;
    const int nPerThreadBatch = std::max(1, nRate / nBatchesPerSecond / nThreads);
    const int nOffered = nPerThreadBatch * nThreads * nBatchesPerSecond;

    // Private folders: the socket (TMPDIR), the registry stand-in and the log (XDG_DATA_DIRS).
    QByteArray pattern("/tmp/vbench-XXXXXX");
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const QString qsDir = QFile::decodeName(pattern);
    qputenv("TMPDIR", pattern);
    qputenv("XDG_DATA_DIRS", pattern + "/data");
    qputenv("VELTRANO_REGISTRY_DIR", pattern + "/reg");
    QDir().mkpath(qsDir + QStringLiteral("/reg"));
    {
        QFile registry(qsDir + QStringLiteral("/reg/registry64.ini"));
        if (!registry.open(QIODevice::WriteOnly)) {
            return 1;
        }
        registry.write(kSdkSection + Veltrano::kSdkRegistryValue + "=\"" VELTRANO_EPSDK_DIR "\"\n");
    }

    QCoreApplication app(argc, argv);
    setLogStandardOutput(std::make_shared<StdoutBacklog>());
    initLogFilePath();
    QDir().mkpath(QFileInfo(logFilePath()).absolutePath());
    qInstallMessageHandler(logMessageHandler);
    if (!bEcho) {
        std::fflush(stdout);
        report = fdopen(dup(STDOUT_FILENO), "w");
        const int nNull = open("/dev/null", O_WRONLY);
        dup2(nNull, STDOUT_FILENO);
        close(nNull);
    }

    Service service;
    if (!service.listen()) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    service.accept();

    // The two costs every event pays at least, measured before the workers run.
    const double transportSeconds = timeTransport(service, nFrames);
    if (transportSeconds < 0) {
        std::fprintf(stderr, "transport run failed\n");
        return 1;
    }
    const double frameUs = transportSeconds * 1e6 / nFrames;
    const QPair<double, double> lineSeconds = timeLines(nLines);
    const double lineUs = lineSeconds.second * 1e6 / nLines;
    const double ceiling = 1e6 / (frameUs + lineUs);
    std::fprintf(report,
                 "transport: %d frames of 100 characters in %.3f s = %.0f frames/s, %.2f us a frame\n",
                 nFrames, transportSeconds, nFrames / transportSeconds, frameUs);
    std::fprintf(report,
                 "log line: %.2f us a line to the file kept open (%.2f us with open, append, close)\n",
                 lineUs, lineSeconds.first * 1e6 / nLines);
    std::fprintf(report, "ceiling: 1 / (t_frame + t_line) = %.0f events/s\n", ceiling);
    const IoFloor floor = measureIoFloor(QFileInfo(logFilePath()).absolutePath(), std::max(nLines, 100000));
    if (!floor.isValid()) {
        std::fprintf(stderr, "floor run failed\n");
        return 1;
    }
    std::fprintf(
        report,
        "floor: %.3f us an event (file line %.3f, pipe line %.3f, socket frame %.3f) = %.0f events/s\n",
        floor.eventUs(), floor.fileLineUs, floor.pipeLineUs, floor.socketFrameUs, floor.eventsPerSecond());
    std::fflush(report);

    auto *pManager = new VeltranoWorkerManager;
    ProcessContext::instance().workerManager = pManager;
    IpcProxy *pIpc = pManager->addWorker<IpcProxy>(QStringLiteral("IPC_PW"));
    pIpc->setHeartBeatInterval(1000);
    BitDefenderProxy *pAv = pManager->addWorker<BitDefenderProxy>(QStringLiteral("BITDEFENDER_PW"));
    pAv->setHeartBeatInterval(2000);
    pManager->initWorkers();
    pManager->startWorkers();
    if (!runUntil([&]() { return service.nFrames >= 1; }, 10000)) {
        std::fprintf(stderr, "no greeting\n");
        return 1;
    }
    const long nBaseRss = procStatusKiB(QStringLiteral("self"), "VmRSS");

    const qint64 tidAv = workerThreadId(pAv);
    const qint64 tidIpc = workerThreadId(pIpc);

    // Burst. Its rate counts the events that arrived; a run result dropped at the bound ends the wait once
    // no frame has come for a while.
    const int nBurstPerThread = std::max(1, nBurst / nThreads);
    const long nBurstEvents = long(nBurstPerThread) * nThreads;
    const QMap<qint64, ThreadCpu> burstCpuBefore = liveThreadCpu();
    const qint64 nProcessBefore = processCpuNs();
    QElapsedTimer burstTimer;
    burstTimer.start();
    postCommand(pIpc, pAv, eventsCommand(nThreads, nBurstPerThread));
    double burstSeconds = 0;
    const bool bBurstEnded = runUntilDoneOrStalled(
        service, [&]() { return service.nRunResults >= 1; }, 3000, burstTimer, burstSeconds);
    const QMap<qint64, ThreadCpu> burstCpuAfter = liveThreadCpu();
    const qint64 nProcessAfter = processCpuNs();
    const long nBurstPeak = procStatusKiB(QStringLiteral("self"), "VmHWM");
    const long nBurstArrived = service.nEvents;
    std::fprintf(report, "burst: %ld events asked of %d SDK threads, %ld arrived in %.3f s = %.0f events/s\n",
                 nBurstEvents, nThreads, nBurstArrived, burstSeconds, nBurstArrived / burstSeconds);
    if (!bBurstEnded) {
        const QByteArray line = awaitLogLine("RUN RESULTS DROPPED", 15000);
        std::fprintf(report, "burst: its run result never arrived (%s); timed to the last frame\n",
                     line.isEmpty() ? "no drop line for it in the log" : line.constData());
    }
    std::fprintf(report, "burst: RSS before %ld KiB, peak (VmHWM) %ld KiB\n", nBaseRss, nBurstPeak);
    std::fprintf(report, "burst: %.1f %% of the ceiling (%.0f of %.0f events/s)\n",
                 100.0 * nBurstArrived / burstSeconds / ceiling, nBurstArrived / burstSeconds, ceiling);
    std::fprintf(report, "burst: %.1f %% of the floor (%.0f of %.0f events/s)\n",
                 100.0 * nBurstArrived / burstSeconds / floor.eventsPerSecond(), nBurstArrived / burstSeconds,
                 floor.eventsPerSecond());
    reportThreadCpu("burst", burstCpuBefore, nProcessBefore, burstCpuAfter, nProcessAfter, tidAv, tidIpc,
                    nBurstArrived);
    std::fflush(report);

    // Steady run: a batch every 10 ms, RSS sampled every 500 ms.
    const long nEventsBefore = service.nEvents;
    const long nRunsBefore = service.nRunResults;
    long nBatches = 0;
    QVector<long> rss;
    QTimer pacer;
    pacer.setTimerType(Qt::PreciseTimer);
    QElapsedTimer steadyTimer;
    steadyTimer.start();
    QObject::connect(&pacer, &QTimer::timeout, [&]() {
        // Batches owed by now, so that a late tick does not lower the offered rate.
        const long nDue = steadyTimer.elapsed() * nBatchesPerSecond / 1000;
        while (nBatches < nDue && nBatches < long(nSeconds) * nBatchesPerSecond) {
            postCommand(pIpc, pAv, eventsCommand(nThreads, nPerThreadBatch));
            ++nBatches;
        }
    });
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&]() { rss << procStatusKiB(QStringLiteral("self"), "VmRSS"); });
    pacer.start(1000 / nBatchesPerSecond);
    sampler.start(500);
    runUntil([&]() { return nBatches >= long(nSeconds) * nBatchesPerSecond; }, nSeconds * 1000 + 60000);
    pacer.stop();
    const long nSteadyEvents = nBatches * nThreads * nPerThreadBatch;
    double lastFrameSeconds = 0;
    const bool bAll = runUntilDoneOrStalled(
        service, [&]() { return service.nRunResults - nRunsBefore >= nBatches; }, 3000, steadyTimer,
        lastFrameSeconds);
    const double steadySeconds = steadyTimer.nsecsElapsed() / 1e9;
    sampler.stop();
    rss << procStatusKiB(QStringLiteral("self"), "VmRSS");

    std::fprintf(report, "steady: offered %d events/s (%d batches/s of %d threads x %d) for %d s\n", nOffered,
                 nBatchesPerSecond, nThreads, nPerThreadBatch, nSeconds);
    std::fprintf(report, "steady: %ld events sent, %ld seen%s in %.3f s = %.0f events/s delivered\n",
                 nSteadyEvents, service.nEvents - nEventsBefore, bAll ? "" : " (INCOMPLETE)", steadySeconds,
                 (service.nEvents - nEventsBefore) / steadySeconds);
    if (!rss.isEmpty()) {
        const int nHalf = rss.size() / 2;
        const auto range = [&](int from, int to) {
            long nMin = rss[from];
            long nMax = rss[from];
            for (int i = from; i < to; ++i) {
                nMin = std::min(nMin, rss[i]);
                nMax = std::max(nMax, rss[i]);
            }
            return qMakePair(nMin, nMax);
        };
        const auto first = range(0, std::max(1, nHalf));
        const auto second = range(nHalf, rss.size());
        std::fprintf(
            report,
            "steady: VmRSS first half %ld..%ld KiB, second half %ld..%ld KiB, last %ld KiB (%d samples)\n",
            first.first, first.second, second.first, second.second, rss.last(), rss.size());
        QStringList samples;
        for (long n : rss) {
            samples << QString::number(n / 1024.0, 'f', 1);
        }
        std::fprintf(report, "steady: VmRSS MiB every 0.5 s: %s\n",
                     qPrintable(samples.join(QLatin1Char(' '))));
    }
    std::fprintf(report, "peak memory (VmHWM): %ld KiB; log file %s, %lld bytes\n",
                 long(procStatusKiB(QStringLiteral("self"), "VmHWM")), qPrintable(logFilePath()),
                 QFileInfo(logFilePath()).size());
    std::fflush(report);

    pManager->stopWorkers();
    delete pManager;
    ProcessContext::instance().workerManager = nullptr;
    qInstallMessageHandler(nullptr);

    // The books: every event and run result the SDK was asked for, against what the service read whole and
    // what the drop lines of the log count.
    const long nEmitted = nBurstEvents + 1 + nSteadyEvents + nBatches;
    const long nDelivered = service.nEvents + service.nRunResults;
    const long nDropped = long(dropLineSum(logFilePath()));
    std::fprintf(report,
                 "books: events and run results emitted %ld, delivered %ld, dropped %ld, neither %ld\n",
                 nEmitted, nDelivered, nDropped, nEmitted - nDelivered - nDropped);
    std::fflush(report);
    QDir(qsDir).removeRecursively();
    return bAll ? 0 : 1;
}
