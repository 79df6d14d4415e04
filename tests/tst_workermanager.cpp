/*
 * Drives a VeltranoWorkerManager with two recording workers that write their life-cycle calls to
 * one shared journal, and compares that journal with the expected sequence. LineUp builds the
 * registry, publishes it in the process context and registers the workers; the manager owns them,
 * so the raw pointers in LineUp end with it. Worker threads write to the journal as well as the
 * test thread, hence its mutex. A test that compares entries takes the journal first to drop those
 * of its preparation, then acts, then takes it again.
 */
#include "baseveltrano.h"
#include "bridgetexts.h"
#include "processcontext.h"
#include "workermanager.h"

#include <QMutex>
#include <QTest>
#include <QThread>

#include <atomic>
#include <climits>
#include <memory>

namespace {

// What the recording workers did, in order, from every thread.
class Journal
{
public:
    void add(const QString &entry)
    {
        QMutexLocker locker(&mutex);
        entries << entry;
    }
    QStringList take()
    {
        // Copying and clearing happen under one lock, so an entry added by another thread
        // meanwhile lands in this result or in the next one, but is never lost.
        QMutexLocker locker(&mutex);
        const QStringList result = entries;
        entries.clear();
        return result;
    }

private:
    QMutex mutex;
    QStringList entries;
};

Journal journal;
// Counts constructions rather than living workers, so that a worker built and thrown away again
// still shows.
std::atomic<int> nConstructed{0};

} // namespace

// Constructed by the registry as new T(5000, nullptr); the test names it after its key.
class RecordingWorker : public BaseVeltrano
{
    Q_OBJECT

public:
    RecordingWorker(int nInterval, QObject *parent)
        : BaseVeltrano(QStringLiteral("RECORDING"), parent, nInterval)
    {
        ++nConstructed;
    }
    // The entry is written before the base destructor runs, while qsKey still exists.
    ~RecordingWorker() override { journal.add(QStringLiteral("delete ") + qsKey); }

    // Call this once, right after addWorker: earlier entries would carry an empty key, and a
    // second call would journal each "finished" twice.
    void setKey(const QString &key)
    {
        qsKey = key;
        // The connection has no context object, so the lambda runs directly in the thread that
        // emits finished(). The entry is therefore written as the thread ends and needs no event
        // loop to deliver it.
        connect(workerThread, &QThread::finished,
                [this]() { journal.add(QStringLiteral("finished ") + qsKey); });
    }

    QThread *ownThread() const { return workerThread; }

    // Atomic because they are written on whichever thread runs the call and read by the test
    // thread.
    std::atomic<QThread *> helloThread{nullptr};
    std::atomic<QThread *> lookUpThread{nullptr};
    // A plain pointer suffices: the test reads it after a blocking call to lookUp() has returned,
    // which orders the write before the read.
    BaseVeltrano *lookedUp = nullptr;

public slots:
    void start() override
    {
        // Journaled before the base call, so the entry stands ahead of anything the started thread
        // causes.
        journal.add(QStringLiteral("start ") + qsKey);
        BaseVeltrano::start();
    }
    void stop() override
    {
        // The suffix tells on which thread stop() ran: "stop IPC_PW" on the worker's own thread,
        // "stop IPC_PW elsewhere" on another one.
        journal.add(QStringLiteral("stop ") + qsKey +
                    (QThread::currentThread() == workerThread ? "" : " elsewhere"));
        BaseVeltrano::stop();
    }
    void init() override
    {
        journal.add(QStringLiteral("init ") + qsKey);
        BaseVeltrano::init();
    }
    void sendHelloToMother() override
    {
        // The base version is not called; only the thread and the fact of the greeting are
        // recorded.
        helloThread = QThread::currentThread();
        journal.add(QStringLiteral("hello ") + qsKey);
    }
    // Looks a worker up through the process context, on this worker's thread.
    void lookUp(const QString &key)
    {
        lookedUp = ProcessContext::instance().workerManager->findWorker(key);
        lookUpThread = QThread::currentThread();
    }

private:
    QString qsKey;
};

