#include "messageobject.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

namespace {

// Turns a literal into an object for the tables. Text that does not parse, or whose top level is
// not an object, gives an empty object without any error, so a typo in a literal would quietly
// change what a row checks.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The id is a string here, so merged output must show "7" in quotes; setAddDataReplacesEarlier
// uses a numeric id for contrast.
const QJsonObject kThreat7 = QJsonObject{{QStringLiteral("ThreatId"), QStringLiteral("7")}};

} // namespace

// QtTest finds the tests through the private slots and pairs each with its table by the _data
// suffix, so both names must be changed together.
class TstMessageObject : public QObject
{
    Q_OBJECT

private slots:
    void bitDefenderSerialize_data();
    void bitDefenderSerialize();
    void setAddDataEmptyKeepsEarlier();
    void setAddDataReplacesEarlier();
    void messageObjectSerialize_data();
    void messageObjectSerialize();
    void serializeThroughBasePointer();
    void parseJsonObject_data();
    void parseJsonObject();
    void toCompactJson_data();
    void toCompactJson();
    void getAddData_data();
    void getAddData();
};

// The rows fix when add-data is merged: only if it is not empty and the payload is a non-empty
// JSON object without repeated keys. Otherwise the payload text goes out untouched, and an empty
// payload becomes "".
void TstMessageObject::bitDefenderSerialize_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QJsonObject>("addData");
    QTest::addColumn<QString>("expected");

    const QString pw = QStringLiteral("BITDEFENDER_PW");
    const QString k3 = QStringLiteral("3");

    QTest::newRow("empty payload") << pw << pw << QString() << k3 << QJsonObject()
                                   << R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":""})";
    QTest::newRow("empty payload, add-data ignored")
        << pw << pw << QString() << k3 << kThreat7
        << R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":""})";
    // Without add-data the text is not rebuilt from parsed JSON: b stays before a, and the space
    // after the comma survives.
    QTest::newRow("payload verbatim without add-data")
        << pw << pw << R"({"b":"x", "a":"y"})" << k3 << QJsonObject()
        << R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"b":"x", "a":"y"}})";
    // Merging goes through a QJsonObject, which sorts its keys, so the same payload now comes out
    // as a, add_data, b with the space gone.
    QTest::newRow("add-data merged, compact and sorted")
        << pw << pw << R"({"b":"x", "a":"y"})" << k3 << kThreat7
        << R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"a":"y","add_data":{"ThreatId":"7"},"b":"x"}})";
    // The old add_data is swapped as a whole, not merged key by key: "old" disappears and ThreatId
    // goes from "1" to "7".
    QTest::newRow("existing add_data replaced")
        << pw << pw << R"({"add_data":{"old":1,"ThreatId":"1"}, "z":0})" << k3 << kThreat7
        << R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"add_data":{"ThreatId":"7"},"z":0}})";
    QTest::newRow("existing add_data not an object")
        << pw << pw << R"({"add_data":"s","z":0})" << k3 << kThreat7
        << R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"add_data":{"ThreatId":"7"},"z":0}})";
    QTest::newRow("array payload verbatim")
        << pw << pw << "[1,2]" << k3 << kThreat7
        << R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":[1,2]})";
    QTest::newRow("empty object payload verbatim")
        << pw << pw << "{}" << k3 << kThreat7
        << R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{}})";
    // The payload is inserted without quoting or escaping, so the finished text is valid JSON only
    // when the payload itself is.
    QTest::newRow("non-JSON payload verbatim")
        << pw << pw << "OK" << k3 << kThreat7
        << R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":OK})";
    QTest::newRow("broken JSON payload verbatim")
        << pw << pw << R"({"a": )" << k3 << kThreat7
        << R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"a": })";
    // A QJsonObject holds one value per key, so merging here would drop one of the two a entries.
    // Keeping the text verbatim preserves both.
    QTest::newRow("payload with a repeated key verbatim")
        << pw << pw << R"({"a":{"b":1}, "a":2})" << k3 << kThreat7
        << R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"a":{"b":1}, "a":2}})";
    QTest::newRow("non-ASCII payload merged")
        << pw << pw << QString::fromUtf8(R"({"path":"C:\\Müller\\ä.exe"})") << k3 << kThreat7
        << QString::fromUtf8(
               R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"add_data":{"ThreatId":"7"},"path":"C:\\Müller\\ä.exe"}})");
    // Chained QString::arg calls would also fill markers brought in by earlier values: the %2 in
    // user "u%2" would be taken by a later argument. These rows demand that inserted values are
    // never scanned again.
    QTest::newRow("placeholders in values kept")
        << "u%2"
        << "c%3"
        << R"({"p":"%1 %2 %3"})"
        << "%1" << QJsonObject() << R"({"user":"u%2","command":"c%3|%1","data":{"p":"%1 %2 %3"}})";
    QTest::newRow("placeholders in values kept, empty payload")
        << "%2"
        << "%1" << QString() << "%3" << QJsonObject() << R"({"user":"%2","command":"%1|%3","data":""})";
    // Here the markers reach the output through a merge, one from the payload and one from the
    // add-data, so the rebuilt payload must be inserted literally too.
    QTest::newRow("placeholders in merged add-data kept")
        << pw << "%2"
        << R"({"a":"%1"})" << k3 << QJsonObject{{QStringLiteral("ThreatId"), QStringLiteral("%3")}}
        << R"({"user":"BITDEFENDER_PW","command":"%2|3","data":{"a":"%1","add_data":{"ThreatId":"%3"}}})";
}

