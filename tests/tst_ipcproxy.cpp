// The IPC worker against a real local server in this process (and against the stand-in agent service):
// framing, one frame per tick, routing by "dst", sending, the link's life and the check of the server.
#include "baseveltrano.h"
#include "bridgetexts.h"
#include "frames.h"
#include "ipcproxy.h"
#include "logcapture.h"
#include "logoutput.h"
#include "messageobject.h"
#include "processcontext.h"
#include "quietwait.h"
#include "serverlink.h"
#include "servicepeer.h"
#include "testplatform.h"
#include "tracelines.h"

#include <QFile>
#include <QLocalSocket>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <QScopeGuard>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

const QString kReadLocation = QStringLiteral("IpcProxy::slot_ReadFromSvc");
const QString kConnectLocation = QStringLiteral("IpcProxy::slot_ConnectToSvc");
const int kHeartbeatMs = 20;

int traceCount(const LogCapture &log, QtMsgType type, const QString &location, const QString &body)
{
    int n = 0;
    for (const TraceLine &line : traceLines(log)) {
        n += (line.type == type && line.location == location && line.body == body) ? 1 : 0;
    }
    return n;
}

int ipcDebugCount(const LogCapture &log, const QString &body)
{
    return traceCount(log, QtDebugMsg, kIpcLocation, body);
}

int commitErrorCount(const LogCapture &log)
{
    return traceCount(log, QtWarningMsg, kReadLocation, QStringLiteral("Commit error= \"\""));
}

QStringList ipcLinesStartingWith(const LogCapture &log, const QString &prefix)
{
    QStringList result;
    for (const TraceLine &line : traceLines(log)) {
        if (line.location == kIpcLocation && line.body.startsWith(prefix)) {
            result << line.body.left(80);
        }
    }
    return result;
}

int bytesAvailableCount(const LogCapture &log)
{
    int n = 0;
    for (const TraceLine &line : traceLines(log)) {
        n +=
            line.location == kIpcLocation && line.body.startsWith(QLatin1String("bytesAvailable:  ")) ? 1 : 0;
    }
    return n;
}

// Every captured message other than the recorder's own lines, "bytesAvailable: " lines and allowedBodies.
QStringList unexpectedLines(const LogCapture &log, const QStringList &allowedBodies)
{
    QStringList result;
    for (const auto &entry : log.entries()) {
        TraceLine line;
        const bool bAllowed =
            parseTrace(entry.first, entry.second, line) &&
            (line.location == QLatin1String(VELTRANO_SOURCE_LOCATION) ||
             line.body.startsWith(QLatin1String("bytesAvailable:  ")) || allowedBodies.contains(line.body));
        if (!bAllowed) {
            result << entry.second;
        }
    }
    return result;
}

// Stands in for the antivirus worker: records what the IPC worker hands it and greets like it does.
class RecordingWorker : public BaseVeltrano
{
    Q_OBJECT

public:
    RecordingWorker(int heartBeatInterval, QObject *parent)
        : BaseVeltrano(QStringLiteral("RECORDER"), parent, heartBeatInterval)
    {}

    void getIncomingMessage(QString msg) override
    {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "RECEIVED: ", msg);
        QMutexLocker locker(&mutex);
        received << msg;
        pReceivedOn = QThread::currentThread();
    }

    void sendHelloToMother() override
    {
        QString qsText;
        {
            QMutexLocker locker(&mutex);
            ++nHellos;
            pHelloOn = QThread::currentThread();
            qsText = qsGreeting;
        }
        if (qsText.isEmpty()) {
            return;
        }
        auto *pIpc = qobject_cast<IpcProxy *>(ProcessContext::instance().workerManager->findWorker(kIpcKey));
        QMetaObject::invokeMethod(pIpc, "slot_SendToSvc", Qt::QueuedConnection, Q_ARG(QString, qsText));
    }

    QStringList receivedTexts() const
    {
        QMutexLocker locker(&mutex);
        return received;
    }
    int helloCount() const
    {
        QMutexLocker locker(&mutex);
        return nHellos;
    }
    QThread *helloThread() const
    {
        QMutexLocker locker(&mutex);
        return pHelloOn;
    }
    QThread *receivedThread() const
    {
        QMutexLocker locker(&mutex);
        return pReceivedOn;
    }
    void setGreeting(const QString &qsText)
    {
        QMutexLocker locker(&mutex);
        qsGreeting = qsText;
    }

private:
    mutable QMutex mutex;
    QStringList received;
    int nHellos = 0;
    QThread *pHelloOn = nullptr;
    QThread *pReceivedOn = nullptr;
    QString qsGreeting;
};

// The IPC worker with its ticks counted and its own command handler observed.
class ObservedIpcProxy : public IpcProxy
{
    Q_OBJECT

public:
    ObservedIpcProxy(int heartBeatInterval, QObject *parent) : IpcProxy(heartBeatInterval, parent) {}

    void getIncomingMessage(QString msg) override
    {
        {
            QMutexLocker locker(&mutex);
            received << msg;
        }
        IpcProxy::getIncomingMessage(msg);
    }

    QStringList receivedTexts() const
    {
        QMutexLocker locker(&mutex);
        return received;
    }

    using IpcProxy::socket;

    std::atomic<int> nTicks{0};
    // The most bytes the link held at the start of a tick.
    std::atomic<qint64> nMostAvailable{0};

protected:
    void timerEvent(QTimerEvent *event) override
    {
        if (QLocalSocket *pLink = socket()) {
            nMostAvailable = qMax(nMostAvailable.load(), pLink->bytesAvailable());
        }
        IpcProxy::timerEvent(event);
        ++nTicks;
    }

private:
    mutable QMutex mutex;
    QStringList received;
};

// The registry assembled as the line-up does it, with the IPC worker on a short heartbeat and a recorder
// under the antivirus worker's key; optionally a third worker that is initialised but never started.
class LinkFixture
{
public:
    explicit LinkFixture(bool bWithIdleWorker = false)
    {
        pManager = new VeltranoWorkerManager;
        ProcessContext::instance().workerManager = pManager;
        pIpc = pManager->addWorker<ObservedIpcProxy>(kIpcKey);
        pIpc->setHeartBeatInterval(kHeartbeatMs);
        pRecorder = pManager->addWorker<RecordingWorker>(kAvKey);
        pRecorder->setHeartBeatInterval(0);
        if (bWithIdleWorker) {
            pIdle = pManager->addWorker<RecordingWorker>(QStringLiteral("ZZ_IDLE"));
        }
    }

    ~LinkFixture()
    {
        pManager->stopWorkers();
        delete pManager;
        ProcessContext::instance().workerManager = nullptr;
    }

    LinkFixture(const LinkFixture &) = delete;
    LinkFixture &operator=(const LinkFixture &) = delete;

    // In key order, as the line-up starts them: the recorder runs before the IPC worker connects.
    void start()
    {
        pManager->initWorkers();
        pRecorder->start();
        pIpc->start();
    }

    // Waits for n more heartbeat ticks of the IPC worker.
    bool waitTicks(int n)
    {
        const int nTarget = pIpc->nTicks.load() + n;
        return QTest::qWaitFor([&]() { return pIpc->nTicks.load() >= nTarget; }, 10000);
    }

    void send(const QString &qsText)
    {
        QMetaObject::invokeMethod(pIpc, "slot_SendToSvc", Qt::QueuedConnection, Q_ARG(QString, qsText));
    }

    VeltranoWorkerManager *pManager = nullptr;
    ObservedIpcProxy *pIpc = nullptr;
    RecordingWorker *pRecorder = nullptr;
    RecordingWorker *pIdle = nullptr;
};

// Whether a client connects to the service within n ticks of the link fixture.
bool clientArrivesWithin(ServicePeer &service, LinkFixture &link, int nTicks)
{
    const int nBefore = service.connectionCount();
    link.waitTicks(nTicks);
    return service.connectionCount() > nBefore;
}

// The link as the line-up opens it: the service listens, the workers start, the IPC worker connects and
// greets every worker once.
bool openLink(ServicePeer &service, LinkFixture &link,
              ServicePeer::Reading reading = ServicePeer::Reading::Collect)
{
    if (!service.listen()) {
        qWarning("listen: %s", qPrintable(service.errorString()));
        return false;
    }
    link.start();
    if (!service.waitForPeer(10000, reading)) {
        qWarning("the IPC worker did not connect");
        return false;
    }
    return QTest::qWaitFor([&]() { return link.pRecorder->helloCount() == 1; }, 5000);
}

