// The envelopes of the SDK's notifications, rendered straight from the parsed payload, against Qt's own
// rendering of the same payload as an object: names and payloads that Qt escapes, rewrites or orders its
// own way.
#include "eventenvelope.h"
#include "qtenvelope.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// Takes raw UTF-16 units, so a row can hold lone surrogates and noncharacters exactly as given,
// with no text decoding in between that could replace them.
QString withUnits(std::initializer_list<ushort> units)
{
    QString text;
    for (const ushort u : units) {
        text += QChar(u);
    }
    return text;
}

// The parse error is not looked at: JSON that fails to parse, or whose top level is no object,
// comes back as an empty object, and the caller has to tell that from a real "{}".
QJsonObject parsedObject(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    return document.object();
}

} // namespace

class TestEventEnvelope : public QObject
{
    Q_OBJECT

private slots:
    void rendersAsQtDoes_data();
    void rendersAsQtDoes();
};

void TestEventEnvelope::rendersAsQtDoes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("payload");

    // U+0000 to U+001F, 32 units. QString keeps its own length, so the leading U+0000 does not end
    // the text.
    QString allControls;
    for (ushort u = 0; u < 0x20; ++u) {
        allControls += QChar(u);
    }

    QTest::newRow("plain") << QStringLiteral("product-event") << QByteArray(R"({"i":12345,"thread":3})");
    QTest::newRow("empty name, empty payload") << QString() << QByteArray("{}");
    QTest::newRow("name of every control character") << allControls << QByteArray("{}");
    QTest::newRow("name with quote, backslash, slash, DEL")
        << QStringLiteral("a\"b\\c/d\x7f") << QByteArray(R"({"k":"a\"b\\c\/d"})");
    QTest::newRow("name beyond ASCII")
        << QStringLiteral("d\u00e9tection \u4e2d \u20ac") << QByteArray("{\"caf\xc3\xa9\":\"\xe2\x82\xac\"}");
    QTest::newRow("name with a surrogate pair") << withUnits({'x', 0xd83d, 0xde00, 'y'}) << QByteArray("{}");
    QTest::newRow("name with lone surrogates")
        << withUnits({0xd800, 'a', 0xdfff, 0xdbff}) << QByteArray(R"({"s":"\ud800x\udc00"})");
    QTest::newRow("name with noncharacters and a byte order mark")
        << withUnits({0xfffe, 0xffff, 0xfeff, 0x2028}) << QByteArray("{}");
    QTest::newRow("escapes in the payload")
        << QStringLiteral("n") << QByteArray(R"({"\u001f":"\b\f\n\r\t\u0000\u0001\u007f","q\"":"\\"})");
    // Spellings that need not survive parsing into a number: 1.0, 1e3 and 1E2 can be written in
    // other ways, and 9007199254740993 is 2^53 + 1, the first positive integer a double cannot
    // hold.
    QTest::newRow("numbers Qt rewrites")
        << QStringLiteral("n")
        << QByteArray(R"({"a":1.0,"b":1e3,"c":-0,"d":-0.0,"e":1.5e-7,"f":0.1,"g":123456789012345678901234,)"
                      R"("h":9007199254740993,"i":-9007199254740993,"j":18446744073709551616,"k":1e300,)"
                      R"("l":-1e-300,"m":2.5,"n":9007199254740992,"o":-123,"p":1E2,"q":0.000001,"r":1e21})");
    // Both sides of two limits: 2^53 - 1 in "a", and in "c" 2^63 - 1, the largest signed 64-bit
    // integer, with "e" one past it.
    QTest::newRow("integers around 2^53 and 2^63")
        << QStringLiteral("n")
        << QByteArray(R"({"a":9007199254740991,"b":-9007199254740991,"c":9223372036854775807,)"
                      R"("d":-9223372036854775808,"e":9223372036854775808,"f":18446744073709551615})");
    QTest::newRow("nested objects and arrays")
        << QStringLiteral("n")
        << QByteArray(
               R"({"z":[1,[2,[3,{}]],{"y":[],"x":{"w":null}}],"a":{"b":{"c":[true,false,null,"s"]}}})");
    QTest::newRow("keys Qt sorts") << QStringLiteral("n")
                                   << QByteArray("{\"b\":1,\"a\":2,\"\xc3\xa9\":3,\"B\":4,\"\":5,\"aa\":6}");
    QTest::newRow("repeated key Qt keeps one of")
        << QStringLiteral("n") << QByteArray(R"({"k":1,"k":"two"})");
    QTest::newRow("long strings") << QString(300, QLatin1Char('n'))
                                  << QByteArray("{\"k\":\"" + QByteArray(5000, 'v') + "\"}");
}

void TestEventEnvelope::rendersAsQtDoes()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, payload);
    const QJsonObject object = parsedObject(payload);
    // Without this check a mistyped payload would compare two envelopes of an empty object and
    // pass.
    QVERIFY2(!object.isEmpty() || payload == "{}", payload.constData());

    QCOMPARE(EventEnvelope::productEvent(name, object), qtProductEventEnvelope(name, object));
    // Zero, both signs, and INT_MIN, whose magnitude does not fit an int, so code that negates the
    // number before printing its digits would go wrong there.
    for (const int nError : {0, -1, 7, INT_MIN}) {
        QCOMPARE(EventEnvelope::runResult(name, nError, object), qtRunResultEnvelope(name, nError, object));
    }
}

QTEST_GUILESS_MAIN(TestEventEnvelope)
#include "tst_eventenvelope.moc"
