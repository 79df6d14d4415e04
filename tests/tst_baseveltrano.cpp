/*
 * Exercises the BaseVeltrano worker base class through small subclasses: its identity string, its
 * thread's start and stop, the heartbeat timer, the shortened class name and the exact layout of
 * its meta-object. A test that runs a worker builds it on the test thread, calls init() to move it
 * to its own thread, then start(), and polls isReady() before looking further. From then on the
 * worker belongs to the other thread, so stop is sent as a blocking queued call and the probe's
 * own counters are atomic. Workers are held in WorkerPtr, whose deleter ends a running thread
 * before the object goes.
 */
#include "baseveltrano.h"

#include <QMetaMethod>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>

// Test workers: one whose class name contains "Worker" once, one with it twice, one without.
class PollWorkerProbe : public BaseVeltrano
{
    Q_OBJECT

public:
    explicit PollWorkerProbe(int nInterval, QObject *parent = nullptr)
        : BaseVeltrano(QStringLiteral("PROBE"), parent, nInterval)
    {}

    int interval() const { return heartBeatInterval; }
    QThread *ownThread() const { return workerThread; }

    // Written on the worker's thread and polled from the test's, hence atomic.
    std::atomic<int> ticks{0};
    std::atomic<QThread *> afterStartThread{nullptr};

protected:
    void timerEvent(QTimerEvent *event) override
    {
        // The base's timerEvent() is not called, so counting is all that a tick does in this
        // probe.
        Q_UNUSED(event);
        ++ticks;
    }

    void afterStart() override
    {
        // Recorded before the base's afterStart() runs, so the value is in place before anything
        // the base does there can be seen by the test.
        afterStartThread = QThread::currentThread();
        BaseVeltrano::afterStart();
    }
};

class WorkerPoolWorker : public BaseVeltrano
{
    Q_OBJECT

public:
    WorkerPoolWorker() : BaseVeltrano(QStringLiteral("POOL"), nullptr, 0) {}
};

class PlainProbe : public BaseVeltrano
{
    Q_OBJECT

public:
    PlainProbe() : BaseVeltrano(QStringLiteral("PLAIN"), nullptr, 0) {}
};

namespace {

// Stops a worker whose thread still runs (as the registry would) before deleting it, so that a failing test
// never destroys a running thread.
struct StopAndDelete
{
    void operator()(BaseVeltrano *pWorker) const
    {
        QThread *pThread = pWorker->thread();
        // Until init() moves it, a worker belongs to the test thread, where a blocking queued call
        // would deadlock. A thread that is not running has no event loop to answer such a call
        // either. Both cases go straight to the delete.
        if (pThread != QThread::currentThread() && pThread->isRunning()) {
            QMetaObject::invokeMethod(pWorker, "stop", Qt::BlockingQueuedConnection);
            // The blocking call returns once stop() has run, which can be before the thread has
            // ended, so the delete waits for the end without a time limit.
            pThread->wait(ULONG_MAX);
        }
        delete pWorker;
    }
};

template <typename T> using WorkerPtr = std::unique_ptr<T, StopAndDelete>;

using WorkerFactory = std::function<BaseVeltrano *()>;

QString hexAddress(const void *address)
{
    // Pads to 16 lower-case hex digits, the form the identity pattern captures: 0x7ffe12 gives
    // "00000000007ffe12".
    return QStringLiteral("%1").arg(quintptr(address), 16, 16, QLatin1Char('0'));
}

void startAndWait(BaseVeltrano *pWorker)
{
    // init() must come first, since it gives the worker its thread. Readiness is reached over
    // there, so it is polled here.
    pWorker->init();
    pWorker->start();
    QTRY_VERIFY(pWorker->isReady());
}

} // namespace

// Lets the factory type travel through addColumn and QFETCH. The macro specializes a Qt template,
// so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(WorkerFactory)

class TstBaseVeltrano : public QObject
{
    Q_OBJECT

private slots:
    void identityBeforeAndAfterStart();
    void heartbeat_data();
    void heartbeat();
    void shortClassName_data();
    void shortClassName();
    void metaObjectMethods();
    void stopEndsTheThread();
};

