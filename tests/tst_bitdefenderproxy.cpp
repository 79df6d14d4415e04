// The antivirus worker with a real IPC worker and a real local server for the service: loading the SDK
// through the registry stand-in, the greeting, the command handler, the SDK's notifications and the
// worker's destruction. The stand-in SDK, the broken fixture libraries and a fixture that reports on
// demand stand in for epsdk.dll.
#include "avbridge.h"
#include "logcapture.h"
#include "notificationbound.h"
#include "quietwait.h"
#include "sdktext.h"
#include "testplatform.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRegularExpression>
#include <QSemaphore>
#include <QtTest>

#include <memory>
#include <thread>

// Qt asks malloc for an impossible size when a text is too long for it and throws std::bad_alloc when malloc
// returns null, as the C library's does. The sanitizers' allocators would end the process instead unless
// told to return null; the tests of such failures need the library's behaviour. Without a sanitizer these
// functions are never called.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" const char *__tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

const QString kStandInDir = QStringLiteral(VELTRANO_EPSDK_DIR);
const QString kFixturesDir = QStringLiteral(VELTRANO_SDK_FIXTURES_DIR);
const QString kInitLocation = QStringLiteral("BitDefenderProxy::initializeIntegration");
const QString kLibsPathLocation = QStringLiteral("BitDefenderProxy::getIntegrationLibsPath");

QString fixtureDir(const char *name)
{
    return kFixturesDir + QLatin1Char('/') + QLatin1String(name);
}

// The library's path as the worker joins it to a folder given without its final separator: with the
// platform's separator.
QString joined(const char *folder)
{
    return fixtureDir(folder) + QDir::separator() + QStringLiteral("epsdk.dll");
}

// A JSON string literal holding text.
QString jsonString(const QString &text)
{
    const QString array = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    return array.mid(1, array.size() - 2);
}

// A command for the antivirus worker: members (each followed by a comma), then "data" holding data.
QString command(const QString &data, const QString &members = QString())
{
    return QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",%1\"data\":%2}").arg(members, jsonString(data));
}

QString reply(const QString &data)
{
    return QStringLiteral("{\"user\":\"BITDEFENDER_PW\",\"command\":\"BITDEFENDER_PW|3\",\"data\":%1}")
        .arg(data);
}

QString productEvent(const QString &payload)
{
    return QStringLiteral("{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|1\", \"data\":%1}")
        .arg(payload);
}

QString runResult(const QString &payload)
{
    return QStringLiteral("{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|2\", \"data\":%1}")
        .arg(payload);
}

// The envelopes of the SDK's notifications among the texts the service got.
QStringList notifications(const QStringList &texts)
{
    QStringList result;
    for (const QString &text : texts) {
        if (text.startsWith(
                QLatin1String("{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|1\", ")) ||
            text.startsWith(
                QLatin1String("{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|2\", "))) {
            result << text;
        }
    }
    return result;
}

QString entryLine(const QString &msg)
{
    return QStringLiteral("BitDefenderProxy::getIncomingMessage:  ") + quoted(msg);
}

QString syncLine(int nCode, const QString &module, const QString &func)
{
    return QStringLiteral("RUN SYNC COMMAND RESULT:  \"%1\" , qsModule= %2 , qsAction= %3")
        .arg(QString::number(nCode), quoted(module), quoted(func));
}

QString asyncLine(int nCode)
{
    return QStringLiteral("RUN ASYNC COMMAND RESULT:  \"%1\"").arg(nCode);
}

// The three lines of a failed load.
QStringList loadFailureLines(int nCode, const QString &path)
{
    return {QStringLiteral("Could not load epsdk.dll. Will exit. Result: \"%1\"").arg(nCode),
            QStringLiteral("QString epsdk path:  ") + quoted(path),
            QStringLiteral("c_str() epsdk path:  ") + path};
}

// A command that is always answered, sent after one that must not be: once its reply is in, anything the
// first one had sent would be there before it.
const QString kSentinel = command(QStringLiteral("{\"op\":\"echo\",\"result\":\"sentinel\"}"));
const QString kSentinelReply = reply(QStringLiteral("sentinel"));

// Writes "log: <message>" into the SDK's trace file for the antivirus worker's "DESTRUCTOR" line, so that
// the trace shows where the destructor began among the SDK's lifecycle calls.
QString gTracePath;
QtMessageHandler gPreviousHandler = nullptr;

void markingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(kAvLocation) && message.endsWith(QLatin1String("**  DESTRUCTOR"))) {
        QFile file(gTracePath);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            file.write("log: DESTRUCTOR\n");
        }
    }
    gPreviousHandler(type, context, message);
}

} // namespace

class TstBitDefenderProxy : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void loadFailures_data();
    void loadFailures();
    void loadsWithOrWithoutFinalSeparator_data();
    void loadsWithOrWithoutFinalSeparator();
    void greeting_data();
    void greeting();
    void commandHandler_data();
    void commandHandler();
    void commandOverTheLink();
    void sdkThreadsReachTheService();
    void notificationPayloads_data();
    void notificationPayloads();
    void repeatedKeyIsBadInput_data();
    void repeatedKeyIsBadInput();
    void reportsBeforePublicationAreDropped();
    void envelopeWithoutIpcWorkerIsDropped_data();
    void envelopeWithoutIpcWorkerIsDropped();
    void destructionOrder_data();
    void destructionOrder();
    void destroyedWhileSdkFires();
    void stopOvertakesQueuedNotifications();
    void notificationsOverTheBoundAreCounted();
    void notificationsTakenGiveBackTheirRoom();
    void notificationTextsOverTheCapAreCounted_data();
    void notificationTextsOverTheCapAreCounted();
    void syncResultOverTheCapIsAnsweredEmpty_data();
    void syncResultOverTheCapIsAnsweredEmpty();
    void allocationFailuresAreCounted_data();
    void allocationFailuresAreCounted();
    void slotsCountAllocationFailures_data();
    void slotsCountAllocationFailures();
    void commandWithNulIsNotRun_data();
    void commandWithNulIsNotRun();
    void byteOrderMarksOfJsonResultsAreDropped_data();
    void byteOrderMarksOfJsonResultsAreDropped();

private:
    // Starts the bridge against the service and checks that the greeting came first.
    bool bringUp(AvBridge &bridge, ServicePeer &service);

    std::unique_ptr<BridgeFolder> folder;
    std::unique_ptr<LogCapture> log;
};

void TstBitDefenderProxy::init()
{
    folder.reset(new BridgeFolder);
    QVERIFY(folder->isValid());
    QCOMPARE(QDir::tempPath(), folder->path());
    log.reset(new LogCapture);
    log->setEcho(qEnvironmentVariableIsSet("VAV_ECHO"));
}

void TstBitDefenderProxy::cleanup()
{
    // Nothing but trace lines: Qt's own warnings (a socket or timer used on the wrong thread, a call that
    // found no method) would land in the log as well.
    const QStringList foreign = foreignLines(*log);
    if (QTest::currentTestFailed()) {
        for (const QString &line : log->lines()) {
            qInfo("captured: %s", qPrintable(line));
        }
    }
    log.reset();
    folder.reset();
    QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join(QLatin1Char('\n'))));
}

