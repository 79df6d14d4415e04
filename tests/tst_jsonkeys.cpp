// The check for repeated keys before a text reaches Qt's parser, and the parse that every text from outside
// goes through. A text with a repeated key is never handed to Qt here: Qt would leak the replaced value.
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

// Verdicts are compared by name so that a failed QCOMPARE prints words and not bare numbers. The
// "?" after the switch is reached only by a value outside the three enumerators.
QString verdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::NoRepeatedKey:
        return QStringLiteral("no repeated key");
    case Verdict::RepeatedKey:
        return QStringLiteral("repeated key");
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

// The key of a one-member object as Qt's parser reads it.
QString qtKey(const QByteArray &spelling)
{
    // The spelling goes between the quotes as it stands, so its escapes are left for Qt to decode.
    // A text that Qt refuses gives an empty object and so a null string, which callers must tell
    // apart from a key. Pass a single key only, since a repeat must not reach this parser.
    const QJsonObject object = QJsonDocument::fromJson("{\"" + spelling + "\":1}").object();
    return object.size() == 1 ? object.keys().constFirst() : QString();
}

} // namespace

// Qt Test runs each slot named with _data first and then the slot of the same name once per row. A
// new row therefore needs a value for every column, in the order in which the columns were added.
class TstJsonKeys : public QObject
{
    Q_OBJECT

private slots:
    void verdicts_data();
    void verdicts();
    void keySpellings_data();
    void keySpellings();
    void parseRefusesRepeatedKeyWithOneWarning_data();
    void parseRefusesRepeatedKeyWithOneWarning();
};