void TstBaseVeltrano::identityBeforeAndAfterStart()
{
    // The groups are the class name, the object's address and the address of its thread.
    const QRegularExpression identity(QStringLiteral("^(\\w+)__0x([0-9a-f]{16})__TH:0x([0-9a-f]{16})$"));
    WorkerPtr<PollWorkerProbe> worker(new PollWorkerProbe(0));

    QRegularExpressionMatch match = identity.match(worker->name());
    QVERIFY2(match.hasMatch(), qPrintable(worker->name()));
    // Before start the name carries the base's class and the creating thread, although the object
    // is a PollWorkerProbe. After start it carries the subclass and the worker's thread, so a name
    // read earlier must not be reused.
    QCOMPARE(match.captured(1), QStringLiteral("BaseVeltrano"));
    QCOMPARE(match.captured(2), hexAddress(worker.get()));
    QCOMPARE(match.captured(3), hexAddress(QThread::currentThread()));
    QCOMPARE(worker->logIdentity(), QStringLiteral("PROBE"));
    QCOMPARE(worker->ownThread()->property("logIdentity").toString(), QStringLiteral("PROBE"));
    QVERIFY(!worker->isReady());

    worker->init();
    // init() only moves the object; the thread stays idle until start().
    QCOMPARE(worker->thread(), worker->ownThread());
    QVERIFY(worker->thread() != QThread::currentThread());
    QVERIFY(!worker->ownThread()->isRunning());

    worker->start();
    QTRY_VERIFY(worker->isReady());
    QCOMPARE(worker->afterStartThread.load(), worker->thread());
    match = identity.match(worker->name());
    QVERIFY2(match.hasMatch(), qPrintable(worker->name()));
    QCOMPARE(match.captured(1), QStringLiteral("PollWorkerProbe"));
    QCOMPARE(match.captured(2), hexAddress(worker.get()));
    QCOMPARE(match.captured(3), hexAddress(worker->thread()));
    QCOMPARE(worker->logIdentity(), QStringLiteral("PROBE"));
}

void TstBaseVeltrano::heartbeat_data()
{
    QTest::addColumn<int>("constructed");
    QTest::addColumn<bool>("setBeforeStart");
    // Read only in rows where setBeforeStart is true; the 0u elsewhere is a filler.
    QTest::addColumn<uint>("setTo");
    QTest::addColumn<bool>("timerExpected");

    QTest::newRow("positive") << 10 << false << 0u << true;
    QTest::newRow("set before start") << 5000 << true << 10u << true;
    QTest::newRow("zero") << 0 << false << 0u << false;
    QTest::newRow("negative") << -5 << false << 0u << false;
    // 3000000000 is above the int maximum of 2147483647 and would wrap to -1294967296 as a 32-bit
    // int. No timer is expected, although the constructor's 10 alone would have started one.
    QTest::newRow("set above int range") << 10 << true << 3000000000u << false;
}

void TstBaseVeltrano::heartbeat()
{
    QFETCH(int, constructed);
    QFETCH(bool, setBeforeStart);
    QFETCH(uint, setTo);
    QFETCH(bool, timerExpected);

    WorkerPtr<PollWorkerProbe> worker(new PollWorkerProbe(constructed));
    if (setBeforeStart) {
        worker->setHeartBeatInterval(setTo);
    }
    const int nInterval = worker->interval();
    startAndWait(worker.get());

    QCOMPARE(worker->isTimerStarted(), timerExpected);
    const QString info = worker->info();
    QCOMPARE(info, QStringLiteral("Worker: %1, started: %2").arg(worker->name()).arg(timerExpected ? 1 : 0));
    if (!timerExpected) {
        return;
    }

    // Ticks arrive at the short period: the long one would not give three within the wait.
    QTRY_VERIFY(worker->ticks >= 3);

    // Once the heartbeat runs, the period can no longer change.
    worker->setHeartBeatInterval(3000);
    QCOMPARE(worker->interval(), nInterval);
    // Three more ticks after this snapshot show that the old period still holds: at 3000 ms they
    // would take about 9 seconds, longer than the default 5-second wait.
    const int nTicks = worker->ticks;
    QTRY_VERIFY(worker->ticks >= nTicks + 3);

    // Stopping kills the timer, but its id stays set, so the worker still reports a started heartbeat.
    QVERIFY(QMetaObject::invokeMethod(worker.get(), "stop", Qt::BlockingQueuedConnection));
    QTRY_VERIFY(worker->ownThread()->isFinished());
    // The thread has finished by now, so these direct calls cannot race with it.
    QVERIFY(worker->isTimerStarted());
    QVERIFY(worker->info().endsWith(QStringLiteral("started: 1")));
}

