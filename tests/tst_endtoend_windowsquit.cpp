// The ways a Windows administrator stops the real veltrano process, each ending in the orderly stop of the
// quit message: the IPC worker first, the callbacks withdrawn, the instance released, the library freed,
// exit code 0. taskkill without /F and the session's end reach its hidden window; the console events reach
// its console handler as the console delivers them, on a thread of their own. Each is named in the log.
// taskkill reaches the hidden window also while the start-up hangs in the SDK: the watchdog ends it then.
#include "bridgerun.h"
#include "bridgetexts.h"
#include "windowsquit.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

const int kTimeoutMs = 30000;

enum class Way {
    TaskkillByProcessId,
    TaskkillByImageName,
    Console,
    SessionQuery,
    SessionEnd,
    QuitMessage,
};

bool unloadedInOrder(const QByteArrayList &trace)
{
    return trace.size() >= 3 && trace.mid(trace.size() - 3) ==
                                    (QByteArrayList{"UnregisterCallbacks", "ReleaseInstance", "Unloaded"});
}

const QString kQuitCauseLocation = traceLocation(QStringLiteral("qtstatic/veltrano/shutdownwatchdog"));
const QString kWatchdogLocation = QStringLiteral("ShutdownWatchdog::endTheProcess");

bool traceHas(const BridgeRun &run, const char *prefix)
{
    for (const QByteArray &line : run.traceLines()) {
        if (line.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

} // namespace

Q_DECLARE_METATYPE(Way)
Q_DECLARE_METATYPE(ConsoleEvent)

class TstEndToEndWindowsQuit : public QObject
{
    Q_OBJECT

private slots:
    void eachWayStopsInOrder_data();
    void eachWayStopsInOrder();
    void closeDuringAStalledStartUpEnds();
};

void TstEndToEndWindowsQuit::eachWayStopsInOrder_data()
{
    QTest::addColumn<Way>("way");
    QTest::addColumn<ConsoleEvent>("event");
    QTest::addColumn<QString>("cause");
    QTest::newRow("taskkill /pid") << Way::TaskkillByProcessId << ConsoleEvent::CtrlC << "WM_CLOSE";
    QTest::newRow("taskkill /im veltrano.exe")
        << Way::TaskkillByImageName << ConsoleEvent::CtrlC << "WM_CLOSE";
    QTest::newRow("Ctrl+C") << Way::Console << ConsoleEvent::CtrlC << "Ctrl+C";
    QTest::newRow("Ctrl+Break") << Way::Console << ConsoleEvent::CtrlBreak << "Ctrl+Break";
    QTest::newRow("console closed") << Way::Console << ConsoleEvent::Close << "console close";
    QTest::newRow("console shutdown") << Way::Console << ConsoleEvent::Shutdown << "shutdown";
    QTest::newRow("WM_QUERYENDSESSION") << Way::SessionQuery << ConsoleEvent::CtrlC << "WM_QUERYENDSESSION";
    QTest::newRow("WM_ENDSESSION") << Way::SessionEnd << ConsoleEvent::CtrlC << "WM_ENDSESSION";
    QTest::newRow("WM_QUIT to the main thread") << Way::QuitMessage << ConsoleEvent::CtrlC << "WM_QUIT";
}

void TstEndToEndWindowsQuit::eachWayStopsInOrder()
{
    QFETCH(Way, way);
    QFETCH(ConsoleEvent, event);
    QFETCH(QString, cause);

    BridgeRun run;
    QVERIFY2(run.isValid() && run.listen() && run.start() && run.waitForClient(kTimeoutMs) &&
                 run.waitForFrame(0, kGreeting, kTimeoutMs),
             qPrintable(run.error()));
    QVERIFY(run.send(echoCommand(QStringLiteral(R"({"n":1})"))));
    QVERIFY2(run.waitForFrame(1, echoReply(QStringLiteral(R"({"n":1})")), kTimeoutMs),
             qPrintable(run.frames().join('\n')));

    QString output;
    switch (way) {
    case Way::TaskkillByProcessId:
        QVERIFY2(runTaskkill({QStringLiteral("/pid"), QString::number(run.processId())}, output) == 0,
                 qPrintable(output));
        break;
    case Way::TaskkillByImageName:
        QVERIFY2(runTaskkill({QStringLiteral("/im"), QStringLiteral("veltrano.exe")}, output) == 0,
                 qPrintable(output));
        break;
    case Way::Console:
        QVERIFY(sendConsoleEvent(run.processId(), event));
        break;
    case Way::SessionQuery:
        QVERIFY(sendToWindows(run.processId(), SessionMessage::QueryEnd, kTimeoutMs));
        break;
    case Way::SessionEnd: {
        // Sent from a thread of its own: the service end is read on this one while the bridge stops.
        std::atomic<bool> bSent{false};
        std::atomic<bool> bDone{false};
        const qint64 processId = run.processId();
        std::thread sender([&]() {
            bSent = sendToWindows(processId, SessionMessage::End, kTimeoutMs);
            bDone = true;
        });
        const bool bReturned = QTest::qWaitFor([&]() { return bDone.load(); }, kTimeoutMs + 5000);
        sender.join();
        QVERIFY(bReturned && bSent.load());
        // Windows may end the process as soon as WM_ENDSESSION has been handled: the stop was over by then.
        QVERIFY2(unloadedInOrder(run.traceLines()), run.traceLines().join('\n').constData());
        break;
    }
    case Way::QuitMessage:
        QVERIFY(run.askToQuit());
        break;
    }

    QString why;
    QVERIFY2(run.waitForEnd(kTimeoutMs, why), qPrintable(why));
    QVERIFY2(unloadedInOrder(run.traceLines()), run.traceLines().join('\n').constData());
    const QStringList lines = run.logLines();
    const int nIpc = indexOfTrace(lines, kIpcLocation, QStringLiteral("DESTRUCTOR"));
    const int nAntivirus = indexOfTrace(lines, kAvLocation, QStringLiteral("DESTRUCTOR"));
    QVERIFY2(nIpc >= 0 && nAntivirus > nIpc, qPrintable(lines.join('\n')));
    QVERIFY(run.outputLines().filter(QStringLiteral("WATCHDOG")).isEmpty());
    QCOMPARE(run.frames().size(), 2);
    // Named once, before the stop's own lines.
    QCOMPARE(traceBodies(lines, kQuitCauseLocation, QtDebugMsg),
             QStringList{QStringLiteral("QUIT REQUESTED: ") + cause});
    QVERIFY2(indexOfTrace(lines, kQuitCauseLocation, QStringLiteral("QUIT REQUESTED: ") + cause) < nIpc,
             qPrintable(lines.join('\n')));
}

// taskkill while the start-up hangs in an SDK call on the main thread: the hidden window's own thread takes
// it and arms the watchdog, which ends the process at its limit. Both runs at once, since each waits 30 s.
void TstEndToEndWindowsQuit::closeDuringAStalledStartUpEnds()
{
    struct Stall
    {
        const char *stall;
        const char *call;
    };
    const Stall stalls[] = {{"GetInstance=-1", "GetInstance"}, {"RegisterCallbacks=-1", "RegisterCallbacks"}};
    std::vector<std::unique_ptr<BridgeRun>> runs;
    for (const Stall &stall : stalls) {
        auto run = std::make_unique<BridgeRun>();
        QVERIFY2(run->isValid(), qPrintable(run->error()));
        run->setEnvironmentVariable(QStringLiteral("VELTRANO_EPSDK_STALL"), QString::fromLatin1(stall.stall));
        // No service: the runs would share one pipe name.
        QVERIFY2(run->start(), qPrintable(run->error()));
        runs.push_back(std::move(run));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        BridgeRun &run = *runs[i];
        QVERIFY2(QTest::qWaitFor([&]() { return traceHas(run, stalls[i].call); }, kTimeoutMs),
                 stalls[i].stall);
        QString output;
        QVERIFY2(runTaskkill({QStringLiteral("/pid"), QString::number(run.processId())}, output) == 0,
                 qPrintable(output));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        BridgeRun &run = *runs[i];
        QVERIFY2(QTest::qWaitFor([&]() { return !run.isRunning(); }, kTimeoutMs + 30000), stalls[i].stall);
        const QString why = QStringLiteral("%1: exit code %2, output:\n%3")
                                .arg(QLatin1String(stalls[i].stall))
                                .arg(run.exitCode())
                                .arg(run.output());
        QVERIFY2(run.exitCode() == 3, qPrintable(why));
        QVERIFY2(traceBodies(run.outputLines(), kWatchdogLocation, QtWarningMsg) ==
                     QStringList{
                         QStringLiteral("WATCHDOG: NOT ENDED WITHIN  30000  ms OF THE QUIT REQUEST, ENDING "
                                        "THE PROCESS:  \"setting up BITDEFENDER_PW (BitDefenderProxy)\"")},
                 qPrintable(why));
        QVERIFY2(traceBodies(run.outputLines(), kQuitCauseLocation, QtDebugMsg) ==
                     QStringList{QStringLiteral("QUIT REQUESTED: WM_CLOSE")},
                 qPrintable(why));
    }
}

QTEST_GUILESS_MAIN(TstEndToEndWindowsQuit)
#include "tst_endtoend_windowsquit.moc"
