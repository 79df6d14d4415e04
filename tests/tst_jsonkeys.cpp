// The check for repeated keys before a text reaches Qt's parser, and the parse that every text from outside
// goes through. A text in which Qt would drop an object or an array with something inside is never handed
// to Qt here (Qt would leak it); Qt itself is the reference for which keys it takes for one.
#include "jsonkeys.h"
#include "jsontext.h"
#include "logcapture.h"
#include "tracelines.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <type_traits>

namespace {

using JsonKeys::Verdict;

// The name traceBodies() filters the captured log by, so it has to match the location under which
// the refusal warning is logged.
const QString kParseLocation = QStringLiteral("parseJsonText");

QString verdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::NoLeak:
        return QStringLiteral("no leak");
    case Verdict::Leaks:
        return QStringLiteral("leaks");
    case Verdict::NotJson:
        return QStringLiteral("not JSON");
    }
    return QStringLiteral("?");
}

// The arrays add to whatever depth inner brings along: nested(1023, an object) makes 1024 levels,
// and nested(1024, "{}") makes 1025.
QByteArray nested(int nLevels, const QByteArray &inner)
{
    return QByteArray(nLevels, '[') + inner + QByteArray(nLevels, ']');
}

// An object of n distinct keys "k0" ... and then the extra members.
QByteArray manyKeys(int n, const QByteArray &extra = QByteArray())
{
    // Each generated member ends in a comma, so extra must be empty or end in a comma too. The
    // closing "last" member takes none: manyKeys(2) gives {"k0":0,"k1":1,"last":0}, three members
    // for n = 2.
    QByteArray text = "{";
    for (int i = 0; i < n; ++i) {
        text += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
    }
    return text + extra + "\"last\":0}";
}

// A key that Qt's parser takes in a one-member object.
bool qtTakesKey(const QByteArray &spelling)
{
    return QJsonDocument::fromJson("{\"" + spelling + "\":1}").object().size() == 1;
}

// Whether Qt's parser keeps one member of two keys: its own comparison of them, which differs from the
// comparison of the QStrings it gives back (a lone surrogate against U+FFFD, for one). Scalar values, so
// that nothing leaks.
bool qtTakesForOneKey(const QByteArray &first, const QByteArray &second)
{
    return QJsonDocument::fromJson("{\"" + first + "\":1,\"" + second + "\":2}").object().size() == 1;
}

// The bytes of a literal, NUL bytes inside it included.
template <int n> QByteArray bytes(const char (&literal)[n])
{
    return QByteArray(literal, n - 1);
}

// The members that the check says Qt keeps of the last object the text closes.
int keptByCheck(const QByteArray &text)
{
    const JsonKeys::Inspection inspection = JsonKeys::inspect(text);
    return inspection.objects.empty() ? -1 : inspection.objects.back().nKept;
}

} // namespace

class TstJsonKeys : public QObject
{
    Q_OBJECT

private slots:
    void verdicts_data();
    void verdicts();
    void keySpellings_data();
    void keySpellings();
    void keptMembers_data();
    void keptMembers();
    void parseRefusesOnlyLeakingRepeats_data();
    void parseRefusesOnlyLeakingRepeats();
    void parseKeepsQtsValueOfScalarRepeats_data();
    void parseKeepsQtsValueOfScalarRepeats();
};

