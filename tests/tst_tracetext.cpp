#include "logcapture.h"
#include "logoutput.h"
#include "quotingcomparison.h"
#include "unicodetexts.h"

#include <QByteArray>
#include <QTest>

#include <functional>
#include <limits>

using TraceStatement = std::function<void()>;
// Lets a closure travel through a test data column, which stores its values as QVariant. The macro
// has to stand outside any namespace.
Q_DECLARE_METATYPE(TraceStatement)

namespace {

// Writes the statement's line through traceWarning and the same items through Qt's debug stream at the same
// level, with the time stamp the trace line got; both reach the installed handler and must be equal.
template <typename... Parts>
void compareWithDebugStream(const char *location, int nLine, const Parts &...parts)
{
    LogCapture capture;
    traceWarning(location, nLine, parts...);
    // Also guards the first() below, which needs an entry.
    QCOMPARE(capture.entries().size(), 1);
    // The stamp sits between "[  \"" and the next quote.
    const QString stamp = capture.entries().first().second.mid(4, 12);
    {
        // The stream hands its text to the handler when it is destroyed, hence the inner block
        // that ends before the entries are read again.
        QDebug stream = QMessageLogger(nullptr, 0, nullptr, "default").warning();
        // The stream adds a blank after each item and puts quotes around a QString, so "[ " and
        // the stamp become [  "12:34:56:789" as in the trace line.
        stream << "[ " << stamp << " ] " << location << " (" << nLine << ") "
               << " ** ";
        (void)(stream << ... << parts);
    }
    const QList<QPair<QtMsgType, QString>> entries = capture.entries();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(int(entries.at(0).first), int(entries.at(1).first));
    QCOMPARE(entries.at(0).second, entries.at(1).second);
}

} // namespace

class TstTraceText : public QObject
{
    Q_OBJECT

private slots:
    void quotingMatchesDebugStream_data();
    void quotingMatchesDebugStream();
    void lineMatchesDebugStream_data();
    void lineMatchesDebugStream();
    void quotedSizeIsExact_data();
    void quotedSizeIsExact();
};

void TstTraceText::quotingMatchesDebugStream_data()
{
    QTest::addColumn<QString>("part");
    addUnicodeTextRows();
}

void TstTraceText::quotingMatchesDebugStream()
{
    QFETCH(QString, part);
    const QuotingComparison comparison = compareQuoting(part);
    QVERIFY2(comparison.same(), qPrintable(comparison.difference()));
}

void TstTraceText::lineMatchesDebugStream_data()
{
    // The rows differ in number and types of arguments, which fixed columns could not hold.
    QTest::addColumn<TraceStatement>("statement");

    QTest::newRow("no parts") << TraceStatement([]() { compareWithDebugStream("loc", 1); });
    QTest::newRow("literal and string") << TraceStatement([]() {
        compareWithDebugStream("qtstatic/veltrano/ipcproxy", 205, "SEND: ", QStringLiteral("a\"b\\c"));
    });
    QTest::newRow("null, empty and controls") << TraceStatement([]() {
        compareWithDebugStream("loc", 2, QString(), "", QStringLiteral(""), QStringLiteral("\r\n"), "x");
    });
    // Bytes are written as escapes, so the source encoding plays no part. The last text lies
    // outside the 16-bit range and takes two QChars.
    QTest::newRow("UTF-8 literals and location") << TraceStatement(
        []() { compareWithDebugStream("ort/\xc3\xa4", 3, "caf\xc3\xa9 \xe2\x82\xac", "\xf0\x9f\x98\x80"); });
    QTest::newRow("null text pointer") << TraceStatement(
        []() { compareWithDebugStream("loc", 4, static_cast<const char *>(nullptr), "end"); });
    QTest::newRow("integers") << TraceStatement([]() {
        compareWithDebugStream("loc", -5, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                               std::numeric_limits<qint64>::min(), std::numeric_limits<quint64>::max(),
                               short(-7), ushort(65535), 0u, 42l, 43ul);
    });
    QTest::newRow("types left to the debug stream") << TraceStatement([]() {
        compareWithDebugStream("loc", 6, true, 'c', 2.5, QByteArray("b\"y\x01te"), QChar(0x263a),
                               QStringList{QStringLiteral("a"), QString()});
    });
    // The stream removes one blank at its end, the separator it added itself; the blank belonging
    // to "value: " must stay.
    QTest::newRow("last part ends with a blank")
        << TraceStatement([]() { compareWithDebugStream("loc", 7, QStringLiteral("x"), "value: "); });
    QTest::newRow("every code point") << TraceStatement(
        []() { compareWithDebugStream("loc", 8, "all: ", codePoints(0, 0x10ffff, 1), "after"); });
}

// A failed comparison returns from the helper only, but is still recorded against the current row.
void TstTraceText::lineMatchesDebugStream()
{
    QFETCH(TraceStatement, statement);
    statement();
}

void TstTraceText::quotedSizeIsExact_data()
{
    QTest::addColumn<QString>("part");
    addUnicodeTextRows();
}

// The size worked out before a line is built is that of the quoted part as it is written, in UTF-16 units
// and in UTF-8 bytes, and never above the bound from its length alone.
void TstTraceText::quotedSizeIsExact()
{
    QFETCH(QString, part);
    QString quoted;
    TraceText::appendQuoted(quoted, part.constData(), part.size());
    const TraceText::Size size = TraceText::quotedSize(part.constData(), part.size());
    QCOMPARE(size.nUnits, qint64(quoted.size()));
    QCOMPARE(size.nBytes, qint64(quoted.toUtf8().size()));
    const TraceText::Size largest = TraceText::largestSize(part);
    QVERIFY(largest.nUnits >= size.nUnits + 1 && largest.nBytes >= size.nBytes + 1);
}

QTEST_GUILESS_MAIN(TstTraceText)

#include "tst_tracetext.moc"