void TstMessageObject::bitDefenderSerialize()
{
    QFETCH(QString, user);
    QFETCH(QString, command);
    QFETCH(QString, data);
    QFETCH(QString, kind);
    QFETCH(QJsonObject, addData);
    QFETCH(QString, expected);

    BitDefenderMessage message(user, command, data, kind);
    // Called for every row, so the rows without add-data also cover passing an empty object.
    message.setAddData(addData);
    QCOMPARE(message.serialize(), expected);
    // The second call works on the data rewritten by the first one.
    QCOMPARE(message.serialize(), expected);
}

// An empty object means "nothing new", not "clear": the ThreatId set by the first call must still
// appear in the output.
void TstMessageObject::setAddDataEmptyKeepsEarlier()
{
    BitDefenderMessage message(QStringLiteral("BITDEFENDER_PW"), QStringLiteral("BITDEFENDER_PW"),
                               QStringLiteral(R"({"a":1})"), QStringLiteral("3"));
    message.setAddData(kThreat7);
    message.setAddData(QJsonObject());
    QCOMPARE(
        message.serialize(),
        QStringLiteral(
            R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"a":1,"add_data":{"ThreatId":"7"}}})"));
}

void TstMessageObject::setAddDataReplacesEarlier()
{
    BitDefenderMessage message(QStringLiteral("BITDEFENDER_PW"), QStringLiteral("BITDEFENDER_PW"),
                               QStringLiteral(R"({"a":1})"), QStringLiteral("3"));
    message.setAddData(kThreat7);
    // Serializing here first puts add_data into the stored payload, so the next setAddData has to
    // override a value already merged, not just a pending one.
    QCOMPARE(
        message.serialize(),
        QStringLiteral(
            R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"a":1,"add_data":{"ThreatId":"7"}}})"));
    // A later add-data replaces the earlier one as a whole, also in the payload already rewritten.
    message.setAddData(object(R"({"ThreatId":9,"Path":"/q"})"));
    QCOMPARE(
        message.serialize(),
        QStringLiteral(
            R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"a":1,"add_data":{"Path":"/q","ThreatId":9}}})"));
}

// The base class takes no kind code and prints the command as given: "c" stays "c", and a "|3"
// appears only if the caller supplied it.
void TstMessageObject::messageObjectSerialize_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("expected");

    QTest::newRow("object payload, no kind code") << "u"
                                                  << "c"
                                                  << R"({"k":1})"
                                                  << R"({"user":"u","command":"c","data":{"k":1}})";
    QTest::newRow("payload verbatim") << "u"
                                      << "c|3"
                                      << R"({"b":2, "a":1})"
                                      << R"({"user":"u","command":"c|3","data":{"b":2, "a":1}})";
    QTest::newRow("empty payload as empty string")
        << "u"
        << "c" << QString() << R"({"user":"u","command":"c","data":""})";
    // The quotes around %2 belong to the payload, which is a JSON string already; in the
    // empty-payload row above it is serialize that supplies them.
    QTest::newRow("placeholders in values kept") << "%3"
                                                 << "%1"
                                                 << R"("%2")"
                                                 << R"({"user":"%3","command":"%1","data":"%2"})";
}

void TstMessageObject::messageObjectSerialize()
{
    QFETCH(QString, user);
    QFETCH(QString, command);
    QFETCH(QString, data);
    QFETCH(QString, expected);

    MessageObject message(user, command, data);
    QCOMPARE(message.serialize(), expected);
}

// Passes only if serialize is dispatched virtually, since the expected text has the "|3" and the
// add_data of the derived class. Deleting through the base pointer likewise relies on a virtual
// destructor.
void TstMessageObject::serializeThroughBasePointer()
{
    // The IPC worker serializes borrowed messages through the base class.
    std::unique_ptr<MessageObject> pMessageObject(
        new BitDefenderMessage(QStringLiteral("BITDEFENDER_PW"), QStringLiteral("BITDEFENDER_PW"),
                               QStringLiteral(R"({"b":1})"), QStringLiteral("3")));
    // The cast is not checked at run time; it is valid because the object was created as a
    // BitDefenderMessage just above.
    static_cast<BitDefenderMessage *>(pMessageObject.get())->setAddData(kThreat7);
    QCOMPARE(
        pMessageObject->serialize(),
        QStringLiteral(
            R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":{"add_data":{"ThreatId":"7"},"b":1}})"));
}