void TstJsonKeys::verdicts_data()
{
    QTest::addColumn<QByteArray>("text");
    // The enumerator travels as an int, a type QFETCH can read without a metatype registration;
    // verdicts() casts it back.
    QTest::addColumn<int>("verdict");
    // Whether Qt's parser takes the text; not asked for a text with a repeated key, which would leak.
    QTest::addColumn<bool>("qtParses");

    const int none = int(Verdict::NoRepeatedKey);
    const int repeated = int(Verdict::RepeatedKey);
    const int notJson = int(Verdict::NotJson);

    QTest::newRow("empty object") << QByteArray("{}") << none << true;
    QTest::newRow("empty array") << QByteArray("[]") << none << true;
    QTest::newRow("distinct keys") << QByteArray(R"({"a":1,"b":{"c":[1,{"d":null}]},"e":"f","g":-1.5e3})")
                                   << none << true;
    QTest::newRow("same key in sibling objects")
        << QByteArray(R"({"a":{"k":1},"b":{"k":2}})") << none << true;
    // Keys count as repeated only within one object. Each "k" here opens an object of its own, so
    // three of them on one path are no repeat.
    QTest::newRow("same key in parent and child") << QByteArray(R"({"k":{"k":{"k":1}}})") << none << true;
    QTest::newRow("same key in the objects of an array")
        << QByteArray(R"([{"k":1},{"k":2},{"k":{"k":[]}}])") << none << true;
    QTest::newRow("key repeated as values")
        << QByteArray(R"({"k":"k","a":["k","k",{"k":"k"}]})") << none << true;
    // The value of "a" decodes to }","a":{ and would look like a closing brace and a second "a" to
    // a scan that ended strings at an escaped quote. "b" holds one backslash, whose escape must
    // not swallow the quote after it.
    QTest::newRow("quotes, braces and backslashes inside strings")
        << QByteArray(R"({"a":"}\",\"a\":{","b":"\\","c":"\\\"}\\\\","d":["\"a\":"]})") << none << true;
    QTest::newRow("keys that differ in case only") << QByteArray(R"({"k":1,"K":2})") << none << true;
    QTest::newRow("keys that are prefixes of each other")
        << QByteArray(R"({"a":1,"ab":2,"abc":3,"":4})") << none << true;
    QTest::newRow("byte-order mark and white space")
        << QByteArray("\xef\xbb\xbf \t\r\n{ \"a\" : 1 ,\n\t\"b\" : [ 2 , 3 ] } \r\n") << none << true;
    QTest::newRow("1024 levels, Qt's limit") << nested(1023, R"({"a":1,"b":2})") << none << true;
    QTest::newRow("10000 distinct keys") << manyKeys(10000) << none << true;
    // Left to Qt, which refuses them; the scan needs only what tells keys from values.
    QTest::newRow("no name separator") << QByteArray(R"({"a" 1})") << none << false;
    // Without quotes neither a is a string, so there is no key to compare and the verdict is no
    // repeat, although the name stands there twice.
    QTest::newRow("unquoted key") << QByteArray(R"({a:1,a:2})") << none << false;
    QTest::newRow("broken literal") << QByteArray(R"({"a":tru})") << none << false;
    QTest::newRow("comma before the end") << QByteArray(R"({"a":1,})") << none << false;
    QTest::newRow("invalid UTF-8 in a value") << QByteArray("{\"a\":\"\xff\"}") << none << false;

    QTest::newRow("repeated at the top level") << QByteArray(R"({"k":1,"k":2})") << repeated << false;
    QTest::newRow("an object replaced") << QByteArray(R"({"k":{"s":"xxxx"},"k":1})") << repeated << false;
    QTest::newRow("an array replaced") << QByteArray(R"({"k":[1,[2]],"k":[]})") << repeated << false;
    QTest::newRow("in a nested object")
        << QByteArray(R"({"a":{"b":{"k":null,"x":0,"k":true}}})") << repeated << false;
    QTest::newRow("in an object inside an array")
        << QByteArray(R"([1,{"a":1},{"k":1,"b":2,"k":3}])") << repeated << false;
    // The second "k50" comes after "k99", with 49 other keys between it and the first, so
    // comparing neighbours alone would miss it.
    QTest::newRow("far apart") << manyKeys(100, R"("k50":"again",)") << repeated << false;
    QTest::newRow("the empty key") << QByteArray(R"({"":1,"":2})") << repeated << false;
    QTest::newRow("spaced") << QByteArray("{ \"k\" : 1 ,\n \"k\" : 2 }") << repeated << false;
    QTest::newRow("after strings holding quotes and braces")
        << QByteArray(R"({"a":"\"}","b":"\\","k":1,"k":2})") << repeated << false;
    QTest::newRow("spelled with an escape") << QByteArray(R"({"k":1,"\u006b":2})") << repeated << false;
    // 1022 arrays, the object with the repeat and the empty object inside it make 1024 levels, the
    // deepest that is still scanned.
    QTest::newRow("at the innermost of 1024 levels")
        << nested(1022, R"({"k":{},"k":1})") << repeated << false;
    // Qt completes the inner object, and drops its first "k", before it finds the end broken.
    QTest::newRow("in a closed object of a text broken later")
        << QByteArray(R"({"a":{"k":{},"k":1},)") << repeated << false;
    QTest::newRow("among 10000 keys") << manyKeys(10000, R"("k9999":[],)") << repeated << false;

    QTest::newRow("empty text") << QByteArray() << notJson << false;
    QTest::newRow("white space only") << QByteArray(" \n") << notJson << false;
    QTest::newRow("a number") << QByteArray("42") << notJson << false;
    QTest::newRow("a string") << QByteArray(R"("{}")") << notJson << false;
    QTest::newRow("text before the object") << QByteArray("x{}") << notJson << false;
    QTest::newRow("object left open") << QByteArray(R"({"a":1)") << notJson << false;
    // The object holding the repeat never closes here, and the verdict is not JSON. In the row of
    // the text broken later that object does close, and the repeat counts although the outer
    // object stays open.
    QTest::newRow("repeat in an object left open") << QByteArray(R"({"k":{},"k":1)") << notJson << false;
    QTest::newRow("string left open") << QByteArray(R"({"a":"b)") << notJson << false;
    // The raw string ends in a single backslash. Stepping over the escaped byte without checking
    // for the end would run past the text.
    QTest::newRow("key left open after an escape") << QByteArray(R"({"a\)") << notJson << false;
    QTest::newRow("object closed by a bracket") << QByteArray(R"({"a":1])") << notJson << false;
    QTest::newRow("array closed by a brace") << QByteArray("[1}") << notJson << false;
    QTest::newRow("text after the object") << QByteArray(R"({"a":1} x)") << notJson << false;
    // Qt stops at the end of the first one: the second is never parsed.
    QTest::newRow("a second object") << QByteArray(R"({"a":1}{"k":{},"k":1})") << notJson << false;
    QTest::newRow("1025 levels") << nested(1024, "{}") << notJson << false;
    // A broken escape leaves the key without a decoded form to compare, so the scan itself turns
    // the text down, unlike the broken literal in a value above.
    QTest::newRow("broken \\u escape in a key") << QByteArray(R"({"\u12x4":1})") << notJson << false;
    QTest::newRow("\\u escape cut by the end") << QByteArray(R"({"\u12)") << notJson << false;
}