// A second worker type, for asking addWorker for a key that a RecordingWorker already holds. It
// raises the same counter, so a needless construction of either type is noticed.
class OtherWorker : public BaseVeltrano
{
    Q_OBJECT

public:
    OtherWorker(int nInterval, QObject *parent) : BaseVeltrano(QStringLiteral("OTHER"), parent, nInterval)
    {
        ++nConstructed;
    }
};

namespace {

// The expected lists below spell these keys out as BITDEFENDER_PW and IPC_PW, so changing either
// constant makes the comparisons fail.
const QString bitdefenderKey = kAvKey;
const QString ipcKey = kIpcKey;

// A registry with the program's two keys, added in the program's order; stops and deletes everything at the
// end, so that a failing test never destroys a running thread.
struct LineUp
{
    LineUp()
    {
        ProcessContext::instance().workerManager = manager.get();
        // The IPC worker is added first although the expected start order begins with
        // BITDEFENDER_PW: the order must follow the keys, not the order of adding.
        ipc = manager->addWorker<RecordingWorker>(ipcKey);
        ipc->setKey(ipcKey);
        bitdefender = manager->addWorker<RecordingWorker>(bitdefenderKey);
        bitdefender->setKey(bitdefenderKey);
    }
    ~LineUp()
    {
        // Null when the test has already deleted the manager to see its "delete" entries.
        if (manager) {
            manager->stopWorkers();
        }
        ProcessContext::instance().workerManager = nullptr;
        // The manager is a member and is deleted after this body, so its workers' "delete" entries
        // come after this take() and are still in the journal when the next test begins.
        journal.take();
    }

    std::unique_ptr<VeltranoWorkerManager> manager = std::make_unique<VeltranoWorkerManager>();
    RecordingWorker *ipc = nullptr;
    RecordingWorker *bitdefender = nullptr;
};

void stopOne(RecordingWorker *pWorker)
{
    // Runs stop() on the worker's thread and waits for it. The thread must be serving events and
    // must not be the calling one, or this blocks forever; the caller therefore waits for
    // isReady() first.
    QMetaObject::invokeMethod(pWorker, "stop", Qt::BlockingQueuedConnection);
    pWorker->thread()->wait(ULONG_MAX);
}

} // namespace

class TstWorkerManager : public QObject
{
    Q_OBJECT

private slots:
    // Has to stay first, since Qt Test runs the slots in the order declared and this one compares
    // the journal without emptying it beforehand.
    void lifeCycleOrder();
    void findWorkerFromAWorkerThread_data();
    void findWorkerFromAWorkerThread();
    void broadcastHelloReachesRunningWorkers_data();
    void broadcastHelloReachesRunningWorkers();
    void startWorkersRefuses_data();
    void startWorkersRefuses();
    void stopWorkersWithWorkersNeverStarted_data();
    void stopWorkersWithWorkersNeverStarted();
    void duplicateKeyCreatesNothing();
};

void TstWorkerManager::lifeCycleOrder()
{
    LineUp lineUp;
    lineUp.manager->initWorkers();
    QVERIFY(lineUp.manager->startWorkers());
    QTRY_VERIFY(lineUp.ipc->isReady() && lineUp.bitdefender->isReady());
    QVERIFY(lineUp.manager->stopWorkers());
    QVERIFY(lineUp.ipc->thread()->isFinished());
    QVERIFY(lineUp.bitdefender->thread()->isFinished());
    // Deleting the manager here brings the "delete" entries into the comparison. Both worker
    // pointers dangle from now on, which is why the threads are checked above.
    lineUp.manager.reset();

    // Key order up, reverse key order down; each thread has ended before the next worker is stopped.
    const QStringList expected = {
        "init BITDEFENDER_PW", "init IPC_PW",           "start BITDEFENDER_PW", "start IPC_PW",
        "stop IPC_PW",         "finished IPC_PW",       "stop BITDEFENDER_PW",  "finished BITDEFENDER_PW",
        "delete IPC_PW",       "delete BITDEFENDER_PW",
    };
    QCOMPARE(journal.take(), expected);
}

