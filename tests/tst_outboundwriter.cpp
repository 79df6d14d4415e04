// The outbound road on its own: what the writer announces, writes and counts, against a local server in
// this process whose end the test reads or leaves unread.
#include "frames.h"
#include "logfolders.h"
#include "logoutput.h"
#include "logoutput_p.h"
#include "outboundwriter.h"
#include "testplatform.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVector>
#include <QtTest>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

class RecordingTrace : public OutboundWriter::Trace
{
public:
    void sending(const QString &text) override
    {
        QMutexLocker locker(&mutex);
        announced << text;
    }
    void writeFailed() override { ++nFailures; }

    QStringList announcedTexts()
    {
        QMutexLocker locker(&mutex);
        return announced;
    }
    std::atomic<int> nFailures{0};

private:
    QMutex mutex;
    QStringList announced;
};

// A linked pair: the writer's socket and the service's end.
struct Link
{
    QTemporaryDir folder{folderTemplate(QStringLiteral("vow"))};
    QLocalServer server;
    QLocalSocket client;
    QLocalSocket *pService = nullptr;

    bool open()
    {
        const QString address = folder.path() + QStringLiteral("/s");
        QLocalServer::removeServer(address);
        if (!server.listen(address)) {
            return false;
        }
        client.connectToServer(address);
        if (!client.waitForConnected(5000) || !server.waitForNewConnection(5000)) {
            return false;
        }
        pService = server.nextPendingConnection();
        return pService != nullptr;
    }

    // Everything the service end can read now.
    QByteArray drain()
    {
        QByteArray bytes = pService->readAll();
        while (pService->waitForReadyRead(200)) {
            bytes += pService->readAll();
        }
        return bytes;
    }
};

// The writer on a link whose service end takes in at most 64 KiB until the test reads it.
struct DeafWriter
{
    Link link;
    std::atomic<bool> bStop{false};
    RecordingTrace trace;
    OutboundWriter writer{bStop, trace};

    bool open(int nWriteTimeoutMs)
    {
        if (!link.open()) {
            return false;
        }
        link.pService->setReadBufferSize(64 * 1024);
        writer.setWriteTimeout(nWriteTimeoutMs);
        writer.attach(&link.client);
        return true;
    }
};

// The service's end on a thread of its own, so that a write waiting on the test's thread holds up only
// the writer: it takes nChunk bytes on each tick of its timer, steadily, until it has taken nStopAfter
// bytes, and then takes nothing more.
class PacedReader : public QThread
{
public:
    PacedReader(const QString &address, qint64 nChunk, int nTickMs, qint64 nStopAfter)
        : qsAddress(address), nChunk(nChunk), nTickMs(nTickMs), nStopAfter(nStopAfter)
    {
        start();
    }
    ~PacedReader() override
    {
        quit();
        wait();
    }

    QByteArray takenBytes()
    {
        QMutexLocker locker(&mutex);
        return taken;
    }

protected:
    void run() override
    {
        QLocalSocket socket;
        // Qt's own buffer would otherwise take everything the system holds at once.
        socket.setReadBufferSize(nChunk);
        socket.connectToServer(qsAddress);
        if (!socket.waitForConnected(5000)) {
            return;
        }
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&]() {
            QMutexLocker locker(&mutex);
            taken += socket.read(qMin(nChunk, nStopAfter - taken.size()));
            if (taken.size() >= nStopAfter) {
                timer.stop();
            }
        });
        timer.start(nTickMs);
        exec();
    }

private:
    const QString qsAddress;
    const qint64 nChunk;
    const int nTickMs;
    const qint64 nStopAfter;
    QMutex mutex;
    QByteArray taken;
};

// The system's side of the link, played by the test: what the writer hands over waits here until the
// reader takes it. On each wait of the writer the reader is asked how many bytes it takes now; a reader
// that takes none lets the wait run out, as the system's would.
class ScriptedSocket : public OutboundSocket
{
public:
    // Bytes taken at a wait of nMs; it may also sleep, as a reader that takes its time.
    std::function<qint64(int nMs)> reader = [](int) { return qint64(0); };
    // Called each time the writer has handed bytes over.
    std::function<void()> onWrite = []() {};

