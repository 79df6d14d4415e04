// The soak: a service that floods the real veltrano process with 1 KiB frames at a fixed rate. Prints the
// process's resident memory over time, and, for a command sent after the flood, how many frames are
// queued ahead of it. See README.md.
#include "bridgeprocess.h"
#include "frameencoding.h"
#include "procstatus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>

namespace {

struct Options
{
    int nSeconds = 600;
    double dRateMiB = 10;
    int nFrameBytes = 1024;
    int nSampleSeconds = 10;
};

Options parse(const QStringList &arguments)
{
    Options options;
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &name = arguments.at(i);
        const QString &value = arguments.at(i + 1);
        if (name == QLatin1String("--seconds")) {
            options.nSeconds = value.toInt();
        } else if (name == QLatin1String("--rate-mib")) {
            options.dRateMiB = value.toDouble();
        } else if (name == QLatin1String("--frame-bytes")) {
            options.nFrameBytes = value.toInt();
        } else if (name == QLatin1String("--sample-seconds")) {
            options.nSampleSeconds = value.toInt();
        }
    }
    return options;
}

// A command for the IPC worker itself, which reads and ignores it: one tick each, no reply, no log line
// beyond the tick's own, padded to nBytes of frame.
QByteArray floodFrame(int nBytes)
{
    const QString head = QStringLiteral("{\"dst\":\"IPC_PW\",\"pad\":\"");
    const QString tail = QStringLiteral("\"}");
    const int nPad = qMax(0, (nBytes - 4) / 2 - head.size() - tail.size());
    return FrameEncoding::frameOf(head + QString(nPad, QLatin1Char('p')) + tail);
}

// What the bench itself may hold unsent: the service writes no faster than the link takes.
const qint64 kOwnBacklogBytes = 4 * 1024 * 1024;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const Options options = parse(application.arguments());
    QTemporaryDir root;
    BridgeProcess run(root.path(), QStringLiteral("soak"), QStringLiteral(VELTRANO_EPSDK_DIR));
    if (!run.start() || !run.waitForGreeting(30000)) {
        std::fprintf(stderr, "veltrano did not connect and greet\n");
        return 1;
    }
    const QString pid = QString::number(run.pid());
    const QByteArray frame = floodFrame(options.nFrameBytes);
    QByteArray chunk;
    while (chunk.size() < 64 * 1024) {
        chunk += frame;
    }
    const int nFramesPerChunk = chunk.size() / frame.size();

    std::printf("soak: %d s, offered %.1f MiB/s in frames of %d bytes, resident memory every %d s\n",
                options.nSeconds, options.dRateMiB, int(frame.size()), options.nSampleSeconds);
    std::printf("%8s %12s %14s %14s %14s\n", "t s", "VmRSS MiB", "offered", "taken by link", "held back");
    const double dBytesPerMs = options.dRateMiB * 1024 * 1024 / 1000;
    qint64 nWrittenFrames = 0;
    qint64 nOfferedFrames = 0;
    qint64 nPeakRssKiB = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 nNextSampleMs = 0;
    while (clock.elapsed() < qint64(options.nSeconds) * 1000) {
        const qint64 nDue = qint64(dBytesPerMs * clock.elapsed()) / frame.size();
        while (nOfferedFrames + nFramesPerChunk <= nDue) {
            nOfferedFrames += nFramesPerChunk;
            if (run.client->bytesToWrite() < kOwnBacklogBytes) {
                run.client->write(chunk);
                nWrittenFrames += nFramesPerChunk;
            }
        }
        if (clock.elapsed() >= nNextSampleMs) {
            const qint64 nRss = procStatusKiB(pid, "VmRSS");
            nPeakRssKiB = qMax(nPeakRssKiB, nRss);
            const qint64 nTaken = nWrittenFrames - run.client->bytesToWrite() / frame.size();
            std::printf("%8lld %12.1f %14lld %14lld %14lld\n", clock.elapsed() / 1000, nRss / 1024.0,
                        nOfferedFrames, nTaken, nOfferedFrames - nTaken);
            std::fflush(stdout);
            nNextSampleMs += qint64(options.nSampleSeconds) * 1000;
        }
        run.runFor(5);
    }

    // A command after the flood waits behind every frame written before it that the process has not
    // read yet: one per heartbeat tick, each logged with a "bytesAvailable: " line.
    const qint64 nUnsent = run.client->bytesToWrite() / frame.size();
    run.send(QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"data\":\"{\\\"op\\\":\\\"echo\\\"}\"}"));
    const qint64 nRead = run.countLogLines("bytesAvailable: ");
    std::printf("peak VmRSS during the flood: %.1f MiB (target: under 200, flat)\n", nPeakRssKiB / 1024.0);
    std::printf("frames queued ahead of a command sent after the flood: %lld (%lld in the link and the "
                "process, %lld still with the service); at one frame per tick that is %.1f hours\n",
                nWrittenFrames - nRead, nWrittenFrames - nUnsent - nRead, nUnsent,
                (nWrittenFrames - nRead) / 3600.0);
    const qint64 nExitMs = run.terminate(30000);
    std::printf("SIGTERM to exit: %lld ms, exit code %d\n", nExitMs, run.exitCode());
    return 0;
}