// Lets a service end that held back its reading read everything; true once the frames of the expected texts
// have all come, whole, with nothing else.
bool readOnceResumed(ServicePeer &service, const QStringList &expected)
{
    QByteArray received;
    QObject::connect(service.peer(), &QLocalSocket::readyRead, service.peer(),
                     [&]() { received += service.peer()->readAll(); });
    service.peer()->setReadBufferSize(0);
    received += service.peer()->readAll();
    int nExpectedBytes = 0;
    for (const QString &text : expected) {
        nExpectedBytes += 4 + 2 * text.size();
    }
    if (!QTest::qWaitFor([&]() { return received.size() >= nExpectedBytes; }, 60000)) {
        qWarning("%d of %d bytes received", received.size(), nExpectedBytes);
        return false;
    }
    FrameReader reader;
    const QStringList texts = reader.feed(received);
    return reader.isValid() && reader.pendingSize() == 0 && texts == expected;
}

// Waits until the process has written the line on the given channel.
bool waitForLine(QProcess &process, QByteArray &collected, QProcess::ProcessChannel channel,
                 const QByteArray &line)
{
    return QTest::qWaitFor(
        [&]() {
            process.setReadChannel(channel);
            collected += process.readAll();
            // Windows ends the lines of a program's standard streams with "\r\n".
            return QByteArray(collected).replace("\r\n", "\n").split('\n').contains(line);
        },
        10000);
}

// The stand-in agent service for one test: started, awaited until it listens, and killed at the end.
struct AgentProcess
{
    QProcess process;
    QByteArray errors;

    ~AgentProcess()
    {
        process.kill();
        process.waitForFinished();
    }

    bool start(const QString &program, const QStringList &arguments, const QString &tempDir)
    {
        process.setProgram(program);
        process.setArguments(arguments);
        process.start();
        return waitForLine(process, errors, QProcess::StandardError,
                           (QStringLiteral("LISTENING ") + serviceFullName(tempDir)).toLocal8Bit());
    }
};

class MessageWithOwnForm : public MessageObject
{
public:
    MessageWithOwnForm()
        : MessageObject(QStringLiteral("u"), QStringLiteral("c"), QStringLiteral("{\"k\":1}"))
    {}
    QString serialize() override { return QStringLiteral("own form of ") + MessageObject::serialize(); }
};

} // namespace

class TstIpcProxy : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sendsOneFramePerText();
    void sendsMessageObjectAsSerialized();
    void greetsOnceOnLinkUp();
    void routesByDestination_data();
    void routesByDestination();
    void deliversOneFramePerTick();
    void badInputIsDroppedAndReadingGoesOn_data();
    void badInputIsDroppedAndReadingGoesOn();
    void frameSplitAcrossTicksIsDeliveredWhole();
    void staysUnlinkedWithoutService_data();
    void staysUnlinkedWithoutService();
    void disconnectionIsFinal();
    void linkLostMidFrameLeavesNoEndlessLines_data();
    void linkLostMidFrameLeavesNoEndlessLines();
    void largeFrameReachesSlowReaderWhole();
    void frameCutByTimeOutStaysWhole_data();
    void frameCutByTimeOutStaysWhole();
    void closeLinkReleasesSocket();
    void refusedServerGetsNothing();
    void refusesServerOfAnotherUser();
    void exchangesFramesWithAgentService();
    void oversizedFrameIsSkipped_data();
    void oversizedFrameIsSkipped();
    void fastServiceIsSlowedNotBuffered();
    void backToBackFramesAreReadInTurn_data();
    void backToBackFramesAreReadInTurn();
    void queueForStalledServiceIsBounded();
    void stopOvertakesQueuedSends_data();
    void stopOvertakesQueuedSends();
    void commandsHeldAtLinkLossAreCounted_data();
    void commandsHeldAtLinkLossAreCounted();
    void commandsHeldAtStopAreCounted_data();
    void commandsHeldAtStopAreCounted();
    void commandsNotYetFetchedAtStopAreCounted();
    void linkLeftWithBytesUnreadIsNotTicked_data();
    void linkLeftWithBytesUnreadIsNotTicked();

private:
    std::unique_ptr<QTemporaryDir> tempDir;
    QString qsTempDir;
    std::unique_ptr<LogCapture> log;
    // The beginnings of Qt's own messages that the current test expects, which cleanup() lets pass.
    QStringList expectedForeign;
};

void TstIpcProxy::init()
{
    // A folder of its own per test, which the IPC worker takes as its temporary folder: on Unix the socket
    // lies in it.
    tempDir.reset(new QTemporaryDir(folderTemplate(QStringLiteral("vipc"))));
    QVERIFY(tempDir->isValid());
    qsTempDir = tempDir->path();
    QVERIFY(setTempFolder(qsTempDir));
    log.reset();
    log.reset(new LogCapture);
    log->setEcho(qEnvironmentVariableIsSet("VIPC_ECHO"));
}

void TstIpcProxy::cleanup()
{
    const QStringList lines = log->lines();
    // Nothing but trace lines: Qt's own warnings (a socket used or torn down on the wrong thread, a write
    // to a closed device) would land in the log as well.
    QStringList foreign = foreignLines(*log);
    for (const QString &expected : qAsConst(expectedForeign)) {
        foreign.erase(std::remove_if(foreign.begin(), foreign.end(),
                                     [&](const QString &line) { return line.startsWith(expected); }),
                      foreign.end());
    }
    expectedForeign.clear();
    log.reset();
    tempDir.reset();
    if (QTest::currentTestFailed()) {
        for (const QString &line : lines) {
            qInfo("captured: %s", qPrintable(line));
        }
    }
    QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join(QLatin1Char('\n'))));
}

void TstIpcProxy::sendsOneFramePerText()
{
    ServicePeer service;
    QVERIFY2(service.listen(), qPrintable(service.errorString()));
    LinkFixture link;
    link.start();
    QVERIFY(service.waitForPeer());
    QTRY_COMPARE(link.pRecorder->helloCount(), 1);

    link.send(QStringLiteral("abc"));
    link.send(QStringLiteral(""));
    link.send(QString());
    link.send(QStringLiteral("\u00e9\u20ac"));
    const QByteArray expected = QByteArray::fromHex("00000006006100620063"
                                                    "00000000"
                                                    "ffffffff"
                                                    "0000000400e920ac");
    QTRY_COMPARE(service.bytes(), expected);

    QCOMPARE(ipcDebugCount(*log, QStringLiteral("SEND:  \"abc\"")), 1);
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("SEND:  \"\"")), 2);
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("ERROR WAITFORBYTESWRITTEN")), 0);
}

void TstIpcProxy::sendsMessageObjectAsSerialized()
{
    ServicePeer service;
    QVERIFY(service.listen());
    LinkFixture link;
    link.start();
    QVERIFY(service.waitForPeer());

    // The object overload takes an unregistered pointer type, so it is called directly on the IPC thread.
    MessageWithOwnForm message;
    bool bCalled = false;
    QMetaObject::invokeMethod(
        link.pIpc,
        [&]() {
            link.pIpc->slot_SendToSvc(&message);
            bCalled = true;
        },
        Qt::BlockingQueuedConnection);
    QVERIFY(bCalled);

    const QString expected =
        QStringLiteral("own form of {\"user\":\"u\",\"command\":\"c\",\"data\":{\"k\":1}}");
    QTRY_COMPARE(service.bytes(), frameOf(expected));
    QCOMPARE(
        ipcDebugCount(*log, QStringLiteral("SEND:  \"own form of {\\\"user\\\":\\\"u\\\",\\\"command\\\":"
                                           "\\\"c\\\",\\\"data\\\":{\\\"k\\\":1}}\"")),
        1);
    // Still the caller's: serialising it again works.
    QCOMPARE(message.serialize(), expected);
}

void TstIpcProxy::greetsOnceOnLinkUp()
{
    ServicePeer service;
    QVERIFY(service.listen());
    {
        LinkFixture link(true);
        link.pRecorder->setGreeting(
            QStringLiteral("{\"user\": \"BITDEFENDER_PW\", \"command\": \"BITDEFENDER_PW|0\"}"));
        link.start();
        QVERIFY(service.waitForPeer());
        QTRY_COMPARE(
            service.bytes(),
            frameOf(QStringLiteral("{\"user\": \"BITDEFENDER_PW\", \"command\": \"BITDEFENDER_PW|0\"}")));
        QVERIFY(link.waitTicks(5));

        QCOMPARE(link.pRecorder->helloCount(), 1);
        // The greeting runs on the IPC worker's thread, not the greeting worker's.
        QCOMPARE(link.pRecorder->helloThread(), link.pIpc->thread());
        // A worker whose thread does not run does not greet; the IPC worker sends nothing of its own.
        QCOMPARE(link.pIdle->helloCount(), 0);
        QCOMPARE(service.bytes(), frameOf(QStringLiteral(
                                      "{\"user\": \"BITDEFENDER_PW\", \"command\": \"BITDEFENDER_PW|0\"}")));
        QCOMPARE(ipcDebugCount(*log, QStringLiteral("====================== START ======================")),
                 1);
        QCOMPARE(ipcDebugCount(*log, QStringLiteral("DESTRUCTOR")), 0);
    }
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("DESTRUCTOR")), 1);
}

