// The inbound road on its own, on the test's thread: what the reader takes, skips and counts as the bytes of
// a real local socket arrive, with the reader's buffer ending at every awkward place.
#include "frames.h"
#include "inboundframes.h"
#include "testplatform.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Small enough that the frames around it stay small; the bridge's own cap has rows of its own.
const quint32 kCap = 64;

// A byte count alone, of any value.
QByteArray countOf(quint32 nCount)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(nCount, reinterpret_cast<uchar *>(bytes.data()));
    return bytes;
}

const QByteArray kNullFrame = countOf(0xffffffffu);

// A text of nUnits units that differ from one another, so that a frame read from the wrong place shows.
QString patternText(int nUnits, ushort nSeed = 0)
{
    QString text(nUnits, Qt::Uninitialized);
    for (int i = 0; i < nUnits; ++i) {
        text[i] = QChar(ushort(0x4000 + (nSeed + i) % 0x4000));
    }
    return text;
}

// The stream cut where each read ends.
QByteArrayList cutAt(const QByteArray &stream, std::initializer_list<int> ends)
{
    QByteArrayList reads;
    int nFrom = 0;
    for (const int nEnd : ends) {
        reads << stream.mid(nFrom, nEnd - nFrom);
        nFrom = nEnd;
    }
    reads << stream.mid(nFrom);
    return reads;
}

QString taken(const QString &text)
{
    if (text.isNull()) {
        return QStringLiteral("frame: (null)");
    }
    if (text.size() > 40) {
        return QStringLiteral("frame: %1 units, hash %2").arg(text.size()).arg(qHash(text));
    }
    return QStringLiteral("frame: ") + text;
}

QString tooLarge(quint32 nCount)
{
    return QStringLiteral("too large: %1").arg(nCount);
}

const QString kIncomplete = QStringLiteral("incomplete");
const QString kOddCount = QStringLiteral("odd count");

// The service's end and the bridge's end of a link, both on the test's thread, and the reader on the
// bridge's end. The link's loss is handled as the IPC worker handles it: what was held is counted, at the
// link's error or at its end, whichever comes first, and nothing is read afterwards.
class Reading
{
public:
    explicit Reading(quint32 nCap) : frames(nCap) {}
    // The bridge's end reports its close as it goes; nothing is counted then.
    ~Reading() { QObject::disconnect(&bridge, nullptr, nullptr, nullptr); }
    Reading(const Reading &) = delete;
    Reading &operator=(const Reading &) = delete;

    bool open()
    {
        const QString address = folder.path() + QStringLiteral("/s");
        QLocalServer::removeServer(address);
        if (!server.listen(address)) {
            return false;
        }
        bridge.connectToServer(address);
        if (!bridge.waitForConnected(5000) || !server.waitForNewConnection(5000)) {
            return false;
        }
        pService = server.nextPendingConnection();
        if (!pService) {
            return false;
        }
        QObject::connect(&bridge, &QLocalSocket::errorOccurred, &bridge,
                         [this](QLocalSocket::LocalSocketError error) {
                             if (frames.isOwnError(error)) {
                                 return;
                             }
                             linkErrors << error;
                             if (error != QLocalSocket::SocketTimeoutError) {
                                 countHeld(false);
                             }
                         });
        QObject::connect(&bridge, &QLocalSocket::disconnected, &bridge, [this] { countHeld(true); });
        frames.attach(&bridge);
        return true;
    }

    // Sends bytes from the service's end and lets the event loop run until the bridge's end has them all;
    // false if they stop coming for 10 s.
    bool deliver(const QByteArray &bytes)
    {
        nSent += bytes.size();
        pService->write(bytes);
        QElapsedTimer sinceProgress;
        sinceProgress.start();
        qint64 nArrived = arrived();
        while (nArrived < nSent) {
            if (sinceProgress.elapsed() > 10000) {
                qWarning("delivered %lld of %lld bytes", nArrived, nSent);
                return false;
            }
            pService->flush();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (arrived() != nArrived) {
                nArrived = arrived();
                sinceProgress.start();
            }
        }
        return nArrived == nSent;
    }

