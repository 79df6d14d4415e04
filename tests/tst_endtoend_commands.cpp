// The real veltrano process against a local server in this test and the stand-in SDK: commands in, replies,
// run results and product events out, byte for byte, and the log of the whole run. One process serves every
// test function; the heartbeat is the real one (one frame read per second).
#include "bridgerun.h"
#include "bridgetexts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

namespace {

// Upper limit in milliseconds for one step. The process reads one frame per second, so a reply may
// take seconds. The waits end as soon as the expected thing happens, so a large value only costs
// time on failure.
const int kReplyTimeoutMs = 30000;

// Builds the full text of an async run's result around a JSON payload. The texts are compared
// exactly, so the blanks after the commas matter. The "|2" marks a run result, while product
// events carry "|1".
QString runResult(const QString &payload)
{
    return QStringLiteral(R"({"user":"BITDEFENDER_PW", "command":"BITDEFENDER_PW|2", "data":%1})")
        .arg(payload);
}

// Text that is not a JSON object gives an empty object here, not an error. Callers notice it
// because the values they then read come back as 0, an empty string or an empty array and fail the
// comparisons.
QJsonObject objectOf(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace

// Qt Test runs the slots in the order declared here, and they all share one process, one list of
// frames and one log. The log check has to stay last, since it compares whatever was exchanged
// before it.
class TstEndToEndCommands : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void answersCommands_data();
    void answersCommands();
    void scanReportsDetectionsThenDeleteCarriesAddData();
    void forwardsEventsFromSdkThreads();
    void logHoldsTheWholeRun();

private:
    // Sends the command and right after it an echo that is always answered; gives the texts that arrived
    // between the two, so that "nothing was sent" is seen as the answer to the echo coming next.
    bool exchange(const QString &command, QStringList &between);

    // Created in initTestCase and kept until the test object goes, so frames and log lines pile up
    // across the test functions.
    std::unique_ptr<BridgeRun> run;
    // Number of the latest probe. It never restarts, so each echo reply is unique and an earlier
    // one can't be taken for the current one.
    int nProbe = 0;
};

void TstEndToEndCommands::initTestCase()
{
    // The order matters: the server must be listening before the process starts, or the process
    // would have nothing to connect to. The greeting must be the first frame, at index 0, and
    // waiting for it keeps it out of what the first exchange collects.
    run = std::make_unique<BridgeRun>();
    QVERIFY2(run->isValid(), qPrintable(run->error()));
    QVERIFY2(run->listen(), qPrintable(run->error()));
    QVERIFY2(run->start(), qPrintable(run->error()));
    QVERIFY(run->waitForClient(kReplyTimeoutMs));
    QVERIFY2(run->waitForFrame(0, kGreeting, kReplyTimeoutMs), qPrintable(run->frames().join('\n')));
}

void TstEndToEndCommands::cleanupTestCase()
{
    // Qt Test calls this even when initTestCase failed, so there may be no process left to end.
    if (!run || !run->isRunning()) {
        return;
    }
    QString why;
    QVERIFY2(run->terminate(kReplyTimeoutMs, why), qPrintable(why));
}

// Returns false when a send fails or the echo stays unanswered. It reports through a bool because
// QVERIFY leaves with a plain return, which doesn't compile in a function that returns a value.
bool TstEndToEndCommands::exchange(const QString &command, QStringList &between)
{
    const QString probe = QStringLiteral("{\"probe\":%1}").arg(++nProbe);
    const QString probeReply = echoReply(probe);
    // Taken before sending, so that frames of earlier exchanges are skipped even if the new
    // replies arrive at once.
    const int nBefore = run->frames().size();
    // When a send fails, the caller's list is left as it was, so it may still hold the texts of an
    // earlier exchange.
    if (!run->send(command) || !run->send(echoCommand(probe))) {
        return false;
    }
    // qWaitFor keeps the event loop running, which lets the server in this process receive frames
    // meanwhile. Two commands are under way, hence twice the limit, 60000 ms.
    const bool answered = QTest::qWaitFor([&]() { return run->frames().mid(nBefore).contains(probeReply); },
                                          2 * kReplyTimeoutMs);
    const QStringList after = run->frames().mid(nBefore);
    // With the frames A, B, echo reply, indexOf gives 2 and the list becomes A, B. Without an echo
    // reply it gives -1, and mid(0, -1) returns every frame that came.
    between = after.mid(0, after.indexOf(probeReply));
    return answered;
}

void TstEndToEndCommands::answersCommands_data()
{
    // QFETCH looks columns up by name and type at run time, so these must match the names and
    // types in answersCommands.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("expected");
    // Bytes rather than QString, since the SDK side is checked in UTF-8: "é€😀" is four UTF-16
    // units but nine bytes (2 + 3 + 4).
    QTest::addColumn<QByteArray>("sdkLine");
    QTest::addColumn<QString>("logPart");

    // The value of "data" is itself JSON inside a string, hence the backslashes, which a raw
    // literal keeps as they are. The SDK line shows the inner text with the escapes removed.
    QTest::newRow("sync run answered with the SDK's result")
        << QStringLiteral(
               R"({"dst":"BITDEFENDER_PW","module":"m","func":"Any","data":"{\"op\":\"echo\",\"x\":1}"})")
        << QStringList{echoReply(QStringLiteral(R"({"ok":1})"))}
        << QByteArray(R"(RunSync timeout=15000 command={"op":"echo","x":1})")
        << QStringLiteral(R"(RUN SYNC COMMAND RESULT:  "0" , qsModule= "m" , qsAction= "Any")");
    // UTF-16 on the wire, UTF-8 at the SDK, in both directions.
    QTest::newRow("text outside ASCII")
        << QString::fromUtf8(R"({"dst":"BITDEFENDER_PW","data":"{\"op\":\"echo\",\"result\":\"é€😀\"}"})")
        << QStringList{echoReply(QString::fromUtf8("é€😀"))}
        << QByteArray(R"(RunSync timeout=15000 command={"op":"echo","result":"é€😀"})")
        << QStringLiteral(R"(RUN SYNC COMMAND RESULT:  "0")");
    // The SDK gets the command without add_data, which is joined to its answer {"ok":1}
    // afterwards. The comparison is textual, so "add_data" must come before "ok".
    QTest::newRow("Delete merges add_data into the result")
        << QStringLiteral(
               R"({"dst":"BITDEFENDER_PW","module":"m","func":"Delete","data":"{\"op\":\"echo\"}",)"
               R"("add_data":{"ThreatId":5,"x":"y"}})")
        << QStringList{echoReply(QStringLiteral(R"({"add_data":{"ThreatId":5,"x":"y"},"ok":1})"))}
        << QByteArray(R"(RunSync timeout=15000 command={"op":"echo"})")
        << QStringLiteral(R"(qsAction= "Delete")");
    QTest::newRow("SDK fails with a code: empty reply, code in the log only")
        << QStringLiteral(
               R"({"dst":"BITDEFENDER_PW","module":"m","func":"f","data":"{\"op\":\"fail\",\"code\":5}"})")
        << QStringList{kEmptyReply} << QByteArray(R"(RunSync timeout=15000 command={"op":"fail","code":5})")
        << QStringLiteral(R"(RUN SYNC COMMAND RESULT:  "5")");
    // The "0" in the log tells that the SDK accepted the run. The outcome comes separately, as the
    // "error" string in the result text.
    QTest::newRow("async run answered only by its run result")
        << QStringLiteral(R"({"dst":"BITDEFENDER_PW","func":"f","async":"true",)"
                          R"("data":"{\"op\":\"echo\",\"result\":{\"k\":\"v\"}}"})")
        << QStringList{runResult(
               QStringLiteral(R"({"context":"main_context","error":"0","result":{"k":"v"}})"))}
        << QByteArray(R"(RunAsync context=main_context command={"op":"echo","result":{"k":"v"}})")
        << QStringLiteral(R"(RUN ASYNC COMMAND RESULT:  "0")");
    // Acceptance and outcome differ here: the log has "0" because the run was started, while the
    // result text carries 7 and an empty result object.
    QTest::newRow("async run that fails reports its code")
        << QStringLiteral(R"({"dst":"BITDEFENDER_PW","async":"true","data":"{\"op\":\"fail\",\"code\":7}"})")
        << QStringList{runResult(QStringLiteral(R"({"context":"main_context","error":"7","result":{}})"))}
        << QByteArray(R"(RunAsync context=main_context command={"op":"fail","code":7})")
        << QStringLiteral(R"(RUN ASYNC COMMAND RESULT:  "0")");
    // The code 50 comes from starting the run, so it appears in the log and no run result follows.
    // The empty list means that the echo reply was the very next frame.
    QTest::newRow("async run refused by the SDK: nothing sent")
        << QStringLiteral(
               R"({"dst":"BITDEFENDER_PW","async":"true","data":"{\"op\":\"echo\",\"reject\":50}"})")
        << QStringList() << QByteArray(R"(RunAsync context=main_context command={"op":"echo","reject":50})")
        << QStringLiteral(R"(RUN ASYNC COMMAND RESULT:  "50")");
}

void TstEndToEndCommands::answersCommands()
{
    QFETCH(QString, command);
    QFETCH(QStringList, expected);
    QFETCH(QByteArray, sdkLine);
    QFETCH(QString, logPart);

    QStringList between;
    QVERIFY2(exchange(command, between), qPrintable(run->frames().join('\n')));
    QCOMPARE(between, expected);
    QVERIFY2(run->traceLines().contains(sdkLine), run->traceLines().join('\n').constData());
    // The command's own entry line carries the text exactly as it came.
    QVERIFY(
        traceBodies(run->outputLines(), kAvLocation, QtDebugMsg)
            .contains(QStringLiteral("BitDefenderProxy::getIncomingMessage:  ") + asLogged(quoted(command))));
    QVERIFY2(run->output().contains(logPart), qPrintable(logPart));
}

// The simulated scanner through the whole bridge: detections arrive as product events before the run
// result, and deleting one of them answers with the add_data the service gave.
void TstEndToEndCommands::scanReportsDetectionsThenDeleteCarriesAddData()
{
    QStringList between;
    QVERIFY(
        exchange(QStringLiteral(R"({"dst":"BITDEFENDER_PW","module":"scan","func":"CreateScanTask",)"
                                R"("data":"{\"op\":\"CreateScanTask\",\"files\":[\"a.txt\",\"eicar.com\",)"
                                R"(\"VIRUS.exe\"]}","add_data":{"ThreatId":9}})"),
                 between));
    // add_data belongs to "Delete" and "Restore" only.
    QCOMPARE(between.size(), 1);
    const QJsonObject created = objectOf(between.first()).value(QStringLiteral("data")).toObject();
    QCOMPARE(created.value(QStringLiteral("ok")).toInt(), 1);
    QVERIFY(!created.contains(QStringLiteral("add_data")));
    // toInt gives 0 for a missing or non-numeric value, so the check for a positive id also
    // catches a reply without one.
    const int nTask = created.value(QStringLiteral("TaskId")).toInt();
    QVERIFY(nTask > 0);

    QVERIFY(exchange(QStringLiteral(R"({"dst":"BITDEFENDER_PW","module":"scan","func":"RunScanTask",)"
                                    R"("async":"true","data":"{\"op\":\"RunScanTask\",\"TaskId\":%1}"})")
                         .arg(nTask),
                     between));
    // Two detections and the run result. The async command has no direct reply, which would have
    // made it four.
    QCOMPARE(between.size(), 3);
    QList<int> threatIds;
    QStringList files;
    for (int i = 0; i < 2; ++i) {
        QVERIFY2(between.at(i).startsWith(
                     QStringLiteral(R"({"user":"BITDEFENDER_PW", "command":"BITDEFENDER_PW|1", "data":{)")),
                 qPrintable(between.at(i)));
        const QJsonObject event = objectOf(between.at(i)).value(QStringLiteral("data")).toObject();
        QCOMPARE(event.value(QStringLiteral("name")).toString(), QStringLiteral("ThreatDetected"));
        const QJsonObject detection = event.value(QStringLiteral("data")).toObject();
        QCOMPARE(detection.value(QStringLiteral("TaskId")).toInt(), nTask);
        threatIds << detection.value(QStringLiteral("ThreatId")).toInt();
        files << detection.value(QStringLiteral("file")).toString();
    }
    // The order follows the file list of the task, and "a.txt" is absent because it was not
    // detected.
    QCOMPARE(files, (QStringList{QStringLiteral("eicar.com"), QStringLiteral("VIRUS.exe")}));
    const QJsonObject ran = objectOf(between.at(2)).value(QStringLiteral("data")).toObject();
    QVERIFY2(
        between.at(2).startsWith(QStringLiteral(R"({"user":"BITDEFENDER_PW", "command":"BITDEFENDER_PW|2")")),
        qPrintable(between.at(2)));
    QCOMPARE(ran.value(QStringLiteral("context")).toString(), QStringLiteral("main_context"));
    QCOMPARE(ran.value(QStringLiteral("error")).toString(), QStringLiteral("0"));
    const QJsonObject scanned = ran.value(QStringLiteral("result")).toObject();
    QCOMPARE(scanned.value(QStringLiteral("scanned")).toInt(), 3);
    QCOMPARE(scanned.value(QStringLiteral("detected")).toInt(), 2);
    // The ids in the summary must be those of the events, in the same order, which ties the two
    // kinds of message together.
    QCOMPARE(scanned.value(QStringLiteral("ThreatIds")).toArray(),
             (QJsonArray{threatIds.at(0), threatIds.at(1)}));

    const int nThreat = threatIds.first();
    // One arg call fills both places marked %1, so the id in the command and the one in add_data
    // can't differ.
    QVERIFY(exchange(QStringLiteral(R"({"dst":"BITDEFENDER_PW","module":"scan","func":"Delete",)"
                                    R"("data":"{\"op\":\"Delete\",\"ThreatId\":%1}",)"
                                    R"("add_data":{"ThreatId":%1,"file":"eicar.com"}})")
                         .arg(nThreat),
                     between));
    // Exact text again, with the keys sorted by character code: the capital T of "ThreatId" comes
    // before the small letters of "add_data" and "ok".
    QCOMPARE(between,
             QStringList{echoReply(
                 QStringLiteral(R"({"ThreatId":%1,"add_data":{"ThreatId":%1,"file":"eicar.com"},"ok":1})")
                     .arg(nThreat))});

    // The deletion reached the SDK: only the other detection is left in the quarantine.
    QVERIFY(exchange(QStringLiteral(R"({"dst":"BITDEFENDER_PW","data":"{\"op\":\"ListQuarantine\"}"})"),
                     between));
    QCOMPARE(between.size(), 1);
    const QJsonArray items = objectOf(between.first())
                                 .value(QStringLiteral("data"))
                                 .toObject()
                                 .value(QStringLiteral("items"))
                                 .toArray();
    // Two files were detected and one was deleted. The exact count relies on no other test
    // function putting anything in the quarantine.
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.at(0).toObject().value(QStringLiteral("ThreatId")).toInt(), threatIds.at(1));
}