void TstIpcProxy::routesByDestination_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("toRecorder");

    // Members the IPC worker does not read, spacing and member order must all arrive unchanged.
    QTest::newRow("other worker") << QStringLiteral(
                                         "{ \"module\":\"m\", \"dst\" : "
                                         "\"BITDEFENDER_PW\",\"func\":\"Delete\",\"data\":\"{\\\"a\\\":1}\","
                                         "\"async\":\"0\",\"add_data\":{\"ThreatId\":7},\"extra\":[1, 2]}")
                                  << true;
    QTest::newRow("non-ASCII text") << QStringLiteral(
                                           "{\"dst\":\"BITDEFENDER_PW\",\"data\":\"\u00e4\u6f22\\n\"}")
                                    << true;
    QTest::newRow("IPC worker itself") << QStringLiteral("{\"dst\":\"IPC_PW\",\"module\":\"x\"}") << false;
}

void TstIpcProxy::routesByDestination()
{
    QFETCH(QString, text);
    QFETCH(bool, toRecorder);

    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link));

    service.write(frameOf(text));
    if (toRecorder) {
        QTRY_COMPARE(link.pRecorder->receivedTexts(), QStringList{text});
        QCOMPARE(link.pRecorder->receivedThread(), link.pIpc->thread());
        QVERIFY(link.pIpc->receivedTexts().isEmpty());
    } else {
        QTRY_COMPARE(link.pIpc->receivedTexts(), QStringList{text});
        QVERIFY(link.waitTicks(3));
        // Its own handler ignores it: nothing is sent and nothing is logged about it.
        QVERIFY(link.pRecorder->receivedTexts().isEmpty());
        QVERIFY(service.bytes().isEmpty());
    }
    QCOMPARE(unexpectedLines(*log, {QStringLiteral("====================== START ======================")}),
             QStringList());
}

void TstIpcProxy::deliversOneFramePerTick()
{
    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link));

    const QString first = QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"n\":1}");
    const QString second = QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"n\":22}");
    service.write(frameOf(first) + frameOf(second));
    QTRY_COMPARE(link.pRecorder->receivedTexts(), (QStringList{first, second}));

    QStringList sequence;
    for (const TraceLine &line : traceLines(*log)) {
        if (line.body.startsWith(QLatin1String("bytesAvailable:")) ||
            line.body.startsWith(QLatin1String("RECEIVED:"))) {
            sequence << line.body;
        }
    }
    const int nBoth = frameOf(first).size() + frameOf(second).size();
    const QStringList expected{
        QStringLiteral("bytesAvailable:  \"%1\"").arg(nBoth),
        QStringLiteral("RECEIVED:  \"{\\\"dst\\\":\\\"BITDEFENDER_PW\\\",\\\"n\\\":1}\""),
        QStringLiteral("bytesAvailable:  \"%1\"").arg(frameOf(second).size()),
        QStringLiteral("RECEIVED:  \"{\\\"dst\\\":\\\"BITDEFENDER_PW\\\",\\\"n\\\":22}\""),
    };
    QCOMPARE(sequence, expected);
}

void TstIpcProxy::badInputIsDroppedAndReadingGoesOn_data()
{
    QTest::addColumn<QByteArray>("badBytes");
    QTest::addColumn<int>("commitErrors");
    QTest::addColumn<QString>("extraLine");

    QTest::newRow("byte count 0") << QByteArray::fromHex("00000000") << 0 << QString();
    QTest::newRow("byte count 0xFFFFFFFF") << QByteArray::fromHex("ffffffff") << 0 << QString();
    QTest::newRow("odd byte count") << QByteArray::fromHex("00000003") << 1 << QString();
    QTest::newRow("not JSON") << frameOf(QStringLiteral("hello")) << 0 << QString();
    QTest::newRow("JSON array") << frameOf(QStringLiteral("[{\"dst\":\"BITDEFENDER_PW\"}]")) << 0
                                << QString();
    QTest::newRow("JSON scalar") << frameOf(QStringLiteral("42")) << 0 << QString();
    QTest::newRow("JSON string") << frameOf(QStringLiteral("\"BITDEFENDER_PW\"")) << 0 << QString();
    QTest::newRow("empty object") << frameOf(QStringLiteral("{}")) << 0 << QString();
    QTest::newRow("no dst") << frameOf(QStringLiteral("{\"module\":\"x\",\"data\":\"y\"}")) << 0 << QString();
    QTest::newRow("dst not a string") << frameOf(QStringLiteral("{\"dst\":5}")) << 0 << QString();
    QTest::newRow("dst object") << frameOf(QStringLiteral("{\"dst\":{\"BITDEFENDER_PW\":1}}")) << 0
                                << QString();
    QTest::newRow("dst empty") << frameOf(QStringLiteral("{\"dst\":\"\"}")) << 0 << QString();
    QTest::newRow("dst names no worker") << frameOf(QStringLiteral("{\"dst\":\"NOBODY\"}")) << 0
                                         << QStringLiteral("DROPPED, NO WORKER FOR dst:  \"NOBODY\"");
    QTest::newRow("dst in other case") << frameOf(QStringLiteral("{\"dst\":\"bitdefender_pw\"}")) << 0
                                       << QStringLiteral("DROPPED, NO WORKER FOR dst:  \"bitdefender_pw\"");
}

void TstIpcProxy::badInputIsDroppedAndReadingGoesOn()
{
    QFETCH(QByteArray, badBytes);
    QFETCH(int, commitErrors);
    QFETCH(QString, extraLine);

    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link));

    const QString good = QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"after\":true}");
    service.write(badBytes + frameOf(good));
    QTRY_COMPARE(link.pRecorder->receivedTexts(), QStringList{good});
    QVERIFY(link.waitTicks(3));

    // The bad input takes one tick, the good frame the next.
    QCOMPARE(bytesAvailableCount(*log), 2);
    QCOMPARE(commitErrorCount(*log), commitErrors);
    QStringList allowed{QStringLiteral("====================== START ======================"),
                        QStringLiteral("Commit error= \"\"")};
    if (!extraLine.isEmpty()) {
        QCOMPARE(ipcDebugCount(*log, extraLine), 1);
        allowed << extraLine;
    }
    QCOMPARE(unexpectedLines(*log, allowed), QStringList());
    QVERIFY(link.pIpc->receivedTexts().isEmpty());
}

void TstIpcProxy::frameSplitAcrossTicksIsDeliveredWhole()
{
    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link));

    const QString text = QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"data\":\"split\"}");
    const QByteArray bytes = frameOf(text);
    service.write(bytes.left(9));
    QTRY_VERIFY(commitErrorCount(*log) >= 1);
    QVERIFY(link.waitTicks(3));
    QVERIFY(link.pRecorder->receivedTexts().isEmpty());

    service.write(bytes.mid(9));
    QTRY_COMPARE(link.pRecorder->receivedTexts(), QStringList{text});
    QVERIFY(link.waitTicks(3));

    // One warning on every tick that found the frame incomplete, none after it was read.
    const int nWarnings = commitErrorCount(*log);
    QVERIFY(nWarnings >= 3);
    QCOMPARE(bytesAvailableCount(*log), nWarnings + 1);
    QCOMPARE(link.pRecorder->receivedTexts(), QStringList{text});
}

void TstIpcProxy::staysUnlinkedWithoutService_data()
{
    QTest::addColumn<bool>("pathTooLong");
    QTest::newRow("nothing listening") << false;
    QTest::newRow("socket path too long") << true;
}