    bool isConnected() const override { return bConnected; }
    qint64 bytesToWrite() const override { return handed.size() - nTaken; }
    void write(const QByteArray &bytes) override
    {
        handed += bytes;
        onWrite();
    }
    void flush() override {}
    bool waitForBytesWritten(int nMs) override
    {
        const qint64 n = qMin(reader(nMs), bytesToWrite());
        if (n <= 0) {
            QThread::msleep(ulong(nMs));
            return false;
        }
        take(n);
        return true;
    }
    void abort() override { bConnected = false; }
    void setTakenHandler(std::function<void(qint64)> handler) override { onTaken = std::move(handler); }

    // The system takes n more bytes.
    void take(qint64 n)
    {
        nTaken += n;
        onTaken(n);
    }
    // Whole frames among the bytes taken.
    QStringList takenTexts() const { return FrameReader().feed(handed.left(int(nTaken))); }

    bool bConnected = true;
    QByteArray handed;
    qint64 nTaken = 0;

private:
    std::function<void(qint64)> onTaken;
};

// The writer on a scripted socket.
struct ScriptedWriter
{
    std::atomic<bool> bStop{false};
    RecordingTrace trace;
    OutboundWriter writer{bStop, trace};
    ScriptedSocket *pSocket = nullptr;

    ScriptedWriter()
    {
        auto pOwned = std::make_unique<ScriptedSocket>();
        pSocket = pOwned.get();
        writer.attachSocket(std::move(pOwned));
    }
};

qint64 frameSize(int nUnits)
{
    return 4 + 2 * qint64(nUnits);
}

// Announces each text in the run's log, as the IPC worker does.
class LoggingTrace : public OutboundWriter::Trace
{
public:
    void sending(const QString &text) override
    {
        logMessageHandler(QtDebugMsg, QMessageLogContext(), QStringLiteral("SEND: ") + text);
    }
    void writeFailed() override {}
};

// How many "SEND: " lines the run's log file holds.
int sendLinesInLog()
{
    // Made at the first line.
    QFile file(logFilePath());
    if (!file.exists()) {
        return 0;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    return int(file.readAll().count("Debug: SEND: "));
}

// How many frames the bytes begin, whole or not.
int framesBegun(const QByteArray &bytes)
{
    FrameReader reader;
    return reader.feed(bytes).size() + (reader.pendingSize() > 0 ? 1 : 0);
}

quint64 allDrops(OutboundWriter &writer)
{
    return writer.queueFull.total() + writer.linkDown.total() + writer.cutByStop.total() +
           writer.droppedAtStop.total();
}

} // namespace

class TstOutboundWriter : public QObject
{
    Q_OBJECT

private slots:
    void refusedTextIsNotAnnounced();
    void pushesRacingTheStopAreCountedOnce();
    void drainsTakeTurnsAndTheStopCountsTheRest_data();
    void drainsTakeTurnsAndTheStopCountsTheRest();
    void stopCutsTheFrameAServiceDoesNotTake_data();
    void stopCutsTheFrameAServiceDoesNotTake();
    void lostLinkCountsTheBatch();
    void timeOutCountsFromTheLastByteTaken_data();
    void timeOutCountsFromTheLastByteTaken();
    void boundsTakeExactlyTheirSize_data();
    void boundsTakeExactlyTheirSize();
    void stopEndsAtTheFirstLimitReached_data();
    void stopEndsAtTheFirstLimitReached();
    void frameIsCutOnlyIfSomeOfItLeft_data();
    void frameIsCutOnlyIfSomeOfItLeft();
    void textsAreInTheLogBeforeTheSocketHasThem_data();
    void textsAreInTheLogBeforeTheSocketHasThem();
};