bool TstBitDefenderProxy::bringUp(AvBridge &bridge, ServicePeer &service)
{
    if (!service.listen()) {
        qWarning("listen: %s", qPrintable(service.errorString()));
        return false;
    }
    bridge.start();
    return service.waitForPeer() && service.waitForCount(1) && service.texts().first() == kGreeting;
}

void TstBitDefenderProxy::loadFailures_data()
{
    QTest::addColumn<QString>("installLocation");
    QTest::addColumn<QStringList>("warnings");

    const QStringList noPath{QStringLiteral("Path to libs empty or NULL")};
    const QString notExist = QStringLiteral("epsdk.dll  NOT exist");
    const QString exist = QStringLiteral("epsdk.dll  exist");

    QTest::newRow("value missing") << QString() << noPath;
    QTest::newRow("value empty") << QStringLiteral("") << noPath;
    // Without a final separator the folder and the file name are joined with the platform's; with it, as
    // they stand.
    QTest::newRow("file missing") << fixtureDir("nosuchfolder")
                                  << QStringList{notExist} + loadFailureLines(126, joined("nosuchfolder"));
    QTest::newRow("file missing, final separator")
        << fixtureDir("nosuchfolder/")
        << QStringList{notExist} + loadFailureLines(126, fixtureDir("nosuchfolder/epsdk.dll"));
    QTest::newRow("file missing, %1 in the folder")
        << fixtureDir("no%1such") << QStringList{notExist} + loadFailureLines(126, joined("no%1such"));
    QTest::newRow("not a module") << fixtureDir("notamodule/")
                                  << QStringList{exist} +
                                         loadFailureLines(193, fixtureDir("notamodule/epsdk.dll"));
    QTest::newRow("no EPSDK_GetInstance")
        << fixtureDir("nogetinstance") << QStringList{exist} + loadFailureLines(87, joined("nogetinstance"));
    QTest::newRow("no EPSDK_ReleaseInstance")
        << fixtureDir("norelease/")
        << QStringList{exist} + loadFailureLines(87, fixtureDir("norelease/epsdk.dll"));
    QTest::newRow("EPSDK_GetInstance fails")
        << fixtureDir("getinstancefails")
        << QStringList{exist} + loadFailureLines(1234, joined("getinstancefails"));
    QTest::newRow("EPSDK_GetInstance gives no instance")
        << fixtureDir("noinstance") << QStringList{exist} + loadFailureLines(5023, joined("noinstance"));
}

void TstBitDefenderProxy::loadFailures()
{
    QFETCH(QString, installLocation);
    QFETCH(QStringList, warnings);

    QVERIFY(folder->setInstallLocation(installLocation));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));

    QCOMPARE(traceBodies(*log, kInitLocation, QtWarningMsg), warnings);
    const QStringList libsPath = installLocation.isEmpty()
                                     ? QStringList()
                                     : QStringList{QStringLiteral("Libs path:  ") + quoted(installLocation)};
    QCOMPARE(traceBodies(*log, kLibsPathLocation, QtInfoMsg), libsPath);

    // The worker runs on without the SDK: every command gets the code 6, a synchronous one the empty reply.
    log->clear();
    const QString echo = QStringLiteral("{\"op\":\"echo\"}");
    bridge.command(command(echo, QStringLiteral("\"async\":\"true\",")));
    bridge.command(command(echo, QStringLiteral("\"module\":\"m\",\"func\":\"f\",")));
    QVERIFY(service.waitForCount(2));
    QCOMPARE(service.texts(), (QStringList{kGreeting, kEmptyReply}));
    QStringList runLines =
        traceBodies(*log, kAvLocation, QtDebugMsg).filter(QStringLiteral(" COMMAND RESULT: "));
    QCOMPARE(runLines, (QStringList{asyncLine(6), syncLine(6, QStringLiteral("m"), QStringLiteral("f"))}));
    QVERIFY(folder->sdkTrace().isEmpty());
}

void TstBitDefenderProxy::loadsWithOrWithoutFinalSeparator_data()
{
    QTest::addColumn<QString>("installLocation");

    QTest::newRow("final separator") << kStandInDir + QLatin1Char('/');
    QTest::newRow("no final separator") << kStandInDir;
}

void TstBitDefenderProxy::loadsWithOrWithoutFinalSeparator()
{
    QFETCH(QString, installLocation);

    QVERIFY(folder->setInstallLocation(installLocation));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));

    QCOMPARE(traceBodies(*log, kInitLocation, QtWarningMsg), QStringList{QStringLiteral("epsdk.dll  exist")});
    QCOMPARE(traceBodies(*log, kLibsPathLocation, QtInfoMsg),
             QStringList{QStringLiteral("Libs path:  ") + quoted(installLocation)});
    bridge.command(command(QStringLiteral("{\"op\":\"info\"}")));
    QVERIFY(service.waitForCount(2));
    QCOMPARE(
        service.texts().at(1),
        reply(QStringLiteral(
            "{\"ok\":1,\"product\":\"Veltrano stand-in SDK\",\"version\":\"1.0\",\"registered\":true}")));
}

void TstBitDefenderProxy::greeting_data()
{
    QTest::addColumn<bool>("antivirusRunning");

    QTest::newRow("antivirus worker running") << true;
    QTest::newRow("antivirus worker not started") << false;
}

void TstBitDefenderProxy::greeting()
{
    QFETCH(bool, antivirusRunning);

    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    QVERIFY(service.listen());
    AvBridge bridge;
    bridge.pManager->initWorkers();
    if (antivirusRunning) {
        bridge.pAv->start();
    }
    bridge.pIpc->start();
    QVERIFY(service.waitForPeer());

    // Only the greeting's frame can come before this text.
    QMetaObject::invokeMethod(bridge.pIpc, "slot_SendToSvc", Qt::QueuedConnection,
                              Q_ARG(QString, QStringLiteral("after")));
    const QStringList expected = antivirusRunning ? QStringList{kGreeting, QStringLiteral("after")}
                                                  : QStringList{QStringLiteral("after")};
    QVERIFY(service.waitForCount(expected.size()));
    QCOMPARE(service.texts(), expected);
    QVERIFY(service.isValid());
}