void TstIpcProxy::staysUnlinkedWithoutService()
{
    QFETCH(bool, pathTooLong);
    if (pathTooLong) {
        qputenv("TMPDIR", (qsTempDir + QLatin1Char('/') + QString(110, QLatin1Char('x'))).toLocal8Bit());
    }

    LinkFixture link;
    link.start();
    QTRY_COMPARE(ipcDebugCount(*log, QStringLiteral("***** slot_InError: ")), 1);

    if (!pathTooLong) {
        // The service coming up later changes nothing: there is no retry.
        ServicePeer service;
        QVERIFY(service.listen());
        QVERIFY(!clientArrivesWithin(service, link, 10));
    } else {
        QVERIFY(link.waitTicks(10));
    }
    QCOMPARE(link.pRecorder->helloCount(), 0);

    // A send logs its line and the failure, is counted as lost on the next tick, and the worker goes on
    // ticking.
    link.send(QStringLiteral("lost"));
    QTRY_COMPARE(ipcDebugCount(*log, QStringLiteral("ERROR WAITFORBYTESWRITTEN")), 1);
    QTRY_COMPARE(ipcDebugCount(*log, QStringLiteral("LINK DOWN, ENVELOPES DROPPED: 1")), 1);
    QVERIFY(link.waitTicks(3));
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("SEND:  \"lost\"")), 1);
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("***** slot_InError: ")), 1);
    // Exactly the link's own lines: no warnings of Qt's from writing to a closed socket.
    QCOMPARE(unexpectedLines(*log, {QStringLiteral("====================== START ======================"),
                                    QStringLiteral("***** slot_InError: "), QStringLiteral("SEND:  \"lost\""),
                                    QStringLiteral("ERROR WAITFORBYTESWRITTEN"),
                                    QStringLiteral("LINK DOWN, ENVELOPES DROPPED: 1")}),
             QStringList());
}

void TstIpcProxy::disconnectionIsFinal()
{
    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link));

    service.peer()->disconnectFromServer();
    QTRY_COMPARE(ipcDebugCount(*log, QStringLiteral("***** DISCONNECTED *****")), 1);

    // The service is still there, but the worker does not come back.
    QVERIFY(!clientArrivesWithin(service, link, 10));
    link.send(QStringLiteral("after close"));
    QTRY_COMPARE(ipcDebugCount(*log, QStringLiteral("ERROR WAITFORBYTESWRITTEN")), 1);
    QVERIFY(link.waitTicks(3));
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("***** DISCONNECTED *****")), 1);
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("SEND:  \"after close\"")), 1);
    // Qt may report the peer's close as an error as well; one signal is wired, so at most one line.
    QVERIFY(ipcDebugCount(*log, QStringLiteral("***** slot_InError: ")) <= 1);
    QCOMPARE(link.pRecorder->helloCount(), 1);
}

enum class LinkLoss {
    ServiceDisconnects,
    // The service goes while a frame of ours is still leaving.
    ServiceAbortsMidSend,
    // A failed write aborts the socket, which closes its inner device before the disconnection is
    // reported. The abort is made here directly, on the worker's thread, as Qt makes it.
    WriteFails,
    // The service goes while an oversized frame of its own is being skipped.
    ServiceDisconnectsDuringSkip,
};
Q_DECLARE_METATYPE(LinkLoss)

void TstIpcProxy::linkLostMidFrameLeavesNoEndlessLines_data()
{
    QTest::addColumn<LinkLoss>("loss");
    QTest::addColumn<int>("sendErrors");

    QTest::newRow("service disconnects") << LinkLoss::ServiceDisconnects << 0;
    QTest::newRow("service aborts mid-send")
        << LinkLoss::ServiceAbortsMidSend << (cutWriteWarning().isEmpty() ? 1 : 0);
    QTest::newRow("write fails") << LinkLoss::WriteFails << 0;
    QTest::newRow("service disconnects during a skip") << LinkLoss::ServiceDisconnectsDuringSkip << 0;
}

// Part of a frame is buffered when the link goes: it can never complete, so it is dropped, and the ticks
// that follow report nothing. Later sends fail at once.
void TstIpcProxy::linkLostMidFrameLeavesNoEndlessLines()
{
    QFETCH(LinkLoss, loss);
    QFETCH(int, sendErrors);

    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link,
                     loss == LinkLoss::ServiceAbortsMidSend ? ServicePeer::Reading::ByTest
                                                            : ServicePeer::Reading::Collect));

    if (loss == LinkLoss::ServiceDisconnectsDuringSkip) {
        QByteArray head(4, '\0');
        qToBigEndian<quint32>(IpcProxy::MaxFrameBytes + 2, reinterpret_cast<uchar *>(head.data()));
        service.write(head + QByteArray(64 * 1024, 'z'));
        QTRY_COMPARE(
            traceCount(
                *log, QtWarningMsg, kReadLocation,
                QStringLiteral("FRAME TOO LARGE, SKIPPED, bytes: %1").arg(IpcProxy::MaxFrameBytes + 2)),
            1);
    } else {
        const QByteArray bytes =
            frameOf(QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"data\":\"cut short\"}"));
        service.write(bytes.left(bytes.size() / 2));
        QTRY_VERIFY(commitErrorCount(*log) >= 1);
    }
    switch (loss) {
    case LinkLoss::ServiceDisconnectsDuringSkip:
    case LinkLoss::ServiceDisconnects:
        service.peer()->disconnectFromServer();
        break;
    case LinkLoss::ServiceAbortsMidSend:
        // The service takes in no more than 64 KiB, so the 1 MiB frame is still leaving when it goes.
        service.peer()->setReadBufferSize(64 * 1024);
        link.send(QString(512 * 1024, QLatin1Char('x')));
        QTRY_VERIFY(service.peer()->bytesAvailable() > 0);
        service.peer()->abort();
        if (!cutWriteWarning().isEmpty()) {
            expectedForeign << cutWriteWarning();
        }
        break;
    case LinkLoss::WriteFails:
        QMetaObject::invokeMethod(
            link.pIpc, [&]() { link.pIpc->socket()->abort(); }, Qt::BlockingQueuedConnection);
        break;
    }
    QTRY_COMPARE(ipcDebugCount(*log, QStringLiteral("***** DISCONNECTED *****")), 1);
    QTRY_COMPARE(ipcDebugCount(*log, QStringLiteral("ERROR WAITFORBYTESWRITTEN")), sendErrors);
    QVERIFY(link.waitTicks(1));

    const int nAvailableLines = bytesAvailableCount(*log);
    const int nWarnings = commitErrorCount(*log);
    link.send(QStringLiteral("after close"));
    QVERIFY(link.waitTicks(10));
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("ERROR WAITFORBYTESWRITTEN")), sendErrors + 1);
    QCOMPARE(bytesAvailableCount(*log), nAvailableLines);
    QCOMPARE(commitErrorCount(*log), nWarnings);
    QVERIFY(link.pRecorder->receivedTexts().isEmpty());
}

void TstIpcProxy::largeFrameReachesSlowReaderWhole()
{
    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link, ServicePeer::Reading::ByTest));

    // The reader takes 64 KiB at a time, so the 16 MiB frame leaves in many pieces over many waits.
    service.peer()->setReadBufferSize(64 * 1024);
    QByteArray received;
    QTimer slowReader;
    QObject::connect(&slowReader, &QTimer::timeout, [&]() { received += service.peer()->read(64 * 1024); });
    slowReader.start(1);

    QString big(8 * 1024 * 1024 - 2, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i) {
        big[i] = QChar(ushort(0x20 + i % 0x5f));
    }
    // Sent from a functor on the IPC thread, to see what is still queued when the send returns.
    std::atomic<qint64> nQueuedAfterSend{-1};
    QMetaObject::invokeMethod(
        link.pIpc,
        [&]() {
            link.pIpc->slot_SendToSvc(big);
            nQueuedAfterSend = link.pIpc->socket()->bytesToWrite();
        },
        Qt::QueuedConnection);
    link.send(QStringLiteral("after"));
    const int nExpected = frameOf(big).size() + frameOf(QStringLiteral("after")).size();
    QTRY_VERIFY_WITH_TIMEOUT(received.size() >= nExpected, 120000);
    slowReader.stop();

    FrameReader reader;
    const QStringList texts = reader.feed(received);
    QVERIFY(reader.isValid());
    QCOMPARE(reader.pendingSize(), 0);
    QCOMPARE(texts.size(), 2);
    QVERIFY(texts.at(0) == big);
    QCOMPARE(texts.at(1), QStringLiteral("after"));
    // The send waited for the whole frame, not just for its first bytes to leave.
    QCOMPARE(nQueuedAfterSend.load(), qint64(0));
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("ERROR WAITFORBYTESWRITTEN")), 0);
}

void TstIpcProxy::frameCutByTimeOutStaysWhole_data()
{
    QTest::addColumn<int>("nTexts");
    QTest::addColumn<int>("nUnits");
    // Small frames, each written whole, and one large frame written a piece at a time, cut between two
    // pieces. Either way more than the socket's buffers hold.
    QTest::newRow("whole frames") << 20 << 60 * 1024;
    QTest::newRow("in pieces") << 1 << 4 * 1024 * 1024;
}

