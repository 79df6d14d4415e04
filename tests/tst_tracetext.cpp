#include "frames.h"
#include "logcapture.h"
#include "logoutput.h"
#include "quotingcomparison.h"

#include <QByteArray>
#include <QTest>

#include <functional>
#include <limits>

using TraceStatement = std::function<void()>;
Q_DECLARE_METATYPE(TraceStatement)

namespace {

QString codePoints(uint nFirst, uint nLast, uint nStep)
{
    QString text;
    for (uint nCode = nFirst; nCode <= nLast; nCode += nStep) {
        if (QChar::requiresSurrogates(nCode)) {
            text += QChar(QChar::highSurrogate(nCode));
            text += QChar(QChar::lowSurrogate(nCode));
        } else {
            text += QChar(ushort(nCode));
        }
    }
    return text;
}

// Writes the statement's line through traceWarning and the same items through Qt's debug stream at the same
// level, with the time stamp the trace line got; both reach the installed handler and must be equal.
template <typename... Parts>
void compareWithDebugStream(const char *location, int nLine, const Parts &...parts)
{
    LogCapture capture;
    traceWarning(location, nLine, parts...);
    QCOMPARE(capture.entries().size(), 1);
    // The stamp sits between "[  \"" and the next quote.
    const QString stamp = capture.entries().first().second.mid(4, 12);
    {
        QDebug stream = QMessageLogger(nullptr, 0, nullptr, "default").warning();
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
};

void TstTraceText::quotingMatchesDebugStream_data()
{
    QTest::addColumn<QString>("part");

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
    QTest::newRow("lone high surrogate") << units({0xd800});
    QTest::newRow("lone high surrogate then text") << units({0x41, 0xdbff, 0x42});
    QTest::newRow("two high surrogates") << units({0xd83d, 0xd83d, 0xde00});
    QTest::newRow("lone low surrogate") << units({0xdc00, 0x41});
    QTest::newRow("reversed pair") << units({0xde00, 0xd83d});
    QTest::newRow("pair then lone high at the end") << units({0xd83d, 0xde00, 0xd83d});
    QTest::newRow("printable and non-printable pairs") << codePoints(0x1f600, 0x1f600, 1) +
                                                              codePoints(0xe0001, 0xe0001, 1) +
                                                              codePoints(0x10fffd, 0x10ffff, 1);
    // Every plane, in steps that meet assigned, unassigned, format and private-use code points.
    for (uint nPlane = 0; nPlane <= 16; ++nPlane) {
        QTest::addRow("plane %u", nPlane) << codePoints(nPlane << 16, (nPlane << 16) + 0xffff, 7);
    }
    QTest::newRow("every code point") << codePoints(0, 0x10ffff, 1);
}

void TstTraceText::quotingMatchesDebugStream()
{
    QFETCH(QString, part);
    const QuotingComparison comparison = compareQuoting(part);
    QVERIFY2(comparison.same(), qPrintable(comparison.difference()));
}

void TstTraceText::lineMatchesDebugStream_data()
{
    QTest::addColumn<TraceStatement>("statement");

    QTest::newRow("no parts") << TraceStatement([]() { compareWithDebugStream("loc", 1); });
    QTest::newRow("literal and string") << TraceStatement([]() {
        compareWithDebugStream("qtstatic/veltrano/ipcproxy", 205, "SEND: ", QStringLiteral("a\"b\\c"));
    });
    QTest::newRow("null, empty and controls") << TraceStatement([]() {
        compareWithDebugStream("loc", 2, QString(), "", QStringLiteral(""), QStringLiteral("\r\n"), "x");
    });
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
    QTest::newRow("last part ends with a blank")
        << TraceStatement([]() { compareWithDebugStream("loc", 7, QStringLiteral("x"), "value: "); });
    QTest::newRow("every code point") << TraceStatement(
        []() { compareWithDebugStream("loc", 8, "all: ", codePoints(0, 0x10ffff, 1), "after"); });
}

void TstTraceText::lineMatchesDebugStream()
{
    QFETCH(TraceStatement, statement);
    statement();
}

QTEST_GUILESS_MAIN(TstTraceText)

#include "tst_tracetext.moc"
