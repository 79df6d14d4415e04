// The life of the real veltrano process: the orderly end on SIGTERM, a run without the SDK, a run without
// the service, and a service that goes away while work is under way. Each test runs its own process in its
// own folders, with the real heartbeat.
#include "bridgerun.h"
#include "bridgetexts.h"

#include <QtTest>

namespace {

const int kTimeoutMs = 30000;
const QString kLoadLocation = QStringLiteral("BitDefenderProxy::initializeIntegration");

// The IPC worker's destructor line comes before the antivirus worker's: it was stopped and deleted first.
bool destructorsInOrder(const QStringList &lines, QString &why)
{
    const int nIpc = indexOfTrace(lines, kIpcLocation, QStringLiteral("DESTRUCTOR"));
    const int nAntivirus = indexOfTrace(lines, kAvLocation, QStringLiteral("DESTRUCTOR"));
    why = QStringLiteral("IPC worker's DESTRUCTOR at line %1, antivirus worker's at %2")
              .arg(nIpc)
              .arg(nAntivirus);
    return nIpc >= 0 && nAntivirus > nIpc;
}

bool startLinked(BridgeRun &run)
{
    return run.isValid() && run.listen() && run.start() && run.waitForClient(kTimeoutMs) &&
           run.waitForFrame(0, kGreeting, kTimeoutMs);
}

} // namespace

class TstEndToEndLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void sigtermReleasesTheSdkAndStopsIpcFirst();
    void runsWithoutSdk_data();
    void runsWithoutSdk();
    void keepsRunningWithoutService();
    void survivesServiceGoingAway();
    void commandsNotReadAreCounted_data();
    void commandsNotReadAreCounted();
};

void TstEndToEndLifecycle::sigtermReleasesTheSdkAndStopsIpcFirst()
{
    BridgeRun run;
    QVERIFY2(startLinked(run), qPrintable(run.error()));
    QVERIFY(run.send(echoCommand(QStringLiteral(R"({"n":1})"))));
    QVERIFY2(run.waitForFrame(1, echoReply(QStringLiteral(R"({"n":1})")), kTimeoutMs),
             qPrintable(run.frames().join('\n')));

    QString why;
    QVERIFY2(run.terminate(kTimeoutMs, why), qPrintable(why));

    // The SDK saw the whole order of use, ending with the callbacks withdrawn, the instance released and
    // the library freed.
    const QByteArrayList trace = run.traceLines();
    QVERIFY2(trace.size() >= 6, trace.join('\n').constData());
    QCOMPARE(trace.first(), QByteArray("GetInstance"));
    QVERIFY2(trace.at(1).startsWith("RegisterCallbacks cbSize=24 context=0x"), trace.at(1).constData());
    QVERIFY(trace.at(2).startsWith("RunSync timeout=15000 command="));
    QCOMPARE(trace.mid(trace.size() - 3),
             (QByteArrayList{"UnregisterCallbacks", "ReleaseInstance", "Unloaded"}));

    QVERIFY2(destructorsInOrder(run.logLines(), why), qPrintable(why));
    // Nothing was lost or written after the link's end: the service saw greeting and reply only.
    QCOMPARE(run.frames().size(), 2);
}

void TstEndToEndLifecycle::runsWithoutSdk_data()
{
    QTest::addColumn<int>("sdk");
    QTest::addColumn<QStringList>("loadWarnings");

    QTest::newRow("registry without the value")
        << int(BridgeRun::Sdk::RegistryEmpty) << QStringList{QStringLiteral("Path to libs empty or NULL")};
    // 126: the file is missing (the Windows loader's number).
    QTest::newRow("folder without epsdk.dll")
        << int(BridgeRun::Sdk::FolderWithout)
        << QStringList{QStringLiteral("epsdk.dll  NOT exist"),
                       QStringLiteral("Could not load epsdk.dll. Will exit. Result: \"126\"")};
}

