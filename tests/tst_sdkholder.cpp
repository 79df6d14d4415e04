#include "sdkholder.h"
#include "testplatform.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

const QString kStandInPath = QStringLiteral(VELTRANO_EPSDK_PATH);
const QString kFixturesDir = QStringLiteral(VELTRANO_SDK_FIXTURES_DIR);

// Every fixture has the same file name and differs by folder: "reporter" gives
// <fixtures>/reporter/epsdk.dll.
QString fixturePath(const char *folder)
{
    return kFixturesDir + QLatin1Char('/') + QLatin1String(folder) + QStringLiteral("/epsdk.dll");
}

// Keeps null apart from empty: a null pointer gives a null array, "" an empty one that is not
// null. The "null texts" row depends on it. The bytes are copied, so a record does not rely on the
// SDK's buffer.
QByteArray text(const char *p)
{
    return p != nullptr ? QByteArray(p) : QByteArray();
}

// Records every notification; optionally throws from it or lingers in it, and notes any overlap.
class RecordingTarget : public bd::epsdk::Integration::INotifications
{
public:
    // One OnRan call as it arrived, with the thread that made it.
    struct Ran
    {
        QByteArray context;
        int error;
        QByteArray result;
        Qt::HANDLE thread;
    };

    // This flag and bLinger are plain bools read on the SDK's threads, so a test sets them before
    // it publishes the target.
    bool bThrow = false;
    bool bLinger = false;
    std::atomic<bool> bOverlap{false};

    // Records first and throws last, so an event counts even when it is then rejected. leave()
    // comes before the throw; otherwise nInside would stay above zero and every later call would
    // look like an overlap.
    void OnProductEvent(const char *name, const char *data) override
    {
        enter();
        {
            std::lock_guard<std::mutex> locker(mutex);
            events.append(qMakePair(text(name), text(data)));
            eventThreads.insert(QThread::currentThreadId());
        }
        leave();
        if (bThrow)
            throw std::runtime_error("product event rejected");
    }

    // Throws an int, not a std::exception, so a holder that catches only the standard types would
    // let it through.
    void OnRan(const char *batchContext, int error, const char *result) override
    {
        enter();
        {
            std::lock_guard<std::mutex> locker(mutex);
            runs.append(Ran{text(batchContext), error, text(result), QThread::currentThreadId()});
        }
        leave();
        if (bThrow)
            throw 42;
    }

    int eventCount() const
    {
        std::lock_guard<std::mutex> locker(mutex);
        return events.size();
    }

    int runCount() const
    {
        std::lock_guard<std::mutex> locker(mutex);
        return runs.size();
    }

    // Guards events, eventThreads and runs, which SDK threads fill while the test thread polls.
    // Mutable so that the const counters can lock it. It is not recursive: a test that holds it
    // must not call eventCount() or runCount().
    mutable std::mutex mutex;
    QList<QPair<QByteArray, QByteArray>> events;
    QSet<Qt::HANDLE> eventThreads;
    QList<Ran> runs;

private:
    std::atomic<int> nInside{0};

    // fetch_add returns the count before the call: 0 means this thread is alone, 1 or more that
    // another is still inside. It runs outside the mutex on purpose, since that lock would line
    // the threads up and hide a missing one in the holder.
    void enter()
    {
        if (nInside.fetch_add(1) != 0)
            bOverlap = true;
        // Stretches each call so that threads which are not serialised are likely to meet.
        if (bLinger)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    void leave() { nInside.fetch_sub(1); }
};

// Runs a synchronous command on the loaded instance; returns the code and the result text.
int runSync(SdkHolder &holder, const char *command, QByteArray &result)
{
    // Goes straight to the instance and not through holder.runSync(). On an error code the result
    // is emptied, so nothing of an earlier command remains in it.
    char *out = nullptr;
    const int rc = holder.pInstance->RunSync(command, &out, SdkRunSyncTimeout);
    result = rc == 0 ? QByteArray(out) : QByteArray();
    return rc;
}

// The number of callbacks the library says it made, whether or not a target got them. A missing
// field or unreadable text gives -1, which matches no expected count.
int delivered(const QByteArray &result)
{
    return QJsonDocument::fromJson(result).object().value(QStringLiteral("delivered")).toInt(-1);
}

} // namespace