// A text that the bound refuses, behind a large frame the service has not taken, is counted and never
// announced: no "SEND: " line for what is not handed to the socket.
void TstOutboundWriter::refusedTextIsNotAnnounced()
{
    DeafWriter deaf;
    QVERIFY(deaf.open(300));
    Link &link = deaf.link;
    RecordingTrace &trace = deaf.trace;
    OutboundWriter &writer = deaf.writer;

    const QString big(4 * 1024 * 1024, QLatin1Char('b'));
    // A single larger frame goes when nothing else waits.
    writer.setMaxQueuedBytes(1024 * 1024);
    writer.send(big);
    QCOMPARE(trace.nFailures.load(), 1); // the time-out; the rest of the frame waits in the socket
    writer.send(QStringLiteral("refused"));
    QCOMPARE(trace.announcedTexts(), QStringList{big});
    QCOMPARE(writer.queueFull.total(), quint64(1));
    QCOMPARE(trace.nFailures.load(), 1);

    // The large frame still reaches the service whole.
    link.pService->setReadBufferSize(0);
    QByteArray bytes;
    QTRY_VERIFY_WITH_TIMEOUT((bytes += link.pService->readAll(), bytes.size() >= 4 + 2 * big.size()), 20000);
    FrameReader reader;
    QCOMPARE(reader.feed(bytes), QStringList{big});
}

// Threads push while the stop is requested and run: each text is announced or counted, never both, never
// neither, wherever the stop falls.
void TstOutboundWriter::pushesRacingTheStopAreCountedOnce()
{
    std::atomic<bool> bStop{false};
    RecordingTrace trace;
    OutboundWriter writer(bStop, trace);
    writer.setMaxQueuedBytes(64 * 1024);
    const int nThreads = 4;
    const int nEach = 20000;
    std::atomic<int> nRefused{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < nThreads; ++t) {
        pushers.emplace_back([&, t]() {
            for (int i = 0; i < nEach; ++i) {
                if (writer.push(QStringLiteral("%1/%2").arg(t).arg(i)) == OutboundWriter::Push::Dropped) {
                    ++nRefused;
                }
            }
        });
    }
    // Drains without a link (every text is lost as link down), until the stop overtakes them.
    for (int nDrains = 0; nDrains < 50; ++nDrains) {
        writer.drain();
    }
    bStop = true;
    writer.drain();
    writer.stop();
    for (std::thread &pusher : pushers) {
        pusher.join();
    }
    const quint64 nAnnounced = quint64(trace.announcedTexts().size());
    QCOMPARE(writer.linkDown.total(), nAnnounced);
    QCOMPARE(nAnnounced + writer.queueFull.total() + writer.droppedAtStop.total(), quint64(nThreads * nEach));
    QVERIFY(quint64(nRefused.load()) <= writer.queueFull.total() + writer.droppedAtStop.total());
}

void TstOutboundWriter::drainsTakeTurnsAndTheStopCountsTheRest_data()
{
    QTest::addColumn<int>("nTexts");
    QTest::addColumn<int>("nDrainsBeforeStop");

    const int nTurn = OutboundWriter::DrainTexts;
    QTest::newRow("one text") << 1 << 1;
    QTest::newRow("one turn's worth") << nTurn << 1;
    QTest::newRow("one more than a turn") << nTurn + 1 << 2;
    QTest::newRow("stop after the first turn") << 3 * nTurn + 5 << 1;
    QTest::newRow("stop after the second turn") << 3 * nTurn + 5 << 2;
    QTest::newRow("stop before any drain") << 10 << 0;
}