void TstBitDefenderProxy::commandHandler_data()
{
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("sdkCall"); // the SDK's trace line of the run; empty when nothing runs
    QTest::addColumn<QString>("runLine"); // the RUN line; empty when there is none
    QTest::addColumn<QString>("sent");    // what reaches the service; null for nothing
    QTest::addColumn<bool>("answered");   // whether it is the command's own reply

    const QString echo = QStringLiteral("{\"op\":\"echo\"}");
    const QString okResult = QStringLiteral("{\"op\":\"echo\",\"result\":{\"ok\":1}}");
    const auto runSync = [](const QString &data) {
        return QStringLiteral("RunSync timeout=15000 command=") + data;
    };
    const auto runAsync = [](const QString &data) {
        return QStringLiteral("RunAsync context=main_context command=") + data;
    };
    const QString none;
    const QString noModule;

    QTest::newRow("not JSON") << QStringLiteral("not json {") << none << none << none << false;
    QTest::newRow("JSON array") << QStringLiteral("[") + command(echo) + QStringLiteral("]") << none << none
                                << none << false;
    QTest::newRow("empty object") << QStringLiteral("{}") << none << none << none << false;
    QTest::newRow("data missing") << QStringLiteral(
                                         "{\"dst\":\"BITDEFENDER_PW\",\"module\":\"m\",\"func\":\"f\"}")
                                  << none << none << none << false;
    QTest::newRow("data empty") << command(QString(), QStringLiteral("\"func\":\"f\",")) << none << none
                                << none << false;
    QTest::newRow("data an object") << QStringLiteral(
                                           "{\"dst\":\"BITDEFENDER_PW\",\"data\":{\"op\":\"echo\"}}")
                                    << none << none << none << false;
    QTest::newRow("data a number") << QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"data\":7}") << none
                                   << none << none << false;

    // Asynchronous: no reply; what comes is the SDK's run result, under the batch context passed.
    const QString spaced = QStringLiteral("{\"op\":\"echo\",\"result\":\"{\\\"k\\\": \\\"v\\\"}\"}");
    QTest::newRow("async \"true\"")
        << command(spaced, QStringLiteral("\"async\":\"true\",")) << runAsync(spaced) << asyncLine(0)
        << runResult(
               QStringLiteral("{\"context\":\"main_context\",\"error\":\"0\",\"result\":{\"k\":\"v\"}}"))
        << false;
    const QString rejected = QStringLiteral("{\"op\":\"echo\",\"reject\":5}");
    QTest::newRow("async \"true\", rejected") << command(rejected, QStringLiteral("\"async\":\"true\","))
                                              << runAsync(rejected) << asyncLine(5) << none << false;

    // Synchronous: anything but the text "true".
    QTest::newRow("async true") << command(echo, QStringLiteral("\"async\":true,")) << runSync(echo)
                                << syncLine(0, noModule, noModule) << reply(QStringLiteral("{\"ok\":1}"))
                                << true;
    QTest::newRow("async \"True\"") << command(echo, QStringLiteral("\"async\":\"True\",")) << runSync(echo)
                                    << syncLine(0, noModule, noModule) << reply(QStringLiteral("{\"ok\":1}"))
                                    << true;
    // The SDK gets the bytes of "data" as they stand, spacing and all, in UTF-8.
    const QString exact =
        QStringLiteral("{\"op\": \"echo\", \"result\": {\"ok\":1}, \"note\": \"\u00e9\u6f22\"}");
    QTest::newRow("data passed as it stands")
        << command(exact, QStringLiteral("\"module\":\"Scan\",\"func\":\"Run\",\"extra\":[1],"))
        << runSync(exact)
        << QStringLiteral("RUN SYNC COMMAND RESULT:  \"0\" , qsModule= \"Scan\" , qsAction= \"Run\"")
        << reply(QStringLiteral("{\"ok\":1}")) << true;
    const QString fail = QStringLiteral("{\"op\":\"fail\",\"code\":5}");
    QTest::newRow("SDK fails with 5")
        << command(fail) << runSync(fail) << syncLine(5, noModule, noModule) << kEmptyReply << true;
    const QString notJson = QStringLiteral("{\"op\":\"echo\",\"result\":\"OK done\"}");
    QTest::newRow("result not JSON") << command(notJson) << runSync(notJson)
                                     << syncLine(0, noModule, noModule) << reply(QStringLiteral("OK done"))
                                     << true;

    // The add-data rule: "Delete" and "Restore" only, the top-level "add_data", a non-zero "ThreatId".
    struct AddDataCase
    {
        const char *name;
        QString func;
        QString addData;
        QString data;
        QString replyData;
    };
    const QString withAddData = QStringLiteral("{\"add_data\":{\"ThreatId\":5,\"x\":\"y\"},\"ok\":1}");
    const QString plain = QStringLiteral("{\"ok\":1}");
    const QString five = QStringLiteral("{\"ThreatId\":5,\"x\":\"y\"}");
    const QList<AddDataCase> addDataCases{
        {"Delete, ThreatId 5", QStringLiteral("Delete"), five, okResult, withAddData},
        {"Restore, ThreatId 5", QStringLiteral("Restore"), five, okResult, withAddData},
        {"Delete, ThreatId \"7\"", QStringLiteral("Delete"), QStringLiteral("{\"ThreatId\":\"7\"}"), okResult,
         QStringLiteral("{\"add_data\":{\"ThreatId\":\"7\"},\"ok\":1}")},
        {"Delete, ThreatId 0", QStringLiteral("Delete"), QStringLiteral("{\"ThreatId\":0,\"x\":\"y\"}"),
         okResult, plain},
        {"Delete, ThreatId \"abc\"", QStringLiteral("Delete"), QStringLiteral("{\"ThreatId\":\"abc\"}"),
         okResult, plain},
        {"Delete, no ThreatId", QStringLiteral("Delete"), QStringLiteral("{\"x\":\"y\"}"), okResult, plain},
        {"Delete, add_data not an object", QStringLiteral("Delete"), QStringLiteral("5"), okResult, plain},
        {"Delete, add_data inside data", QStringLiteral("Delete"), QString(),
         QStringLiteral("{\"op\":\"echo\",\"result\":{\"ok\":1},\"add_data\":{\"ThreatId\":5}}"), plain},
        {"Delete, result not an object", QStringLiteral("Delete"), five,
         QStringLiteral("{\"op\":\"echo\",\"result\":\"OK\"}"), QStringLiteral("OK")},
        {"delete in lower case", QStringLiteral("delete"), five, okResult, plain},
        {"CreateScanTask, ThreatId 5", QStringLiteral("CreateScanTask"), five, okResult, plain},
    };
    for (const AddDataCase &c : addDataCases) {
        QString members = QStringLiteral("\"module\":\"Quarantine\",\"func\":\"%1\",").arg(c.func);
        if (!c.addData.isNull()) {
            members += QStringLiteral("\"add_data\":%1,").arg(c.addData);
        }
        QTest::newRow(c.name) << command(c.data, members) << runSync(c.data)
                              << syncLine(0, QStringLiteral("Quarantine"), c.func) << reply(c.replyData)
                              << true;
    }
}

void TstBitDefenderProxy::commandHandler()
{
    QFETCH(QString, msg);
    QFETCH(QString, sdkCall);
    QFETCH(QString, runLine);
    QFETCH(QString, sent);
    QFETCH(bool, answered);

    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));
    const int nTraceBefore = folder->sdkTrace().size();

    log->clear();
    bridge.command(msg);
    QStringList expectedLines{entryLine(msg)};
    if (!runLine.isEmpty()) {
        expectedLines << runLine;
    }
    if (answered) {
        expectedLines << QStringLiteral("invokeMethod sendToSvc:  ") + quoted(sent);
    }
    QCOMPARE(traceBodies(*log, kAvLocation, QtDebugMsg), expectedLines);
    QCOMPARE(folder->sdkTrace().mid(nTraceBefore), sdkCall.isEmpty() ? QStringList() : QStringList{sdkCall});

    QStringList expectedTexts{kGreeting};
    if (!sent.isNull()) {
        expectedTexts << sent;
        QVERIFY(service.waitForCount(expectedTexts.size()));
    }
    bridge.command(kSentinel);
    expectedTexts << kSentinelReply;
    QVERIFY(service.waitForCount(expectedTexts.size()));
    QCOMPARE(service.texts(), expectedTexts);
}