class TstSdkHolder : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test and data row. The variable has to be set before a library is loaded,
    // and the new folder means that each trace starts empty.
    void init();
    void cleanup();

    void loadFailures_data();
    void loadFailures();
    void lifecycleAsTheSdkSeesIt();
    void reloadStartsFromNothing();
    void notificationsWaitForPublication();
    void asyncRunForwardedUnchanged_data();
    void asyncRunForwardedUnchanged();
    void exceptionsStopAtTheHolder();
    void concurrentCallbacksAreSerialised();
    void noCallbackAfterUnload();
    void lateCallbacksReachNothing();
    void callbackWithoutLiveHolderIsIgnored();
    void instanceBuiltInC();

private:
    std::unique_ptr<QTemporaryDir> tempDir;
    QString qsTracePath;

    QStringList traceLines() const;
};

void TstSdkHolder::init()
{
    tempDir.reset(new QTemporaryDir);
    QVERIFY(tempDir->isValid());
    qsTracePath = tempDir->filePath(QStringLiteral("epsdk-trace.txt"));
    qputenv("VELTRANO_EPSDK_TRACE", QFile::encodeName(qsTracePath));
}

// By now the test's local holder is destroyed, so its library has written its last line and the
// folder can go.
void TstSdkHolder::cleanup()
{
    qunsetenv("VELTRANO_EPSDK_TRACE");
    tempDir.reset();
}

QStringList TstSdkHolder::traceLines() const
{
    QFile file(qsTracePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringList();
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // The newline at the end of the file leaves one empty piece after the split; a null QString
    // compares equal to it.
    lines.removeAll(QString());
    return lines;
}

void TstSdkHolder::loadFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("expectedCode");
    // The first two rows fail before there is a module. In the others the file loads and a later
    // step fails, and the holder then keeps the module until unload().
    QTest::addColumn<bool>("libraryStaysLoaded");

    QTest::newRow("file missing") << fixturePath("nosuchfolder") << 126 << false;
    QTest::newRow("not a module") << fixturePath("notamodule") << 193 << false;
    QTest::newRow("no EPSDK_GetInstance") << fixturePath("nogetinstance") << 87 << true;
    QTest::newRow("no EPSDK_ReleaseInstance") << fixturePath("norelease") << 87 << true;
    QTest::newRow("EPSDK_GetInstance fails") << fixturePath("getinstancefails") << 1234 << true;
    QTest::newRow("EPSDK_GetInstance gives no instance") << fixturePath("noinstance") << 5023 << true;
}

void TstSdkHolder::loadFailures()
{
    QFETCH(QString, path);
    QFETCH(int, expectedCode);
    QFETCH(bool, libraryStaysLoaded);

    SdkHolder holder;
    const QByteArray bytes = QFile::encodeName(path);
    QElapsedTimer timer;
    // Started directly before the call, so that the 500 ms below measure loadSdk() alone.
    timer.start();
    QCOMPARE(holder.loadSdk(bytes.constData()), expectedCode);
    // The pause comes before the first loading call, so even a missing file takes it.
    QVERIFY2(timer.elapsed() >= 500, qPrintable(QString::number(timer.elapsed())));

    QVERIFY(holder.pInstance == nullptr);
    QCOMPARE(holder.hModule != nullptr, libraryStaysLoaded);
    QCOMPARE(isModuleLoaded(path), libraryStaysLoaded);

    // Unloading must also work after a failed load, both with a module and without one.
    holder.unload();
    QVERIFY(holder.hModule == nullptr);
    QVERIFY(!isModuleLoaded(path));
}

void TstSdkHolder::lifecycleAsTheSdkSeesIt()
{
    const QByteArray path = QFile::encodeName(kStandInPath);
    // Kept as text outside the block, because the holder no longer exists when the trace is
    // compared.
    QString qsHolderAddress;
    {
        SdkHolder holder;
        QCOMPARE(holder.loadSdk(path.constData()), 0);
        QVERIFY(holder.pInstance != nullptr);
        QVERIFY(isModuleLoaded(kStandInPath));
        QCOMPARE(holder.callbacks.cbSize, 24);
        QVERIFY(holder.callbacks.pfnOnProductEvent == &forwardProductEvent);
        QVERIFY(holder.callbacks.pfnOnRan == &forwardRan);
        // Written the way the trace prints it, 0x and lower-case hex digits, so the expected line
        // can be compared as a whole. It shows that the holder registers its own address as the
        // context.
        qsHolderAddress = QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(&holder), 16);

        QByteArray result;
        QCOMPARE(runSync(holder, R"({"op":"echo","result":{"k":"v"}})", result), 0);
        QCOMPARE(result, QByteArray(R"({"k":"v"})"));
    }
    // Nothing called unload(): leaving the block destroyed the holder, and that took the library
    // out.
    QVERIFY(!isModuleLoaded(kStandInPath));

    // The callbacks are withdrawn and the instance released before the library goes.
    const QStringList expected{
        QStringLiteral("GetInstance"),
        QStringLiteral("RegisterCallbacks cbSize=24 context=") + qsHolderAddress,
        QStringLiteral(R"(RunSync timeout=15000 command={"op":"echo","result":{"k":"v"}})"),
        QStringLiteral("UnregisterCallbacks"),
        QStringLiteral("ReleaseInstance"),
        QStringLiteral("Unloaded"),
    };
    QCOMPARE(traceLines(), expected);
}