// A service that stops reading makes the writes time out. What was not yet written stays queued, so the
// stream goes on where it stopped once the service reads again: every frame arrives whole and in order.
void TstIpcProxy::frameCutByTimeOutStaysWhole()
{
    QFETCH(int, nTexts);
    QFETCH(int, nUnits);
    ServicePeer service;
    LinkFixture link;
    link.pIpc->setWriteTimeout(300);
    QVERIFY(openLink(service, link, ServicePeer::Reading::ByTest));
    service.peer()->setReadBufferSize(16 * 1024);

    QStringList expected;
    for (int i = 0; i < nTexts; ++i) {
        expected << QString(nUnits, QLatin1Char('a' + i));
    }
    expected << QStringLiteral("after");
    for (const QString &text : qAsConst(expected)) {
        QVERIFY(link.pIpc->queueToSvc(text));
    }
    QTRY_VERIFY_WITH_TIMEOUT(ipcDebugCount(*log, QStringLiteral("ERROR WAITFORBYTESWRITTEN")) > 0, 20000);

    QVERIFY(readOnceResumed(service, expected));
}

void TstIpcProxy::closeLinkReleasesSocket()
{
    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link));

    // A send right after closeLink must not touch the socket handed to deleteLater.
    QMetaObject::invokeMethod(
        link.pIpc,
        [&]() {
            link.pIpc->closeLink();
            link.pIpc->slot_SendToSvc(QStringLiteral("after closeLink"));
        },
        Qt::BlockingQueuedConnection);
    QTRY_VERIFY(link.pIpc->thread()->isFinished());
    QTRY_COMPARE(service.peer()->state(), QLocalSocket::UnconnectedState);
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("***** DISCONNECTED *****")), 1);
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("SEND:  \"after closeLink\"")), 1);
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("ERROR WAITFORBYTESWRITTEN")), 1);
    QVERIFY(service.bytes().isEmpty());
}

void TstIpcProxy::refusedServerGetsNothing()
{
    // Written on the IPC worker's thread. The closed link the test waits for below is no ordering that
    // the memory model (or ThreadSanitizer) knows of, so the lock gives one.
    std::mutex ruleMutex;
    ServerLink::ServerIdentity lastIdentity;
    int nRuleCalls = 0;
    ServicePeer service;
    QVERIFY(service.listen());
    LinkFixture link;
    link.pIpc->setTrustRule([&](const ServerLink::ServerIdentity &identity) {
        std::lock_guard<std::mutex> locker(ruleMutex);
        lastIdentity = identity;
        ++nRuleCalls;
        return false;
    });
    link.pRecorder->setGreeting(QStringLiteral("hello"));
    link.start();
    QVERIFY(service.waitForPeer());
    QTRY_COMPARE(service.peer()->state(), QLocalSocket::UnconnectedState);

    // The rule saw this process's own server.
    int nCalls = 0;
    ServerLink::ServerIdentity identity;
    {
        std::lock_guard<std::mutex> locker(ruleMutex);
        nCalls = nRuleCalls;
        identity = lastIdentity;
    }
    QCOMPARE(nCalls, 1);
    QVERIFY(identity.bOwnUser);
    QCOMPARE(QString::fromStdString(identity.account), ownAccount());

    QVERIFY(link.waitTicks(10));
    QCOMPARE(link.pRecorder->helloCount(), 0);
    QVERIFY(link.pRecorder->receivedTexts().isEmpty());
    QVERIFY(service.bytes().isEmpty());
    const QString refusal = QStringLiteral("***** SERVER NOT TRUSTED, LINK CLOSED:  ") + quoted(ownAccount());
    QCOMPARE(traceCount(*log, QtWarningMsg, kConnectLocation, refusal), 1);
    QCOMPARE(bytesAvailableCount(*log), 0);
    QVERIFY(!clientArrivesWithin(service, link, 5));
}

void TstIpcProxy::refusesServerOfAnotherUser()
{
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (!isSuperUser() || setpriv.isEmpty()) {
        QSKIP("needs root and setpriv to run the service as another user");
    }
    // The other user must be able to create its socket here.
    QVERIFY(QFile::setPermissions(qsTempDir, QFileDevice::Permissions(0x7777)));

    AgentProcess agentProcess;
    QProcess &agent = agentProcess.process;
    QByteArray &errors = agentProcess.errors;
    QVERIFY2(agentProcess.start(setpriv,
                                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                 QStringLiteral("--clear-groups"), QStringLiteral(VELTRANO_AGENTSERVICE_PATH),
                                 QStringLiteral("--stay")},
                                qsTempDir),
             errors.constData());

    LinkFixture link;
    link.pRecorder->setGreeting(QStringLiteral("hello"));
    link.start();
    QVERIFY2(waitForLine(agent, errors, QProcess::StandardError, "CLIENT DISCONNECTED"), errors.constData());
    QVERIFY(link.waitTicks(5));

    QCOMPARE(traceCount(*log, QtWarningMsg, kConnectLocation,
                        QStringLiteral("***** SERVER NOT TRUSTED, LINK CLOSED:  \"uid 65534\"")),
             1);
    QCOMPARE(link.pRecorder->helloCount(), 0);
    agent.setReadChannel(QProcess::StandardOutput);
    QCOMPARE(agent.readAll(), QByteArray());

    agent.terminate();
    QVERIFY(agent.waitForFinished(10000));
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.exitCode(), 0);
}

void TstIpcProxy::exchangesFramesWithAgentService()
{
    AgentProcess agentProcess;
    QProcess &agent = agentProcess.process;
    QVERIFY2(agentProcess.start(QStringLiteral(VELTRANO_AGENTSERVICE_PATH), {}, qsTempDir),
             agentProcess.errors.constData());

    LinkFixture link;
    const QString greeting =
        QStringLiteral("{\"user\": \"BITDEFENDER_PW\", \"command\": \"BITDEFENDER_PW|0\"}");
    link.pRecorder->setGreeting(greeting);
    link.start();
    QByteArray output;
    QVERIFY2(waitForLine(agent, output, QProcess::StandardOutput, greeting.toUtf8()), output.constData());

    // One input line is one frame, passed on unchanged.
    const QString command = QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"data\":\"a\\\\b \u00e9\"}");
    agent.write(command.toUtf8() + '\n');
    QTRY_COMPARE(link.pRecorder->receivedTexts(), QStringList{command});

    // A text with a line break and a backslash still prints as one unambiguous line.
    link.send(QStringLiteral("line1\nline2\\end"));
    QVERIFY2(waitForLine(agent, output, QProcess::StandardOutput, "line1\\nline2\\\\end"),
             output.constData());

    // Raw bytes: an odd byte count, then a whole frame right after it.
    agent.write("hex:00000003" + frameOf(QStringLiteral("{\"dst\":\"BITDEFENDER_PW\"}")).toHex() + '\n');
    QTRY_COMPARE(link.pRecorder->receivedTexts(),
                 (QStringList{command, QStringLiteral("{\"dst\":\"BITDEFENDER_PW\"}")}));
    QCOMPARE(commitErrorCount(*log), 1);

    // End of input: the service flushes and leaves, which the worker sees as the link closing.
    agent.closeWriteChannel();
    QVERIFY(agent.waitForFinished(10000));
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.exitCode(), 0);
    QTRY_COMPARE(ipcDebugCount(*log, QStringLiteral("***** DISCONNECTED *****")), 1);
}

// The most a link may hold: the capped buffer, and the few chunks that the local socket's own device
// reads ahead of it.
const qint64 kMostBuffered = IpcProxy::ReadBufferBytes + 4 * 1024 * 1024;

QByteArray countBytes(quint32 nCount)
{
    QByteArray head(4, '\0');
    qToBigEndian(nCount, reinterpret_cast<uchar *>(head.data()));
    return head;
}

void TstIpcProxy::oversizedFrameIsSkipped_data()
{
    QTest::addColumn<quint32>("count");
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<bool>("skipped");

    const quint32 nLimit = IpcProxy::MaxFrameBytes;
    // The largest frame is read whole: the socket's buffer holds it.
    QTest::newRow("at the limit") << nLimit << qint64(nLimit) << false;
    QTest::newRow("just above the limit") << nLimit + 2 << qint64(nLimit + 2) << true;
    // Counts that announce far more than ever comes: what does come is skipped, and nothing waits for
    // the rest. Nothing after them can be read again, since the format cannot find the next frame.
    QTest::newRow("0x7FFFFFFE, then a trickle") << 0x7ffffffeu << qint64(3 * 1024 * 1024) << true;
    QTest::newRow("0xFFFFFFFE, then a trickle") << 0xfffffffeu << qint64(3 * 1024 * 1024) << true;
}