void TstBitDefenderProxy::commandOverTheLink()
{
    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));

    service.write(QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"module\":\"m\",\"func\":\"Delete\",\"data\":"
                                 "\"{\\\"op\\\":\\\"echo\\\",\\\"result\\\":{\\\"ok\\\":1}}\","
                                 "\"add_data\":{\"ThreatId\":5,\"x\":\"y\"}}"));
    QVERIFY(service.waitForCount(2));
    QCOMPARE(service.texts().at(1),
             reply(QStringLiteral("{\"add_data\":{\"ThreatId\":5,\"x\":\"y\"},\"ok\":1}")));
}

void TstBitDefenderProxy::sdkThreadsReachTheService()
{
    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));

    // A run result reported on a thread of the SDK, under the context the command names.
    bridge.command(
        command(QStringLiteral("{\"op\":\"echo\",\"context\":\"c1\",\"result\":\"{\\\"k\\\": \\\"v\\\"}\"}"),
                QStringLiteral("\"async\":\"true\",")));
    QVERIFY(service.waitForCount(2));
    QCOMPARE(service.texts().at(1),
             QStringLiteral("{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|2\", "
                            "\"data\":{\"context\":\"c1\",\"error\":\"0\",\"result\":{\"k\":\"v\"}}}"));

    // Product events from two threads of the SDK, each data object re-rendered with sorted keys.
    bridge.command(command(QStringLiteral("{\"op\":\"events\",\"threads\":2,\"count\":3,\"name\":\"ev\"}")));
    QVERIFY(service.waitForCount(2 + 6 + 1));
    const QStringList texts = service.texts().mid(2);
    QVERIFY(texts.contains(reply(QStringLiteral("{\"ok\":1,\"delivered\":6}"))));
    QMap<int, QStringList> byThread;
    for (const QString &text : notifications(texts)) {
        byThread[text.contains(QLatin1String("\"t\":1}")) ? 1 : 0] << text;
    }
    for (int t = 0; t < 2; ++t) {
        QStringList expected;
        for (int seq = 0; seq < 3; ++seq) {
            expected << productEvent(
                QStringLiteral("{\"data\":{\"seq\":%1,\"t\":%2},\"name\":\"ev\"}").arg(seq).arg(t));
        }
        QCOMPARE(byThread.value(t), expected);
    }
}

void TstBitDefenderProxy::notificationPayloads_data()
{
    QTest::addColumn<QString>("report"); // what the reporting fixture is told to report
    QTest::addColumn<QString>("sent");   // the envelope the service gets; null for none

    const QString none;
    QTest::newRow("product event") << QStringLiteral("event|alpha|{}")
                                   << QStringLiteral(
                                          "{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|1\", "
                                          "\"data\":{\"data\":{},\"name\":\"alpha\"}}");
    QTest::newRow("product event, spaced and unsorted")
        << QStringLiteral("event|b|{ \"z\": 1, \"a\": [ 2, {\"y\":true, \"x\":null} ] }")
        << productEvent(
               QStringLiteral("{\"data\":{\"a\":[2,{\"x\":null,\"y\":true}],\"z\":1},\"name\":\"b\"}"));
    QTest::newRow("product event, data not JSON")
        << QStringLiteral("event|n|done") << productEvent(QStringLiteral("{\"data\":{},\"name\":\"n\"}"));
    QTest::newRow("product event, data empty")
        << QStringLiteral("event|n|") << productEvent(QStringLiteral("{\"data\":{},\"name\":\"n\"}"));
    QTest::newRow("product event, null data")
        << QStringLiteral("event|n|(null)") << productEvent(QStringLiteral("{\"data\":{},\"name\":\"n\"}"));
    QTest::newRow("product event, null name")
        << QStringLiteral("event|(null)|{\"a\":1}")
        << productEvent(QStringLiteral("{\"data\":{\"a\":1},\"name\":\"\"}"));
    QTest::newRow("product event, array") << QStringLiteral("event|n|[1]") << none;
    QTest::newRow("product event, quote and backslash in the name")
        << QStringLiteral("event|a\"b\\c|{}")
        << productEvent(QStringLiteral("{\"data\":{},\"name\":\"a\\\"b\\\\c\"}"));
    QTest::newRow("product event, non-ASCII name")
        << QStringLiteral("event|\u00e9\u6f22|{}")
        << productEvent(QStringLiteral("{\"data\":{},\"name\":\"\u00e9\u6f22\"}"));

    QTest::newRow("run result")
        << QStringLiteral("ran|c1|0|{\"k\": \"v\"}")
        << QStringLiteral("{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|2\", "
                          "\"data\":{\"context\":\"c1\",\"error\":\"0\",\"result\":{\"k\":\"v\"}}}");
    QTest::newRow("run result, error -3")
        << QStringLiteral("ran|c1|-3|{}")
        << runResult(QStringLiteral("{\"context\":\"c1\",\"error\":\"-3\",\"result\":{}}"));
    QTest::newRow("run result not JSON")
        << QStringLiteral("ran|c1|0|done")
        << runResult(QStringLiteral("{\"context\":\"c1\",\"error\":\"0\",\"result\":{}}"));
    QTest::newRow("run result empty")
        << QStringLiteral("ran|c1|0|")
        << runResult(QStringLiteral("{\"context\":\"c1\",\"error\":\"0\",\"result\":{}}"));
    QTest::newRow("run result null") << QStringLiteral("ran|c1|7|(null)")
                                     << runResult(QStringLiteral(
                                            "{\"context\":\"c1\",\"error\":\"7\",\"result\":{}}"));
    QTest::newRow("run result, array") << QStringLiteral("ran|c1|0|[1]") << none;
    QTest::newRow("run result, null context")
        << QStringLiteral("ran|(null)|0|{}")
        << runResult(QStringLiteral("{\"context\":\"\",\"error\":\"0\",\"result\":{}}"));
    QTest::newRow("run result, quote and backslash in the context")
        << QStringLiteral("ran|c\"1\\|0|{}")
        << runResult(QStringLiteral("{\"context\":\"c\\\"1\\\\\",\"error\":\"0\",\"result\":{}}"));
}

void TstBitDefenderProxy::notificationPayloads()
{
    QFETCH(QString, report);
    QFETCH(QString, sent);

    QVERIFY(folder->setInstallLocation(fixtureDir("reporter")));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));

    // The fixture reports on the thread that runs the command; the notification slots run one at a time
    // on the antivirus worker's thread, so the second report's envelope comes after the first one's.
    bridge.command(command(report));
    bridge.command(command(QStringLiteral("event|after|{}")));
    const QString after = productEvent(QStringLiteral("{\"data\":{},\"name\":\"after\"}"));
    QVERIFY(service.waitUntil([&](const QStringList &texts) { return texts.contains(after); }));
    const QStringList expected = sent.isNull() ? QStringList{after} : QStringList{sent, after};
    QCOMPARE(notifications(service.texts()), expected);
}

