// The ways a Windows administrator stops the real veltrano process, each ending in the orderly stop of the
// quit message: the IPC worker first, the callbacks withdrawn, the instance released, the library freed,
// exit code 0. taskkill without /F and the session's end reach its hidden window; the console events reach
// its console handler as the console delivers them, on a thread of their own.
#include "bridgerun.h"
#include "bridgetexts.h"
#include "windowsquit.h"

#include <QtTest>

#include <atomic>
#include <thread>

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

} // namespace

Q_DECLARE_METATYPE(Way)
Q_DECLARE_METATYPE(ConsoleEvent)

class TstEndToEndWindowsQuit : public QObject
{
    Q_OBJECT

private slots:
    void eachWayStopsInOrder_data();
    void eachWayStopsInOrder();
};

void TstEndToEndWindowsQuit::eachWayStopsInOrder_data()
{
    QTest::addColumn<Way>("way");
    QTest::addColumn<ConsoleEvent>("event");
    QTest::newRow("taskkill /pid") << Way::TaskkillByProcessId << ConsoleEvent::CtrlC;
    QTest::newRow("taskkill /im veltrano.exe") << Way::TaskkillByImageName << ConsoleEvent::CtrlC;
    QTest::newRow("Ctrl+C") << Way::Console << ConsoleEvent::CtrlC;
    QTest::newRow("Ctrl+Break") << Way::Console << ConsoleEvent::CtrlBreak;
    QTest::newRow("console closed") << Way::Console << ConsoleEvent::Close;
    QTest::newRow("console shutdown") << Way::Console << ConsoleEvent::Shutdown;
    QTest::newRow("WM_QUERYENDSESSION") << Way::SessionQuery << ConsoleEvent::CtrlC;
    QTest::newRow("WM_ENDSESSION") << Way::SessionEnd << ConsoleEvent::CtrlC;
    QTest::newRow("WM_QUIT to the main thread") << Way::QuitMessage << ConsoleEvent::CtrlC;
}

void TstEndToEndWindowsQuit::eachWayStopsInOrder()
{
    QFETCH(Way, way);
    QFETCH(ConsoleEvent, event);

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
}

QTEST_GUILESS_MAIN(TstEndToEndWindowsQuit)
#include "tst_endtoend_windowsquit.moc"