// Each drain writes at most DrainTexts texts, in the order queued, and asks for another turn while texts
// are left; a text queued during a turn waits for a later one. A stop after some turns counts every text
// not written, whether a drain had already taken it from the queue or not.
void TstOutboundWriter::drainsTakeTurnsAndTheStopCountsTheRest()
{
    QFETCH(int, nTexts);
    QFETCH(int, nDrainsBeforeStop);
    Link link;
    QVERIFY(link.open());
    std::atomic<bool> bStop{false};
    RecordingTrace trace;
    OutboundWriter writer(bStop, trace);
    writer.attach(&link.client);

    QStringList expected;
    for (int i = 0; i < nTexts; ++i) {
        expected << QStringLiteral("text %1").arg(i);
        QCOMPARE(writer.push(expected.last()),
                 i == 0 ? OutboundWriter::Push::QueuedPostDrain : OutboundWriter::Push::Queued);
    }
    int nWritten = 0;
    for (int nDrain = 0; nDrain < nDrainsBeforeStop; ++nDrain) {
        const bool bMore = writer.drain();
        const int nNow = trace.announcedTexts().size();
        QCOMPARE(nNow - nWritten, qMin(OutboundWriter::DrainTexts, nTexts - nWritten));
        nWritten = nNow;
        QCOMPARE(bMore, nWritten < nTexts);
        if (nDrain == 0 && bMore) {
            // Queued behind the texts the first drain took; a drain is pending already.
            expected << QStringLiteral("late");
            ++nTexts;
            QCOMPARE(writer.push(expected.last()), OutboundWriter::Push::Queued);
        }
    }
    bStop = true;
    writer.stop();
    QCOMPARE(trace.announcedTexts(), expected.mid(0, nWritten));
    QCOMPARE(writer.droppedAtStop.total(), quint64(nTexts - nWritten));
    QCOMPARE(allDrops(writer), quint64(nTexts - nWritten));
    FrameReader reader;
    QCOMPARE(reader.feed(link.drain()), expected.mid(0, nWritten));
}

void TstOutboundWriter::stopCutsTheFrameAServiceDoesNotTake_data()
{
    QTest::addColumn<int>("nUnits");
    QTest::addColumn<int>("nSmallBehind");

    // A frame written in pieces, and a batch of small frames behind a large one in the socket's buffer.
    QTest::newRow("large frame in pieces") << 8 * 1024 * 1024 << 0;
    QTest::newRow("small frames behind a large one") << 3 * 1024 * 1024 / 2 << 100;
}

// The service takes part of a frame and then nothing: the stop gives up, counts the part-written frame as
// cut and those behind it as dropped, and closes the link, so the service sees whole
// frames and then the end.
void TstOutboundWriter::stopCutsTheFrameAServiceDoesNotTake()
{
    QFETCH(int, nUnits);
    QFETCH(int, nSmallBehind);
    DeafWriter deaf;
    QVERIFY(deaf.open(200));
    Link &link = deaf.link;
    OutboundWriter &writer = deaf.writer;

    writer.send(QStringLiteral("first"));
    writer.send(QString(nUnits, QLatin1Char('w')));
    for (int i = 0; i < nSmallBehind; ++i) {
        writer.push(QStringLiteral("behind %1").arg(i));
    }
    writer.drain();
    deaf.bStop = true;
    writer.stop();
#ifdef Q_OS_WIN
    // Qt's Windows pipe writer reports no part of a write that is under way: the frame counts as dropped.
    QCOMPARE(writer.cutByStop.total() + writer.droppedAtStop.total(), quint64(1 + nSmallBehind));
#else
    QCOMPARE(writer.cutByStop.total(), quint64(1));
    QCOMPARE(writer.droppedAtStop.total(), quint64(nSmallBehind));
#endif
    QCOMPARE(link.client.state(), QLocalSocket::UnconnectedState);

    link.pService->setReadBufferSize(0);
    FrameReader reader;
    QCOMPARE(reader.feed(link.drain()), QStringList{QStringLiteral("first")});
    QVERIFY(reader.pendingSize() > 0);
    QCOMPARE(quint64(1) + allDrops(writer), quint64(2 + nSmallBehind));
}

// The service goes away before a batch is written: every text of it is counted as lost with the link,
// once, as is each text after it, which is announced and reported as a failed write.
void TstOutboundWriter::lostLinkCountsTheBatch()
{
    Link link;
    QVERIFY(link.open());
    std::atomic<bool> bStop{false};
    RecordingTrace trace;
    OutboundWriter writer(bStop, trace);
    writer.attach(&link.client);

    const int nTexts = 600;
    for (int i = 0; i < nTexts; ++i) {
        writer.push(QStringLiteral("text %1").arg(i).leftJustified(400, QLatin1Char('.')));
    }
    link.pService->abort();
    while (writer.drain()) {
    }
    QTRY_COMPARE(link.client.state(), QLocalSocket::UnconnectedState);
    writer.linkLost();
    writer.send(QStringLiteral("after"));

    QCOMPARE(trace.announcedTexts().size(), nTexts + 1);
    QCOMPARE(writer.linkDown.total(), quint64(nTexts + 1));
    QCOMPARE(writer.cutByStop.total() + writer.droppedAtStop.total() + writer.queueFull.total(), quint64(0));
    QVERIFY(trace.nFailures.load() >= 1);
}