void TstBitDefenderProxy::repeatedKeyIsBadInput_data()
{
    QTest::addColumn<QString>("sdkFolder");
    QTest::addColumn<bool>("overTheLink"); // as a frame from the service, or straight to the handler
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QStringList>("sent");  // what the service gets for it, in any order
    QTest::addColumn<int>("refusedLength"); // the length of the text refused, in UTF-16 units

    const QString echo = QStringLiteral("{\"op\":\"echo\"}");
    const QString toAv = command(echo, QStringLiteral("\"k\":{\"s\":\"xxxx\"},\"k\":1,"));
    QTest::newRow("command over the link")
        << kStandInDir << true << toAv << QStringList() << int(toAv.size());
    QTest::newRow("command handed to the handler")
        << kStandInDir << false << toAv << QStringList() << int(toAv.size());
    const QString toNobody = QStringLiteral("{\"dst\":\"NOBODY\",\"k\":{\"s\":\"xxxx\"},\"k\":1}");
    QTest::newRow("command for no worker over the link")
        << kStandInDir << true << toNobody << QStringList() << int(toNobody.size());

    // The SDK's texts: the result a "Delete" merges into, a run result and a product event's payload.
    const QString result = QString::fromUtf8("{\"ok\":1,\"r\":{\"\u00e9\":1},\"r\":2}");
    const QString echoResult = QStringLiteral("{\"op\":\"echo\",\"result\":%1}").arg(jsonString(result));
    QTest::newRow("Delete, the SDK's result")
        << kStandInDir << true
        << command(echoResult, QStringLiteral("\"func\":\"Delete\",\"add_data\":{\"ThreatId\":5},"))
        << QStringList{reply(result)} << int(result.size());
    QTest::newRow("run result") << kStandInDir << true
                                << command(echoResult, QStringLiteral("\"async\":\"true\","))
                                << QStringList{runResult(QStringLiteral(
                                       "{\"context\":\"main_context\",\"error\":\"0\",\"result\":{}}"))}
                                << int(result.size());
    QTest::newRow("product event") << fixtureDir("reporter") << true
                                   << command(QStringLiteral("event|n|") + result)
                                   << QStringList{productEvent(
                                                      QStringLiteral("{\"data\":{},\"name\":\"n\"}")),
                                                  reply(QStringLiteral("{}"))}
                                   << int(result.size());
}

// A text with a repeated key, wherever it comes from, is treated as a text that is not JSON, with one warning
// that names its size; what comes after it is served as usual.
void TstBitDefenderProxy::repeatedKeyIsBadInput()
{
    QFETCH(QString, sdkFolder);
    QFETCH(bool, overTheLink);
    QFETCH(QString, msg);
    QFETCH(QStringList, sent);
    QFETCH(int, refusedLength);

    QVERIFY(folder->setInstallLocation(sdkFolder));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));

    log->clear();
    // The sentinel goes the same way, so that its reply comes after everything the text led to.
    if (overTheLink) {
        QVERIFY(service.write(msg));
        QVERIFY(service.waitForCount(1 + sent.size()));
        QVERIFY(service.write(kSentinel));
    } else {
        bridge.command(msg);
        QVERIFY(service.waitForCount(1 + sent.size()));
        bridge.command(kSentinel);
    }
    // The reporting fixture has no "echo": it answers the sentinel with nothing.
    const QString sentinelReply = sdkFolder == kStandInDir ? kSentinelReply : kEmptyReply;
    QVERIFY(service.waitForCount(2 + sent.size()));
    QStringList texts = service.texts();
    QCOMPARE(texts.takeFirst(), kGreeting);
    QCOMPARE(texts.takeLast(), sentinelReply);
    texts.sort();
    sent.sort();
    QCOMPARE(texts, sent);

    QCOMPARE(
        traceBodies(*log, QStringLiteral("parseJsonText"), QtWarningMsg),
        QStringList{QStringLiteral("REPEATED KEY IN JSON TEXT, REFUSED, bytes: %1").arg(2 * refusedLength)});
    const QStringList ipcLines = traceBodies(*log, kIpcLocation, QtDebugMsg);
    QVERIFY2(ipcLines.filter(QStringLiteral("DROPPED")).isEmpty(),
             qPrintable(ipcLines.join(QLatin1Char('\n'))));
    // Refused by the IPC worker, a command never reaches the antivirus worker.
    if (overTheLink && sent.isEmpty()) {
        QVERIFY(!traceBodies(*log, kAvLocation, QtDebugMsg).contains(entryLine(msg)));
    }
}

void TstBitDefenderProxy::reportsBeforePublicationAreDropped()
{
    // The fixture reports "early" from inside RegisterCallbacks, before the adapter is published.
    QVERIFY(folder->setInstallLocation(fixtureDir("reporter")));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));

    bridge.command(command(QStringLiteral("ran|late|0|{}")));
    bridge.command(command(QStringLiteral("event|late|{}")));
    const QString lateEvent = productEvent(QStringLiteral("{\"data\":{},\"name\":\"late\"}"));
    QVERIFY(service.waitUntil([&](const QStringList &texts) { return texts.contains(lateEvent); }));
    QCOMPARE(notifications(service.texts()),
             (QStringList{runResult(QStringLiteral("{\"context\":\"late\",\"error\":\"0\",\"result\":{}}")),
                          lateEvent}));
    // The two early reports are counted once the SDK is unloaded.
    bridge.shutdown();
    QCOMPARE(traceBodies(*log, kAvLocation, QtDebugMsg).filter(QStringLiteral("NO TARGET")),
             QStringList{QStringLiteral("NO TARGET, NOTIFICATIONS DROPPED: 2")});
}

void TstBitDefenderProxy::envelopeWithoutIpcWorkerIsDropped_data()
{
    QTest::addColumn<int>("ipc");

    QTest::newRow("no IPC worker") << int(AvBridge::Ipc::None);
    QTest::newRow("IPC_PW not an IpcProxy") << int(AvBridge::Ipc::Foreign);
}

void TstBitDefenderProxy::envelopeWithoutIpcWorkerIsDropped()
{
    QFETCH(int, ipc);

    QVERIFY(folder->setInstallLocation(fixtureDir("reporter")));
    AvBridge bridge(static_cast<AvBridge::Ipc>(ipc));
    bridge.start();
    log->clear();

    const QString event = command(QStringLiteral("event|x|{}"));
    const QString ran = command(QStringLiteral("ran|c|0|{}"));
    bridge.command(event);
    bridge.command(ran);
    // The slots have run once everything queued before this has.
    bridge.flushAntivirusThread();

    const QString invoke = QStringLiteral("invokeMethod sendToSvc:  ") + quoted(reply(QStringLiteral("{}")));
    const QStringList expected{entryLine(event), syncLine(0, QString(), QString()), invoke,
                               entryLine(ran),   syncLine(0, QString(), QString()), invoke};
    QStringList all;
    for (const TraceLine &line : traceLines(*log)) {
        all << line.body;
    }
    QCOMPARE(all, expected);
}

void TstBitDefenderProxy::destructionOrder_data()
{
    QTest::addColumn<QString>("installLocation");
    QTest::addColumn<QStringList>("lifecycle"); // the SDK's trace from its third line on
    QTest::addColumn<bool>("libraryLoaded");

    const QString marker = QStringLiteral("log: DESTRUCTOR");
    QTest::newRow("SDK loaded") << kStandInDir
                                << QStringList{marker, QStringLiteral("UnregisterCallbacks"),
                                               QStringLiteral("ReleaseInstance"), QStringLiteral("Unloaded")}
                                << true;
    QTest::newRow("library without instance") << fixtureDir("nogetinstance") << QStringList{marker} << true;
    QTest::newRow("nothing loaded") << fixtureDir("nosuchfolder") << QStringList{marker} << false;
}