void TstJsonKeys::verdicts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("verdict");
    // Whether Qt's parser takes the text; not asked for a text that leaks.
    QTest::addColumn<bool>("qtParses");

    const int none = int(Verdict::NoLeak);
    const int leaks = int(Verdict::Leaks);
    const int notJson = int(Verdict::NotJson);

    QTest::newRow("empty object") << QByteArray("{}") << none << true;
    QTest::newRow("empty array") << QByteArray("[]") << none << true;
    QTest::newRow("distinct keys") << QByteArray(R"({"a":1,"b":{"c":[1,{"d":null}]},"e":"f","g":-1.5e3})")
                                   << none << true;
    QTest::newRow("same key in sibling objects")
        << QByteArray(R"({"a":{"k":1},"b":{"k":2}})") << none << true;
    QTest::newRow("same key in parent and child") << QByteArray(R"({"k":{"k":{"k":1}}})") << none << true;
    QTest::newRow("same key in the objects of an array")
        << QByteArray(R"([{"k":1},{"k":2},{"k":{"k":[]}}])") << none << true;
    QTest::newRow("key repeated as values")
        << QByteArray(R"({"k":"k","a":["k","k",{"k":"k"}]})") << none << true;
    QTest::newRow("quotes, braces and backslashes inside strings")
        << QByteArray(R"({"a":"}\",\"a\":{","b":"\\","c":"\\\"}\\\\","d":["\"a\":"]})") << none << true;
    QTest::newRow("keys that differ in case only") << QByteArray(R"({"k":1,"K":2})") << none << true;
    QTest::newRow("keys that are prefixes of each other")
        << QByteArray(R"({"a":1,"ab":2,"abc":3,"":4})") << none << true;
    QTest::newRow("byte-order mark and white space")
        << QByteArray("\xef\xbb\xbf \t\r\n{ \"a\" : 1 ,\n\t\"b\" : [ 2 , 3 ] } \r\n") << none << true;
    QTest::newRow("1024 levels, Qt's limit") << nested(1023, R"({"a":1,"b":2})") << none << true;
    QTest::newRow("10000 distinct keys") << manyKeys(10000) << none << true;
    // Repeats that drop nothing that holds memory: Qt keeps one value and frees the others.
    QTest::newRow("scalars repeated") << QByteArray(R"({"k":1,"k":"s","k":null,"k":true})") << none << true;
    QTest::newRow("scalars repeated in a nested object")
        << QByteArray(R"({"a":{"b":{"k":null,"x":0,"k":true}}})") << none << true;
    QTest::newRow("scalars repeated far apart") << manyKeys(100, R"("k50":"again",)") << none << true;
    QTest::newRow("empty object and array dropped")
        << QByteArray("{\"k\":{},\"k\":[ ],\"k\":{ \n\t},\"k\":1}") << none << true;
    QTest::newRow("a container last, scalars before")
        << QByteArray(R"({"k":1,"k":"s","k":{"a":[1]}})") << none << true;
    QTest::newRow("the empty key twice") << QByteArray(R"({"":1,"":2})") << none << true;
    // Left to Qt, which refuses them; the scan needs only what tells keys from values.
    QTest::newRow("no name separator") << QByteArray(R"({"a" 1})") << none << false;
    QTest::newRow("unquoted key") << QByteArray(R"({a:1,a:2})") << none << false;
    QTest::newRow("broken literal") << QByteArray(R"({"a":tru})") << none << false;
    QTest::newRow("comma before the end") << QByteArray(R"({"a":1,})") << none << false;
    QTest::newRow("invalid UTF-8 in a value") << QByteArray("{\"a\":\"\xff\"}") << none << false;

    QTest::newRow("an object dropped") << QByteArray(R"({"k":{"s":"xxxx"},"k":1})") << leaks << false;
    QTest::newRow("an array dropped") << QByteArray(R"({"k":[1,[2]],"k":[]})") << leaks << false;
    QTest::newRow("a container dropped in the middle")
        << QByteArray(R"({"k":1,"k":[0],"k":"s"})") << leaks << false;
    QTest::newRow("in a nested object")
        << QByteArray(R"({"a":{"b":{"k":[null],"x":0,"k":true}}})") << leaks << false;
    QTest::newRow("in an object inside an array")
        << QByteArray(R"([1,{"a":1},{"k":{"a":1},"b":2,"k":3}])") << leaks << false;
    QTest::newRow("spaced") << QByteArray("{ \"k\" : [ 1 ] ,\n \"k\" : 2 }") << leaks << false;
    QTest::newRow("after strings holding quotes and braces")
        << QByteArray(R"({"a":"\"}","b":"\\","k":[1],"k":2})") << leaks << false;
    QTest::newRow("spelled with an escape") << QByteArray(R"({"k":[1],"\u006b":2})") << leaks << false;
    QTest::newRow("at the innermost of 1024 levels")
        << nested(1022, R"({"k":{"a":1},"k":1})") << leaks << false;
    // Qt completes the inner object, and drops its first "k", before it finds the end broken.
    QTest::newRow("in a closed object of a text broken later")
        << QByteArray(R"({"a":{"k":[1],"k":1},)") << leaks << false;
    QTest::newRow("two containers among 10000 keys")
        << manyKeys(9998, R"("dup":[1],"dup":{"a":1},)") << leaks << false;
    // Above 16 members std::sort is not stable: Qt keeps the first "k" here and drops the array.
    QTest::newRow("the last a container, dropped by Qt's sort")
        << QByteArray(R"({"k0":0,"k1":1,"k2":2,"k":0,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
                      R"("k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k":[1]})")
        << leaks << false;

    QTest::newRow("empty text") << QByteArray() << notJson << false;
    QTest::newRow("white space only") << QByteArray(" \n") << notJson << false;
    QTest::newRow("a number") << QByteArray("42") << notJson << false;
    QTest::newRow("a string") << QByteArray(R"("{}")") << notJson << false;
    QTest::newRow("text before the object") << QByteArray("x{}") << notJson << false;
    QTest::newRow("object left open") << QByteArray(R"({"a":1)") << notJson << false;
    QTest::newRow("repeat in an object left open") << QByteArray(R"({"k":[1],"k":1)") << notJson << false;
    QTest::newRow("string left open") << QByteArray(R"({"a":"b)") << notJson << false;
    QTest::newRow("key left open after an escape") << QByteArray(R"({"a\)") << notJson << false;
    QTest::newRow("object closed by a bracket") << QByteArray(R"({"a":1])") << notJson << false;
    QTest::newRow("array closed by a brace") << QByteArray("[1}") << notJson << false;
    QTest::newRow("text after the object") << QByteArray(R"({"a":1} x)") << notJson << false;
    // Qt stops at the end of the first one: the second is never parsed.
    QTest::newRow("a second object") << QByteArray(R"({"a":1}{"k":[1],"k":1})") << notJson << false;
    QTest::newRow("1025 levels") << nested(1024, "{}") << notJson << false;
    QTest::newRow("broken \\u escape in a key") << QByteArray(R"({"\u12x4":1})") << notJson << false;
    QTest::newRow("\\u escape cut by the end") << QByteArray(R"({"\u12)") << notJson << false;
    QTest::newRow("broken UTF-8 in a key with an escape")
        << QByteArray("{\"\\u0061\xff\":[1],\"a\":1}") << notJson << false;
}