void TstJsonKeys::verdicts()
{
    QFETCH(QByteArray, text);
    QFETCH(int, verdict);
    QFETCH(bool, qtParses);

    QCOMPARE(verdictName(JsonKeys::scan(text)), verdictName(Verdict(verdict)));
    // Texts with a repeat stop at the scan. For the others Qt's answer is checked as well, which
    // also shows that no text listed as not JSON is one that Qt would have accepted.
    if (Verdict(verdict) != Verdict::RepeatedKey) {
        QCOMPARE(!QJsonDocument::fromJson(text).isNull(), qtParses);
    }
}

void TstJsonKeys::keySpellings_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<bool>("same");

    QTest::newRow("letter and its \\u escape") << QByteArray("k") << QByteArray(R"(\u006b)") << true;
    QTest::newRow("upper- and lower-case hex digits")
        << QByteArray(R"(\u006B)") << QByteArray(R"(\u006b)") << true;
    QTest::newRow("unknown escape stands for the letter") << QByteArray("k") << QByteArray(R"(\k)") << true;
    QTest::newRow("solidus") << QByteArray("/") << QByteArray(R"(\/)") << true;
    QTest::newRow("quote") << QByteArray(R"(\")") << QByteArray(R"(\u0022)") << true;
    QTest::newRow("backslash") << QByteArray(R"(\\)") << QByteArray(R"(\u005c)") << true;
    QTest::newRow("line feed") << QByteArray(R"(\n)") << QByteArray(R"(\u000a)") << true;
    QTest::newRow("tab") << QByteArray(R"(\t)") << QByteArray(R"(\u0009)") << true;
    QTest::newRow("one of two letters escaped") << QByteArray("ab") << QByteArray(R"(a\u0062)") << true;
    // Both spellings decode to the letter a and a NUL. Together with the "trailing NUL" row this
    // demands that keys are compared over their full length and not up to the first NUL.
    QTest::newRow("NUL twice") << QByteArray(R"(a\u0000)") << QByteArray(R"(\u0061\u0000)") << true;
    QTest::newRow("non-ASCII and its escape") << QByteArray("\xc3\xa9") << QByteArray(R"(\u00e9)") << true;
    QTest::newRow("CJK and its escape") << QByteArray("\xe6\xbc\xa2") << QByteArray(R"(\u6f22)") << true;
    // U+1F600 less 0x10000 is 0xf600: the upper ten bits, 0x3d, give the unit d83d and the lower
    // ten, 0x200, give de00. UTF-8 and escapes must end up as the same two units.
    QTest::newRow("pair and its escapes")
        << QByteArray("\xf0\x9f\x98\x80") << QByteArray(R"(\ud83d\ude00)") << true;
    QTest::newRow("lone high surrogate") << QByteArray(R"(\ud83d)") << QByteArray(R"(\uD83D)") << true;
    QTest::newRow("lone high, then a pair")
        << QByteArray("\\ud83d\xf0\x9f\x98\x80") << QByteArray(R"(\ud83d\ud83d\ude00)") << true;
    QTest::newRow("pair, then a lone low")
        << QByteArray("\xf0\x9f\x98\x80\\ude00") << QByteArray(R"(\ud83d\ude00\ude00)") << true;
    // Each key is a backslash and the raw byte 0x80. As a signed char that is -128, widened to
    // 0xffffff80. Split like a code point, 0x3fffff + 0xd7c0 cut to 16 bits is d7bf, and 0x380 +
    // 0xdc00 is df80, the pair named in the next row. An unsigned char stays 0x80.
    QTest::newRow("escaped byte 0x80 twice") << QByteArray("\\\x80") << QByteArray("\\\x80") << true;
    // Qt widens the escaped byte as a char: where char is signed, into two units as if a code point.
    QTest::newRow("escaped byte 0x80 as Qt reads it")
        << QByteArray("\\\x80") << QByteArray(std::is_signed<char>::value ? R"(\uD7BF\uDF80)" : R"(\u0080)")
        << true;

    // Dropping the backslash and keeping the letter is right for \k but not for \n or \b, which
    // stand for control characters.
    QTest::newRow("letter n and the line feed") << QByteArray("n") << QByteArray(R"(\n)") << false;
    QTest::newRow("letter b and the backspace") << QByteArray("b") << QByteArray(R"(\b)") << false;
    QTest::newRow("different letters escaped") << QByteArray(R"(\u006b)") << QByteArray(R"(\u006c)") << false;
    QTest::newRow("case") << QByteArray(R"(\u006b)") << QByteArray("K") << false;
    QTest::newRow("trailing NUL") << QByteArray("a") << QByteArray(R"(a\u0000)") << false;
    QTest::newRow("different lone highs") << QByteArray(R"(\ud83d)") << QByteArray(R"(\ud83e)") << false;
    // The same two units in the wrong order form no pair, so the key stays two lone surrogates and
    // differs from the character.
    QTest::newRow("low before high") << QByteArray(R"(\ude00\ud83d)") << QByteArray("\xf0\x9f\x98\x80")
                                     << false;
    QTest::newRow("escaped bytes 0x80 and 0x81") << QByteArray("\\\x80") << QByteArray("\\\x81") << false;
}