    // One tick of the IPC worker: what has come of a skipped frame is skipped, then one frame is read if
    // bytes wait. False if nothing was read or the frame at the front is not whole.
    bool tick()
    {
        frames.skipArrived();
        if (!frames.isAttached() || bridge.bytesAvailable() == 0) {
            return false;
        }
        const InboundFrames::Read read = frames.readFrame();
        switch (read.outcome) {
        case InboundFrames::Outcome::FrameTaken:
            outcomes << taken(read.qsText);
            nTaken += 4 + (read.qsText.isNull() ? 0 : 2 * qint64(read.qsText.size()));
            return true;
        case InboundFrames::Outcome::FrameTooLarge:
            outcomes << tooLarge(read.nByteCount);
            nTaken += 4;
            nSkipBegun += read.nByteCount;
            return true;
        case InboundFrames::Outcome::OddByteCount:
            outcomes << kOddCount;
            nTaken += 4;
            return true;
        case InboundFrames::Outcome::FrameIncomplete:
            outcomes << kIncomplete;
            return false;
        case InboundFrames::Outcome::NothingRead:
            outcomes << QStringLiteral("nothing read");
            return false;
        }
        return false;
    }

    void tickUntilQuiet()
    {
        for (int i = 0; i < 10000 && tick(); ++i) {
        }
    }

    void countHeld(bool bFetchDelivered)
    {
        const InboundFrames::HeldFrames held = frames.discardHeld(bFetchDelivered);
        nHeldCommands += held.nCommands;
        nHeldPartial += held.bPartial ? 1 : 0;
        frames.detach();
    }

    QTemporaryDir folder{folderTemplate(QStringLiteral("vif"))};
    QLocalServer server;
    QLocalSocket bridge;
    QLocalSocket *pService = nullptr;
    InboundFrames frames;

    QStringList outcomes;
    QList<QLocalSocket::LocalSocketError> linkErrors;
    quint64 nHeldCommands = 0;
    int nHeldPartial = 0;

private:
    // What the bridge's end has received: taken by reads, skipped, and still buffered.
    qint64 arrived() const
    {
        return nTaken + qint64(nSkipBegun - frames.bytesLeftToSkip()) + bridge.bytesAvailable();
    }

    qint64 nSent = 0;
    qint64 nTaken = 0;
    quint64 nSkipBegun = 0;
};

} // namespace

class TstInboundFrames : public QObject
{
    Q_OBJECT

private slots:
    void readsAsTheBytesCome_data();
    void readsAsTheBytesCome();
    void countsWhatTheLinkHeld_data();
    void countsWhatTheLinkHeld();
    void fullBufferCompletesTheFrontFrame();
};