void TstJsonKeys::verdicts()
{
    QFETCH(QByteArray, text);
    QFETCH(int, verdict);
    QFETCH(bool, qtParses);

    QCOMPARE(verdictName(JsonKeys::scan(text)), verdictName(Verdict(verdict)));
    if (Verdict(verdict) != Verdict::Leaks) {
        QCOMPARE(!QJsonDocument::fromJson(text).isNull(), qtParses);
    }
}

void TstJsonKeys::keySpellings_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    // Whether Qt's parser takes the two for one key.
    QTest::addColumn<bool>("same");

    QTest::newRow("letter and its \\u escape") << QByteArray("A") << QByteArray(R"(\u0041)") << true;
    QTest::newRow("upper- and lower-case hex digits")
        << QByteArray(R"(\u006B)") << QByteArray(R"(\u006b)") << true;
    QTest::newRow("unknown escape stands for the letter") << QByteArray("k") << QByteArray(R"(\k)") << true;
    QTest::newRow("solidus") << QByteArray("/") << QByteArray(R"(\/)") << true;
    QTest::newRow("quote") << QByteArray(R"(\")") << QByteArray(R"(\u0022)") << true;
    QTest::newRow("backslash") << QByteArray(R"(\\)") << QByteArray(R"(\u005c)") << true;
    QTest::newRow("line feed") << QByteArray(R"(\n)") << QByteArray(R"(\u000a)") << true;
    QTest::newRow("tab") << QByteArray(R"(\t)") << QByteArray(R"(\u0009)") << true;
    QTest::newRow("one of two letters escaped") << QByteArray("ab") << QByteArray(R"(a\u0062)") << true;
    QTest::newRow("escaped NUL twice") << QByteArray(R"(a\u0000)") << QByteArray(R"(\u0061\u0000)") << true;
    QTest::newRow("non-ASCII and its escape") << QByteArray("\xc3\xa9") << QByteArray(R"(\u00e9)") << true;
    QTest::newRow("CJK and its escape") << QByteArray("\xe6\xbc\xa2") << QByteArray(R"(\u6f22)") << true;
    QTest::newRow("pair and its escapes")
        << QByteArray("\xf0\x9f\x98\x80") << QByteArray(R"(\ud83d\ude00)") << true;
    QTest::newRow("lone high surrogate") << QByteArray(R"(\ud83d)") << QByteArray(R"(\uD83D)") << true;
    QTest::newRow("U+FFFD raw and escaped") << QByteArray("\xef\xbf\xbd") << QByteArray(R"(\ufffd)") << true;
    // Qt compares a key held as UTF-8 with one held as UTF-16 by code points, a lone surrogate as U+FFFD.
    QTest::newRow("raw U+FFFD and a lone high surrogate")
        << QByteArray("\xef\xbf\xbd") << QByteArray(R"(\ud800)") << true;
    QTest::newRow("raw U+FFFD and a lone low surrogate")
        << QByteArray("\xef\xbf\xbd") << QByteArray(R"(\udfff)") << true;
    QTest::newRow("raw U+FFFD and a reversed pair")
        << QByteArray("x\xef\xbf\xbd\xef\xbf\xbd") << QByteArray(R"(x\ude00\ud83d)") << true;
    QTest::newRow("lone high, then a pair")
        << QByteArray("\\ud83d\xf0\x9f\x98\x80") << QByteArray(R"(\ud83d\ud83d\ude00)") << true;
    QTest::newRow("pair, then a lone low")
        << QByteArray("\xf0\x9f\x98\x80\\ude00") << QByteArray(R"(\ud83d\ude00\ude00)") << true;
    QTest::newRow("escaped byte 0x80 twice") << QByteArray("\\\x80") << QByteArray("\\\x80") << true;
    // Qt widens the escaped byte as a char: where char is signed, into two units as if a code point.
    QTest::newRow("escaped byte 0x80 as Qt reads it")
        << QByteArray("\\\x80") << QByteArray(std::is_signed<char>::value ? R"(\uD7BF\uDF80)" : R"(\u0080)")
        << true;
    // Two keys held as UTF-8 are compared with strncmp, which stops at a NUL byte.
    QTest::newRow("raw NUL, then different bytes") << bytes("a\0b") << bytes("a\0c") << true;

    QTest::newRow("letter n and the line feed") << QByteArray("n") << QByteArray(R"(\n)") << false;
    QTest::newRow("letter b and the backspace") << QByteArray("b") << QByteArray(R"(\b)") << false;
    QTest::newRow("different letters escaped") << QByteArray(R"(\u006b)") << QByteArray(R"(\u006c)") << false;
    QTest::newRow("case") << QByteArray(R"(\u006b)") << QByteArray("K") << false;
    QTest::newRow("trailing NUL") << QByteArray("a") << QByteArray(R"(a\u0000)") << false;
    QTest::newRow("different lone highs") << QByteArray(R"(\ud83d)") << QByteArray(R"(\ud83e)") << false;
    // Held as UTF-16 both, they are compared unit by unit.
    QTest::newRow("lone high and U+FFFD, both escaped")
        << QByteArray(R"(\ud800)") << QByteArray(R"(\ufffd)") << false;
    QTest::newRow("low before high") << QByteArray(R"(\ude00\ud83d)") << QByteArray("\xf0\x9f\x98\x80")
                                     << false;
    QTest::newRow("escaped bytes 0x80 and 0x81") << QByteArray("\\\x80") << QByteArray("\\\x81") << false;
    QTest::newRow("raw NUL, different lengths") << bytes("a\0b") << bytes("a\0bc") << false;
    QTest::newRow("raw NUL against an escaped one, then different bytes")
        << bytes("a\0b") << QByteArray(R"(a\u0000c)") << false;
}

