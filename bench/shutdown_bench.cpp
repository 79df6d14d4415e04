// Bounded shutdown of the real veltrano process: SIGTERM while the stand-in SDK floods events from 8
// threads, with a service that reads and with one that does not; six threads flooding a deaf service; and
// SIGTERM while an SDK call never returns. Prints the time from SIGTERM to the end of the process, its exit
// code, and what was emitted, delivered and dropped. See README.md.
#include "bridgeprocess.h"
#include "procstatus.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>

namespace {

QString command(const QString &data, bool bAsync)
{
    QString escaped = data;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",%1\"data\":\"%2\"}")
        .arg(bAsync ? QStringLiteral("\"async\":\"true\",") : QString(), escaped);
}

// Prints the balance of a run that has ended: what the SDK emitted (its callbacks, the greeting and
// replies), what reached the service whole, and what the drop lines of the log count.
void printBalance(BridgeProcess &run, qint64 nReplies)
{
    run.readRest();
    const qint64 nEmitted = run.callbacksMade() + 1 + nReplies;
    const qint64 nDropped = run.droppedInLog();
    std::printf("%-22s   emitted %lld, delivered %lld, dropped %lld, neither %lld\n", "", nEmitted,
                run.nFrames, nDropped, nEmitted - run.nFrames - nDropped);
    for (const QByteArray &message : run.logMessagesWith("DROPPED")) {
        std::printf("%-22s   %s\n", "", message.constData());
    }
}

int flood(const QString &root, const char *name, bool bReading, int nEvents, int nFloodMs)
{
    BridgeProcess run(root, QString::fromLatin1(name), QStringLiteral(VELTRANO_EPSDK_DIR));
    if (!run.start() || !run.waitForGreeting(30000)) {
        std::fprintf(stderr, "%s: veltrano did not connect and greet\n", name);
        return 1;
    }
    if (!bReading) {
        run.stopReading();
    }
    const int nThreads = 8;
    run.send(command(QStringLiteral("{\"op\":\"events\",\"threads\":%1,\"count\":%2}")
                         .arg(nThreads)
                         .arg(nEvents / nThreads),
                     true));
    run.runFor(nFloodMs);
    const qint64 nBefore = run.nFrames;
    const qint64 nExitMs = run.terminate(120000);
    std::printf("%-22s %8d events fired, %8lld envelopes received before SIGTERM, %8lld after; "
                "SIGTERM to exit %6lld ms, exit code %d (target: 0 within 2000 ms)\n",
                name, nEvents, nBefore, run.nFrames - nBefore, nExitMs, run.exitCode());
    printBalance(run, 0);
    return 0;
}

// Six SDK threads flood a service that stops reading once the command is sent; the peak resident size
// just before SIGTERM shows the bounds on the two queues.
int deafFlood(const QString &root, int nSeconds)
{
    const char *name = "deaf service, 6 threads";
    BridgeProcess run(root, QStringLiteral("deaf"), QStringLiteral(VELTRANO_EPSDK_DIR));
    if (!run.start() || !run.waitForGreeting(30000)) {
        std::fprintf(stderr, "%s: veltrano did not connect and greet\n", name);
        return 1;
    }
    run.send(command(QStringLiteral("{\"op\":\"events\",\"threads\":6,\"count\":100000000}"), true));
    run.runFor(200);
    run.stopReading();
    run.runFor(nSeconds * 1000);
    const qint64 nPeakKiB = procStatusKiB(QString::number(run.pid()), "VmHWM");
    const qint64 nExitMs = run.terminate(120000);
    std::printf("%-22s %d s: peak resident %.1f MiB (target: under 320 MiB); SIGTERM to exit %lld ms, "
                "exit code %d\n",
                name, nSeconds, double(nPeakKiB) / 1024.0, nExitMs, run.exitCode());
    printBalance(run, 0);
    return 0;
}

int stuck(const QString &root)
{
    BridgeProcess run(root, QStringLiteral("stuck"), QStringLiteral(VELTRANO_REPORTER_DIR));
    if (!run.start() || !run.runUntil([&]() { return run.client != nullptr; }, 30000)) {
        std::fprintf(stderr, "stuck: veltrano did not connect\n");
        return 1;
    }
    // The IPC worker's thread runs the command and never comes back.
    run.send(command(QStringLiteral("hang"), false));
    run.runUntil([&]() { return run.countLogLines("BitDefenderProxy::getIncomingMessage: ") == 1; }, 10000);
    const qint64 nExitMs = run.terminate(120000);
    std::printf("%-22s SIGTERM to exit %6lld ms, exit code %d (the watchdog: about 30000 ms, code 3), "
                "watchdog lines %d\n",
                "SDK call never returns", nExitMs, run.exitCode(), run.countLogLines("WATCHDOG: "));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    int nEvents = 400000;
    int nDeafSeconds = 15;
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--deaf-seconds") && i + 1 < arguments.size()) {
            nDeafSeconds = arguments.at(++i).toInt();
        } else if (!arguments.at(i).startsWith(QLatin1String("--"))) {
            nEvents = arguments.at(i).toInt();
        }
    }
    QTemporaryDir root;
    int rc = flood(root.path(), "service reads", true, nEvents, 4000);
    rc |= flood(root.path(), "service does not read", false, nEvents, 4000);
    if (nDeafSeconds > 0) {
        rc |= deafFlood(root.path(), nDeafSeconds);
    }
    if (!arguments.contains(QStringLiteral("--no-stuck"))) {
        rc |= stuck(root.path());
    }
    return rc;
}
