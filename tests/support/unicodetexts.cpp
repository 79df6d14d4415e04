#include "unicodetexts.h"

#include "frames.h"

#include <QTest>

QString codePoints(uint nFirst, uint nLast, uint nStep)
{
    QString text;
    // nLast is included when a step lands on it. nStep must not be 0, or the loop would not end;
    // nFirst above nLast gives an empty text.
    for (uint nCode = nFirst; nCode <= nLast; nCode += nStep) {
        // 0x1f600 becomes the units d83d de00. Values from d800 to dfff need no pair and go in as
        // single units, so in steps of 1 dbff is followed by dc00 and the two read as one pair.
        if (QChar::requiresSurrogates(nCode)) {
            text += QChar(QChar::highSurrogate(nCode));
            text += QChar(QChar::lowSurrogate(nCode));
        } else {
            text += QChar(ushort(nCode));
        }
    }
    return text;
}

namespace {

// The units after runs of 0 to 17 plain letters: each meets every place in a block of eight units, and
// the short tail before a text's end.
QString afterEveryRunLength(const QString &units)
{
    QString text;
    for (int nRun = 0; nRun < 18; ++nRun) {
        // For a scan that restarts after each stop, a run of 10 fills one block of eight and puts
        // the first unit third in the next.
        text += QString(nRun, QLatin1Char('a')) + units;
    }
    return text;
}

} // namespace

void addUnicodeTextRows()
{
    QTest::newRow("null") << QString();
    QTest::newRow("empty") << QStringLiteral("");
    QTest::newRow("plain") << QStringLiteral("{\"user\":\"BITDEFENDER_PW\"} ok");
    QTest::newRow("quotes and backslashes") << QStringLiteral("\"C:\\temp\\\"\" \\\\ \"\"\\");
    QTest::newRow("C0 controls and DEL") << codePoints(0x00, 0x1f, 1) + QChar(0x7f);
    QTest::newRow("escape then hex digits") << QStringLiteral("\x01"
                                                              "AF\n0\t9\x7f"
                                                              "a");
    QTest::newRow("Latin-1 and C1 controls") << codePoints(0x80, 0xff, 1);
    QTest::newRow("formats and separators")
        << units({0xad, 0x200b, 0x200e, 0x2028, 0x2029, 0x2060, 0xfeff, 0xfff9, 0xfffe, 0xffff});
    QTest::newRow("private use and unassigned") << units({0xe000, 0xf8ff, 0x0378, 0x0fff, 0xfdd0});
    QTest::newRow("noncharacters") << codePoints(0xfdd0, 0xfdef, 1) + codePoints(0xfffe, 0x10ffff, 0x10000) +
                                          codePoints(0xffff, 0x10ffff, 0x10000);
    QTest::newRow("lone high surrogate") << units({0xd800});
    QTest::newRow("lone high surrogate then text") << units({0x41, 0xdbff, 0x42});
    QTest::newRow("two high surrogates") << units({0xd83d, 0xd83d, 0xde00});
    QTest::newRow("lone low surrogate") << units({0xdc00, 0x41});
    QTest::newRow("reversed pair") << units({0xde00, 0xd83d});
    QTest::newRow("pair then lone high at the end") << units({0xd83d, 0xde00, 0xd83d});
    QTest::newRow("printable and non-printable pairs") << codePoints(0x1f600, 0x1f600, 1) +
                                                              codePoints(0xe0001, 0xe0001, 1) +
                                                              codePoints(0x10fffd, 0x10ffff, 1);
    // Units at the edges of the block test: printable ASCII, ASCII, and units whose low byte alone is plain.
    for (const ushort nUnit : {0x00, 0x1f, 0x20, 0x22, 0x5c, 0x7e, 0x7f, 0x80, 0xff, 0x100, 0x17f, 0x7ff,
                               0x800, 0x8022, 0xa05c, 0xd800, 0xdc00, 0xff80, 0xffff}) {
        QTest::addRow("unit %04x at every place in a block", nUnit) << afterEveryRunLength(units({nUnit}));
    }
    QTest::addRow("pair at every place in a block") << afterEveryRunLength(units({0xd83d, 0xde00}));
    QTest::addRow("reversed pair at every place in a block") << afterEveryRunLength(units({0xde00, 0xd83d}));
    // Every set of places in a block for quotes and backslashes among printable ASCII, at every offset.
    QString quotedBlocks;
    for (uint nMask = 0; nMask < 256; ++nMask) {
        for (int nLane = 0; nLane < 8; ++nLane) {
            quotedBlocks += (nMask >> nLane) & 1 ? QChar(nLane % 3 ? '"' : '\\') : QChar('a' + nLane);
        }
    }
    QTest::newRow("quotes and backslashes at every set of places") << afterEveryRunLength(quotedBlocks);
    // Nothing but quotes and backslashes, each block of them escaped whole, which grows the room many times.
    QTest::newRow("quotes and backslashes only, long")
        << QString(50000, QLatin1Char('"')) + QString(50001, QLatin1Char('\\'));
    // Nothing but escapes, which grow the room many times over.
    QString escapes;
    for (int i = 0; i < 20000; ++i) {
        escapes += units({0x01, 0xdc00, 0xdb40, 0xdc01, '"'});
    }
    QTest::newRow("escapes only, long") << escapes;
    // Every plane, in steps that meet assigned, unassigned, format and private-use code points.
    for (uint nPlane = 0; nPlane <= 16; ++nPlane) {
        QTest::addRow("plane %u", nPlane) << codePoints(nPlane << 16, (nPlane << 16) + 0xffff, 7);
    }
    QTest::newRow("every code point") << codePoints(0, 0x10ffff, 1);
    QString everyUnit;
    for (uint nUnit = 0; nUnit <= 0xffff; ++nUnit) {
        everyUnit += QChar(ushort(nUnit));
    }
    QTest::newRow("every unit in order") << everyUnit;
}
