// Bounded shutdown of the real veltrano process: SIGTERM while the stand-in SDK floods events from 8
// threads, with a service that reads and with one that does not; and SIGTERM while an SDK call never
// returns. Prints the time from SIGTERM to the end of the process and its exit code. See README.md.
#include "bridgeprocess.h"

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
    for (const QByteArray &message : run.logMessagesWith("DROPPED AT STOP")) {
        std::printf("%-22s   %s\n", "", message.constData());
    }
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
    const int nEvents = arguments.size() > 1 ? arguments.at(1).toInt() : 400000;
    QTemporaryDir root;
    int rc = flood(root.path(), "service reads", true, nEvents, 4000);
    rc |= flood(root.path(), "service does not read", false, nEvents, 4000);
    if (!arguments.contains(QStringLiteral("--no-stuck"))) {
        rc |= stuck(root.path());
    }
    return rc;
}
