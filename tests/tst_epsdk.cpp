#include "sdkholder.h"
#include "testplatform.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <mutex>

// The stand-in SDK's command language, as tests and the demo use it.

namespace {

// The lock is needed because the "events" command takes a number of threads, so notifications may
// arrive on threads other than the one that reads the log.
class EventLog : public bd::epsdk::Integration::INotifications
{
public:
    void OnProductEvent(const char *name, const char *data) override
    {
        // QByteArray copies both texts here, so the log does not depend on the SDK's pointers
        // after the call.
        std::lock_guard<std::mutex> locker(mutex);
        events.append(qMakePair(QByteArray(name), QByteArray(data)));
    }

    // Run results are ignored: the commands here go through RunSync, which hands its result
    // straight to the caller.
    void OnRan(const char *, int, const char *) override {}

    // Copies and clears under one lock, so an event arriving meanwhile is neither lost nor
    // returned twice. Calling it and ignoring the result is how the tests empty the log.
    QList<QPair<QByteArray, QByteArray>> taken()
    {
        std::lock_guard<std::mutex> locker(mutex);
        QList<QPair<QByteArray, QByteArray>> copy = events;
        events.clear();
        return copy;
    }

private:
    std::mutex mutex;
    // In order of arrival, which the quarantine test compares with the order of the ThreatIds.
    QList<QPair<QByteArray, QByteArray>> events;
};

// Text that does not parse, or whose top level is an array, gives an empty object; a member read
// from it then falls back to its default, such as 0 for toInt().
QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// Qt Test runs the slots in the order declared on this one instance, so whatever a test leaves in
// the holder or the log is seen by the next.
class TstEpsdk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void runSync_data();
    void runSync();
    void timeoutShorterThanDelay();
    void bigResultHasTheGivenSize();
    void bigTextForms_data();
    void bigTextForms();
    void scannerQuarantineRoundTrip();
    void nothingIsReportedOnceUnregistered();

private:
    SdkHolder holder;
    EventLog log;

    int run(const QByteArray &command, QByteArray &result, int32_t timeout = SdkRunSyncTimeout);
};

void TstEpsdk::initTestCase()
{
    QCOMPARE(holder.loadSdk(QFile::encodeName(QStringLiteral(VELTRANO_EPSDK_PATH)).constData()), 0);
    holder.publish(&log);
}

void TstEpsdk::cleanupTestCase()
{
    holder.unload();
}

// A null command has to be turned into nullptr by hand, since constData() of a null QByteArray
// points to an empty string. The out pointer starts as null, so a call that sets no text yields a
// null result rather than an empty one.
int TstEpsdk::run(const QByteArray &command, QByteArray &result, int32_t timeout)
{
    char *out = nullptr;
    const int rc = holder.pInstance->RunSync(command.isNull() ? nullptr : command.constData(), &out, timeout);
    result = out != nullptr ? QByteArray(out) : QByteArray();
    return rc;
}