void TstSdkHolder::reloadStartsFromNothing()
{
    const QByteArray path = QFile::encodeName(kStandInPath);
    SdkHolder holder;
    QCOMPARE(holder.loadSdk(path.constData()), 0);
    // Loads again with no unload() between; the holder has to clear the first load away itself.
    QCOMPARE(holder.loadSdk(path.constData()), 0);
    QVERIFY(holder.pInstance != nullptr);

    QStringList lines = traceLines();
    // Keeps only the first word of each line, since the rest holds an address: "RegisterCallbacks
    // cbSize=24 context=0x..." becomes "RegisterCallbacks".
    for (QString &line : lines)
        line = line.section(QLatin1Char(' '), 0, 0);
    // The first library is gone completely before the second GetInstance, and the second is still
    // in use, so no closing lines follow.
    const QStringList expected{
        QStringLiteral("GetInstance"),
        QStringLiteral("RegisterCallbacks"),
        QStringLiteral("UnregisterCallbacks"),
        QStringLiteral("ReleaseInstance"),
        QStringLiteral("Unloaded"),
        QStringLiteral("GetInstance"),
        QStringLiteral("RegisterCallbacks"),
    };
    QCOMPARE(lines, expected);

    // A failed reload leaves nothing of the earlier library behind.
    QCOMPARE(holder.loadSdk(QFile::encodeName(fixturePath("nosuchfolder")).constData()), 126);
    QVERIFY(holder.pInstance == nullptr);
    QVERIFY(holder.hModule == nullptr);
    QVERIFY(!isModuleLoaded(kStandInPath));
}

void TstSdkHolder::notificationsWaitForPublication()
{
    SdkHolder holder;
    QCOMPARE(holder.loadSdk(QFile::encodeName(kStandInPath).constData()), 0);
    RecordingTarget target;

    // The SDK hands these to the holder, which has nowhere to send them yet.
    QByteArray result;
    QCOMPARE(runSync(holder, R"({"op":"events","threads":2,"count":5,"name":"early"})", result), 0);
    // Two threads with five events each make 10 calls into the holder, although no target exists
    // for them.
    QCOMPARE(delivered(result), 10);
    QCOMPARE(target.eventCount(), 0);

    holder.publish(&target);
    QVERIFY(holder.pNotifications == &target);
    QCOMPARE(runSync(holder, R"({"op":"events","threads":2,"count":5,"name":"late"})", result), 0);
    QCOMPARE(delivered(result), 10);
    // Ten and not twenty: early events are dropped, not stored for a later target. The names
    // checked below confirm which ten came.
    QCOMPARE(target.eventCount(), 10);
    for (const auto &event : qAsConst(target.events))
        QCOMPARE(event.first, QByteArray("late"));
}

void TstSdkHolder::asyncRunForwardedUnchanged_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("batchContext");
    QTest::addColumn<QByteArray>("expectedContext");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<QByteArray>("expectedResult");

    QTest::newRow("result") << QByteArray(R"({"op":"echo","result":{"k":"v"},"delay":20})")
                            << QByteArray("c1") << QByteArray("c1") << 0 << QByteArray(R"({"k":"v"})");
    // The command names a context of its own, so "other" must arrive and not the "main_context"
    // passed to RunAsync; a holder that filled in the caller's context would fail here. The
    // negative code must keep its sign.
    QTest::newRow("negative error, other context")
        << QByteArray(R"({"op":"fail","code":-3,"result":"done","context":"other"})")
        << QByteArray("main_context") << QByteArray("other") << -3 << QByteArray("done");
    // A null array stands for a null pointer on the way in and on the way out.
    QTest::newRow("null texts") << QByteArray(R"({"op":"fail","code":5})") << QByteArray() << QByteArray()
                                << 5 << QByteArray();
}