// A frame above the limit is never held: its bytes are dropped as they come, with one warning that names
// its size, and the frame after it is read in step.
void TstIpcProxy::oversizedFrameIsSkipped()
{
    QFETCH(quint32, count);
    QFETCH(qint64, sent);
    QFETCH(bool, skipped);

    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link));

    const QString good = QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"after\":true}");
    const bool bWhole = sent == qint64(count);
    QByteArray body;
    if (!skipped) {
        // A command padded to the size, so that it is delivered when read whole.
        const QString head = QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"pad\":\"");
        const QString tail = QStringLiteral("\"}");
        const QString text =
            head + QString(int(count / 2) - head.size() - tail.size(), QLatin1Char('x')) + tail;
        body = frameOf(text);
    } else {
        body = countBytes(count) + QByteArray(int(sent), 'x');
    }
    // Sent in pieces, ticks apart, as a slow service would.
    const int nPieces = 3;
    const int nPiece = body.size() / nPieces + 1;
    for (int i = 0; i < nPieces; ++i) {
        service.write(body.mid(i * nPiece, nPiece));
        QTRY_VERIFY(service.peer()->bytesToWrite() == 0);
        QVERIFY(link.waitTicks(2));
    }
    if (bWhole) {
        service.write(frameOf(good));
    }

    const QString warning = QStringLiteral("FRAME TOO LARGE, SKIPPED, bytes: %1").arg(count);
    if (skipped) {
        QTRY_COMPARE(traceCount(*log, QtWarningMsg, kReadLocation, warning), 1);
    }
    if (bWhole) {
        QTRY_COMPARE(link.pRecorder->receivedTexts().size(), skipped ? 1 : 2);
        QCOMPARE(link.pRecorder->receivedTexts().constLast(), good);
    }
    QVERIFY(link.waitTicks(5));
    QCOMPARE(traceCount(*log, QtWarningMsg, kReadLocation, warning), skipped ? 1 : 0);
    if (skipped) {
        // Dropped as they came: no tick found them waiting, and nothing else was reported.
        QCOMPARE(commitErrorCount(*log), 0);
        QCOMPARE(bytesAvailableCount(*log), bWhole ? 2 : 1);
        QCOMPARE(link.pRecorder->receivedTexts(), bWhole ? QStringList{good} : QStringList());
    }
    QVERIFY(link.pIpc->nMostAvailable.load() <= kMostBuffered);
}

// A service that sends more than the worker reads (one frame per tick) is held back by the socket: the
// worker's buffer fills up to its cap and no further, the rest waits on the service's side, and the frames
// are read in the order sent.
void TstIpcProxy::fastServiceIsSlowedNotBuffered()
{
    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link));
    // The service's writes still under way when the link closes at the end are cut short.
    if (!cutWriteWarning().isEmpty()) {
        expectedForeign << cutWriteWarning();
    }

    const qint64 nFlood = IpcProxy::ReadBufferBytes + 8 * 1024 * 1024;
    QStringList texts;
    QByteArray bytes;
    bytes.reserve(int(nFlood) + 1024);
    while (bytes.size() < nFlood) {
        texts << QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"n\":%1}").arg(texts.size()).leftJustified(510);
        bytes += frameOf(texts.constLast());
    }
    service.write(bytes);
    bytes.clear();

    QTRY_VERIFY_WITH_TIMEOUT(link.pIpc->nMostAvailable.load() >= IpcProxy::ReadBufferBytes - 1024 * 1024,
                             120000);
    // Full, and held there: the service cannot get rid of the rest.
    QVERIFY(link.waitTicks(20));
    QVERIFY(service.peer()->bytesToWrite() > 0);
    QVERIFY2(link.pIpc->nMostAvailable.load() <= kMostBuffered,
             qPrintable(QString::number(link.pIpc->nMostAvailable.load())));
    const QStringList received = link.pRecorder->receivedTexts();
    QVERIFY(!received.isEmpty());
    QVERIFY(received == texts.mid(0, received.size()));
}

namespace {

// A command for the antivirus worker whose frame has exactly nBytes bytes of text.
QString commandOfBytes(int nBytes, int n)
{
    const QString head = QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"n\":%1,\"pad\":\"").arg(n);
    const QString tail = QStringLiteral("\"}");
    return head + QString(nBytes / 2 - head.size() - tail.size(), QLatin1Char('x')) + tail;
}

} // namespace

void TstIpcProxy::backToBackFramesAreReadInTurn_data()
{
    // The text bytes of each frame, all sent in one write.
    QTest::addColumn<QList<int>>("counts");

    const int nCap = int(IpcProxy::MaxFrameBytes);
    const int nBuffer = int(IpcProxy::ReadBufferBytes);
    const int nMiB = 1024 * 1024;
    QTest::newRow("two 40 MiB commands") << QList<int>{40 * nMiB, 40 * nMiB};
    QTest::newRow("the cap, then 1 KiB") << QList<int>{nCap, 1024};
    QTest::newRow("two at the cap") << QList<int>{nCap, nCap};
    QTest::newRow("the cap straddling the end") << QList<int>{nMiB, nCap, 1024};
    QTest::newRow("a run of 20 MiB") << QList<int>{20 * nMiB, 20 * nMiB, 20 * nMiB, 20 * nMiB, 20 * nMiB};
    // Two frames fill the buffer up to `offset` bytes before its end, where a 32 MiB frame starts (a
    // negative offset: the second frame itself ends past the buffer's end).
    const QList<QPair<const char *, int>> offsets{
        {"the buffer's end 2 bytes before the end of a frame", -2},
        {"the next frame starting at the buffer's end", 0},
        {"the buffer's end inside the next byte count", 2},
        {"the buffer's end right after the next byte count", 4},
        {"the buffer's end 2 bytes into the next text", 6},
        {"the buffer's end past Qt's read-ahead into the next text", 64 * 1024 + 2},
        {"the buffer's end 1 MiB into the next text", nMiB},
    };
    for (const auto &offset : offsets) {
        const int nFirst = 32 * nMiB;
        const int nSecond = nBuffer - offset.second - 8 - nFirst;
        QTest::newRow(offset.first) << QList<int>{nFirst, nSecond, 32 * nMiB, 1024};
    }
}

// Frames up to the cap, sent back to back, are each read in turn, however they lie against the end of the
// read buffer: one that the full buffer holds only in part is completed once the frames before it are read.
void TstIpcProxy::backToBackFramesAreReadInTurn()
{
    QFETCH(QList<int>, counts);

    ServicePeer service;
    LinkFixture link;
    // Ticks long enough for the buffer to fill before the first frame is read, so that its end lies where
    // the case puts it.
    link.pIpc->setHeartBeatInterval(250);
    QVERIFY(openLink(service, link));

    QStringList texts;
    QByteArray bytes;
    for (const int nCount : qAsConst(counts)) {
        texts << commandOfBytes(nCount, texts.size());
        bytes += frameOf(texts.constLast());
    }
    // Written right after a tick, as fast as the worker's side takes it; a stalled reader ends the write.
    QVERIFY(link.waitTicks(1));
    QVERIFY(service.write(bytes));
    bytes.clear();

    QTRY_COMPARE_WITH_TIMEOUT(link.pRecorder->receivedTexts().size(), texts.size(), 60000);
    QVERIFY(link.pRecorder->receivedTexts() == texts);
    QVERIFY2(link.pIpc->nMostAvailable.load() <= kMostBuffered,
             qPrintable(QString::number(link.pIpc->nMostAvailable.load())));
}

