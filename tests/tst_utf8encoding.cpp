/*
 * Encodes each shared text row in both forms and compares the bytes with Qt's, where compareWith
 * checks the output's bounds before its content and returns false to fail the row.
 */
#include "unicodetexts.h"
#include "utf8encoding.h"

#include <QByteArray>
#include <QTest>
#include <QTextCodec>

namespace {

bool compareWith(const QString &text, Utf8Encoding::Form form, const QByteArray &expected)
{
    const int nRoom = int(Utf8Encoding::maxBytes(text.size()));
    const QByteArray guard(16, char(0xee));
    // The guard directly follows the room, so a write up to 16 bytes too far stays inside the
    // allocation and shows as a changed guard byte.
    QByteArray buffer = QByteArray(nRoom, char(0xee)) + guard;
    const char *pEnd = Utf8Encoding::encode(text.constData(), text.size(), buffer.data(), form);
    // On failure these macros execute a plain return, which a bool function cannot contain; the
    // lambda absorbs it, and currentTestFailed() then reports it.
    [&]() {
        QVERIFY(pEnd >= buffer.constData() && pEnd <= buffer.constData() + nRoom);
        QCOMPARE(buffer.mid(nRoom), guard);
    }();
    if (QTest::currentTestFailed()) {
        return false;
    }
    const QByteArray encoded = buffer.left(int(pEnd - buffer.constData()));
    // Counts the matching leading bytes: 61 62 against 61 63 gives 1. If one array is a prefix of
    // the other, nAt stops at the shorter size and that side prints empty.
    int nAt = 0;
    while (nAt < encoded.size() && nAt < expected.size() && encoded[nAt] == expected[nAt]) {
        ++nAt;
    }
    if (encoded != expected) {
        qWarning("%s: first difference at byte %d of %d/%d: %s against %s",
                 form == Utf8Encoding::Form::AsCodec ? "as the codec" : "as toUtf8", nAt, int(encoded.size()),
                 int(expected.size()), encoded.mid(nAt, 8).toHex(' ').constData(),
                 expected.mid(nAt, 8).toHex(' ').constData());
        return false;
    }
    return true;
}

} // namespace

class TstUtf8Encoding : public QObject
{
    Q_OBJECT

private slots:
    void matchesQtEncoder_data();
    void matchesQtEncoder();
};

void TstUtf8Encoding::matchesQtEncoder_data()
{
    QTest::addColumn<QString>("text");
    addUnicodeTextRows();
}

// The bytes must be Qt's own, from QString::toUtf8 (the log's encoder once the codecs are gone) and from the
// UTF-8 codec (the locale's codec on Linux), and must stay within the room the caller made.
void TstUtf8Encoding::matchesQtEncoder()
{
    QFETCH(QString, text);
    const QByteArray fromString = text.toUtf8();
    const QByteArray fromCodec = QTextCodec::codecForMib(106)->fromUnicode(text);
    // A failure here returns at once, so the codec form is not compared for that row.
    QVERIFY(compareWith(text, Utf8Encoding::Form::AsToUtf8, fromString));
    QVERIFY(compareWith(text, Utf8Encoding::Form::AsCodec, fromCodec));
}

QTEST_GUILESS_MAIN(TstUtf8Encoding)

#include "tst_utf8encoding.moc"
