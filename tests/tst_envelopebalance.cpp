// The books of the whole outbound road balance: every notification the SDK hands over and every text a
// worker queues either reaches the service whole, exactly once and in its thread's order, or is counted
// exactly once in a drop line. Both workers, the stand-in SDK flooding from several threads and a service
// end in this process; the bounds are lowered so that they are reached quickly, except where a large reply
// must find the queue empty.
#include "avbridge.h"
#include "quietwait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTimer>
#include <QVector>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

const QString kStandInDir = QStringLiteral(VELTRANO_EPSDK_DIR);
const qint64 kBoundBytes = 1024 * 1024;
// Qt's Windows pipe writer reports a write as done only once the service has read all of it, so the frames
// of a write still under way when the stop closes the pipe are counted as dropped though the service may
// have read some of them: at most a batch of the smallest frames.
#ifdef Q_OS_WIN
const quint64 kWriteInFlightSlack = OutboundWriter::BatchBytes / 200;
#else
const quint64 kWriteInFlightSlack = 0;
#endif
// The text of the large reply: a frame of 16 MiB.
const int kBigBytes = 8 * 1024 * 1024;

// A handler that keeps the cost of a log line low: it keeps only the drop lines and Qt's own messages, and
// can hold the IPC worker's thread at a chosen "SEND: " line.
struct Journal
{
    QMutex mutex;
    QStringList dropLines;
    QStringList others;
    std::atomic<int> nSends{0};
    std::atomic<bool> bBigSent{false};
    std::atomic<bool> bDisconnected{false};
    // At this "SEND: " line the writing thread waits until released.
    int nHoldAt = -1;
    std::atomic<bool> bHeld{false};
    QSemaphore release;
};
Journal *gJournal = nullptr;

void journalHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    Journal &journal = *gJournal;
    if (message.contains(QLatin1String("**  SEND:  "))) {
        const int nSend = ++journal.nSends;
        if (message.size() > kBigBytes) {
            journal.bBigSent = true;
        }
        if (nSend == journal.nHoldAt) {
            journal.bHeld = true;
            journal.release.acquire();
        }
        return;
    }
    if (message.contains(QLatin1String("***** DISCONNECTED *****"))) {
        journal.bDisconnected = true;
    }
    QMutexLocker locker(&journal.mutex);
    if (message.contains(QLatin1String("DROPPED"))) {
        journal.dropLines << message.mid(message.indexOf(QLatin1String("**  ")) + 4);
    } else if (type != QtDebugMsg || !message.contains(QLatin1String("  **  "))) {
        journal.others << message;
    }
}

QString command(const QString &data, bool bAsync)
{
    QString escaped = data;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",%1\"data\":\"%2\"}")
        .arg(bAsync ? QStringLiteral("\"async\":\"true\",") : QString(), escaped);
}

const QString kEventHead =
    QStringLiteral("{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|1\", \"data\":");

} // namespace

class TstEnvelopeBalance : public QObject
{
    Q_OBJECT

public:
    enum class Reading { Reads, Deaf, Slow };
    enum class During { Nothing, SlowSyncCall, BigReply, LinkLost };
    Q_ENUM(Reading)
    Q_ENUM(During)

private slots:
    void init();
    void cleanup();
    void deliveredPlusDroppedIsEmitted_data();
    void deliveredPlusDroppedIsEmitted();

private:
    std::unique_ptr<BridgeFolder> folder;
    std::unique_ptr<Journal> journal;
    QtMessageHandler previous = nullptr;
};

void TstEnvelopeBalance::init()
{
    folder.reset(new BridgeFolder);
    QVERIFY(folder->isValid());
    qputenv("VELTRANO_EPSDK_COUNT", QFile::encodeName(folder->path() + QStringLiteral("/callbacks.txt")));
    journal.reset(new Journal);
    gJournal = journal.get();
    previous = qInstallMessageHandler(journalHandler);
}

void TstEnvelopeBalance::cleanup()
{
    qInstallMessageHandler(previous);
    journal->release.release(1);
    gJournal = nullptr;
    journal.reset();
    qunsetenv("VELTRANO_EPSDK_COUNT");
    folder.reset();
}

void TstEnvelopeBalance::deliveredPlusDroppedIsEmitted_data()
{
    QTest::addColumn<Reading>("reading");
    QTest::addColumn<During>("during");
    QTest::addColumn<int>("nThreads");
    QTest::addColumn<int>("nPerThread");
    // Whether the frame being written at the stop must have been finished (1), cut (0), or either (-1).
    QTest::addColumn<int>("nFinished");

    QTest::newRow("service reads") << Reading::Reads << During::Nothing << 4 << 40000 << -1;
    QTest::newRow("service does not read") << Reading::Deaf << During::Nothing << 4 << 40000 << -1;
    QTest::newRow("slow reader") << Reading::Slow << During::Nothing << 4 << 40000 << -1;
    QTest::newRow("stop during a slow synchronous SDK call")
        << Reading::Reads << During::SlowSyncCall << 2 << 60000 << -1;
    QTest::newRow("stop in a 16 MiB frame, service reads")
        << Reading::Reads << During::BigReply << 2 << 20000 << 1;
    QTest::newRow("stop in a 16 MiB frame, service does not read")
        << Reading::Deaf << During::BigReply << 2 << 20000 << 0;
    QTest::newRow("link lost in the middle of a batch")
        << Reading::Reads << During::LinkLost << 4 << 40000 << -1;
}

