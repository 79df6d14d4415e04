// Frames that repeat a key whose first value is a large object, as a hostile service sends them, through the
// real local socket into the IPC worker and the antivirus worker: resident memory over the run. Then what
// Qt's parser alone keeps of the same text, and the cost of the check for repeated keys per MiB of text.
//
//   repeatedkey_bench [--frames 600] [--mib 24]   every part, the run in child processes of its own
//   repeatedkey_bench --measure N MIB              receives N frames, prints SAMPLE lines and a DONE line
//   repeatedkey_bench --serve N MIB                the sending service used by --measure
//   repeatedkey_bench --qt N MIB                   Qt's parser on the text N times, prints a QT line
#include "procstatus.h"

#include "baseveltrano.h"
#include "bitdefenderproxy.h"
#include "ipcproxy.h"
#include "jsonkeys.h"
#include "processcontext.h"
#include "veltranoconstants.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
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

const QString kServerName = QString::fromLatin1(Veltrano::kServerName);
// If one frame is read per tick, 600 frames take at least 600 * 5 = 3000 ms.
const int kHeartbeatMs = 5;

// {"dst":...,"k":{"s":"<nMiB MiB>"},"k":1,"data":...}: Qt keeps the second "k" and never frees the first.
// Every other frame is addressed to a worker that does not exist.
QString hostileCommand(int nMiB, bool bToAntivirus)
{
    const QString dst = bToAntivirus ? QStringLiteral("BITDEFENDER_PW") : QStringLiteral("NOBODY");
    // arg() is applied to the opening piece only, before the payload is appended, so the megabytes
    // of filler are never searched for a place marker. The "data" value is itself JSON inside a
    // string, hence its second level of escaping.
    return QStringLiteral("{\"dst\":\"%1\",\"func\":\"Delete\",\"k\":{\"s\":\"").arg(dst) +
           QString(nMiB * 1024 * 1024, QLatin1Char('x')) +
           QStringLiteral(
               "\"},\"k\":1,\"add_data\":{\"ThreatId\":1},\"data\":\"{\\\"op\\\":\\\"echo\\\"}\"}");
}

// QDataStream writes a QString as a 32-bit big-endian byte count followed by UTF-16 code units.
// "ab" becomes 4 + 4 = 8 bytes, and 24 MiB of text a frame of a little over 48 MiB.
QByteArray frameOf(const QString &text)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_0);
    out << text;
    return frame;
}

qint64 rssKiB()
{
    return procStatusKiB(QStringLiteral("self"), "VmRSS");
}

// ---- the sending service (a process of its own, so that its buffers do not count) ----

int serve(int nFrames, int nMiB)
{
    QLocalServer server;
    // A socket file left behind by a run that was killed would make listen() fail.
    QLocalServer::removeServer(kServerName);
    if (!server.listen(kServerName)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    // Both frames are built before LISTENING is printed, so the receiver's timing does not include
    // the work of building them. Index 0 goes to no worker, index 1 to the antivirus worker; i % 2
    // below alternates them.
    const QByteArray frames[2] = {frameOf(hostileCommand(nMiB, false)), frameOf(hostileCommand(nMiB, true))};
    std::printf("LISTENING\n");
    // Standard output is a pipe here and so is buffered; without the flush the parent would keep
    // waiting for the LISTENING line.
    std::fflush(stdout);
    if (!server.waitForNewConnection(60000)) {
        return 1;
    }
    QLocalSocket *pSocket = server.nextPendingConnection();
    // The worker reads one frame per tick and the socket holds the rest back.
    for (int i = 0; i < nFrames; ++i) {
        pSocket->write(frames[i % 2]);
        // Each frame is drained before the next is queued, so this process buffers one frame at
        // most instead of the whole run.
        while (pSocket->bytesToWrite() > 0) {
            if (!pSocket->waitForBytesWritten(120000)) {
                return 1;
            }
        }
    }
    // The loop in measure() ends when this process does, so it must stay up after the last write
    // until the receiver has read everything and hung up.
    pSocket->waitForDisconnected(600000);
    return 0;
}

// ---- the receiving side: the real IPC worker and antivirus worker (no SDK) ----

std::atomic<int> gRefused{0};
// A tick that finds bytes says so; it reads a frame unless the frame is not whole yet.
std::atomic<int> gTicksWithBytes{0};
std::atomic<int> gIncomplete{0};

// Five ticks that found bytes, two of them with a frame still incomplete, make 5 - 2 = 3 frames
// read.
int framesRead()
{
    return gTicksWithBytes.load() - gIncomplete.load();
}

// Takes the place of Qt's own output, so nothing is printed and the workers' log lines serve only
// as counters. Qt calls it on whichever thread logs, hence the atomics. The texts must match the
// workers' log lines exactly: if "bytesAvailable: " were reworded there, framesRead() would never
// reach its goal.
void countingHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message.contains(QLatin1String("REPEATED KEY IN JSON TEXT, REFUSED"))) {
        ++gRefused;
    } else if (message.contains(QLatin1String("bytesAvailable: "))) {
        ++gTicksWithBytes;
    } else if (message.contains(QLatin1String("Commit error="))) {
        ++gIncomplete;
    }
}