void TstEpsdk::runSync_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("expectedCode");
    QTest::addColumn<QByteArray>("expectedResult");

    QTest::newRow("echo") << QByteArray(R"({"op":"echo"})") << 0 << QByteArray(R"({"ok":1})");
    QTest::newRow("echo text") << QByteArray(R"({"op":"echo","result":"done"})") << 0 << QByteArray("done");
    QTest::newRow("echo JSON, re-rendered")
        << QByteArray(R"( { "result" : {"a": [1, 2.5, -3e2, true, null, "q\"b\\"]}, "op" : "echo" } )") << 0
        << QByteArray(R"({"a":[1,2.5,-300,true,null,"q\"b\\"]})");
    // Expected texts are compared as bytes: parsing them into a QJsonObject, which sorts its keys,
    // would hide the order of the members.
    QTest::newRow("echo JSON, members in the order read")
        << QByteArray(R"({"op":"echo","result":{"z":1,"a":2,"m":{"y":3,"b":4}}})") << 0
        << QByteArray(R"({"z":1,"a":2,"m":{"y":3,"b":4}})");
    QTest::newRow("echo JSON, a repeated key keeps its place and the last value")
        << QByteArray(R"({"op":"echo","result":{"k":1,"j":2,"k":{"x":3},"i":4,"k":5}})") << 0
        << QByteArray(R"({"k":5,"j":2,"i":4})");
    QTest::newRow("repeated op, the last one runs")
        << QByteArray(R"({"op":"fail","op":"echo"})") << 0 << QByteArray(R"({"ok":1})");
    QTest::newRow("echo escapes to UTF-8") << QByteArray(R"({"op":"echo","result":"\u00e9\ud83d\ude00\n"})")
                                           << 0 << QByteArray("\xc3\xa9\xf0\x9f\x98\x80\n");
    QTest::newRow("fail") << QByteArray(R"({"op":"fail","code":1234})") << 1234 << QByteArray();
    // The "result" member must not leak into the output of a failed command.
    QTest::newRow("fail negative") << QByteArray(R"({"op":"fail","code":-3,"result":"x"})") << -3
                                   << QByteArray();
    QTest::newRow("fail default") << QByteArray(R"({"op":"fail"})") << 1 << QByteArray();
    QTest::newRow("unknown op") << QByteArray(R"({"op":"frobnicate"})") << 1 << QByteArray();
    // Code 13 is expected whenever the text is not exactly one JSON object with a textual "op", so
    // valid JSON in the form of an array counts too.
    QTest::newRow("not JSON") << QByteArray("op=echo") << 13 << QByteArray();
    QTest::newRow("trailing garbage") << QByteArray(R"({"op":"echo"} x)") << 13 << QByteArray();
    QTest::newRow("array") << QByteArray(R"([{"op":"echo"}])") << 13 << QByteArray();
    QTest::newRow("no op") << QByteArray(R"({"result":1})") << 13 << QByteArray();
    QTest::newRow("op not a text") << QByteArray(R"({"op":7})") << 13 << QByteArray();
    QTest::newRow("null command") << QByteArray() << 87 << QByteArray();
    QTest::newRow("bad member") << QByteArray(R"({"op":"big","size":"large"})") << 87 << QByteArray();
    QTest::newRow("size below minimum") << QByteArray(R"({"op":"big","size":10})") << 87 << QByteArray();
    // The wrapper {"data":""} takes 11 bytes, so size 15 leaves 4, filled by two copies of the
    // two-byte character. Size 14 in the next row leaves 3, which no whole number of fills can
    // make up, and size 10 above is less than the wrapper alone.
    QTest::newRow("big, fill") << QByteArray(R"({"op":"big","size":15,"fill":"\u00e9"})") << 0
                               << QByteArray("{\"data\":\"\xc3\xa9\xc3\xa9\"}");
    QTest::newRow("big, size not whole fills")
        << QByteArray(R"({"op":"big","size":14,"fill":"\u00e9"})") << 87 << QByteArray();
    QTest::newRow("negative delay") << QByteArray(R"({"op":"echo","delay":-1})") << 87 << QByteArray();
    QTest::newRow("unknown task") << QByteArray(R"({"op":"RunScanTask","TaskId":99})") << 1168
                                  << QByteArray();
    QTest::newRow("unknown threat") << QByteArray(R"({"op":"Delete","ThreatId":99})") << 1168 << QByteArray();
    QTest::newRow("files not texts") << QByteArray(R"({"op":"scan","files":[1]})") << 87 << QByteArray();
}

void TstEpsdk::runSync()
{
    QFETCH(QByteArray, command);
    QFETCH(int, expectedCode);
    QFETCH(QByteArray, expectedResult);

    QByteArray result;
    QCOMPARE(run(command, result), expectedCode);
    // A null and an empty QByteArray compare equal, so the rows without a result accept either.
    QCOMPARE(result, expectedResult);
}

void TstEpsdk::timeoutShorterThanDelay()
{
    QByteArray result;
    QCOMPARE(run(R"({"op":"echo","delay":60000})", result, 10), 1460);
    // Stricter than comparing with QByteArray(), which an empty text would also satisfy: no text
    // at all may be handed out.
    QVERIFY(result.isNull());
}

void TstEpsdk::bigResultHasTheGivenSize()
{
    QByteArray result;
    QCOMPARE(run(R"({"op":"big","size":16777216})", result), 0);
    QCOMPARE(result.size(), 16777216);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(result, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    // The 11 bytes of the wrapper are taken off; the default fill is one byte for each character,
    // so characters and bytes agree.
    QCOMPARE(document.object().value(QStringLiteral("data")).toString().size(), 16777216 - 11);
}

// Each row holds only the members that vary, which bigTextForms() splices into three commands:
// ordinary, mapped and sent as an event.
void TstEpsdk::bigTextForms_data()
{
    QTest::addColumn<QByteArray>("members");

    // Across the end of the run that a mapped text repeats (2 MiB for each byte of the fill).
    QTest::newRow("x") << QByteArray(R"("size":4194315)");
    // 8388619 is 11 bytes of wrapper and 8 MiB of text, or 4194304 two-byte fills; the next row is
    // 11 bytes and 6 MiB, or 2097152 three-byte fills. A new size must also leave a multiple of
    // the fill's length, or the command is refused with 87.
    QTest::newRow("two-byte fill") << QByteArray(R"("size":8388619,"fill":"\u0080")");
    QTest::newRow("three-byte fill, odd run") << QByteArray(R"("size":6291467,"fill":"\u20ac")");
}

// A mapped text is the same text as the one built in memory, and either can come as a product event.
void TstEpsdk::bigTextForms()
{
    QFETCH(QByteArray, members);

    QByteArray ordinary;
    QCOMPARE(run(R"({"op":"big",)" + members + '}', ordinary), 0);
    QJsonParseError error;
    QJsonDocument::fromJson(ordinary, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);

    QByteArray mapped;
    // Kept aside because the code to expect is known only after the test has tried a mapping
    // itself.
    const int rc = run(R"({"op":"big","mapped":true,)" + members + '}', mapped);
    // Where the tests cannot map such a text, the stand-in cannot either (Windows): ERROR_NOT_SUPPORTED.
    const bool bMapping = !mappedText(1, QLatin1Char('x')).isNull();
    QCOMPARE(rc, bMapping ? 0 : 50);
    if (bMapping) {
        QVERIFY(mapped == ordinary);
    }

    log.taken();
    QByteArray result;
    QCOMPARE(run(R"({"op":"big","event":"e",)" + members + '}', result), 0);
    QCOMPARE(result, QByteArray(R"({"ok":1})"));
    // Read without waiting, so the event must have been delivered before RunSync returns.
    const QList<QPair<QByteArray, QByteArray>> events = log.taken();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.first().first, QByteArray("e"));
    QVERIFY(events.first().second == ordinary);
}