void TstOutboundWriter::timeOutCountsFromTheLastByteTaken_data()
{
    QTest::addColumn<qint64>("nStopAfter");
    QTest::addColumn<bool>("bWhole");

    const qint64 nFrame = 4 + 2 * qint64(8 * 1024 * 1024);
    // Well over the time-out in all, with never more than a tick between two bytes taken.
    QTest::newRow("reader taking bytes steadily") << nFrame << true;
    QTest::newRow("reader that stops taking bytes") << qint64(1024 * 1024) << false;
}

// The write time-out is the time without progress: a service that takes a large frame slowly but steadily
// gets all of it without an error, however long the whole frame takes; one that stops taking bytes gets
// the error once the time-out has passed without a byte taken.
void TstOutboundWriter::timeOutCountsFromTheLastByteTaken()
{
    QFETCH(qint64, nStopAfter);
    QFETCH(bool, bWhole);
    const int nTimeoutMs = 1000;

    QTemporaryDir folder(folderTemplate(QStringLiteral("vow")));
    const QString address = folder.path() + QStringLiteral("/s");
    QLocalServer server;
    QVERIFY2(server.listen(address), qPrintable(server.errorString()));
    // 64 KiB every 10 ms: 16 MiB take about 2.6 s.
    PacedReader reader(address, 64 * 1024, 10, nStopAfter);
    QVERIFY(server.waitForNewConnection(5000));
    QLocalSocket *pWriterEnd = server.nextPendingConnection();
    QVERIFY(pWriterEnd);

    std::atomic<bool> bStop{false};
    RecordingTrace trace;
    OutboundWriter writer(bStop, trace);
    writer.setWriteTimeout(nTimeoutMs);
    writer.attach(pWriterEnd);

    QString big(8 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i) {
        big[i] = QChar(ushort(0x20 + i % 0x5f));
    }
    QElapsedTimer elapsed;
    elapsed.start();
    writer.send(big);
    const qint64 nSendMs = elapsed.elapsed();

    if (bWhole) {
        QCOMPARE(trace.nFailures.load(), 0);
        QCOMPARE(pWriterEnd->bytesToWrite(), qint64(0));
        // Longer than the time-out in all, or the case shows nothing.
        QVERIFY2(nSendMs > 2 * nTimeoutMs, qPrintable(QString::number(nSendMs)));
        QTRY_COMPARE(reader.takenBytes().size(), int(nStopAfter));
        FrameReader frames;
        QVERIFY(frames.feed(reader.takenBytes()) == QStringList{big});
        // Delivered: the stop finds nothing to count.
        writer.stop();
        QCOMPARE(allDrops(writer), quint64(0));
    } else {
        QCOMPARE(trace.nFailures.load(), 1);
        QVERIFY2(nSendMs >= nTimeoutMs, qPrintable(QString::number(nSendMs)));
        QCOMPARE(reader.takenBytes().size(), int(nStopAfter));
        QVERIFY(pWriterEnd->bytesToWrite() > 0);
    }
    QCOMPARE(trace.announcedTexts().size(), 1);
}

void TstOutboundWriter::boundsTakeExactlyTheirSize_data()
{
    QTest::addColumn<bool>("bUnsent"); // the bound on what the socket holds unsent, or on the queue
    QTest::addColumn<qint64>("nMaxBytes");
    QTest::addColumn<QVector<int>>("texts"); // the lengths of the texts in order; -1: a drain
    QTest::addColumn<QString>("taken");      // for each text, 'y' if taken, 'n' if counted as over the bound

    const qint64 nBoth = frameSize(10) + frameSize(20);
    for (const bool bUnsent : {false, true}) {
        const char *pWhere = bUnsent ? "unsent" : "queue";
        QTest::addRow("%s: exactly at the bound", pWhere) << bUnsent << nBoth << QVector<int>{10, 20} << "yy";
        QTest::addRow("%s: one byte over", pWhere)
            << bUnsent << nBoth - 1 << QVector<int>{10, 20, 19} << "yny";
        QTest::addRow("%s: one larger when nothing waits", pWhere)
            << bUnsent << qint64(10) << QVector<int>{100, 0} << "yn";
    }
    QTest::newRow("queue: a drain gives the room back")
        << false << nBoth << QVector<int>{10, 20, -1, 20, 10, 0} << "yyyyn";
}