void TstBaseVeltrano::shortClassName_data()
{
    QTest::addColumn<WorkerFactory>("create");
    QTest::addColumn<QString>("expected");

    // Rows carry factories rather than workers, so a worker is created only inside the test that
    // runs the row, and its WorkerPtr owns it.
    QTest::newRow("one occurrence") << WorkerFactory([]() -> BaseVeltrano * {
        return new PollWorkerProbe(0);
    }) << "PollProbe";
    QTest::newRow("every occurrence")
        << WorkerFactory([]() -> BaseVeltrano * { return new WorkerPoolWorker; }) << "Pool";
    QTest::newRow("none") << WorkerFactory([]() -> BaseVeltrano * { return new PlainProbe; }) << "PlainProbe";
}

void TstBaseVeltrano::shortClassName()
{
    QFETCH(WorkerFactory, create);
    QFETCH(QString, expected);

    WorkerPtr<BaseVeltrano> worker(create());
    QCOMPARE(worker->shortClassName(), expected);
}

void TstBaseVeltrano::metaObjectMethods()
{
    const QMetaObject &meta = BaseVeltrano::staticMetaObject;
    QStringList methods;
    // Starting at methodOffset() leaves out what QObject contributes, and indexes are printed
    // relative to it. moc lists signals before slots, each in declaration order, so reordering
    // declarations changes this list too.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QString kind;
        if (method.methodType() == QMetaMethod::Signal) {
            kind = QStringLiteral("signal");
        } else if (method.methodType() == QMetaMethod::Slot) {
            kind = method.access() == QMetaMethod::Public      ? QStringLiteral("public slot")
                   : method.access() == QMetaMethod::Protected ? QStringLiteral("protected slot")
                                                               : QStringLiteral("private slot");
        } else {
            kind = QStringLiteral("method");
        }
        const QString returnType = QString::fromLatin1(method.typeName());
        // The index fills %1 first; the three texts then go in together, so a percent sign in one
        // is not taken for a placeholder. Index 5 gives "5 public slot: bool isTimerStarted()",
        // while a void return type is left out.
        methods << QStringLiteral("%1 %2: %3%4")
                       .arg(i - meta.methodOffset())
                       .arg(kind,
                            returnType == QLatin1String("void") ? QString() : returnType + QLatin1Char(' '),
                            QString::fromLatin1(method.methodSignature()));
    }

    // Slots invoked by name, such as "stop", are looked up at run time, so a renamed slot would
    // still compile at those calls. This list makes such a change show.
    const QStringList expected = {
        "0 signal: readyToStart()",
        "1 signal: threadize()",
        "2 public slot: start()",
        "3 public slot: stop()",
        "4 public slot: stopTimer()",
        "5 public slot: bool isTimerStarted()",
        "6 public slot: QString info()",
        "7 public slot: QString name()",
        "8 public slot: QString shortClassName()",
        "9 public slot: bool isReady()",
        "10 public slot: QString logIdentity()",
        "11 public slot: init()",
        "12 public slot: getIncomingMessage(QString)",
        "13 public slot: sendHelloToMother()",
        "14 public slot: setHeartBeatInterval(uint)",
        "15 protected slot: timerEvent(QTimerEvent*)",
        "16 protected slot: afterStart()",
    };
    QCOMPARE(methods, expected);
}

void TstBaseVeltrano::stopEndsTheThread()
{
    // A worker that never started: stop only kills the (absent) timer.
    WorkerPtr<PollWorkerProbe> idle(new PollWorkerProbe(10));
    // Called directly because, without init(), the worker still belongs to the test thread.
    idle->stop();
    QVERIFY(!idle->ownThread()->isRunning());
    QVERIFY(!idle->isTimerStarted());

    WorkerPtr<PollWorkerProbe> worker(new PollWorkerProbe(10));
    startAndWait(worker.get());
    QThread *pThread = worker->thread();
    QVERIFY(pThread->isRunning());

    // Invoked by name, as the registry does at shutdown.
    QVERIFY(QMetaObject::invokeMethod(worker.get(), "stop", Qt::BlockingQueuedConnection));
    QTRY_VERIFY(pThread->isFinished());
}

// Supplies a QCoreApplication, enough for timers and queued calls without a GUI. The moc include
// below is needed because the Q_OBJECT classes are declared in a source file.
QTEST_GUILESS_MAIN(TstBaseVeltrano)

#include "tst_baseveltrano.moc"