void TstBitDefenderProxy::destructionOrder()
{
    QFETCH(QString, installLocation);
    QFETCH(QStringList, lifecycle);
    QFETCH(bool, libraryLoaded);

    QVERIFY(folder->setInstallLocation(installLocation));
    const QString library = installLocation + QStringLiteral("/epsdk.dll");
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));
    QCOMPARE(isModuleLoaded(library), libraryLoaded);

    gTracePath = folder->sdkTracePath();
    gPreviousHandler = qInstallMessageHandler(markingHandler);
    bridge.shutdown();
    qInstallMessageHandler(gPreviousHandler);

    QStringList trace = folder->sdkTrace();
    if (libraryLoaded && installLocation == kStandInDir) {
        QCOMPARE(trace.value(0), QStringLiteral("GetInstance"));
        QVERIFY2(trace.value(1).startsWith(QLatin1String("RegisterCallbacks cbSize=24 ")),
                 qPrintable(trace.value(1)));
        trace = trace.mid(2);
    }
    QCOMPARE(trace, lifecycle);
    QVERIFY(!isModuleLoaded(library));
    QCOMPARE(traceBodies(*log, kAvLocation, QtDebugMsg).filter(QStringLiteral("DESTRUCTOR")),
             QStringList{QStringLiteral("DESTRUCTOR")});
}

void TstBitDefenderProxy::destroyedWhileSdkFires()
{
    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));

    // Far more events than can be fired before the shutdown below; the SDK is still firing when the
    // worker withdraws its callbacks.
    bridge.command(command(QStringLiteral("{\"op\":\"events\",\"threads\":4,\"count\":100000000}"),
                           QStringLiteral("\"async\":\"true\",")));
    QVERIFY(service.waitForCount(20));
    // The service goes away first, so that sends still queued fail at once instead of waiting for a
    // reader.
    service.close();
    bridge.shutdown();

    const QStringList trace = folder->sdkTrace();
    QCOMPARE(trace.mid(trace.size() - 3),
             (QStringList{QStringLiteral("UnregisterCallbacks"), QStringLiteral("ReleaseInstance"),
                          QStringLiteral("Unloaded")}));
    QVERIFY(!isModuleLoaded(kStandInDir + QStringLiteral("/epsdk.dll")));
    // The run never finished, so its result never came.
    QVERIFY(notifications(service.texts()).filter(QStringLiteral("BITDEFENDER_PW|2")).isEmpty());

    // Qt's Windows pipe writer warns about each send that was on its way when the service went.
    QStringList foreign = foreignLines(*log);
    if (!cutWriteWarning().isEmpty()) {
        foreign = foreign.filter(
            QRegularExpression(QStringLiteral("^(?!") + QRegularExpression::escape(cutWriteWarning()) + ')'));
    }
    QCOMPARE(foreign, QStringList());
    log->clear();
}

// Events queued to the antivirus worker when it is told to stop return at once, without an envelope, and
// one line counts them.
void TstBitDefenderProxy::stopOvertakesQueuedNotifications()
{
    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));

    // The worker's thread is held while the SDK's threads queue their events to it.
    QSemaphore gate;
    QMetaObject::invokeMethod(
        bridge.pAv, [&gate]() { gate.acquire(); }, Qt::QueuedConnection);
    bridge.command(command(QStringLiteral("{\"op\":\"events\",\"threads\":4,\"count\":2500}")));
    // The command's reply has gone out: nothing is left queued for the IPC worker.
    QVERIFY(service.waitForCount(2));

    std::thread stopper([&bridge]() { bridge.pManager->stopWorkers(); });
    QTRY_VERIFY(bridge.pAv->isStopRequested());
    gate.release();
    stopper.join();

    QCOMPARE(traceBodies(*log, traceLocation(QStringLiteral("qtstatic/veltrano/baseveltrano")), QtDebugMsg),
             QStringList{QStringLiteral("\"BITDEFENDER\"  QUEUED ITEMS DROPPED AT STOP:  10000")});
    QVERIFY(notifications(service.texts()).isEmpty());
    bridge.shutdown();
}

// While the worker's thread is held, the SDK's threads fill its queue up to the bound; every notification
// beyond it is dropped at once on the SDK's thread and counted in one line, and those within it arrive once
// the worker runs again.
void TstBitDefenderProxy::notificationsOverTheBoundAreCounted()
{
    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    const qint64 nBound = 64 * 1024;
    bridge.pAv->setNotificationBound(nBound);
    QVERIFY(bringUp(bridge, service));

    QSemaphore gate;
    QMetaObject::invokeMethod(
        bridge.pAv, [&gate]() { gate.acquire(); }, Qt::QueuedConnection);
    // Synchronous: the command returns once every event has been fired.
    const int nEvents = 4 * 2500;
    bridge.command(command(QStringLiteral("{\"op\":\"events\",\"threads\":4,\"count\":2500}")));
    gate.release();
    bridge.flushAntivirusThread();
    // Everything the worker took is queued to the IPC worker by now; it has all been written once nothing
    // more comes.
    waitUntilQuiet([&]() { return qint64(service.texts().size()); });
    bridge.shutdown();

    const int nDelivered = notifications(service.texts()).size();
    // Each notification weighs at least its queued call.
    QVERIFY2(nDelivered > 0 && nDelivered <= nBound / NotificationBound::QueuedCallBytes,
             qPrintable(QString::number(nDelivered)));
    QCOMPARE(
        traceBodies(*log, kAvLocation, QtDebugMsg).filter(QStringLiteral("NOTIFICATION QUEUE FULL")),
        QStringList{
            QStringLiteral("NOTIFICATION QUEUE FULL, PRODUCT EVENTS DROPPED: %1").arg(nEvents - nDelivered)});
}

// The worker keeps up: the SDK fires a few events at a time, and the worker takes each batch before the
// next. Many times the bound's size passes through it, and every notification arrives.
void TstBitDefenderProxy::notificationsTakenGiveBackTheirRoom()
{
    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    const qint64 nBound = 16 * 1024;
    bridge.pAv->setNotificationBound(nBound);
    QVERIFY(bringUp(bridge, service));

    // Each batch weighs well under the bound, all of them together at least twenty times it.
    const int nPerBatch = 16;
    const int nBatches = int(20 * nBound / (nPerBatch * NotificationBound::QueuedCallBytes));
    for (int i = 0; i < nBatches; ++i) {
        bridge.command(command(QStringLiteral("{\"op\":\"events\",\"count\":%1}").arg(nPerBatch)));
        bridge.flushAntivirusThread();
    }
    const int nEvents = nBatches * nPerBatch;
    const bool bAllCame = service.waitUntil(
        [&](const QStringList &texts) { return notifications(texts).size() >= nEvents; }, 30000);
    bridge.shutdown();

    QCOMPARE(traceBodies(*log, kAvLocation, QtDebugMsg).filter(QStringLiteral("DROPPED")), QStringList());
    QVERIFY(bAllCame);
    QCOMPARE(notifications(service.texts()).size(), nEvents);
}