// Qt's own parse of the two spellings is the reference: the check must find a leak exactly where Qt's
// parser would take the two for one key and drop a container, in either order and at any depth, and let
// through the same keys with a scalar dropped.
void TstJsonKeys::keySpellings()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, same);

    QVERIFY(qtTakesKey(first));
    QVERIFY(qtTakesKey(second));
    QCOMPARE(qtTakesForOneKey(first, second), same);
    QCOMPARE(qtTakesForOneKey(second, first), same);

    const Verdict expected = same ? Verdict::Leaks : Verdict::NoLeak;
    const QByteArray pair = "{\"" + first + "\":{\"a\":1},\"" + second + "\":1}";
    const QByteArray swapped = "{\"" + second + "\":[1],\"" + first + "\":2}";
    QCOMPARE(verdictName(JsonKeys::scan(pair)), verdictName(expected));
    QCOMPARE(verdictName(JsonKeys::scan(swapped)), verdictName(expected));
    QCOMPARE(verdictName(JsonKeys::scan("[{\"x\":" + pair + "}]")), verdictName(expected));

    const QByteArray scalarDropped = "{\"" + first + "\":1,\"" + second + "\":[1]}";
    QCOMPARE(verdictName(JsonKeys::scan(scalarDropped)), verdictName(Verdict::NoLeak));
    QCOMPARE(keptByCheck(scalarDropped), same ? 1 : 2);
}