// Events fired on several SDK threads during one synchronous run all reach the service, each thread's in
// its own order, beside the run's reply.
void TstEndToEndCommands::forwardsEventsFromSdkThreads()
{
    const int nThreads = 4;
    const int nCount = 5;
    QStringList between;
    QVERIFY(exchange(QStringLiteral(R"({"dst":"BITDEFENDER_PW","data":"{\"op\":\"events\",\"threads\":%1,)"
                                    R"(\"count\":%2,\"name\":\"Burst\"}"})")
                         .arg(nThreads)
                         .arg(nCount),
                     between));
    // With 4 threads and 5 events each, "delivered" is 20. Here "ok" stands before "delivered", an
    // order that writing the reply out from a QJsonObject would turn round.
    const QString reply = echoReply(QStringLiteral(R"({"ok":1,"delivered":%1})").arg(nThreads * nCount));
    // The reply may come before, between or after the events, so it is counted and taken out
    // wherever it is, which leaves the 20 events.
    QCOMPARE(between.count(reply), 1);
    between.removeOne(reply);
    QCOMPARE(between.size(), nThreads * nCount);
    // The next number expected from each thread, starting at 0. Threads may mix freely: t0/0,
    // t1/0, t0/1 passes, while t0/1 before t0/0 fails.
    QVector<int> nextSeq(nThreads, 0);
    for (const QString &text : qAsConst(between)) {
        QVERIFY2(
            text.startsWith(QStringLiteral(R"({"user":"BITDEFENDER_PW", "command":"BITDEFENDER_PW|1", )")),
            qPrintable(text));
        const QJsonObject event = objectOf(text).value(QStringLiteral("data")).toObject();
        QCOMPARE(event.value(QStringLiteral("name")).toString(), QStringLiteral("Burst"));
        const QJsonObject data = event.value(QStringLiteral("data")).toObject();
        // The default of -1 makes a missing "t" fail the range check instead of passing as thread
        // 0. The check also protects the index into nextSeq.
        const int nThread = data.value(QStringLiteral("t")).toInt(-1);
        QVERIFY(nThread >= 0 && nThread < nThreads);
        QCOMPARE(data.value(QStringLiteral("seq")).toInt(), nextSeq[nThread]++);
    }
}

