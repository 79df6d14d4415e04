/*
 * Compares the frames FrameEncoding builds with the bytes QDataStream writes for the same QString,
 * taking the stream as the reference. Frames are then read back through a QDataStream, and the
 * count at their head through byteCountOf. Null and empty texts run through all three checks,
 * because they share a length of zero but have different heads.
 */
#include "frameencoding.h"
#include "frames.h"

#include <QDataStream>
#include <QTest>

namespace {

// The version is fixed so that the reference bytes do not follow the default of the Qt in use.
QByteArray streamFrame(const QString &text)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_0);
    out << text;
    return frame;
}

QString everyUnit()
{
    QString text;
    text.reserve(0x10000);
    // The counter is wider than a unit: a ushort would wrap from 0xffff to 0 and the loop would
    // never end.
    for (uint nUnit = 0; nUnit <= 0xffff; ++nUnit) {
        text += QChar(ushort(nUnit));
    }
    return text;
}

} // namespace

class TstFrameEncoding : public QObject
{
    Q_OBJECT

private slots:
    void sameAsDataStream_data();
    void sameAsDataStream();
    void frameReadsBack();
    void countReadsBack();
};

void TstFrameEncoding::sameAsDataStream_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("null") << QString();
    QTest::newRow("empty") << QString(QLatin1String(""));
    QTest::newRow("ascii") << QStringLiteral("{\"dst\":\"IPCPROXY\",\"op\":\"echo\"}");
    QTest::newRow("one unit") << QStringLiteral("x");
    QTest::newRow("every UTF-16 unit") << everyUnit();
    QTest::newRow("pairs and lone surrogates")
        << units({0xd83d, 0xde00, 0xd800, 0x41, 0xdfff, 0xdbff, 0xdfff});
    QTest::newRow("units with both bytes set") << units({0x0100, 0x00ff, 0xff00, 0xfeff, 0xfffe, 0x1234});
    QTest::newRow("large") << QString(3 * 1024 * 1024 + 1, QChar(0x20ac));
}

void TstFrameEncoding::sameAsDataStream()
{
    QFETCH(QString, text);
    QCOMPARE(FrameEncoding::frameOf(text), streamFrame(text));
}

// The receiving side reads the same text back, null and empty kept apart.
void TstFrameEncoding::frameReadsBack()
{
    for (const QString &text : {QString(), QString(QLatin1String("")), units({0xd83d, 0xde00, 0x7f, 0x0})}) {
        QByteArray frame = FrameEncoding::frameOf(text);
        QDataStream in(&frame, QIODevice::ReadOnly);
        in.setVersion(QDataStream::Qt_5_0);
        QString read;
        in >> read;
        QCOMPARE(in.status(), QDataStream::Ok);
        QCOMPARE(read, text);
        // A null and an empty QString compare equal, so the comparison above cannot tell them
        // apart.
        QCOMPARE(read.isNull(), text.isNull());
        QVERIFY(in.atEnd());
    }
}

// The count a frame's head holds, big-endian, read as the encoder wrote it, the null mark included.
void TstFrameEncoding::countReadsBack()
{
    // The fifth byte must not affect the count, which comes from the first four.
    QCOMPARE(FrameEncoding::byteCountOf(QByteArray("\x12\x34\x56\x78\xff", 5)), 0x12345678u);
    QCOMPARE(FrameEncoding::byteCountOf(FrameEncoding::frameOf(QString())), FrameEncoding::NullCount);
    // 0x10080 units make 0x20100 bytes, a count with several nonzero bytes, so a wrong byte order
    // shows.
    for (const QString &text :
         {QString(QLatin1String("")), QStringLiteral("abc"), QString(0x10080, QChar(0x20ac))}) {
        QCOMPARE(FrameEncoding::byteCountOf(FrameEncoding::frameOf(text)), quint32(2 * text.size()));
    }
}

QTEST_GUILESS_MAIN(TstFrameEncoding)
#include "tst_frameencoding.moc"