// A large envelope that the service does not take keeps the worker waiting; what is queued behind it is
// held up to the bound, the rest dropped and counted in one line. Once the service reads again, every
// envelope that was taken arrives, in order.
void TstIpcProxy::queueForStalledServiceIsBounded()
{
    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link, ServicePeer::Reading::ByTest));
    service.peer()->setReadBufferSize(64 * 1024);

    const QString big(8 * 1024 * 1024, QLatin1Char('b'));
    QVERIFY(link.pIpc->queueToSvc(big));
    const qint64 nEach = 2 * 1024 * 1024;
    const qint64 nTaken = (IpcProxy::MaxQueuedBytes - (4 + 2 * big.size())) / nEach;
    QStringList expected{big};
    int nRefused = 0;
    for (int i = 0; i < nTaken + 6; ++i) {
        const QString text = QString::number(i).leftJustified(int(nEach - 4) / 2, QLatin1Char('.'));
        if (link.pIpc->queueToSvc(text)) {
            expected << text;
        } else {
            ++nRefused;
        }
    }
    QCOMPARE(expected.size(), 1 + int(nTaken));
    QCOMPARE(nRefused, 6);

    QVERIFY(readOnceResumed(service, expected));
    QTRY_COMPARE(ipcDebugCount(*log, QStringLiteral("SEND QUEUE FULL, ENVELOPES DROPPED: 6")), 1);
    QVERIFY(link.waitTicks(5));
    QCOMPARE(ipcLinesStartingWith(*log, QStringLiteral("SEND QUEUE FULL")).size(), 1);
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("ERROR WAITFORBYTESWRITTEN")), 0);
}

void TstIpcProxy::stopOvertakesQueuedSends_data()
{
    QTest::addColumn<bool>("bLargeFirst");
    QTest::addColumn<int>("nQueued");
    // The write that waits is a large frame's, or a batch of small frames' once the link is full.
    QTest::newRow("behind a large frame") << true << 1000;
    QTest::newRow("behind a full link") << false << 4000;
}

// The stop request overtakes the sends queued for a service that has stopped reading: the send that waits
// gives up, the queued ones return without a line, their count is logged once, and the stop completes
// long before the first send's own time-out. Every text queued either reaches the service whole or is
// counted, the one cut short by the stop included.
void TstIpcProxy::stopOvertakesQueuedSends()
{
    QFETCH(bool, bLargeFirst);
    QFETCH(int, nQueued);
    ServicePeer service;
    LinkFixture link;
    QVERIFY(openLink(service, link, ServicePeer::Reading::ByTest));
    service.peer()->setReadBufferSize(64 * 1024);

    if (bLargeFirst) {
        QVERIFY(link.pIpc->queueToSvc(QString(4 * 1024 * 1024, QLatin1Char('w'))));
    }
    for (int i = 0; i < nQueued; ++i) {
        QVERIFY(
            link.pIpc->queueToSvc(QStringLiteral("queued %1").arg(i).leftJustified(100, QLatin1Char('.'))));
    }
    const auto sentCount = [&]() {
        return ipcLinesStartingWith(*log, QStringLiteral("SEND:  \"queued")).size();
    };
    if (bLargeFirst) {
        // The large one is being written.
        QTRY_VERIFY(!ipcLinesStartingWith(*log, QStringLiteral("SEND:  \"www")).isEmpty());
    } else {
        // The link is full once no more sends are logged for a while: this wait shows that none come.
        const qint64 nSent = waitUntilQuiet([&]() { return qint64(sentCount()); });
        QVERIFY(nSent < nQueued);
    }

    // What the service end holds when the bridge closes the link counts as received; Qt's Windows socket
    // drops it as it closes.
    QByteArray received;
    QObject::connect(service.peer(), &QIODevice::aboutToClose, service.peer(),
                     [&]() { received += service.peer()->readAll(); });
    std::atomic<bool> bStopped{false};
    std::thread stopper([&]() {
        link.pManager->stopWorkers();
        bStopped = true;
    });
    const auto joinStopper = qScopeGuard([&]() { stopper.join(); });
    // Well under the 30 s that the waiting send would take on its own.
    QTRY_VERIFY_WITH_TIMEOUT(bStopped.load(), 20000);

    // Qt's Windows pipe writer reports a write as done only once the service has read all of it: the frames
    // of a write under way at the stop count as dropped, though the service may have read some of them.
#ifdef Q_OS_WIN
    const quint64 nSlack = OutboundWriter::BatchBytes / 100;
#else
    const quint64 nSlack = 0;
#endif
    if (bLargeFirst) {
        QCOMPARE(sentCount(), 0);
        if (nSlack == 0) {
            QCOMPARE(ipcDebugCount(*log, QStringLiteral("FRAME CUT BY THE STOP, ENVELOPES DROPPED: 1")), 1);
        }
    }
    QCOMPARE(ipcDebugCount(*log, QStringLiteral("ERROR WAITFORBYTESWRITTEN")), 0);
    // What reached the service whole, and what the drop lines count, is everything queued.
    received += service.peer()->readAll();
    while (service.peer()->waitForReadyRead(300)) {
        received += service.peer()->readAll();
    }
    FrameReader reader;
    const int nWhole = reader.feed(received).size();
    const quint64 nAccounted = quint64(nWhole) + dropLineSum(*log);
    const quint64 nTotal = quint64(nQueued + (bLargeFirst ? 1 : 0));
    QVERIFY2(nAccounted >= nTotal && nAccounted <= nTotal + nSlack, qPrintable(QString::number(nAccounted)));
    QCOMPARE(traceBodies(*log, traceLocation(QStringLiteral("qtstatic/veltrano/baseveltrano")), QtDebugMsg)
                 .filter(QStringLiteral("QUEUED ITEMS DROPPED AT STOP"))
                 .size(),
             1);
    // Nothing is taken any more.
    QVERIFY(!link.pIpc->queueToSvc(QStringLiteral("after the stop")));
}

namespace {

// Frames as the service sends them: n commands, and then what the row puts behind them.
QByteArray commandFrames(int n)
{
    QByteArray bytes;
    for (int i = 0; i < n; ++i) {
        bytes += frameOf(QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"n\":%1}").arg(i));
    }
    return bytes;
}

QByteArray partOfACommand()
{
    const QByteArray frame = frameOf(QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"cut\":true}"));
    return frame.left(frame.size() / 2);
}

// A heartbeat that never comes within a test: nothing sent is read.
const int kNoTickMs = 3600 * 1000;

} // namespace

void TstIpcProxy::commandsHeldAtLinkLossAreCounted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("nCommands");
    QTest::addColumn<bool>("bPartial");
    QTest::addColumn<bool>("bWhileSending");

    QTest::newRow("five commands") << commandFrames(5) << 5 << false << false;
    // The service goes while a frame of ours is leaving, and the worker's write fails before it reads the
    // end of the link.
    QTest::newRow("five commands, the service going mid-send") << commandFrames(5) << 5 << false << true;
    QTest::newRow("three commands and part of a fourth")
        << commandFrames(3) + partOfACommand() << 3 << true << false;
    QTest::newRow("two commands and part of a byte count")
        << commandFrames(2) + QByteArray(2, '\0') << 2 << true << false;
    // Frames that the reading would drop, between commands: a null text, an empty text, an odd count
    // (whose four bytes alone are dropped).
    QTest::newRow("frames that are no commands")
        << QByteArray::fromHex("ffffffff") + commandFrames(1) + QByteArray::fromHex("00000000") +
               QByteArray::fromHex("00000003") + commandFrames(1)
        << 2 << false << false;
    // A frame too large is skipped with its own warning once read; what came of it is no command.
    QTest::newRow("two commands and the start of a frame too large")
        << commandFrames(2) + countBytes(IpcProxy::MaxFrameBytes + 2) + QByteArray(1024, 'x') << 2 << false
        << false;
    QTest::newRow("part of a command alone") << partOfACommand() << 0 << true << false;
}

// The service sends commands and closes the link before the worker has read them: the whole ones are
// counted in one line as the link goes, a frame that had only partly come in another, and nothing is
// counted again at the stop.
void TstIpcProxy::commandsHeldAtLinkLossAreCounted()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, nCommands);
    QFETCH(bool, bPartial);
    QFETCH(bool, bWhileSending);

    ServicePeer service;
    LinkFixture link;
    link.pIpc->setHeartBeatInterval(kNoTickMs);
    QVERIFY(openLink(service, link,
                     bWhileSending ? ServicePeer::Reading::ByTest : ServicePeer::Reading::Collect));

    if (bWhileSending) {
        service.peer()->setReadBufferSize(64 * 1024);
        link.send(QString(512 * 1024, QLatin1Char('x')));
        QTRY_VERIFY(service.peer()->bytesAvailable() > 0);
        if (!cutWriteWarning().isEmpty()) {
            expectedForeign << cutWriteWarning();
        }
    }
    QVERIFY(service.write(bytes));
    if (bWhileSending) {
        service.peer()->abort();
    } else {
        service.peer()->disconnectFromServer();
    }
    QTRY_COMPARE(ipcDebugCount(*log, QStringLiteral("***** DISCONNECTED *****")), 1);
    link.pManager->stopWorkers();

    QStringList expected;
    if (nCommands > 0) {
        expected << QStringLiteral("LINK DOWN, COMMANDS DROPPED: %1").arg(nCommands);
    }
    if (bPartial) {
        expected << QStringLiteral("LINK DOWN, PARTIAL COMMANDS DROPPED: 1");
    }
    QStringList dropLines = ipcLinesStartingWith(*log, QStringLiteral("LINK DOWN, COMMANDS"));
    dropLines += ipcLinesStartingWith(*log, QStringLiteral("LINK DOWN, PARTIAL"));
    dropLines += ipcLinesStartingWith(*log, QStringLiteral("UNREAD AT STOP"));
    QCOMPARE(dropLines, expected);
    QVERIFY(link.pRecorder->receivedTexts().isEmpty());
    QCOMPARE(bytesAvailableCount(*log), 0);
}