void TstEpsdk::scannerQuarantineRoundTrip()
{
    log.taken();
    QByteArray result;
    QCOMPARE(run(R"({"op":"CreateScanTask","files":["a.txt","EICAR.com","my-virus.exe"]})", result), 0);
    const int nTaskId = object(result).value(QStringLiteral("TaskId")).toInt();
    // Also catches a missing TaskId, which would read as 0.
    QVERIFY(nTaskId > 0);

    QCOMPARE(run(QByteArray(R"({"op":"RunScanTask","TaskId":)") + QByteArray::number(nTaskId) + '}', result),
             0);
    const QJsonObject scanned = object(result);
    QCOMPARE(scanned.value(QStringLiteral("scanned")).toInt(), 3);
    QCOMPARE(scanned.value(QStringLiteral("detected")).toInt(), 2);
    const QJsonArray threatIds = scanned.value(QStringLiteral("ThreatIds")).toArray();
    QCOMPARE(threatIds.size(), 2);

    const auto events = log.taken();
    QCOMPARE(events.size(), 2);
    QStringList files;
    // Event i must belong to ThreatIds[i]; the two size checks above keep both indexes in range.
    for (int i = 0; i < events.size(); ++i) {
        QCOMPARE(events[i].first, QByteArray("ThreatDetected"));
        const QJsonObject data = object(events[i].second);
        QCOMPARE(data.value(QStringLiteral("ThreatId")).toInt(), threatIds[i].toInt());
        QCOMPARE(data.value(QStringLiteral("TaskId")).toInt(), nTaskId);
        files << data.value(QStringLiteral("file")).toString();
    }
    QCOMPARE(files, QStringList({QStringLiteral("EICAR.com"), QStringLiteral("my-virus.exe")}));

    QCOMPARE(run(R"({"op":"ListQuarantine"})", result), 0);
    QCOMPARE(object(result).value(QStringLiteral("items")).toArray().size(), 2);

    const QByteArray first = QByteArray::number(threatIds[0].toInt());
    const QByteArray second = QByteArray::number(threatIds[1].toInt());
    QCOMPARE(run(R"({"op":"Delete","ThreatId":)" + first + '}', result), 0);
    QCOMPARE(result, R"({"ok":1,"ThreatId":)" + first + '}');
    // The first Delete took the threat out, so its identifier is now as unknown as one never
    // issued.
    QCOMPARE(run(R"({"op":"Delete","ThreatId":)" + first + '}', result), 1168);
    // Identifiers given as texts, as a service may send them.
    QCOMPARE(run(R"({"op":"Restore","ThreatId":")" + second + "\"}", result), 0);
    // The identifier went in as a text but comes back as a number.
    QCOMPARE(result, R"({"ok":1,"ThreatId":)" + second + R"(,"file":"my-virus.exe"})");

    QCOMPARE(run(R"({"op":"ListQuarantine"})", result), 0);
    QCOMPARE(result, QByteArray(R"({"ok":1,"items":[]})"));
}

void TstEpsdk::nothingIsReportedOnceUnregistered()
{
    log.taken();
    QByteArray result;
    QCOMPARE(holder.pInstance->UnregisterCallbacks(&holder.callbacks), 0);
    QCOMPARE(run(R"({"op":"events","threads":3,"count":10})", result), 0);
    QCOMPARE(result, QByteArray(R"({"ok":1,"delivered":0})"));
    QCOMPARE(run(R"({"op":"info"})", result), 0);
    // The default of true makes a missing "registered" member fail the check instead of passing as
    // false.
    QCOMPARE(object(result).value(QStringLiteral("registered")).toBool(true), false);
    QVERIFY(log.taken().isEmpty());

    QCOMPARE(holder.pInstance->RegisterCallbacks(&holder.callbacks, &holder), 0);
    QCOMPARE(run(R"({"op":"events","threads":3,"count":10})", result), 0);
    // Three threads with 10 events each make 30, and the log must hold them all as soon as the
    // call returns.
    QCOMPARE(result, QByteArray(R"({"ok":1,"delivered":30})"));
    QCOMPARE(log.taken().size(), 30);
}

QTEST_GUILESS_MAIN(TstEpsdk)
#include "tst_epsdk.moc"