// Without an SDK instance every command gets the code 6: a synchronous one the empty reply, an asynchronous
// one nothing. The greeting and the orderly end are unchanged.
void TstEndToEndLifecycle::runsWithoutSdk()
{
    QFETCH(int, sdk);
    QFETCH(QStringList, loadWarnings);

    BridgeRun run(static_cast<BridgeRun::Sdk>(sdk));
    QVERIFY2(startLinked(run), qPrintable(run.error() + run.frames().join('\n')));
    const QString asyncCommand =
        QStringLiteral(R"({"dst":"BITDEFENDER_PW","async":"true","data":"{\"op\":\"echo\"}"})");
    QVERIFY(run.send(asyncCommand));
    QVERIFY(run.send(echoCommand(QStringLiteral(R"({"n":1})"))));
    QVERIFY(run.waitForFrames(2, 2 * kTimeoutMs));
    QCOMPARE(run.frames(), (QStringList{kGreeting, kEmptyReply}));

    QString why;
    QVERIFY2(run.terminate(kTimeoutMs, why), qPrintable(why));
    const QStringList lines = run.logLines();
    const QStringList warnings = traceBodies(lines, kLoadLocation, QtWarningMsg);
    QCOMPARE(warnings.mid(0, loadWarnings.size()), loadWarnings);
    const QStringList results = traceBodies(lines, kAvLocation, QtDebugMsg).filter(" RESULT: ");
    QCOMPARE(results,
             (QStringList{
                 QStringLiteral(R"(RUN ASYNC COMMAND RESULT:  "6")"),
                 QStringLiteral(R"(RUN SYNC COMMAND RESULT:  "6" , qsModule= "e2e" , qsAction= "Echo")")}));
    QVERIFY2(destructorsInOrder(lines, why), qPrintable(why));
    QVERIFY(run.traceLines().isEmpty());
}

// No service listening: one error line, no greeting, no second attempt even once the service is there, and
// the process goes on until SIGTERM ends it cleanly.
void TstEndToEndLifecycle::keepsRunningWithoutService()
{
    BridgeRun run;
    QVERIFY2(run.isValid(), qPrintable(run.error()));
    QVERIFY2(run.start(), qPrintable(run.error()));
    QVERIFY2(run.waitForOutput(QStringLiteral("***** slot_InError: "), kTimeoutMs), qPrintable(run.output()));

    QVERIFY2(run.listen(), qPrintable(run.error()));
    // A few heartbeats with the service there: the process neither connects again nor ends. A fixed wait,
    // since it shows that something does not happen.
    QTest::qWait(3500);
    QVERIFY(!run.waitForClient(0));
    QVERIFY(run.isRunning());

    QString why;
    QVERIFY2(run.terminate(kTimeoutMs, why), qPrintable(why));
    const QStringList lines = run.logLines();
    const QStringList messages = traceBodies(lines, kIpcLocation, QtDebugMsg);
    QCOMPARE(messages.count(QStringLiteral("***** slot_InError: ")), 1);
    QVERIFY(messages.filter(QStringLiteral("SEND: ")).isEmpty());
    QVERIFY2(destructorsInOrder(lines, why), qPrintable(why));
    QCOMPARE(run.traceLines().mid(run.traceLines().size() - 3),
             (QByteArrayList{"UnregisterCallbacks", "ReleaseInstance", "Unloaded"}));
}