void TstJsonKeys::keptMembers_data()
{
    QTest::addColumn<QByteArray>("text");

    QByteArray mixed = "{";
    for (int i = 0; i < 12; ++i) {
        mixed += "\"\\uffff" + QByteArray::number(i % 5) + "\":1,\"\xf0\x90\x80\x80" +
                 QByteArray::number(i % 3) + "\":2,\"\\ud800\\udc00" + QByteArray::number(i % 4) +
                 "\":3,\"\xef\xbf\xbf\":4,";
    }
    mixed += "\"last\":0}";

    QTest::newRow("a repeat among 17 keys") << manyKeys(15, R"("k3":"again",)");
    QTest::newRow("repeats among 1000 keys") << manyKeys(1000, R"("k1":1,"k500":2,"k999":3,"last":4,)");
    // Keys that Qt's comparison does not order consistently: UTF-16 puts U+FFFF after a pair, code points
    // do not, and U+10000 held as UTF-8 equals it held as a pair.
    QTest::newRow("keys that Qt orders inconsistently") << mixed;
    QTest::newRow("lone surrogates and U+FFFD")
        << QByteArray(R"({"\ud800":1,"\udfff":2,"\ufffd":3,"\ud800\udfff":4,)"
                      "\"\xef\xbf\xbd\":5,\"\xef\xbf\xbd\xef\xbf\xbd\":6,\"\\udc00\\ud800\":7}");
    QTest::newRow("raw NUL keys") << bytes(
        "{\"a\0b\":1,\"a\0c\":2,\"a\\u0000b\":3,\"a\0\":4,\"a\\u0000\":5,\"a\0bc\":6}");
}

// The members Qt keeps, after its own sort and thinning out, against what the check says it keeps; the
// values are scalars, so that Qt leaks nothing.
void TstJsonKeys::keptMembers()
{
    QFETCH(QByteArray, text);

    const QJsonDocument document = QJsonDocument::fromJson(text);
    QVERIFY(document.isObject());
    QCOMPARE(keptByCheck(text), document.object().size());
    QCOMPARE(verdictName(JsonKeys::scan(text)), verdictName(Verdict::NoLeak));
}