void TstWorkerManager::findWorkerFromAWorkerThread_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected"); // key of the worker found, empty for none

    QTest::newRow("antivirus worker") << bitdefenderKey << bitdefenderKey;
    QTest::newRow("itself") << ipcKey << ipcKey;
    QTest::newRow("unknown") << "OTHER_PW"
                             << "";
    QTest::newRow("case differs") << "ipc_pw"
                                  << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TstWorkerManager::findWorkerFromAWorkerThread()
{
    QFETCH(QString, key);
    QFETCH(QString, expected);

    LineUp lineUp;
    lineUp.manager->initWorkers();
    QVERIFY(lineUp.manager->startWorkers());

    // Returns once the worker's thread has run lookUp(), so no wait for isReady() is needed: the
    // call stays queued until that thread serves events.
    QVERIFY(
        QMetaObject::invokeMethod(lineUp.ipc, "lookUp", Qt::BlockingQueuedConnection, Q_ARG(QString, key)));
    QCOMPARE(lineUp.ipc->lookUpThread.load(), lineUp.ipc->ownThread());
    // Turns the expected key into a pointer: an empty one means nullptr, as for "ipc_pw", which
    // must not match IPC_PW.
    BaseVeltrano *pExpected =
        expected.isEmpty() ? nullptr : (expected == ipcKey ? lineUp.ipc : lineUp.bitdefender);
    QCOMPARE(lineUp.ipc->lookedUp, pExpected);
    // The lookup changed nothing.
    QCOMPARE(lineUp.manager->findWorker(ipcKey), lineUp.ipc);
    QCOMPARE(lineUp.manager->findWorker(bitdefenderKey), lineUp.bitdefender);
}

void TstWorkerManager::broadcastHelloReachesRunningWorkers_data()
{
    QTest::addColumn<QString>("antivirusState");
    QTest::addColumn<QStringList>("greeted");

    QTest::newRow("both running") << "running" << QStringList{"hello BITDEFENDER_PW", "hello IPC_PW"};
    QTest::newRow("thread not started") << "initialised" << QStringList{"hello IPC_PW"};
    QTest::newRow("thread finished") << "finished" << QStringList{"hello IPC_PW"};
}

void TstWorkerManager::broadcastHelloReachesRunningWorkers()
{
    QFETCH(QString, antivirusState);
    QFETCH(QStringList, greeted);

    LineUp lineUp;
    lineUp.manager->initWorkers();
    // Started one by one instead of through startWorkers(), so that the antivirus worker can be
    // left initialised, running or finished.
    lineUp.ipc->start();
    if (antivirusState != QLatin1String("initialised")) {
        lineUp.bitdefender->start();
    }
    QTRY_VERIFY(lineUp.ipc->isReady());
    if (antivirusState == QLatin1String("finished")) {
        QTRY_VERIFY(lineUp.bitdefender->isReady());
        stopOne(lineUp.bitdefender);
    }
    // An unknown key is looked up just before the broadcast, so an entry left in the registry by
    // the lookup would be met there.
    QVERIFY(!lineUp.manager->findWorker(QStringLiteral("OTHER_PW")));
    journal.take();

    QVERIFY(lineUp.manager->broadcastHello());
    QStringList journaled = journal.take();
    // Sorted because the order of the greetings is not part of what is checked.
    journaled.sort();
    QCOMPARE(journaled, greeted);
    // The greeting runs directly on the calling thread.
    QCOMPARE(lineUp.ipc->helloThread.load(), QThread::currentThread());
}

void TstWorkerManager::startWorkersRefuses_data()
{
    QTest::addColumn<QString>("notInitialised"); // key left uninitialised, empty for none
    QTest::addColumn<QString>("alreadyStarted"); // key started beforehand, empty for none
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("started");

    QTest::newRow("all initialised") << ""
                                     << "" << true << QStringList{"start BITDEFENDER_PW", "start IPC_PW"};
    QTest::newRow("first not initialised") << bitdefenderKey << "" << false << QStringList{};
    // Workers start in key order and the first refusal ends the run: BITDEFENDER_PW is already
    // started when IPC_PW is refused, and it stays started.
    QTest::newRow("last not initialised") << ipcKey << "" << false << QStringList{"start BITDEFENDER_PW"};
    QTest::newRow("first already running") << "" << bitdefenderKey << false << QStringList{};
}