// The bound on what the writer holds, in frame bytes: a text that brings it exactly to the bound is taken,
// one that would pass it by a byte is counted, and one larger than the bound is taken when nothing waits.
// The same holds for the queue that any thread fills and for what the socket has not sent yet.
void TstOutboundWriter::boundsTakeExactlyTheirSize()
{
    QFETCH(bool, bUnsent);
    QFETCH(qint64, nMaxBytes);
    QFETCH(QVector<int>, texts);
    QFETCH(QString, taken);
    ScriptedWriter scripted;
    OutboundWriter &writer = scripted.writer;
    writer.setMaxQueuedBytes(nMaxBytes);
    if (bUnsent) {
        // A reader that takes nothing: each frame stays unsent once its write has timed out.
        writer.setWriteTimeout(1);
    } else {
        scripted.pSocket->reader = [](int) { return qint64(1) << 40; };
    }

    QString outcome;
    for (const int nUnits : texts) {
        if (nUnits < 0) {
            while (writer.drain()) {
            }
            continue;
        }
        const QString text(nUnits, QLatin1Char('t'));
        if (bUnsent) {
            const int nBefore = scripted.trace.announcedTexts().size();
            writer.send(text);
            outcome += scripted.trace.announcedTexts().size() > nBefore ? QLatin1Char('y') : QLatin1Char('n');
        } else {
            outcome +=
                writer.push(text) == OutboundWriter::Push::Dropped ? QLatin1Char('n') : QLatin1Char('y');
        }
    }
    QCOMPARE(outcome, taken);
    QCOMPARE(writer.queueFull.total(), quint64(taken.count(QLatin1Char('n'))));
    QCOMPARE(writer.droppedAtStop.total() + writer.linkDown.total(), quint64(0));
}

void TstOutboundWriter::stopEndsAtTheFirstLimitReached_data()
{
    QTest::addColumn<int>("nFinishMs");
    QTest::addColumn<int>("nStallMs");
    QTest::addColumn<qint64>("nQuietAfter"); // bytes the reader takes before it goes quiet
    QTest::addColumn<bool>("bFinished");

    // The reader takes 1 KiB per 10 ms: the frame takes longer than the stall limit in all, with never
    // more than a wait between two bytes taken.
    QTest::newRow("steady slow reader, finished within the limits")
        << 60000 << 1000 << std::numeric_limits<qint64>::max() << true;
    QTest::newRow("reader gone quiet, cut at the stall limit") << 20000 << 300 << qint64(16 * 1024) << false;
    QTest::newRow("steady reader too slow for the finish limit")
        << 500 << 60000 << std::numeric_limits<qint64>::max() << false;
}