// The service goes away while an asynchronous run with events is pending and a command is on its way: the
// process logs the disconnection, every later send fails with its error line, and it still ends cleanly.
void TstEndToEndLifecycle::survivesServiceGoingAway()
{
    BridgeRun run;
    QVERIFY2(startLinked(run), qPrintable(run.error()));
    QVERIFY(run.send(QStringLiteral(R"({"dst":"BITDEFENDER_PW","async":"true",)"
                                    R"("data":"{\"op\":\"events\",\"count\":3,\"delay\":2000}"})")));
    QVERIFY2(run.waitForOutput(QStringLiteral(R"(RUN ASYNC COMMAND RESULT:  "0")"), kTimeoutMs),
             qPrintable(run.output()));
    QVERIFY(run.send(echoCommand(QStringLiteral(R"({"n":1})"))));
    run.dropClient();

    QVERIFY2(run.waitForOutput(QStringLiteral("***** DISCONNECTED *****"), kTimeoutMs),
             qPrintable(run.output()));
    // Three events and the run result are sent after the link has gone.
    QVERIFY2(run.waitForOutput(QStringLiteral("ERROR WAITFORBYTESWRITTEN"), kTimeoutMs, 4),
             qPrintable(run.output()));
    QVERIFY(run.isRunning());

    QString why;
    QVERIFY2(run.terminate(kTimeoutMs, why), qPrintable(why));
    QCOMPARE(run.frames(), QStringList{kGreeting});

    const QStringList messages = traceBodies(run.logLines(), kIpcLocation, QtDebugMsg);
    const int nDisconnected = messages.indexOf(QStringLiteral("***** DISCONNECTED *****"));
    QVERIFY(nDisconnected > 0);
    QCOMPARE(messages.count(QStringLiteral("***** DISCONNECTED *****")), 1);
    // After the disconnection every send is followed by its error line.
    const QStringList after = messages.mid(nDisconnected + 1);
    int nSends = 0;
    int nEvents = 0;
    for (int i = 0; i < after.size(); ++i) {
        if (!after.at(i).startsWith(QStringLiteral("SEND: "))) {
            continue;
        }
        ++nSends;
        nEvents += after.at(i).contains(QStringLiteral(R"(BITDEFENDER_PW|1)")) ? 1 : 0;
        QVERIFY2(i + 1 < after.size() && after.at(i + 1) == QStringLiteral("ERROR WAITFORBYTESWRITTEN"),
                 qPrintable(after.join('\n')));
    }
    QCOMPARE(nEvents, 3);
    QVERIFY2(nSends >= 4, qPrintable(after.join('\n')));
    QCOMPARE(run.traceLines().mid(run.traceLines().size() - 3),
             (QByteArrayList{"UnregisterCallbacks", "ReleaseInstance", "Unloaded"}));
}

void TstEndToEndLifecycle::commandsNotReadAreCounted_data()
{
    QTest::addColumn<bool>("bServiceCloses");
    QTest::addColumn<int>("nSent");
    QTest::addColumn<QString>("dropLine");

    QTest::newRow("the service closes") << true << 5 << QStringLiteral("LINK DOWN, COMMANDS DROPPED: ");
    QTest::newRow("SIGTERM") << false << 10 << QStringLiteral("UNREAD AT STOP, COMMANDS DROPPED: ");
}

// Commands that come faster than one per tick and are still waiting when the link goes or the stop comes:
// each one either ran or is counted in the drop line.
void TstEndToEndLifecycle::commandsNotReadAreCounted()
{
    QFETCH(bool, bServiceCloses);
    QFETCH(int, nSent);
    QFETCH(QString, dropLine);

    BridgeRun run;
    QVERIFY2(startLinked(run), qPrintable(run.error()));
    for (int i = 0; i < nSent; ++i) {
        QVERIFY(run.send(echoCommand(QStringLiteral(R"({"n":%1})").arg(i))));
    }
    if (bServiceCloses) {
        run.dropClient();
        QVERIFY2(run.waitForOutput(QStringLiteral("***** DISCONNECTED *****"), kTimeoutMs),
                 qPrintable(run.output()));
    } else {
        QVERIFY2(run.waitForFrame(1, echoReply(QStringLiteral(R"({"n":0})")), kTimeoutMs),
                 qPrintable(run.frames().join('\n')));
    }
    QString why;
    QVERIFY2(run.terminate(kTimeoutMs, why), qPrintable(why));

    int nRun = 0;
    for (const QByteArray &line : run.traceLines()) {
        nRun += line.startsWith("RunSync ") ? 1 : 0;
    }
    const QStringList messages = traceBodies(run.logLines(), kIpcLocation, QtDebugMsg);
    QStringList dropLines;
    for (const QString &message : messages) {
        if (message.contains(QStringLiteral("COMMANDS DROPPED"))) {
            dropLines << message;
        }
    }
    QVERIFY2(dropLines.size() == 1, qPrintable(messages.join('\n')));
    QVERIFY2(dropLines.first().startsWith(dropLine), qPrintable(dropLines.first()));
    const int nDropped = dropLines.first().mid(dropLine.size()).toInt();
    QVERIFY2(nDropped > 0 && nRun + nDropped == nSent,
             qPrintable(QStringLiteral("%1 run, %2 dropped").arg(nRun).arg(nDropped)));
}

QTEST_GUILESS_MAIN(TstEndToEndLifecycle)
#include "tst_endtoend_lifecycle.moc"