void TstWorkerManager::startWorkersRefuses()
{
    QFETCH(QString, notInitialised);
    QFETCH(QString, alreadyStarted);
    QFETCH(bool, result);
    QFETCH(QStringList, started);

    LineUp lineUp;
    for (RecordingWorker *pWorker : {lineUp.bitdefender, lineUp.ipc}) {
        // With an empty notInitialised, findWorker() returns null, which equals neither pointer,
        // so both workers are initialised.
        if (pWorker != lineUp.manager->findWorker(notInitialised)) {
            pWorker->init();
        }
    }
    if (!alreadyStarted.isEmpty()) {
        lineUp.manager->findWorker(alreadyStarted)->start();
    }
    // Also drops the "start" entry of the worker started beforehand; only what startWorkers() does
    // is compared.
    journal.take();

    QCOMPARE(lineUp.manager->startWorkers(), result);
    QCOMPARE(journal.take(), started);
    QCOMPARE(lineUp.ipc->ownThread()->isRunning(), started.contains("start IPC_PW"));
}

void TstWorkerManager::stopWorkersWithWorkersNeverStarted_data()
{
    QTest::addColumn<QString>("antivirusState");
    QTest::addColumn<QStringList>("stopped");

    // A worker still on the calling thread is stopped there; one whose thread never ran is skipped.
    QTest::newRow("not initialised") << "created"
                                     << QStringList{"stop IPC_PW", "finished IPC_PW",
                                                    "stop BITDEFENDER_PW elsewhere"};
    QTest::newRow("initialised, not started")
        << "initialised" << QStringList{"stop IPC_PW", "finished IPC_PW"};
}

void TstWorkerManager::stopWorkersWithWorkersNeverStarted()
{
    QFETCH(QString, antivirusState);
    QFETCH(QStringList, stopped);

    LineUp lineUp;
    lineUp.ipc->init();
    if (antivirusState == QLatin1String("initialised")) {
        lineUp.bitdefender->init();
    }
    lineUp.ipc->start();
    QTRY_VERIFY(lineUp.ipc->isReady());
    journal.take();

    // Has to report success although one worker's thread never ran.
    QVERIFY(lineUp.manager->stopWorkers());
    QCOMPARE(journal.take(), stopped);
    QVERIFY(lineUp.ipc->ownThread()->isFinished());

    // With no workers registered there is nothing to stop, and that counts as success.
    VeltranoWorkerManager empty;
    QVERIFY(empty.stopWorkers());
}

void TstWorkerManager::duplicateKeyCreatesNothing()
{
    LineUp lineUp;
    const int nBefore = nConstructed;

    // The same key with the same type gives back the existing worker; with another type, as in the
    // next two lines, it gives null instead of a wrongly cast pointer.
    QCOMPARE(lineUp.manager->addWorker<RecordingWorker>(ipcKey), lineUp.ipc);
    QCOMPARE(lineUp.manager->addWorker<OtherWorker>(ipcKey), static_cast<OtherWorker *>(nullptr));
    QCOMPARE(lineUp.manager->addWorker<OtherWorker>(bitdefenderKey), static_cast<OtherWorker *>(nullptr));
    QCOMPARE(int(nConstructed), nBefore);
    QCOMPARE(lineUp.manager->findWorker(ipcKey), lineUp.ipc);

    // Each registered worker is deleted once.
    journal.take();
    // No thread was started in this test, so the manager may go without stopWorkers().
    lineUp.manager.reset();
    QCOMPARE(journal.take(), (QStringList{"delete IPC_PW", "delete BITDEFENDER_PW"}));
}

QTEST_GUILESS_MAIN(TstWorkerManager)

#include "tst_workermanager.moc"