// Each read is delivered whole, then the worker ticks until nothing more can be read; the outcomes of all
// ticks are listed in order.
void TstInboundFrames::readsAsTheBytesCome_data()
{
    QTest::addColumn<quint32>("nCap");
    QTest::addColumn<QByteArrayList>("reads");
    QTest::addColumn<QStringList>("expected");

    const QString a = QStringLiteral("abc");
    const QString b = QStringLiteral("{\"dst\":\"IPCPROXY\"}");
    const QString c = QStringLiteral("z");
    const QByteArray fa = frameOf(a);
    const QByteArray fab = fa + frameOf(b);
    const QByteArray fabc = fab + frameOf(c);
    const QStringList justA{kIncomplete, taken(a)};

    QTest::newRow("end after one byte of the count") << kCap << cutAt(fa, {1}) << justA;
    QTest::newRow("end after three bytes of the count") << kCap << cutAt(fa, {3}) << justA;
    QTest::newRow("end right after the count") << kCap << cutAt(fa, {4}) << justA;
    QTest::newRow("end inside a unit") << kCap << cutAt(fa, {5}) << justA;
    QTest::newRow("end between units") << kCap << cutAt(fa, {6}) << justA;
    QTest::newRow("end one byte short") << kCap << cutAt(fa, {9}) << justA;
    QTest::newRow("end at every byte")
        << kCap << cutAt(fa, {1, 2, 3, 4, 5, 6, 7, 8, 9})
        << QStringList{kIncomplete, kIncomplete, kIncomplete, kIncomplete, kIncomplete,
                       kIncomplete, kIncomplete, kIncomplete, kIncomplete, taken(a)};
    QTest::newRow("end between frames") << kCap << cutAt(fab, {fa.size()}) << QStringList{taken(a), taken(b)};
    QTest::newRow("several frames in one read")
        << kCap << QByteArrayList{fabc} << QStringList{taken(a), taken(b), taken(c)};
    QTest::newRow("several frames, the last in part")
        << kCap << cutAt(fabc, {fab.size() + 3}) << QStringList{taken(a), taken(b), kIncomplete, taken(c)};
    QTest::newRow("null and empty texts, the null mark over the cap")
        << kCap << QByteArrayList{kNullFrame + frameOf(QString(QLatin1String(""))) + fa}
        << QStringList{taken(QString()), taken(QString(QLatin1String(""))), taken(a)};
    QTest::newRow("an odd count loses its four bytes only")
        << kCap << QByteArrayList{countOf(5) + fa} << QStringList{kOddCount, taken(a)};

    const QString atCap = patternText(int(kCap / 2));
    QTest::newRow("exactly at the cap: taken")
        << kCap << QByteArrayList{frameOf(atCap) + fa} << QStringList{taken(atCap), taken(a)};
    const QByteArray overCap = countOf(kCap + 2) + QByteArray(int(kCap + 2), 'x');
    QTest::newRow("one unit over the cap: skipped")
        << kCap << QByteArrayList{overCap + fa} << QStringList{tooLarge(kCap + 2), taken(a)};
    QTest::newRow("an odd count over the cap is no skip")
        << kCap << QByteArrayList{countOf(kCap + 1) + fa} << QStringList{kOddCount, taken(a)};
    QTest::newRow("the largest count") << kCap << QByteArrayList{countOf(0xfffffffeu) + QByteArray(100, 'x')}
                                       << QStringList{tooLarge(0xfffffffeu)};

    // 200 bytes skipped, then frame a: the skip goes on as bytes arrive, between ticks too.
    const QByteArray skipped = countOf(200) + QByteArray(200, '\x7f') + fab;
    QTest::newRow("a skip across ticks")
        << kCap << cutAt(skipped, {4 + 50, 4 + 120}) << QStringList{tooLarge(200), taken(a), taken(b)};
    QTest::newRow("a skip that ends inside the next count")
        << kCap << cutAt(skipped, {4 + 200 + 2})
        << QStringList{tooLarge(200), kIncomplete, taken(a), taken(b)};
    QTest::newRow("a skip that ends right at the next frame")
        << kCap << cutAt(skipped, {4 + 200}) << QStringList{tooLarge(200), taken(a), taken(b)};
    QTest::newRow("an oversized count in part")
        << kCap << cutAt(skipped, {2}) << QStringList{kIncomplete, tooLarge(200), taken(a), taken(b)};
    const quint32 nLong = 3 * 1024 * 1024;
    QTest::newRow("a skip longer than the read buffer, between ticks")
        << kCap << cutAt(countOf(nLong) + QByteArray(int(nLong), 'x') + fa, {4 + 10})
        << QStringList{tooLarge(nLong), taken(a)};
    QTest::newRow("two skips in a row")
        << kCap << cutAt(countOf(100) + QByteArray(100, 'y') + skipped, {4 + 60})
        << QStringList{tooLarge(100), tooLarge(200), taken(a), taken(b)};

    // The bridge's own cap, whose buffer holds the largest frame whole.
    const quint32 nBridgeCap = InboundFrames::DefaultMaxFrameBytes;
    const QString atBridgeCap = patternText(int(nBridgeCap / 2));
    const QByteArray atBridgeCapFrame = frameOf(atBridgeCap) + fa;
    QTest::newRow("exactly at the bridge's cap: taken")
        << nBridgeCap << cutAt(atBridgeCapFrame, {atBridgeCapFrame.size() / 2})
        << QStringList{kIncomplete, taken(atBridgeCap), taken(a)};
    QTest::newRow("one unit over the bridge's cap: skipped")
        << nBridgeCap << QByteArrayList{countOf(nBridgeCap + 2) + QByteArray(int(nBridgeCap) + 2, 'x') + fa}
        << QStringList{tooLarge(nBridgeCap + 2), taken(a)};
}

void TstInboundFrames::readsAsTheBytesCome()
{
    QFETCH(quint32, nCap);
    QFETCH(QByteArrayList, reads);
    QFETCH(QStringList, expected);

    Reading reading(nCap);
    QVERIFY(reading.open());
    for (const QByteArray &read : reads) {
        QVERIFY(reading.deliver(read));
        reading.tickUntilQuiet();
    }
    QCOMPARE(reading.outcomes, expected);
    QCOMPARE(reading.linkErrors, QList<QLocalSocket::LocalSocketError>());
}