void TstMessageObject::parseJsonObject_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expectedResult");
    QTest::addColumn<QJsonObject>("expectedObject");

    // Every call starts from this object, so that "left unchanged" shows.
    const QJsonObject untouched = object(R"({"untouched":true})");

    QTest::newRow("empty text") << QString() << false << untouched;
    QTest::newRow("empty array") << "[]" << false << untouched;
    QTest::newRow("array") << R"([{"a":1}])" << false << untouched;
    QTest::newRow("not JSON") << "OK" << false << untouched;
    QTest::newRow("truncated") << R"({"a":)" << false << untouched;
    QTest::newRow("trailing garbage") << R"({"a":1} x)" << false << untouched;
    QTest::newRow("repeated key") << R"({"dst":"BITDEFENDER_PW","k":{"s":"x"},"k":1})" << false << untouched;
    QTest::newRow("repeated key inside") << R"({"a":[{"k":[1],"k":2}]})" << false << untouched;
    QTest::newRow("repeated scalar key inside")
        << R"({"a":[{"k":1,"k":2}]})" << true << object(R"({"a":[{"k":2}]})");
    QTest::newRow("empty object") << "{}" << false << QJsonObject();
    QTest::newRow("object") << R"({"a":1})" << true << object(R"({"a":1})");
    QTest::newRow("command")
        << R"({"dst":"BITDEFENDER_PW","func":"Scan","async":true,"data":{"x":[1,2]}})" << true
        << object(R"({"async":true,"data":{"x":[1,2]},"dst":"BITDEFENDER_PW","func":"Scan"})");
    QTest::newRow("non-ASCII") << QString::fromUtf8(R"({"n":"Müller €"})") << true
                               << QJsonObject{{QStringLiteral("n"), QString::fromUtf8("Müller €")}};
}

void TstMessageObject::parseJsonObject()
{
    QFETCH(QString, text);
    QFETCH(bool, expectedResult);
    QFETCH(QJsonObject, expectedObject);

    // Must equal the untouched object in the table, or the rows for refused text would fail.
    QJsonObject result = object(R"({"untouched":true})");
    // The leading :: is needed because the test method of the same name hides the free function
    // inside the class.
    QCOMPARE(::parseJsonObject(text, result), expectedResult);
    QCOMPARE(result, expectedObject);
}

void TstMessageObject::toCompactJson_data()
{
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<QString>("expected");

    // Keys are sorted at each level, so a comes before b and x before y, while the array keeps its
    // order and the space inside "s p" stays.
    QTest::newRow("sorted, no whitespace") << object(R"({ "b" : [1, 2], "a" : { "y" : null, "x" : "s p" } })")
                                           << R"({"a":{"x":"s p","y":null},"b":[1,2]})";
    QTest::newRow("non-ASCII stays as text")
        << QJsonObject{{QStringLiteral("k"), QString::fromUtf8("ä€")}} << QString::fromUtf8(R"({"k":"ä€"})");
    QTest::newRow("empty object") << QJsonObject() << "{}";
}

void TstMessageObject::toCompactJson()
{
    QFETCH(QJsonObject, input);
    QFETCH(QString, expected);

    // Filled beforehand so that a result appended to the old text, rather than replacing it, would
    // fail the comparison.
    QString text = QStringLiteral("before");
    QVERIFY(::toCompactJson(input, text));
    QCOMPARE(text, expected);
}

// Anything that does not yield an add_data object gives an empty result, so a caller cannot tell
// absent, malformed and empty add_data apart.
void TstMessageObject::getAddData_data()
{
    QTest::addColumn<QString>("inbound");
    QTest::addColumn<QJsonObject>("expected");

    QTest::newRow("no add_data") << R"({"func":"Delete","data":{}})" << QJsonObject();
    QTest::newRow("add_data a string") << R"({"func":"Delete","add_data":"7"})" << QJsonObject();
    QTest::newRow("add_data an array") << R"({"add_data":[{"ThreatId":7}]})" << QJsonObject();
    QTest::newRow("not JSON") << "Delete 7" << QJsonObject();
    // Neither 7 nor 8 is picked: a repeated key discards the whole text, in line with
    // parseJsonObject.
    QTest::newRow("repeated key") << R"({"add_data":{"ThreatId":7},"add_data":{"ThreatId":8}})"
                                  << QJsonObject();
    // Only a top-level object is searched; an add_data inside an array element is not found.
    QTest::newRow("top-level array") << R"([{"add_data":{"ThreatId":7}}])" << QJsonObject();
    QTest::newRow("empty text") << QString() << QJsonObject();
    QTest::newRow("nested object")
        << R"({"dst":"BITDEFENDER_PW","func":"Restore","add_data":{"ThreatId":12,"Path":"C:\\q\\a.exe"}})"
        << object(R"({"Path":"C:\\q\\a.exe","ThreatId":12})");
    QTest::newRow("empty nested object") << R"({"add_data":{}})" << QJsonObject();
}

void TstMessageObject::getAddData()
{
    QFETCH(QString, inbound);
    QFETCH(QJsonObject, expected);

    QCOMPARE(::getAddData(inbound), expected);
}

// Supplies a main with a QCoreApplication, so the tests run without a display. The moc output is
// included after the class because Q_OBJECT is used in a source file and the generated code needs
// the full definition.
QTEST_GUILESS_MAIN(TstMessageObject)
#include "tst_messageobject.moc"
