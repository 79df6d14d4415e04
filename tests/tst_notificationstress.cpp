// Many product events from many SDK threads through the whole road: the SDK's threads, the forwarding
// under the critical section, the adapter, the antivirus worker's slot, the IPC worker and the socket to
// the service. Every event must arrive once, each thread's in its own order.
#include "avbridge.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QVector>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

const QString kStandInDir = QStringLiteral(VELTRANO_EPSDK_DIR);
const int kThreads = 8;
const int kPerThread = 12500;

// A handler that keeps the cost of a log line low: "SEND: " lines are only counted, anything else is
// kept for the checks.
std::atomic<int> nSendLines{0};
QMutex otherMutex;
QStringList otherLines;

void countingHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg && message.contains(QLatin1String("**  SEND:  "))) {
        ++nSendLines;
        return;
    }
    QMutexLocker locker(&otherMutex);
    otherLines << message;
}

QStringList takeOtherLines()
{
    QMutexLocker locker(&otherMutex);
    const QStringList result = otherLines;
    otherLines.clear();
    return result;
}

const QString kEventHead =
    QStringLiteral("{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|1\", \"data\":");

} // namespace

class TstNotificationStress : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void everyEventArrivesOnceInOrder();

private:
    std::unique_ptr<BridgeFolder> folder;
    QtMessageHandler previous = nullptr;
};

void TstNotificationStress::init()
{
    folder.reset(new BridgeFolder);
    QVERIFY(folder->isValid());
    nSendLines = 0;
    takeOtherLines();
    previous = qInstallMessageHandler(countingHandler);
}

void TstNotificationStress::cleanup()
{
    qInstallMessageHandler(previous);
    folder.reset();
}

void TstNotificationStress::everyEventArrivesOnceInOrder()
{
    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    QVERIFY2(service.listen(), qPrintable(service.errorString()));
    AvBridge bridge;
    bridge.start();
    QVERIFY(service.waitForPeer());
    QVERIFY(service.waitForCount(1));
    QCOMPARE(service.texts().first(), kGreeting);

    const int nEvents = kThreads * kPerThread;
    bridge.command(QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",\"async\":\"true\",\"data\":"
                                  "\"{\\\"op\\\":\\\"events\\\",\\\"threads\\\":%1,\\\"count\\\":%2}\"}")
                       .arg(kThreads)
                       .arg(kPerThread));

    // The SDK reports the run's result after its threads have fired every event, so it comes last.
    const QString runResult =
        QStringLiteral(
            "{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|2\", \"data\":{\"context\":"
            "\"main_context\",\"error\":\"0\",\"result\":{\"delivered\":%1,\"ok\":1}}}")
            .arg(nEvents);
    const bool bDone = service.waitUntil(
        [&](const QStringList &texts) {
            return texts.size() >= nEvents + 2 || (!texts.isEmpty() && texts.last() == runResult);
        },
        280000);
    const QStringList texts = service.texts();
    QVERIFY2(bDone, qPrintable(QStringLiteral("%1 texts").arg(texts.size())));
    QVERIFY(service.isValid());
    QCOMPARE(texts.size(), nEvents + 2);
    QCOMPARE(texts.last(), runResult);

    QVector<int> nextSeq(kThreads, 0);
    for (int i = 1; i <= nEvents; ++i) {
        const QString &text = texts.at(i);
        QVERIFY2(text.startsWith(kEventHead) && text.endsWith(QLatin1Char('}')), qPrintable(text));
        const QJsonObject payload =
            QJsonDocument::fromJson(text.mid(kEventHead.size(), text.size() - kEventHead.size() - 1).toUtf8())
                .object();
        QCOMPARE(payload.value(QStringLiteral("name")).toString(), QStringLiteral("TestEvent"));
        const QJsonObject data = payload.value(QStringLiteral("data")).toObject();
        const int t = data.value(QStringLiteral("t")).toInt(-1);
        QVERIFY2(t >= 0 && t < kThreads && data.size() == 2, qPrintable(text));
        // In its thread's order, so none is missing or doubled before it.
        QCOMPARE(data.value(QStringLiteral("seq")).toInt(-1), nextSeq[t]);
        ++nextSeq[t];
    }
    for (int t = 0; t < kThreads; ++t) {
        QCOMPARE(nextSeq[t], kPerThread);
    }

    bridge.shutdown();
    QCOMPARE(nSendLines.load(), nEvents + 2);
    // Nothing else went wrong on the way: the only other lines are those of loading and shutting down.
    QStringList unexpected;
    for (const QString &line : takeOtherLines()) {
        if (!line.contains(QLatin1String("Libs path:")) &&
            !line.contains(QLatin1String("epsdk.dll  exist")) &&
            !line.contains(QLatin1String("getIncomingMessage:")) &&
            !line.contains(QLatin1String("RUN ASYNC COMMAND RESULT:  \"0\"")) &&
            !line.contains(QLatin1String("=== START ===")) &&
            !line.contains(QLatin1String("bytesAvailable:")) &&
            !line.endsWith(QLatin1String("**  DESTRUCTOR"))) {
            unexpected << line;
        }
    }
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TstNotificationStress)
#include "tst_notificationstress.moc"