// Qt's own reading of the two spellings is the reference: the scan must find a repeat exactly where Qt's
// parser would take the two for one key, in either order and at any depth.
void TstJsonKeys::keySpellings()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, same);

    const QString qtFirst = qtKey(first);
    const QString qtSecond = qtKey(second);
    // Two spellings that Qt refused would both be null and compare as equal, which would pass for
    // a match in a row marked same.
    QVERIFY(!qtFirst.isNull() && !qtSecond.isNull());
    // This checks the table itself against Qt before the scan is measured by it.
    QCOMPARE(qtFirst == qtSecond, same);

    const Verdict expected = same ? Verdict::RepeatedKey : Verdict::NoRepeatedKey;
    // These texts go to the scan only, because half of them may hold a repeat. The values differ
    // in kind, a number and an empty container in both orders, so that a key is found after
    // either.
    const QByteArray pair = "{\"" + first + "\":1,\"" + second + "\":{}}";
    const QByteArray swapped = "{\"" + second + "\":[],\"" + first + "\":2}";
    QCOMPARE(verdictName(JsonKeys::scan(pair)), verdictName(expected));
    QCOMPARE(verdictName(JsonKeys::scan(swapped)), verdictName(expected));
    // The same pair again two containers further down, in an object inside an array.
    QCOMPARE(verdictName(JsonKeys::scan("[{\"x\":" + pair + "}]")), verdictName(expected));
}

void TstJsonKeys::parseRefusesRepeatedKeyWithOneWarning_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("refused");

    // Non-ASCII, so that the size named (UTF-16, as a frame counts it) differs from the UTF-8 size.
    QTest::newRow("repeated key") << QString::fromUtf8(R"({"dst":"BITDEFENDER_PW","k":{"s":"äöü"},"k":1})")
                                  << true;
    QTest::newRow("repeated key deep inside") << QStringLiteral(R"({"a":[{"b":{"c":1,"c":[]}}]})") << true;
    // The inner JSON is the text of a string value, so its braces and quotes are content and its
    // "op" is not a key of this text.
    QTest::newRow("command") << QString::fromUtf8(R"({"dst":"BITDEFENDER_PW","data":"{\"op\":\"äöü\"}"})")
                             << false;
    QTest::newRow("not JSON") << QStringLiteral("OK done") << false;
    QTest::newRow("top-level array") << QStringLiteral(R"([{"a":1},{"a":2}])") << false;
}

void TstJsonKeys::parseRefusesRepeatedKeyWithOneWarning()
{
    QFETCH(QString, text);
    QFETCH(bool, refused);

    // The capture must be in place before the parse, or the warning would be missed.
    LogCapture log;
    const QJsonDocument document = parseJsonText(text);
    const QStringList warnings = traceBodies(log, kParseLocation, QtWarningMsg);
    if (refused) {
        QVERIFY(document.isNull());
        // The size is two bytes per UTF-16 unit: the first row has 46 units and is reported as 92
        // bytes, while its UTF-8 form has 49. Comparing the whole list also fails if the warning
        // appears twice.
        QCOMPARE(warnings,
                 QStringList{
                     QStringLiteral("REPEATED KEY IN JSON TEXT, REFUSED, bytes: %1").arg(2 * text.size())});
    } else {
        // For "OK done" both sides are null documents, so refusal by Qt passes through without a
        // warning of the parse function.
        QCOMPARE(document, QJsonDocument::fromJson(text.toUtf8()));
        QCOMPARE(warnings, QStringList());
    }
    // Any further line, of another level or from another location, would make the log longer than
    // the filtered list.
    QCOMPARE(log.lines().size(), warnings.size());
}

QTEST_GUILESS_MAIN(TstJsonKeys)
#include "tst_jsonkeys.moc"