// The log file of this run: banner first, the SDK's loading, and one "SEND: " line for every text the
// service received, in the same order.
void TstEndToEndCommands::logHoldsTheWholeRun()
{
    QStringList between;
    QVERIFY(exchange(echoCommand(QStringLiteral(R"({"last":1})")), between));
    QCOMPARE(between, QStringList{echoReply(QStringLiteral(R"({"last":1})"))});

    QVERIFY2(
        run->logFilePath().startsWith(run->logFolder() + QDir::separator() + QStringLiteral("Veltrano_")),
        qPrintable(run->logFilePath()));
    const QStringList lines = run->logLines();
    QVERIFY(!lines.isEmpty());
    TraceLine banner;
    QVERIFY2(parseLogLine(lines.first(), banner), qPrintable(lines.first()));
    QCOMPARE(banner.location, traceLocation(QStringLiteral("qtstatic/veltrano/main")));
    QCOMPARE(banner.body, QStringLiteral("BEGIN VELTRANO"));

    QCOMPARE(traceBodies(lines, QStringLiteral("BitDefenderProxy::getIntegrationLibsPath"), QtInfoMsg),
             QStringList{QStringLiteral("Libs path:  ") + quoted(QStringLiteral(VELTRANO_EPSDK_DIR "/"))});
    QCOMPARE(traceBodies(lines, QStringLiteral("BitDefenderProxy::initializeIntegration"), QtWarningMsg),
             QStringList{QStringLiteral("epsdk.dll  exist")});

    QStringList expectedSends;
    for (const QString &text : run->frames()) {
        expectedSends << QStringLiteral("SEND:  ") + asLogged(quoted(text));
    }
    QStringList sends;
    for (const QString &message : traceBodies(lines, kIpcLocation, QtDebugMsg)) {
        if (message.startsWith(QStringLiteral("SEND: "))) {
            sends << message;
        }
    }
    QCOMPARE(sends, expectedSends);
    QCOMPARE(run->frames().count(kGreeting), 1);
    QVERIFY(!run->output().contains(QStringLiteral("ERROR WAITFORBYTESWRITTEN")));
}

QTEST_GUILESS_MAIN(TstEndToEndCommands)
#include "tst_endtoend_commands.moc"