// Each text the SDK hands over is measured against the cap: a product event or run result with a text over
// it is dropped on the SDK's thread and counted by kind; one at the cap goes out whole.
void TstBitDefenderProxy::notificationTextsOverTheCapAreCounted_data()
{
    QTest::addColumn<QString>("report"); // what the reporting fixture is told to report
    QTest::addColumn<QString>("sent");   // the notification's envelope; null when dropped
    QTest::addColumn<QString>("dropLine");

    const int nCap = 64;
    // A JSON object of n bytes, with a two-byte character that is whole only when no byte is cut.
    const auto object = [](int nBytes) {
        return QStringLiteral("{\"k\":\"\u00e9%1\"}").arg(QString(nBytes - 10, QLatin1Char('x')));
    };
    const QString name(nCap, QLatin1Char('n'));
    const QString none;
    QTest::newRow("event data at the cap")
        << QStringLiteral("event|n|") + object(nCap)
        << productEvent(QStringLiteral("{\"data\":{\"k\":\"\u00e9%1\"},\"name\":\"n\"}")
                            .arg(QString(nCap - 10, QLatin1Char('x'))))
        << none;
    QTest::newRow("event name at the cap")
        << QStringLiteral("event|%1|{}").arg(name)
        << productEvent(QStringLiteral("{\"data\":{},\"name\":\"%1\"}").arg(name)) << none;
    QTest::newRow("event data one over")
        << QStringLiteral("event|n|") + object(nCap + 1) << none
        << QStringLiteral("NOTIFICATION TOO LARGE, PRODUCT EVENTS DROPPED: 1");
    QTest::newRow("event name one over")
        << QStringLiteral("event|%1n|{}").arg(name) << none
        << QStringLiteral("NOTIFICATION TOO LARGE, PRODUCT EVENTS DROPPED: 1");
    QTest::newRow("run result one over") << QStringLiteral("ran|c|0|") + object(nCap + 1) << none
                                         << QStringLiteral("NOTIFICATION TOO LARGE, RUN RESULTS DROPPED: 1");
    QTest::newRow("run context one over") << QStringLiteral("ran|%1c|0|{}").arg(name) << none
                                          << QStringLiteral("NOTIFICATION TOO LARGE, RUN RESULTS DROPPED: 1");
}

void TstBitDefenderProxy::notificationTextsOverTheCapAreCounted()
{
    QFETCH(QString, report);
    QFETCH(QString, sent);
    QFETCH(QString, dropLine);

    QVERIFY(folder->setInstallLocation(fixtureDir("reporter")));
    ServicePeer service;
    AvBridge bridge;
    bridge.pAv->setSdkTextCap(64);
    QVERIFY(bringUp(bridge, service));

    bridge.command(command(report));
    bridge.command(command(QStringLiteral("event|after|{}")));
    const QString after = productEvent(QStringLiteral("{\"data\":{},\"name\":\"after\"}"));
    QVERIFY(service.waitUntil([&](const QStringList &texts) { return texts.contains(after); }));
    const QStringList expected = sent.isNull() ? QStringList{after} : QStringList{sent, after};
    QCOMPARE(notifications(service.texts()), expected);
    bridge.shutdown();
    // The fixture's two early reports are counted as without target.
    QCOMPARE(traceBodies(*log, kAvLocation, QtDebugMsg).filter(QStringLiteral("TOO LARGE")),
             dropLine.isNull() ? QStringList() : QStringList{dropLine});
}

// A synchronous result over the cap is answered as a failed command is, with one warning; the SDK's text is
// never read past the cap, so that a length beyond 32 bits cannot wrap either.
void TstBitDefenderProxy::syncResultOverTheCapIsAnsweredEmpty_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("mapped");

    QTest::newRow("at the cap") << QStringLiteral("{\"op\":\"big\",\"size\":1024}") << true << false;
    QTest::newRow("one over") << QStringLiteral("{\"op\":\"big\",\"size\":1025}") << false << false;
    QTest::newRow("4 GiB and 100 bytes")
        << QStringLiteral("{\"op\":\"big\",\"size\":4294967396,\"mapped\":true}") << false << true;
}

void TstBitDefenderProxy::syncResultOverTheCapIsAnsweredEmpty()
{
    QFETCH(QString, data);
    QFETCH(bool, taken);
    QFETCH(bool, mapped);
    if (mapped && mappedText(1, QLatin1Char('x')).isNull()) {
        QSKIP("the stand-in SDK maps such texts on Linux only");
    }

    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    bridge.pAv->setSdkTextCap(1024);
    QVERIFY(bringUp(bridge, service));

    log->clear();
    bridge.command(command(data));
    QVERIFY(service.waitForCount(2));
    const QString expected =
        taken ? reply(QStringLiteral("{\"data\":\"%1\"}").arg(QString(1024 - 11, QLatin1Char('x'))))
              : kEmptyReply;
    QCOMPARE(service.texts().at(1), expected);
    QCOMPARE(traceBodies(*log, kAvLocation, QtDebugMsg).filter(QStringLiteral("RUN SYNC")),
             QStringList{syncLine(0, QString(), QString())});
    QCOMPARE(
        traceBodies(*log, QStringLiteral("BitDefenderProxy::runSyncCommand"), QtWarningMsg),
        taken ? QStringList()
              : QStringList{QStringLiteral("SDK RESULT TOO LARGE, ANSWERED EMPTY, bytes: more than 1024")});
}

// With the cap out of the way, a text of 1.2 GiB is more than a QString holds: Qt throws std::bad_alloc
// where the text is converted, which is caught there and counted, on the SDK's thread or in the synchronous
// path. The stand-in SDK maps the text, so it costs no memory.
void TstBitDefenderProxy::allocationFailuresAreCounted_data()
{
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("reply"); // null for none
    QTest::addColumn<QString>("location");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("line");

    const QString big = QStringLiteral("\"op\":\"big\",\"size\":1288490189,\"mapped\":true");
    QTest::newRow("product event") << command(QStringLiteral("{%1,\"event\":\"e\"}").arg(big))
                                   << reply(QStringLiteral("{\"ok\":1}")) << kAvLocation << int(QtDebugMsg)
                                   << QStringLiteral("NOTIFICATION OUT OF MEMORY, PRODUCT EVENTS DROPPED: 1");
    QTest::newRow("run result") << command(QStringLiteral("{%1}").arg(big),
                                           QStringLiteral("\"async\":\"true\","))
                                << QString() << kAvLocation << int(QtDebugMsg)
                                << QStringLiteral("NOTIFICATION OUT OF MEMORY, RUN RESULTS DROPPED: 1");
    QTest::newRow("synchronous result")
        << command(QStringLiteral("{%1}").arg(big)) << kEmptyReply
        << QStringLiteral("BitDefenderProxy::getIncomingMessage") << int(QtWarningMsg)
        << QStringLiteral("OUT OF MEMORY FOR THE REPLY, ANSWERED EMPTY");
}