// What the link held when it was lost, or at the stop: the read part is delivered and ticked, the held
// part only delivered.
void TstInboundFrames::countsWhatTheLinkHeld_data()
{
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<bool>("bLost");
    QTest::addColumn<quint64>("nCommands");
    QTest::addColumn<bool>("bPartial");

    const QByteArray fa = frameOf(QStringLiteral("abc"));
    const QByteArray fb = frameOf(QStringLiteral("{\"dst\":\"IPCPROXY\"}"));
    const QByteArray over = countOf(200) + QByteArray(200, 'x');

    for (const bool bLost : {true, false}) {
        const char *pWhen = bLost ? "lost: " : "stop: ";
        const auto row = [&](const char *pName) -> QTestData & {
            return QTest::newRow(qPrintable(pWhen + QString::fromLatin1(pName)));
        };
        row("whole frames") << QByteArray() << fa + fb << bLost << quint64(2) << false;
        row("a frame in part") << QByteArray() << fa + fb.left(7) << bLost << quint64(1) << true;
        row("a count in part") << QByteArray() << fa + fb.left(2) << bLost << quint64(1) << true;
        row("empty, null and odd are no commands")
            << QByteArray() << frameOf(QString(QLatin1String(""))) + kNullFrame + countOf(5) + fa << bLost
            << quint64(1) << false;
        row("a frame too large, whole, is no command")
            << QByteArray() << fa + over + fb << bLost << quint64(2) << false;
        row("a frame too large, in part, is no partial command")
            << QByteArray() << fa + over.left(60) << bLost << quint64(1) << false;
        row("mid-skip, nothing behind") << over.left(50) << over.mid(50, 80) << bLost << quint64(0) << false;
        row("mid-skip, its end and frames behind")
            << over.left(50) << over.mid(50) + fa + fb.left(3) << bLost << quint64(1) << true;
    }
}

void TstInboundFrames::countsWhatTheLinkHeld()
{
    QFETCH(QByteArray, read);
    QFETCH(QByteArray, held);
    QFETCH(bool, bLost);
    QFETCH(quint64, nCommands);
    QFETCH(bool, bPartial);

    Reading reading(kCap);
    QVERIFY(reading.open());
    if (!read.isEmpty()) {
        QVERIFY(reading.deliver(read));
        reading.tickUntilQuiet();
    }
    QVERIFY(reading.deliver(held));
    if (bLost) {
        reading.pService->disconnectFromServer();
        QTRY_VERIFY_WITH_TIMEOUT(!reading.frames.isAttached(), 10000);
    } else {
        reading.countHeld(true);
        // The look for what the system delivered times out on its own, which is no error of the link.
        QCOMPARE(reading.linkErrors, QList<QLocalSocket::LocalSocketError>());
    }
    QCOMPARE(reading.nHeldCommands, nCommands);
    QCOMPARE(reading.nHeldPartial, bPartial ? 1 : 0);
    // Nothing is read or skipped afterwards.
    QCOMPARE(reading.frames.bytesLeftToSkip(), quint64(0));
    QCOMPARE(int(reading.frames.readFrame().outcome), int(InboundFrames::Outcome::NothingRead));
    reading.frames.skipArrived();
    QCOMPARE(reading.frames.discardHeld(true).nCommands, quint64(0));
}

// More than the read buffer holds, in frames whose ends do not meet the buffer's: the buffer fills with a
// frame in part at its end, behind whole ones. Once they are read that frame is fetched whole, on Unix only
// because the reader has the socket watch the link again.
void TstInboundFrames::fullBufferCompletesTheFrontFrame()
{
    const quint32 nCap = 64 * 1024;
    Reading reading(nCap);
    QVERIFY(reading.open());
    const int nFrames = 200;
    const int nUnits = 10000;
    QVERIFY(reading.frames.readBufferBytes() % (4 + 2 * nUnits) != 0);
    QByteArray stream;
    for (int i = 0; i < nFrames; ++i) {
        stream += frameOf(patternText(nUnits, ushort(i)));
    }
    QVERIFY(stream.size() > 3 * reading.frames.readBufferBytes());
    reading.pService->write(stream);

    int nRead = 0;
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    while (nRead < nFrames && sinceProgress.elapsed() < 20000) {
        reading.pService->flush();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (reading.tick()) {
            QCOMPARE(reading.outcomes.constLast(), taken(patternText(nUnits, ushort(nRead))));
            ++nRead;
            sinceProgress.start();
        }
    }
    QCOMPARE(nRead, nFrames);
}

QTEST_GUILESS_MAIN(TstInboundFrames)
#include "tst_inboundframes.moc"