void TstJsonKeys::parseRefusesOnlyLeakingRepeats_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("refused");

    // Non-ASCII, so that the size named (UTF-16, as a frame counts it) differs from the UTF-8 size.
    QTest::newRow("an object dropped")
        << QString::fromUtf8(R"({"dst":"BITDEFENDER_PW","k":{"s":"äöü"},"k":1})") << true;
    QTest::newRow("an array dropped deep inside")
        << QStringLiteral(R"({"a":[{"b":{"c":[1],"c":1}}]})") << true;
    QTest::newRow("a lone surrogate escaped, then U+FFFD")
        << QString::fromUtf8(R"({"\ud800":{"s":"äöü"},"�":1})") << true;
    QTest::newRow("U+FFFD, then a lone surrogate escaped")
        << QString::fromUtf8(R"({"dst":"BITDEFENDER_PW","�":[1],"\udfff":1})") << true;
    QTest::newRow("scalars repeated") << QString::fromUtf8(R"({"k":"äöü","k":2})") << false;
    QTest::newRow("an empty array dropped") << QStringLiteral(R"({"a":[{"b":{"c":[],"c":1}}]})") << false;
    QTest::newRow("command") << QString::fromUtf8(R"({"dst":"BITDEFENDER_PW","data":"{\"op\":\"äöü\"}"})")
                             << false;
    QTest::newRow("not JSON") << QStringLiteral("OK done") << false;
    QTest::newRow("top-level array") << QStringLiteral(R"([{"a":1},{"a":2}])") << false;
}

void TstJsonKeys::parseRefusesOnlyLeakingRepeats()
{
    QFETCH(QString, text);
    QFETCH(bool, refused);

    LogCapture log;
    const QJsonDocument document = parseJsonText(text);
    const QStringList warnings = traceBodies(log, kParseLocation, QtWarningMsg);
    if (refused) {
        QVERIFY(document.isNull());
        QCOMPARE(warnings,
                 QStringList{
                     QStringLiteral("REPEATED KEY IN JSON TEXT, REFUSED, bytes: %1").arg(2 * text.size())});
    } else {
        QCOMPARE(document, QJsonDocument::fromJson(text.toUtf8()));
        QCOMPARE(warnings, QStringList());
    }
    QCOMPARE(log.lines().size(), warnings.size());
}

void TstJsonKeys::parseKeepsQtsValueOfScalarRepeats_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kept");

    QTest::newRow("numbers") << QStringLiteral(R"({"k":1,"k":2})") << QStringLiteral(R"({"k":2})");
    QTest::newRow("scalars of every kind") << QStringLiteral(R"({"k":1,"k":"s","k":null,"k":false,"a":0})")
                                           << QStringLiteral(R"({"k":false,"a":0})");
    QTest::newRow("an empty object and array dropped")
        << QStringLiteral(R"({"k":{},"k":[],"k":"s"})") << QStringLiteral(R"({"k":"s"})");
    QTest::newRow("the last a container")
        << QStringLiteral(R"({"k":1,"k":{"a":[1]}})") << QStringLiteral(R"({"k":{"a":[1]}})");
    QTest::newRow("spelled with an escape")
        << QStringLiteral(R"({"k":1,"\u006b":2})") << QStringLiteral(R"({"k":2})");
    QTest::newRow("a lone surrogate escaped, then U+FFFD")
        << QString::fromUtf8(R"({"\ud800":1,"�":2})") << QString::fromUtf8(R"({"�":2})");
    QTest::newRow("U+FFFD, then a lone surrogate escaped")
        << QString::fromUtf8(R"({"�":1,"\ud800":2})") << QStringLiteral(R"({"\ud800":2})");
    // Above 16 members std::sort is not stable: Qt keeps the first "k" here, the array.
    QTest::newRow("a container kept by Qt's sort")
        << QStringLiteral(R"({"k0":0,"k1":1,"k2":2,"k":[1],"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
                          R"("k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k":0})")
        << QStringLiteral(R"({"k0":0,"k1":1,"k2":2,"k":[1],"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
                          R"("k10":10,"k11":11,"k12":12,"k13":13,"k14":14})");
}

// A repeat that drops only what holds no memory reaches Qt, which keeps one value, as it did before the
// check existed: the last, as a rule.
void TstJsonKeys::parseKeepsQtsValueOfScalarRepeats()
{
    QFETCH(QString, text);
    QFETCH(QString, kept);

    LogCapture log;
    QCOMPARE(parseJsonText(text), QJsonDocument::fromJson(kept.toUtf8()));
    QCOMPARE(log.lines(), QStringList());
}

QTEST_GUILESS_MAIN(TstJsonKeys)
#include "tst_jsonkeys.moc"