void TstBitDefenderProxy::allocationFailuresAreCounted()
{
    QFETCH(QString, msg);
    QFETCH(QString, reply);
    QFETCH(QString, location);
    QFETCH(int, type);
    QFETCH(QString, line);
    if (mappedText(1, QLatin1Char('x')).isNull()) {
        QSKIP("the stand-in SDK maps such texts on Linux only");
    }

    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    bridge.pAv->setSdkTextCap(0x7fffffff);
    QVERIFY(bringUp(bridge, service));

    bridge.command(msg);
    // The antivirus worker's tick logs the first drop at once.
    QTRY_COMPARE_WITH_TIMEOUT(traceBodies(*log, location, QtMsgType(type)).filter(line), QStringList{line},
                              20000);
    bridge.command(kSentinel);
    QVERIFY(service.waitUntil([&](const QStringList &texts) { return texts.contains(kSentinelReply); }));
    QStringList expected{kGreeting};
    if (!reply.isNull()) {
        expected << reply;
    }
    QCOMPARE(service.texts(), expected << kSentinelReply);
    bridge.shutdown();
    QCOMPARE(traceBodies(*log, location, QtMsgType(type)).filter(line), QStringList{line});
}

// A payload that the SDK's thread could take but the antivirus worker cannot turn into its envelope (its
// UTF-8 needs more than a QByteArray holds) is dropped and counted, and the worker runs on.
void TstBitDefenderProxy::slotsCountAllocationFailures_data()
{
    QTest::addColumn<bool>("runResult");

    QTest::newRow("product event") << false;
    QTest::newRow("run result") << true;
}

void TstBitDefenderProxy::slotsCountAllocationFailures()
{
    QFETCH(bool, runResult);
    const QString huge = mappedText(800 * 1000 * 1000, QLatin1Char('x'));
    if (huge.isNull()) {
        QSKIP("needs a text that costs address space only (Linux)");
    }

    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));

    // Queued as the adapter's signals are, with copies of the texts.
    if (runResult) {
        QVERIFY(QMetaObject::invokeMethod(bridge.pAv, "slot_IntegrationOnRan", Qt::QueuedConnection,
                                          Q_ARG(QString, QStringLiteral("c")), Q_ARG(int, 0),
                                          Q_ARG(QString, huge)));
    } else {
        QVERIFY(QMetaObject::invokeMethod(bridge.pAv, "slot_IntegrationOnProductEvent", Qt::QueuedConnection,
                                          Q_ARG(QString, QStringLiteral("n")), Q_ARG(QString, huge)));
    }
    bridge.flushAntivirusThread();
    bridge.command(command(QStringLiteral("{\"op\":\"events\",\"count\":1,\"name\":\"after\"}")));
    const QString after = productEvent(QStringLiteral("{\"data\":{\"seq\":0,\"t\":0},\"name\":\"after\"}"));
    QVERIFY(service.waitUntil([&](const QStringList &texts) { return texts.contains(after); }));
    bridge.shutdown();
    QCOMPARE(traceBodies(*log, kAvLocation, QtDebugMsg).filter(QStringLiteral(" DROPPED: ")),
             QStringList{QStringLiteral("NOTIFICATION OUT OF MEMORY, %1 DROPPED: 1")
                             .arg(QLatin1String(runResult ? "RUN RESULTS" : "PRODUCT EVENTS"))});
}

// The SDK takes the command as a C string, which would end at a U+0000: such a command is not run; a
// synchronous one is answered as a failed one.
void TstBitDefenderProxy::commandWithNulIsNotRun_data()
{
    QTest::addColumn<QString>("members");
    QTest::addColumn<QString>("sent"); // null for nothing

    QTest::newRow("synchronous") << QString() << kEmptyReply;
    QTest::newRow("asynchronous") << QStringLiteral("\"async\":\"true\",") << QString();
}

void TstBitDefenderProxy::commandWithNulIsNotRun()
{
    QFETCH(QString, members);
    QFETCH(QString, sent);

    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));
    const int nTraceBefore = folder->sdkTrace().size();

    log->clear();
    const QString msg =
        command(QStringLiteral("{\"op\":\"echo\"}") + QChar(0) + QStringLiteral("tail"), members);
    bridge.command(msg);
    bridge.command(kSentinel);
    QVERIFY(service.waitUntil([&](const QStringList &texts) { return texts.contains(kSentinelReply); }));
    QStringList expected{kGreeting};
    if (!sent.isNull()) {
        expected << sent;
    }
    QCOMPARE(service.texts(), expected << kSentinelReply);
    // Only the sentinel reached the SDK.
    QCOMPARE(folder->sdkTrace().mid(nTraceBefore).size(), 1);
    QCOMPARE(traceBodies(*log, QStringLiteral("BitDefenderProxy::getIncomingMessage"), QtWarningMsg),
             QStringList{QStringLiteral("NUL IN COMMAND DATA, NOT RUN, at: 13")});
    const QStringList avLines = traceBodies(*log, kAvLocation, QtDebugMsg);
    QCOMPARE(avLines.filter(QStringLiteral("COMMAND RESULT")).size(), 1);
}

// A result that Qt reads as JSON once its byte order marks are skipped (QString::fromUtf8 takes one, the
// parser another) goes into the reply without them, so that the envelope is JSON; any other text goes in as
// it stands. Qt itself is the judge of what parses.
void TstBitDefenderProxy::byteOrderMarksOfJsonResultsAreDropped_data()
{
    QTest::addColumn<QString>("result"); // the SDK's result, which it hands over in UTF-8

    const QString bom(QChar(QChar::ByteOrderMark));
    QTest::newRow("none") << QStringLiteral("{\"a\":1}");
    QTest::newRow("one") << bom + QStringLiteral("{\"a\":1}");
    QTest::newRow("two") << bom + bom + QStringLiteral("{\"a\":1}");
    QTest::newRow("three") << bom + bom + bom + QStringLiteral("{\"a\":1}");
    QTest::newRow("two, an array") << bom + bom + QStringLiteral("[1,2]");
    QTest::newRow("two, shortest") << bom + bom + QStringLiteral("[]");
    QTest::newRow("two, not JSON") << bom + bom + QStringLiteral("OK");
    QTest::newRow("blank before the second") << bom + QStringLiteral(" ") + bom + QStringLiteral("{\"a\":1}");
    QTest::newRow("second after a blank") << bom + bom + QStringLiteral(" {\"a\":1}");
}

void TstBitDefenderProxy::byteOrderMarksOfJsonResultsAreDropped()
{
    QFETCH(QString, result);

    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    AvBridge bridge;
    QVERIFY(bringUp(bridge, service));

    bridge.command(command(QStringLiteral("{\"op\":\"echo\",\"result\":%1}").arg(jsonString(result))));
    QVERIFY(service.waitForCount(2));
    const QString envelope = service.texts().at(1);

    // The bridge decodes the SDK's bytes as Qt does, and Qt's parser is the judge of what is JSON.
    QString text = QString::fromUtf8(result.toUtf8());
    const QJsonDocument asQtSeesIt = QJsonDocument::fromJson(text.toUtf8());
    if (!asQtSeesIt.isNull()) {
        while (text.startsWith(QChar(QChar::ByteOrderMark))) {
            text.remove(0, 1);
        }
        QCOMPARE(QJsonDocument::fromJson(text.toUtf8()), asQtSeesIt);
        QVERIFY2(QJsonDocument::fromJson(envelope.toUtf8()).isObject(), qPrintable(envelope));
    }
    QCOMPARE(envelope, reply(text));
}

QTEST_GUILESS_MAIN(TstBitDefenderProxy)
#include "tst_bitdefenderproxy.moc"