// After the stop request, what was handed to the socket is still written while the service takes it: until
// it is done, until the finish limit has passed since the stop, or until the stall limit has passed since
// the last byte taken, whichever comes first. A frame not finished is counted as cut, and the link closed.
void TstOutboundWriter::stopEndsAtTheFirstLimitReached()
{
    QFETCH(int, nFinishMs);
    QFETCH(int, nStallMs);
    QFETCH(qint64, nQuietAfter);
    QFETCH(bool, bFinished);
    ScriptedWriter scripted;
    OutboundWriter &writer = scripted.writer;
    ScriptedSocket &socket = *scripted.pSocket;
    writer.setStopLimits(nFinishMs, nStallMs);

    const int nChunk = 1024;
    const QString text(64 * 1024, QLatin1Char('s'));
    const qint64 nFrame = frameSize(text.size());
    QElapsedTimer sinceStop;
    qint64 nLastTakeNs = 0;
    socket.reader = [&](int) -> qint64 {
        // The stop is requested while the frame is being written.
        if (!sinceStop.isValid()) {
            scripted.bStop = true;
            sinceStop.start();
        }
        if (socket.nTaken >= nQuietAfter) {
            return 0;
        }
        QThread::msleep(10);
        nLastTakeNs = sinceStop.nsecsElapsed();
        return nChunk;
    };
    writer.send(text);
    writer.stop();
    const qint64 nStopNs = sinceStop.nsecsElapsed();
    const qint64 nMs = 1000 * 1000;

    QCOMPARE(scripted.trace.nFailures.load(), 0);
    if (bFinished) {
        QCOMPARE(socket.nTaken, nFrame);
        QCOMPARE(socket.takenTexts(), QStringList{text});
        QCOMPARE(allDrops(writer), quint64(0));
        QVERIFY(socket.bConnected);
        // Longer than the stall limit in all, or the case shows nothing.
        QVERIFY2(nStopNs > nStallMs * nMs, qPrintable(QString::number(nStopNs / nMs)));
        return;
    }
    QVERIFY(socket.nTaken > 0 && socket.nTaken < nFrame);
    QCOMPARE(writer.cutByStop.total(), quint64(1));
    QCOMPARE(writer.droppedAtStop.total(), quint64(0));
    QVERIFY(!socket.bConnected);
    if (nQuietAfter < nFrame) {
        // Given up once the stall limit had passed without a byte taken, long before the finish limit.
        QCOMPARE(socket.nTaken, nQuietAfter);
        QVERIFY2(nStopNs - nLastTakeNs >= nStallMs * nMs, qPrintable(QString::number(nStopNs - nLastTakeNs)));
        QVERIFY2(nStopNs < nFinishMs * nMs, qPrintable(QString::number(nStopNs / nMs)));
    } else {
        QVERIFY2(nStopNs >= nFinishMs * nMs, qPrintable(QString::number(nStopNs / nMs)));
    }
}

void TstOutboundWriter::frameIsCutOnlyIfSomeOfItLeft_data()
{
    QTest::addColumn<qint64>("nTaken"); // of the three frames written together, 14, 16 and 14 bytes
    QTest::addColumn<int>("nWhole");
    QTest::addColumn<quint64>("nCut");
    QTest::addColumn<quint64>("nDropped");

    const qint64 nFirst = frameSize(5);
    const qint64 nSecond = frameSize(6);
    QTest::newRow("none of the first frame left") << qint64(0) << 0 << quint64(0) << quint64(3);
    QTest::newRow("the first frame's first byte") << qint64(1) << 0 << quint64(1) << quint64(2);
    QTest::newRow("all of the first frame but its last byte") << nFirst - 1 << 0 << quint64(1) << quint64(2);
    QTest::newRow("the first frame whole, none of the second") << nFirst << 1 << quint64(0) << quint64(2);
    QTest::newRow("the second frame's first byte") << nFirst + 1 << 1 << quint64(1) << quint64(1);
    QTest::newRow("the third frame's first byte") << nFirst + nSecond + 1 << 2 << quint64(1) << quint64(0);
    QTest::newRow("every frame whole") << nFirst + nSecond + frameSize(5) << 3 << quint64(0) << quint64(0);
}