// Standard output carries only SAMPLE and DONE lines, which runAll() parses by position. The
// result is 0 only if exactly nFrames frames were read.
int measure(const QString &qsSelf, int nFrames, int nMiB)
{
    qInstallMessageHandler(countingHandler);
    QTemporaryDir tempDir(QStringLiteral("/tmp/vbench-XXXXXX"));
    // Must be set before the sender starts, which inherits it: Qt puts a local socket with a plain
    // name in the temporary folder, so this keeps the run's socket apart from others.
    qputenv("TMPDIR", QFile::encodeName(tempDir.path()));
    // A registry stand-in without the SDK's key: the antivirus worker runs without an SDK.
    qputenv("VELTRANO_REGISTRY_DIR", QFile::encodeName(tempDir.path()));

    QProcess sender;
    sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sender.start(qsSelf, {QStringLiteral("--serve"), QString::number(nFrames), QString::number(nMiB)});
    // The workers are created only after this handshake, when the socket is already there to
    // connect to.
    if (!sender.waitForReadyRead(120000) || !sender.readLine().startsWith("LISTENING")) {
        std::fprintf(stderr, "sender did not come up\n");
        return 1;
    }

    auto *pManager = new VeltranoWorkerManager;
    ProcessContext::instance().workerManager = pManager;
    auto *pIpc = pManager->addWorker<IpcProxy>(QString::fromLatin1(Veltrano::kIpcWorkerKey));
    pIpc->setHeartBeatInterval(kHeartbeatMs);
    pManager->addWorker<BitDefenderProxy>(QString::fromLatin1(Veltrano::kAntivirusWorkerKey));

    // Taken with the workers constructed but not yet initialised, so the growth shown later
    // includes what their start-up allocates.
    const qint64 nBeforeKiB = rssKiB();
    std::printf("SAMPLE 0 %lld\n", static_cast<long long>(nBeforeKiB));
    pManager->initWorkers();
    pManager->startWorkers();

    const std::vector<int> checkpoints{1, 10, 50, 100, 200, 300, 400, 500, 600, 1000, 2000};
    size_t nNext = 0;
    const auto start = Clock::now();
    // The second condition ends the run if the sender gives up early; the shortfall then shows in
    // the frame count and the exit code.
    while (framesRead() < nFrames && sender.state() == QProcess::Running) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
        const int nDone = framesRead();
        // One round may pass several checkpoints. If the count jumps from 8 to 60, those for 10
        // and 50 each print a line, both labelled 60, the true count at that moment.
        while (nNext < checkpoints.size() && checkpoints[nNext] <= nDone && checkpoints[nNext] <= nFrames) {
            std::printf("SAMPLE %d %lld\n", nDone, static_cast<long long>(rssKiB()));
            std::fflush(stdout);
            ++nNext;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before the workers are stopped, so that whatever they still hold is counted. VmHWM is
    // the kernel's own peak and also catches heights between two samples.
    const qint64 nAfterKiB = rssKiB();
    const qint64 nPeakKiB = procStatusKiB(QStringLiteral("self"), "VmHWM");
    pManager->stopWorkers();
    delete pManager;
    // Cleared so that the shared context does not keep a pointer to the deleted manager.
    ProcessContext::instance().workerManager = nullptr;
    sender.waitForFinished(60000);
    std::printf("DONE %d %lld %lld %.1f %d\n", framesRead(), static_cast<long long>(nAfterKiB),
                static_cast<long long>(nPeakKiB), seconds, gRefused.load());
    return framesRead() == nFrames ? 0 : 1;
}

// ---- Qt's parser alone, for comparison ----

int qtAlone(int nFrames, int nMiB)
{
    const QByteArray utf8 = hostileCommand(nMiB, true).toUtf8();
    // Taken after the text exists, so the later difference leaves out the text itself. Each
    // document is destroyed at the end of its round, and what remains is memory the parser did not
    // give back.
    const qint64 nBeforeKiB = rssKiB();
    for (int i = 0; i < nFrames; ++i) {
        const QJsonDocument document = QJsonDocument::fromJson(utf8);
        if (document.isNull()) {
            return 1;
        }
    }
    std::printf("QT %d %lld %lld\n", nFrames, static_cast<long long>(nBeforeKiB),
                static_cast<long long>(rssKiB()));
    return 0;
}

// ---- the check's cost ----

template <typename Step> double medianMs(Step step, int nRuns)
{
    std::vector<double> times;
    for (int i = 0; i < nRuns; ++i) {
        const auto start = Clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // nRuns must be at least 1. With an odd count the element taken is the true middle: 7 runs
    // give index 3.
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// About nBytes of product-event-like objects in an array, keys plain or spelled with escapes.
QString manySmallObjects(int nBytes, bool bEscapedKeys)
{
    const QString item =
        bEscapedKeys
            ? QStringLiteral("{\"\\u0054hreatId\":%1,\"Task\\u0049d\":1,\"fil\\u0065\":\"eicar.com\","
                             "\"thr\\u00e9at\":\"EICAR-Test-File\"}")
            : QStringLiteral("{\"ThreatId\":%1,\"TaskId\":1,\"file\":\"eicar.com\","
                             "\"threat\":\"EICAR-Test-File\"}");
    QString text = QStringLiteral("{\"ok\":1,\"items\":[");
    // The length is tested before each item, so the text ends with the first item that reaches
    // nBytes and is never cut inside an object.
    for (int i = 0; text.size() < nBytes; ++i) {
        text += (i ? QStringLiteral(",") : QString()) + item.arg(i);
    }
    return text + QStringLiteral("]}");
}

void costs()
{
    struct Case
    {
        const char *name;
        QString text;
        int nRuns;
    };
    const QString command =
        QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"module\":\"Quarantine\",\"func\":\"Delete\","
                       "\"add_data\":{\"ThreatId\":1},\"data\":\"{\\\"op\\\":\\\"Delete\\\","
                       "\\\"ThreatId\\\":1}\"}");
    QString bigNoRepeat = hostileCommand(24, true);
    bigNoRepeat.replace(bigNoRepeat.lastIndexOf(QLatin1String("\"k\":1")), 5, QStringLiteral("\"j\":1"));
    const std::vector<Case> cases{
        {"command (a small frame)", command, 2001},
        {"24 MiB string value, repeated key", hostileCommand(24, true), 11},
        {"24 MiB string value, no repeat", bigNoRepeat, 11},
        {"16 MiB of small objects", manySmallObjects(16 * 1024 * 1024, false), 7},
        {"16 MiB of small objects, escaped keys", manySmallObjects(16 * 1024 * 1024, true), 7},
    };
    std::printf("\n%-40s %10s %12s %12s %12s %12s\n", "text", "UTF-8 KiB", "toUtf8 us", "check us",
                "check us/MiB", "Qt parse us");
    for (const Case &c : cases) {
        QByteArray utf8;
        const double toUtf8Ms = medianMs([&]() { utf8 = c.text.toUtf8(); }, c.nRuns);
        JsonKeys::Verdict verdict = JsonKeys::Verdict::NotJson;
        const double scanMs = medianMs([&]() { verdict = JsonKeys::scan(utf8); }, c.nRuns);
        // Qt's parse only where it frees everything it builds.
        double parseMs = -1;
        if (verdict == JsonKeys::Verdict::NoLeak) {
            parseMs =
                medianMs([&]() { const QJsonDocument document = QJsonDocument::fromJson(utf8); }, c.nRuns);
        }
        const double mib = double(utf8.size()) / (1024.0 * 1024.0);
        char parse[32] = "(not run)";
        if (parseMs >= 0) {
            std::snprintf(parse, sizeof(parse), "%.1f", parseMs * 1000.0);
        }
        std::printf("%-40s %10.1f %12.1f %12.1f %12.0f %12s\n", c.name, double(utf8.size()) / 1024.0,
                    toUtf8Ms * 1000.0, scanMs * 1000.0, scanMs * 1000.0 / mib, parse);
    }
}

int runAll(const QString &qsSelf, int nFrames, int nMiB)
{
    // Frames are twice the text's size because they carry UTF-16.
    std::printf(
        "%d frames of %d MiB of text in a repeated key (%d MiB frames), alternately for no worker and "
        "for the antivirus worker, one per %d ms tick\n",
        nFrames, nMiB, 2 * nMiB, kHeartbeatMs);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(qsSelf, {QStringLiteral("--measure"), QString::number(nFrames), QString::number(nMiB)});
    // Until the child has started its state is Starting, not Running, and the loop below would be
    // skipped.
    child.waitForStarted();
    // Lines may still be buffered when the child has exited, the DONE line above all, so reading
    // goes on until none is left.
    while (child.state() == QProcess::Running || child.canReadLine()) {
        if (!child.canReadLine()) {
            child.waitForReadyRead(1000);
            continue;
        }
        // value() gives an empty array for a missing field, so a short line prints zeros instead
        // of reading out of range.
        const QList<QByteArray> fields = child.readLine().trimmed().split(' ');
        if (fields.value(0) == "SAMPLE") {
            std::printf("  after %5d frames: VmRSS %8.1f MiB\n", fields.value(1).toInt(),
                        fields.value(2).toDouble() / 1024.0);
        } else if (fields.value(0) == "DONE") {
            std::printf(
                "  %d frames read in %.1f s, %d warnings of a repeated key; VmRSS at the end %.1f MiB, "
                "peak (VmHWM) %.1f MiB\n",
                fields.value(1).toInt(), fields.value(4).toDouble(), fields.value(5).toInt(),
                fields.value(2).toDouble() / 1024.0, fields.value(3).toDouble() / 1024.0);
        }
        std::fflush(stdout);
    }
    bool bOk = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;

    // Fixed, whatever --frames says. Growth from 20480 to 266240 KiB would be 240 MiB, or 24.0 MiB
    // per parse.
    const int nQtFrames = 10;
    QProcess qt;
    qt.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    qt.start(qsSelf, {QStringLiteral("--qt"), QString::number(nQtFrames), QString::number(nMiB)});
    if (qt.waitForFinished(600000) && qt.exitCode() == 0) {
        const QList<QByteArray> fields = qt.readAllStandardOutput().trimmed().split(' ');
        std::printf(
            "\nQt's parser alone on the same text, %d times: VmRSS %.1f -> %.1f MiB (%.1f MiB per parse)\n",
            nQtFrames, fields.value(2).toDouble() / 1024.0, fields.value(3).toDouble() / 1024.0,
            (fields.value(3).toDouble() - fields.value(2).toDouble()) / 1024.0 / nQtFrames);
    } else {
        // A failure here only changes the exit code; the cost table is still printed.
        bOk = false;
    }

    // Runs in this process because it measures time, not memory.
    costs();
    return bOk ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QString qsSelf = QCoreApplication::applicationFilePath();
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--serve")) {
        return serve(arguments[2].toInt(), arguments[3].toInt());
    }
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--measure")) {
        return measure(qsSelf, arguments[2].toInt(), arguments[3].toInt());
    }
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--qt")) {
        return qtAlone(arguments[2].toInt(), arguments[3].toInt());
    }
    int nFrames = 600;
    int nMiB = 24;
    // Names and values are taken in pairs. A value that is not a number becomes 0 and is refused
    // by the range check below.
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--frames")) {
            nFrames = arguments[i + 1].toInt();
        } else if (arguments[i] == QLatin1String("--mib")) {
            nMiB = arguments[i + 1].toInt();
        }
    }
    // The program name plus whole pairs is an odd count, so an even one means an option without
    // its value. 31 MiB of text makes 62 MiB of UTF-16 plus the short wrapper; 32 would already
    // pass 64 MiB.
    if (nFrames < 1 || nMiB < 1 || nMiB > 31 || arguments.size() % 2 == 0) {
        std::fprintf(stderr,
                     "usage: %s [--frames 600] [--mib 24 (at most 31: a frame holds at most 64 MiB)]\n",
                     qPrintable(arguments[0]));
        return 2;
    }
    return runAll(qsSelf, nFrames, nMiB);
}