void TstIpcProxy::commandsHeldAtStopAreCounted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("nCommands");

    QTest::newRow("four commands") << commandFrames(4) << 4;
    // The rest of a frame may still be on its way at the stop: it has not been received whole.
    QTest::newRow("four commands and part of a fifth") << commandFrames(4) + partOfACommand() << 4;
    QTest::newRow("frames that are no commands")
        << QByteArray::fromHex("ffffffff") + QByteArray::fromHex("00000000") + commandFrames(1) << 1;
}

// Commands that have come whole and wait to be read when the stop comes are counted in one line at the
// stop; the link's end that follows counts nothing more.
void TstIpcProxy::commandsHeldAtStopAreCounted()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, nCommands);

    ServicePeer service;
    LinkFixture link;
    link.pIpc->setHeartBeatInterval(kNoTickMs);
    QVERIFY(openLink(service, link));

    QVERIFY(service.write(bytes));
    link.pManager->stopWorkers();

    QCOMPARE(ipcLinesStartingWith(*log, QStringLiteral("UNREAD AT STOP")),
             QStringList{QStringLiteral("UNREAD AT STOP, COMMANDS DROPPED: %1").arg(nCommands)});
    QCOMPARE(ipcLinesStartingWith(*log, QStringLiteral("LINK DOWN")), QStringList());
    QVERIFY(link.pRecorder->receivedTexts().isEmpty());
    QTRY_COMPARE(service.peer()->state(), QLocalSocket::UnconnectedState);
}

// Commands that the system has delivered while the worker was busy, and that its socket has not fetched yet
// when the stop comes first, have come whole as well: they are counted.
void TstIpcProxy::commandsNotYetFetchedAtStopAreCounted()
{
    ServicePeer service;
    LinkFixture link;
    link.pIpc->setHeartBeatInterval(kNoTickMs);
    QVERIFY(openLink(service, link));

    // The worker is held on its own thread while the commands arrive; then the stop is the next thing it
    // does.
    QSemaphore entered;
    QSemaphore resume;
    QMetaObject::invokeMethod(
        link.pIpc,
        [&]() {
            entered.release();
            resume.acquire();
            link.pIpc->requestStop();
            QMetaObject::invokeMethod(link.pIpc, "stop", Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    QVERIFY(entered.tryAcquire(1, 10000));
    QVERIFY(service.write(commandFrames(4)));
    resume.release();
    QTRY_VERIFY(link.pIpc->thread()->isFinished());

    QCOMPARE(ipcLinesStartingWith(*log, QStringLiteral("UNREAD AT STOP")),
             QStringList{QStringLiteral("UNREAD AT STOP, COMMANDS DROPPED: 4")});
    QVERIFY(link.pRecorder->receivedTexts().isEmpty());
}

void TstIpcProxy::linkLeftWithBytesUnreadIsNotTicked_data()
{
    QTest::addColumn<bool>("bMidSend");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("nCommands");
    QTest::addColumn<bool>("bPartial");

    QStringList commands;
    for (int i = 0; i < 20; ++i) {
        commands << QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"n\":%1}").arg(i);
    }
    const QString partial = QStringLiteral("hex:0000000a0061");
    // Larger than the socket's own read chunk: Windows' pipe reader then keeps the last byte, which the
    // discarding leaves for the close.
    const QStringList large{
        QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"data\":\"%1\"}").arg(QString(20000, QLatin1Char('d')))};
    // One frame is read per tick, so most of them are still held when the service has gone.
    QTest::newRow("service sends commands and exits") << false << commands << commands.size() << false;
    QTest::newRow("service sends a partial frame and exits") << false << QStringList{partial} << 0 << true;
    // The worker is inside a write when the service goes, and learns of it there, before it has fetched
    // what the service sent.
    QTest::newRow("service sends commands and goes mid-send") << true << commands << commands.size() << false;
    QTest::newRow("service sends a partial frame and goes mid-send")
        << true << QStringList{partial} << 0 << true;
    QTest::newRow("service sends a large command and exits") << false << large << 1 << false;
}

// The service sends and leaves with bytes of ours unread. The closed link logs nothing on the ticks that
// follow (Windows' pipe reader keeps what it had buffered, and the closed socket goes on reporting it), and
// what it held is counted.
void TstIpcProxy::linkLeftWithBytesUnreadIsNotTicked()
{
    QFETCH(bool, bMidSend);
    QFETCH(QStringList, lines);
    QFETCH(int, nCommands);
    QFETCH(bool, bPartial);

    // A write to a service that has gone may draw Qt's warning on Windows.
    if (!cutWriteWarning().isEmpty()) {
        expectedForeign << cutWriteWarning();
    }
    ServicePeer service;
    AgentProcess agentProcess;
    LinkFixture link;
    if (bMidSend) {
        QVERIFY(openLink(service, link, ServicePeer::Reading::ByTest));
        // The service takes in no more than 64 KiB, so the 1 MiB frame is still leaving when it goes.
        service.peer()->setReadBufferSize(64 * 1024);
        link.send(QString(512 * 1024, QLatin1Char('x')));
        QTRY_VERIFY(service.peer()->bytesAvailable() > 0);
        QByteArray bytes;
        for (const QString &line : qAsConst(lines)) {
            bytes += line.startsWith(QLatin1String("hex:")) ? QByteArray::fromHex(line.mid(4).toLatin1())
                                                            : frameOf(line);
        }
        QVERIFY(service.write(bytes));
        service.peer()->abort();
    } else {
        QStringList arguments;
        for (const QString &line : qAsConst(lines)) {
            arguments << QStringLiteral("--send") << line;
        }
        QVERIFY2(agentProcess.start(QStringLiteral(VELTRANO_AGENTSERVICE_PATH), arguments, qsTempDir),
                 agentProcess.errors.constData());
        // The greeting goes out as the service leaves, as the antivirus worker's does.
        link.pRecorder->setGreeting(
            QStringLiteral("{\"user\": \"BITDEFENDER_PW\", \"command\": \"BITDEFENDER_PW|0\"}"));
        link.start();
        QVERIFY(agentProcess.process.waitForFinished(10000));
    }
    QTRY_COMPARE(ipcDebugCount(*log, QStringLiteral("***** DISCONNECTED *****")), 1);
    QVERIFY(link.waitTicks(10));

    const QList<TraceLine> traced = traceLines(*log);
    const auto disconnected = std::find_if(traced.begin(), traced.end(), [](const TraceLine &line) {
        return line.body == QLatin1String("***** DISCONNECTED *****");
    });
    QStringList afterDisconnection;
    for (auto it = disconnected; it != traced.end(); ++it) {
        if (it->body.startsWith(QLatin1String("bytesAvailable: ")) ||
            it->body.startsWith(QLatin1String("Commit error="))) {
            afterDisconnection << it->body;
        }
    }
    QVERIFY2(afterDisconnection.isEmpty(), qPrintable(afterDisconnection.join(QLatin1Char('\n'))));

    // Whatever was not read when the link went is counted.
    const int nReceived = link.pRecorder->receivedTexts().size();
    const QStringList dropLines = ipcLinesStartingWith(*log, QStringLiteral("LINK DOWN, COMMANDS"));
    QCOMPARE(dropLines.size(), nReceived < nCommands ? 1 : 0);
    const int nDropped = dropLines.isEmpty() ? 0 : dropLines.first().section(QLatin1Char(' '), -1).toInt();
    QCOMPARE(nReceived + nDropped, nCommands);
    QCOMPARE(ipcLinesStartingWith(*log, QStringLiteral("LINK DOWN, PARTIAL")),
             bPartial ? QStringList{QStringLiteral("LINK DOWN, PARTIAL COMMANDS DROPPED: 1")}
                      : QStringList());
}

QTEST_GUILESS_MAIN(TstIpcProxy)
#include "tst_ipcproxy.moc"