// At the stop the system has taken some of a batch and takes nothing more: the frames it took whole are
// delivered, the one it took a part of is cut, and those of which no byte left are dropped, each counted
// once. A frame of which nothing left is not cut, though the one before it ended right there.
void TstOutboundWriter::frameIsCutOnlyIfSomeOfItLeft()
{
    QFETCH(qint64, nTaken);
    QFETCH(int, nWhole);
    QFETCH(quint64, nCut);
    QFETCH(quint64, nDropped);
    ScriptedWriter scripted;
    OutboundWriter &writer = scripted.writer;
    ScriptedSocket &socket = *scripted.pSocket;
    writer.setStopLimits(60000, 50);
    socket.reader = [&](int) -> qint64 {
        if (!scripted.bStop) {
            socket.take(nTaken);
            scripted.bStop = true;
        }
        return 0;
    };

    const QStringList texts{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")};
    for (const QString &text : texts) {
        QVERIFY(writer.push(text) != OutboundWriter::Push::Dropped);
    }
    writer.drain();
    writer.stop();

    QCOMPARE(scripted.trace.announcedTexts(), texts);
    QCOMPARE(socket.takenTexts(), texts.mid(0, nWhole));
    QCOMPARE(writer.cutByStop.total(), nCut);
    QCOMPARE(writer.droppedAtStop.total(), nDropped);
    QCOMPARE(writer.queueFull.total() + writer.linkDown.total(), quint64(0));
    // Closed when something was left, so that nothing more of it follows.
    QCOMPARE(socket.bConnected, nCut + nDropped == 0);
}

void TstOutboundWriter::textsAreInTheLogBeforeTheSocketHasThem_data()
{
    QTest::addColumn<QList<int>>("textUnits"); // the turn's texts, by their length
    QTest::addColumn<int>("nWrites");          // how many times the socket is handed bytes

    QTest::newRow("small texts, one batch at the turn's end") << QList<int>{10, 20, 30} << 1;
    const int nBatchUnits = (OutboundWriter::BatchBytes - 4) / 2;
    QTest::newRow("a batch filled inside the turn") << QList<int>{nBatchUnits, 10, 20} << 2;
    QTest::newRow("a large frame first, in pieces") << QList<int>{OutboundWriter::PieceBytes, 10} << 3;
}

// However the socket is handed a turn's bytes (the batch at the turn's end, a batch filled inside it, a large
// frame's pieces), the log file already has the SEND line of every frame they begin, and no hold of the
// log's writes is open.
void TstOutboundWriter::textsAreInTheLogBeforeTheSocketHasThem()
{
    QFETCH(QList<int>, textUnits);
    QFETCH(int, nWrites);

    std::atomic<bool> bStop{false};
    LoggingTrace trace;
    OutboundWriter writer(bStop, trace);
    auto pOwned = std::make_unique<ScriptedSocket>();
    ScriptedSocket &socket = *pOwned;
    writer.attachSocket(std::move(pOwned));
    socket.reader = [&socket](int) { return socket.bytesToWrite(); };
    const int nLinesBefore = sendLinesInLog();
    QVERIFY(nLinesBefore >= 0);
    QList<int> linesAtWrites;
    QList<int> framesAtWrites;
    int nHeldAtWrites = 0;
    socket.onWrite = [&]() {
        nHeldAtWrites += logWriteHeldForTests() ? 1 : 0;
        linesAtWrites << sendLinesInLog() - nLinesBefore;
        framesAtWrites << framesBegun(socket.handed);
    };

    for (int nUnits : textUnits) {
        QVERIFY(writer.push(QString(nUnits, QLatin1Char('t'))) != OutboundWriter::Push::Dropped);
    }
    QVERIFY(!writer.drain());

    QCOMPARE(framesAtWrites.size(), nWrites);
    QCOMPARE(framesAtWrites.last(), textUnits.size());
    // Nothing of the log waits while the socket does.
    QCOMPARE(nHeldAtWrites, 0);
    for (int i = 0; i < framesAtWrites.size(); ++i) {
        QVERIFY2(linesAtWrites.at(i) >= framesAtWrites.at(i),
                 qPrintable(QStringLiteral("write %1: %2 lines, %3 frames")
                                .arg(i)
                                .arg(linesAtWrites.at(i))
                                .arg(framesAtWrites.at(i))));
    }
    QCOMPARE(sendLinesInLog() - nLinesBefore, textUnits.size());
}

int main(int argc, char *argv[])
{
    // The run's log, for the texts the writer announces: on Unix in a temporary base folder, set before its
    // path is computed; on Windows in the machine-wide one.
    QTemporaryDir temporary;
    if (!temporary.isValid()) {
        return 1;
    }
    qputenv("XDG_DATA_DIRS", QFile::encodeName(temporary.path()));
    if (!makeLogFolders(QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).value(1))) {
        return 1;
    }
    initLogFilePath();
    QCoreApplication application(argc, argv);
    TstOutboundWriter test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_outboundwriter.moc"