void TstSdkHolder::asyncRunForwardedUnchanged()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, batchContext);
    QFETCH(QByteArray, expectedContext);
    QFETCH(int, expectedError);
    QFETCH(QByteArray, expectedResult);

    SdkHolder holder;
    QCOMPARE(holder.loadSdk(QFile::encodeName(kStandInPath).constData()), 0);
    RecordingTarget target;
    holder.publish(&target);

    // constData() of a null array points to an empty string, so the null pointer has to be passed
    // explicitly.
    const char *pContext = batchContext.isNull() ? nullptr : batchContext.constData();
    QCOMPARE(holder.pInstance->RunAsync(command.constData(), pContext), 0);
    // RunAsync returns before the run is reported, hence the polling.
    QTRY_COMPARE(target.runCount(), 1);

    std::lock_guard<std::mutex> locker(target.mutex);
    const RecordingTarget::Ran &ran = target.runs.first();
    QCOMPARE(ran.context, expectedContext);
    // The comparison above treats null and empty as equal; only this one shows that a null did not
    // turn into "". The same goes for the result below.
    QCOMPARE(ran.context.isNull(), expectedContext.isNull());
    QCOMPARE(ran.error, expectedError);
    QCOMPARE(ran.result, expectedResult);
    QCOMPARE(ran.result.isNull(), expectedResult.isNull());
    QVERIFY(ran.thread != QThread::currentThreadId());
}

void TstSdkHolder::exceptionsStopAtTheHolder()
{
    SdkHolder holder;
    QCOMPARE(holder.loadSdk(QFile::encodeName(kStandInPath).constData()), 0);
    RecordingTarget target;
    target.bThrow = true;
    holder.publish(&target);

    // An exception reaching the SDK's threads would end the process.
    QByteArray result;
    QCOMPARE(runSync(holder, R"({"op":"events","threads":4,"count":10})", result), 0);
    QCOMPARE(delivered(result), 40);
    QCOMPARE(holder.pInstance->RunAsync(R"({"op":"echo"})", "c1"), 0);
    QTRY_COMPARE(target.runCount(), 1);

    // The lock was left on the exception path: other threads still get in.
    QCOMPARE(runSync(holder, R"({"op":"events","threads":4,"count":10})", result), 0);
    QCOMPARE(target.eventCount(), 80);
    // Each notification lost to an exception is counted, by kind.
    QCOMPARE(holder.eventsFailed.total(), quint64(80));
    QCOMPARE(holder.runResultsFailed.total(), quint64(1));
}

void TstSdkHolder::concurrentCallbacksAreSerialised()
{
    SdkHolder holder;
    QCOMPARE(holder.loadSdk(QFile::encodeName(kStandInPath).constData()), 0);
    RecordingTarget target;
    target.bLinger = true;
    holder.publish(&target);

    // These two numbers repeat the threads and count in the command below, so change them
    // together.
    const int nThreads = 8;
    const int nCount = 100;
    QByteArray result;
    QCOMPARE(runSync(holder, R"({"op":"events","threads":8,"count":100})", result), 0);
    QCOMPARE(delivered(result), nThreads * nCount);

    QVERIFY(!target.bOverlap);
    std::lock_guard<std::mutex> locker(target.mutex);
    QCOMPARE(target.events.size(), nThreads * nCount);
    // Without at least two delivering threads, the absence of overlap above would prove nothing.
    QVERIFY(target.eventThreads.size() > 1);
    // Every event arrives once, in its thread's order.
    QMap<int, int> nextSeq;
    for (const auto &event : qAsConst(target.events)) {
        const QJsonObject data = QJsonDocument::fromJson(event.second).object();
        const int t = data.value(QStringLiteral("t")).toInt(-1);
        const int seq = data.value(QStringLiteral("seq")).toInt(-1);
        QVERIFY2(t >= 0 && t < nThreads, event.second.constData());
        // A thread not seen yet starts at 0. If thread 3 has sent 0 and 1, only 2 is accepted
        // next: a repeated 1 or a skipped 2 fails.
        QCOMPARE(seq, nextSeq.value(t, 0));
        nextSeq[t] = seq + 1;
    }
    // Catches events lost at the end of a thread's row, which the order check cannot see: each
    // counter must have reached 100.
    for (int t = 0; t < nThreads; ++t)
        QCOMPARE(nextSeq.value(t), nCount);
}