void TstEnvelopeBalance::deliveredPlusDroppedIsEmitted()
{
    QFETCH(Reading, reading);
    QFETCH(During, during);
    QFETCH(int, nThreads);
    QFETCH(int, nPerThread);
    QFETCH(int, nFinished);

    QVERIFY(folder->setInstallLocation(kStandInDir));
    ServicePeer service;
    QVERIFY2(service.listen(), qPrintable(service.errorString()));
    AvBridge bridge;
    // The large reply waits for the flood before it to end, which a run result dropped over a low bound
    // would never show.
    if (during != During::BigReply) {
        bridge.pIpc->setMaxQueuedBytes(kBoundBytes);
        bridge.pAv->setNotificationBound(kBoundBytes);
    }
    if (during == During::LinkLost) {
        journal->nHoldAt = 2000;
    }
    // A service that reads gets the frame under way at the stop whole, however slow this machine (a
    // sanitizer build, say): the time limits of the stop are the benchmark's to show.
    if (nFinished == 1) {
        bridge.pIpc->setStopLimits(60000, 10000);
    }
    bridge.start();
    QVERIFY(service.waitForPeer(10000, ServicePeer::Reading::ByTest));
    QLocalSocket *pPeer = service.peer();

    QByteArray received;
    const auto readAll = [&]() {
        if (pPeer && pPeer->isOpen()) {
            received += pPeer->readAll();
        }
    };
    // What the service end holds when the bridge closes the link counts as delivered; Qt's Windows socket
    // drops it as it closes.
    connect(pPeer, &QIODevice::aboutToClose, pPeer, [&]() { received += pPeer->readAll(); });
    // A service that stops reading in the middle of the large reply reads until then.
    const bool bDeafFromBigReply = during == During::BigReply && reading == Reading::Deaf;
    QTimer slowReader;
    switch (bDeafFromBigReply ? Reading::Reads : reading) {
    case Reading::Reads:
        connect(pPeer, &QLocalSocket::readyRead, pPeer, readAll);
        break;
    case Reading::Deaf:
        pPeer->setReadBufferSize(64 * 1024);
        break;
    case Reading::Slow:
        pPeer->setReadBufferSize(8 * 1024);
        connect(&slowReader, &QTimer::timeout, pPeer, readAll);
        slowReader.start(5);
        break;
    }
    // The greeting, whether the service reads or not.
    const QByteArray greeting = frameOf(kGreeting);
    QTRY_VERIFY((readAll(), received.startsWith(greeting)));

    int nReplies = 0;
    const QString events = command(
        QStringLiteral("{\"op\":\"events\",\"threads\":%1,\"count\":%2}").arg(nThreads).arg(nPerThread),
        true);
    bridge.command(events);
    // The flood is on its way: an event has been handed to the socket after the greeting.
    QTRY_VERIFY_WITH_TIMEOUT(journal->nSends.load() >= 2, 30000);
    const QByteArray eventBytes = frameOf(kEventHead).mid(4);
    if (during == During::BigReply) {
        // The large reply goes when nothing else waits, as the bound wants; more events follow it.
        const QByteArray runResult = frameOf(QStringLiteral("BITDEFENDER_PW|2")).mid(4);
        QTRY_VERIFY_WITH_TIMEOUT(received.contains(runResult), 60000);
    }
    if (during == During::SlowSyncCall || during == During::BigReply) {
        // Run on the IPC worker's thread without waiting for it, as a frame read by the worker would be.
        const QString text =
            during == During::SlowSyncCall
                ? command(QStringLiteral("{\"op\":\"echo\",\"delay\":3000}"), false)
                : command(QStringLiteral("{\"op\":\"big\",\"size\":%1}").arg(kBigBytes), false);
        BitDefenderProxy *pAv = bridge.pAv;
        QMetaObject::invokeMethod(
            bridge.pIpc, [pAv, text]() { pAv->getIncomingMessage(text); }, Qt::QueuedConnection);
        nReplies = 1;
        if (during == During::SlowSyncCall) {
            // The stop comes while the call is inside the SDK.
            QTRY_VERIFY_WITH_TIMEOUT(!folder->sdkTrace()
                                          .filter(QStringLiteral("RunSync"))
                                          .filter(QStringLiteral("\"delay\":3000"))
                                          .isEmpty(),
                                     30000);
        } else {
            // A flood of its own name: its sequence numbers start again at 0.
            bridge.command(command(QStringLiteral("{\"op\":\"events\",\"threads\":%1,\"count\":%2,"
                                                  "\"name\":\"LaterEvent\"}")
                                       .arg(nThreads)
                                       .arg(nPerThread),
                                   true));
            QTRY_VERIFY_WITH_TIMEOUT(journal->bBigSent.load(), 30000);
            if (bDeafFromBigReply) {
                disconnect(pPeer, &QLocalSocket::readyRead, pPeer, nullptr);
                pPeer->setReadBufferSize(64 * 1024);
            }
        }
    } else if (during == During::LinkLost) {
        // The IPC worker is held at a "SEND: " line in the middle of a batch: the service takes every
        // byte written so far, then goes away.
        QTRY_VERIFY_WITH_TIMEOUT(journal->bHeld.load(), 30000);
        waitUntilQuiet([&]() {
            readAll();
            return qint64(received.size());
        });
        service.close();
        pPeer = nullptr;
        journal->release.release();
        // The stop comes once the IPC worker has seen the link go.
        QTRY_VERIFY_WITH_TIMEOUT(journal->bDisconnected.load(), 30000);
    } else if (reading == Reading::Deaf) {
        // The stop comes while the writer waits on a full link: no more is handed to the socket.
        waitUntilQuiet([&]() { return qint64(journal->nSends.load()); });
    } else {
        // The stop comes while the service takes the events at its own pace.
        QTRY_VERIFY_WITH_TIMEOUT(received.contains(eventBytes), 30000);
    }

    std::atomic<bool> bStopped{false};
    std::thread stopper([&]() {
        bridge.pManager->stopWorkers();
        bStopped = true;
    });
    const auto joinStopper = qScopeGuard([&]() { stopper.join(); });
    QTRY_VERIFY_WITH_TIMEOUT(bStopped.load(), 30000);
    slowReader.stop();
    if (pPeer) {
        readAll();
        while (pPeer->waitForReadyRead(300)) {
            readAll();
        }
    }
    bridge.shutdown();

    QFile count(folder->path() + QStringLiteral("/callbacks.txt"));
    QVERIFY(count.open(QIODevice::ReadOnly));
    const quint64 nCallbacks = count.readAll().trimmed().toULongLong();
    // The greeting, the reply to a synchronous command, and the SDK's notifications.
    const quint64 nEmitted = 1 + quint64(nReplies) + nCallbacks;

    FrameReader reader;
    const QStringList texts = reader.feed(received);
    QStringList dropLines;
    {
        QMutexLocker locker(&journal->mutex);
        dropLines = journal->dropLines;
    }
    const quint64 nDropped = dropLineSum(dropLines);
    const quint64 nAccounted = quint64(texts.size()) + nDropped;
    QVERIFY2(nAccounted >= nEmitted && nAccounted <= nEmitted + kWriteInFlightSlack,
             qPrintable(QStringLiteral("%1 delivered + %2 dropped != %3 emitted; drop lines:\n%4")
                            .arg(texts.size())
                            .arg(nDropped)
                            .arg(nEmitted)
                            .arg(dropLines.join(QLatin1Char('\n')))));
    QVERIFY(nCallbacks > 0);

    // Each flood's events of each SDK thread in their order, none twice.
    QHash<QString, int> lastSeq;
    bool bBigDelivered = false;
    for (const QString &text : texts) {
        if (!text.startsWith(kEventHead)) {
            bBigDelivered = bBigDelivered || text.size() > kBigBytes;
            continue;
        }
        const QJsonObject payload =
            QJsonDocument::fromJson(text.mid(kEventHead.size(), text.size() - kEventHead.size() - 1).toUtf8())
                .object();
        const QJsonObject data = payload.value(QStringLiteral("data")).toObject();
        const int t = data.value(QStringLiteral("t")).toInt(-1);
        const int seq = data.value(QStringLiteral("seq")).toInt(-1);
        QVERIFY2(t >= 0 && t < nThreads, qPrintable(text));
        const QString qsStream = payload.value(QStringLiteral("name")).toString() + QString::number(t);
        QVERIFY2(seq > lastSeq.value(qsStream, -1), qPrintable(text));
        lastSeq.insert(qsStream, seq);
    }

    const int nCut = dropLines.filter(QStringLiteral("FRAME CUT BY THE STOP")).size();
    if (nFinished == 1) {
        QVERIFY(bBigDelivered);
        QCOMPARE(nCut, 0);
    } else if (nFinished == 0) {
        QVERIFY(!bBigDelivered);
        // On Windows the pipe writer does not report the part of a write that has left.
        if (kWriteInFlightSlack == 0) {
            QCOMPARE(dropLines.filter(QStringLiteral("FRAME CUT BY THE STOP, ENVELOPES DROPPED: 1")).size(),
                     1);
        }
    }
}

QTEST_GUILESS_MAIN(TstEnvelopeBalance)
#include "tst_envelopebalance.moc"