void TstSdkHolder::noCallbackAfterUnload()
{
    SdkHolder holder;
    QCOMPARE(holder.loadSdk(QFile::encodeName(kStandInPath).constData()), 0);
    RecordingTarget target;
    holder.publish(&target);

    // Two runs that unload() has to cut off: one reports only after its 200 ms delay, the other
    // sends up to four million events.
    QCOMPARE(holder.pInstance->RunAsync(R"({"op":"echo","delay":200})", "late"), 0);
    QCOMPARE(holder.pInstance->RunAsync(R"({"op":"events","threads":4,"count":1000000})", "flood"), 0);
    // Makes sure that the flood is under way, so that unload() meets callbacks in progress.
    QTRY_VERIFY(target.eventCount() > 0);

    holder.unload();
    QVERIFY(holder.pInstance == nullptr);
    QVERIFY(!isModuleLoaded(kStandInPath));
    // Counted after unload() has returned; events that came in while it ran are allowed.
    const int nEvents = target.eventCount();

    // Past the delayed run's due time nothing more has come. A fixed wait, since it shows that something
    // does not happen.
    QTest::qWait(400);
    QCOMPARE(target.eventCount(), nEvents);
    // Neither the delayed run nor the interrupted flood may report its end.
    QCOMPARE(target.runCount(), 0);
    // The target was withdrawn before the callbacks were.
    QVERIFY(holder.pNotifications == nullptr);
}

// An SDK that keeps calling back after UnregisterCallbacks, up to its release: the target was withdrawn
// before, so none of those calls reaches it.
void TstSdkHolder::lateCallbacksReachNothing()
{
    SdkHolder holder;
    QCOMPARE(holder.loadSdk(QFile::encodeName(fixturePath("reporter")).constData()), 0);
    RecordingTarget target;
    holder.publish(&target);
    QByteArray result;
    // Shows that the path to the target works, so that the single event counted below is not
    // merely the sign of a dead link.
    QCOMPARE(runSync(holder, "event|in time|{}", result), 0);
    QCOMPARE(runSync(holder, "late|200", result), 0);

    holder.unload();
    QVERIFY(!isModuleLoaded(fixturePath("reporter")));
    std::lock_guard<std::mutex> locker(target.mutex);
    QCOMPARE(target.events.size(), 1);
    QCOMPARE(target.events.first().first, QByteArray("in time"));
}

// A callback whose context is no holder that exists, as an SDK thread that outlives the holder would make
// it: the forwarders return without touching the context.
void TstSdkHolder::callbackWithoutLiveHolderIsIgnored()
{
    // Created with new so that it can be destroyed in mid-test while its address is still at hand.
    auto *pHolder = new SdkHolder;
    QCOMPARE(pHolder->loadSdk(QFile::encodeName(fixturePath("reporter")).constData()), 0);
    RecordingTarget target;
    pHolder->publish(&target);
    // Kept as the SDK keeps it: an address the compiler cannot follow.
    void *volatile pGone = pHolder;
    delete pHolder;
    // The forwarders are called directly, as the SDK would call them, with the address of a holder
    // that is gone. They must recognise this from the address alone, as reading the object would
    // touch freed memory.
    forwardProductEvent(pGone, "after", "{}");
    forwardRan(pGone, "after", 0, "{}");

    // Never a holder: read as one, its bytes would make a target of garbage.
    alignas(SdkHolder) unsigned char notAHolder[sizeof(SdkHolder)];
    // The buffer has a holder's size and alignment, and the fill makes every pointer read from it
    // non-null, so a forwarder that used it would not be saved by a null check.
    std::memset(notAHolder, 0xab, sizeof notAHolder);
    forwardProductEvent(notAHolder, "stranger", "{}");
    forwardRan(notAHolder, "stranger", 0, "{}");
    QCOMPARE(target.eventCount(), 0);
    QCOMPARE(target.runCount(), 0);
}

// An instance whose table comes from a C compiler: the calls through it run, and report, under the
// sanitizers' checks as well.
void TstSdkHolder::instanceBuiltInC()
{
    const QString path = fixturePath("cinstance");
    if (!QFile::exists(path))
        QSKIP("no C-built fixture in this build");
    SdkHolder holder;
    QCOMPARE(holder.loadSdk(QFile::encodeName(path).constData()), 0);
    RecordingTarget target;
    holder.publish(&target);
    char *out = nullptr;
    // Uses the holder's own runSync() and runAsync(), unlike the other tests, which call the
    // instance.
    QCOMPARE(holder.runSync("anything", &out), 0);
    QCOMPARE(QByteArray(out), QByteArray(R"({"c":1})"));
    QCOMPARE(holder.runAsync("anything", "ctx"), 0);
    // Checked without waiting: this fixture reports before runAsync() returns.
    QCOMPARE(target.runCount(), 1);
    QCOMPARE(target.runs.first().context, QByteArray("ctx"));
    holder.unload();
    QVERIFY(!isModuleLoaded(path));
}

QTEST_GUILESS_MAIN(TstSdkHolder)
#include "tst_sdkholder.moc"
