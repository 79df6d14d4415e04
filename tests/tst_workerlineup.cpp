// The quit handler on a registry with two recording workers under the program's keys: the IPC worker is
// stopped and its thread has ended before the antivirus worker is told to stop; work already queued to the
// IPC worker runs before its stop; then the registry and the workers are gone. A quit asked for during the
// set-up of either worker, or right after the last one's, ends the start-up: no further worker is set up
// and none is started.
#include "baseveltrano.h"
#include "logfolders.h"
#include "logoutput.h"
#include "processcontext.h"
#include "quitsignals.h"
#include "shutdownwatchdog.h"
#include "testplatform.h"
#include "tracelines.h"
#include "workerlineup.h"
#include "workermanager.h"

#include <QDir>
#include <QMutex>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

QMutex journalMutex;
QStringList journal;

void record(const QString &entry)
{
    QMutexLocker locker(&journalMutex);
    journal << entry;
}

QStringList peekJournal()
{
    QMutexLocker locker(&journalMutex);
    return journal;
}

QStringList takeJournal()
{
    QMutexLocker locker(&journalMutex);
    const QStringList entries = journal;
    journal.clear();
    return entries;
}

} // namespace

class LineUpRecorder : public BaseVeltrano
{
    Q_OBJECT

public:
    LineUpRecorder(int nInterval, QObject *parent)
        : BaseVeltrano(QStringLiteral("RECORDER"), parent, nInterval)
    {}
    ~LineUpRecorder() override { record(QStringLiteral("delete ") + qsKey); }

    void setUp(const QString &key, LineUpRecorder *pPeer)
    {
        qsKey = key;
        pOther = pPeer;
    }
    QString key() const { return qsKey; }

    QSemaphore release;

public slots:
    // Seen from this worker's thread when the registry stops it: is the other worker's thread still running?
    void stop() override
    {
        const bool bOtherEnded = pOther->thread()->isFinished();
        record(QStringLiteral("stop %1, other thread %2").arg(qsKey, bOtherEnded ? "ended" : "running"));
        BaseVeltrano::stop();
    }
    // Keeps this worker's thread busy until the test lets it go, so that later calls queue up behind it.
    void slot_Busy()
    {
        record(QStringLiteral("busy ") + qsKey);
        release.acquire();
    }
    void slot_Send(const QString &text) { record(QStringLiteral("send ") + text); }

private:
    QString qsKey;
    LineUpRecorder *pOther = nullptr;
};

// Records its set-up, and asks this process to quit in the middle of it or right after it when told to.
class SetUpRecorder : public LineUpRecorder
{
    Q_OBJECT

public:
    using LineUpRecorder::LineUpRecorder;

    enum class Quit { No, DuringSetUp, RightAfterIt };
    Quit quit = Quit::No;

    void init() override
    {
        record(QStringLiteral("set up ") + key());
        if (quit == Quit::DuringSetUp) {
            askThisProcessToQuit();
        }
        LineUpRecorder::init();
        if (quit == Quit::RightAfterIt) {
            askThisProcessToQuit();
        }
    }
};

class TstWorkerLineUp : public QObject
{
    Q_OBJECT

private slots:
    void quitHandlerStopsIpcWorkerFirst();
    void stuckWorkerEndsTheProcess();
    void quitDuringTheSetUpEndsTheStartUp_data();
    void quitDuringTheSetUpEndsTheStartUp();
};

namespace {

const char *const kStuckChildVariable = "VELTRANO_LINEUP_STUCK_CHILD";
const int kChildStopLimitMs = 300;

// The child's side of stuckWorkerEndsTheProcess: the IPC worker is busy for good when the quit handler
// runs, so its stop never comes. Returns only if the watchdog failed to end the process.
int runStuckLineUp(int argc, char *argv[])
{
    initLogFilePath();
    qInstallMessageHandler(logMessageHandler);
    QCoreApplication application(argc, argv);
    auto *manager = new VeltranoWorkerManager;
    ProcessContext::instance().workerManager = manager;
    auto *ipc = manager->addWorker<LineUpRecorder>(QStringLiteral("IPC_PW"));
    auto *antivirus = manager->addWorker<LineUpRecorder>(QStringLiteral("BITDEFENDER_PW"));
    ipc->setUp(QStringLiteral("IPC_PW"), antivirus);
    antivirus->setUp(QStringLiteral("BITDEFENDER_PW"), ipc);
    manager->initWorkers();
    manager->startWorkers();
    while (!ipc->isReady()) {
        QThread::msleep(1);
    }
    QMetaObject::invokeMethod(ipc, "slot_Busy", Qt::QueuedConnection);
    ShutdownWatchdog watchdog(kChildStopLimitMs);
    shutDownWorkers(manager, watchdog);
    return 0;
}

const char *const kQuitChildVariable = "VELTRANO_LINEUP_QUIT_CHILD";
const char kReportPrefix[] = "LINEUP: ";

// The child's side of quitDuringTheSetUpEndsTheStartUp, with the process's own quit requests: quitAt is
// "none" or "<key> during" or "<key> after" (that worker's set-up). Reports on standard output what was set
// up and started.
int runQuitDuringSetUp(int argc, char *argv[], const QByteArray &quitAt)
{
    QCoreApplication application(argc, argv);
    ShutdownWatchdog watchdog;
    installQuitOnSignals(&application, &watchdog);
    auto *manager = new VeltranoWorkerManager;
    const QStringList keys = {QStringLiteral("BITDEFENDER_PW"), QStringLiteral("IPC_PW")};
    auto *antivirus = manager->addWorker<SetUpRecorder>(keys.at(0));
    auto *ipc = manager->addWorker<SetUpRecorder>(keys.at(1));
    antivirus->setUp(keys.at(0), ipc);
    ipc->setUp(keys.at(1), antivirus);
    const QList<QByteArray> words = quitAt.split(' ');
    if (auto *pQuitting =
            qobject_cast<SetUpRecorder *>(manager->findWorker(QString::fromLatin1(words.at(0))))) {
        pQuitting->quit =
            words.value(1) == "during" ? SetUpRecorder::Quit::DuringSetUp : SetUpRecorder::Quit::RightAfterIt;
    }

    const bool bStarted = setUpAndStartWorkers(manager, watchdog);
    QStringList report = takeJournal();
    for (const QString &key : keys) {
        // A worker never set up still lives on this thread.
        QThread *pThread = manager->findWorker(key)->thread();
        if (pThread != QThread::currentThread() && pThread->isRunning()) {
            report << QStringLiteral("started ") + key;
        }
    }
    report << (bStarted ? QStringLiteral("start-up completed") : QStringLiteral("start-up ended"));
    for (const QString &entry : report) {
        std::fprintf(stdout, "%s%s\n", kReportPrefix, qPrintable(entry));
    }
    std::fflush(stdout);
    manager->stopWorkers();
    delete manager;
    return 0;
}

} // namespace

void TstWorkerLineUp::quitDuringTheSetUpEndsTheStartUp_data()
{
    QTest::addColumn<QByteArray>("quitAt");
    QTest::addColumn<QStringList>("report");

    const QString antivirus = QStringLiteral("set up BITDEFENDER_PW");
    const QString ipc = QStringLiteral("set up IPC_PW");
    QTest::newRow("no quit") << QByteArray("none")
                             << QStringList{antivirus, ipc, QStringLiteral("started BITDEFENDER_PW"),
                                            QStringLiteral("started IPC_PW"),
                                            QStringLiteral("start-up completed")};
    QTest::newRow("during the antivirus worker's set-up")
        << QByteArray("BITDEFENDER_PW during") << QStringList{antivirus, QStringLiteral("start-up ended")};
    QTest::newRow("during the IPC worker's own set-up")
        << QByteArray("IPC_PW during") << QStringList{antivirus, ipc, QStringLiteral("start-up ended")};
    QTest::newRow("right after the last worker's set-up")
        << QByteArray("IPC_PW after") << QStringList{antivirus, ipc, QStringLiteral("start-up ended")};
}

// In a process of its own: the quit request is the process's own (a signal, a quit message), seen once.
void TstWorkerLineUp::quitDuringTheSetUpEndsTheStartUp()
{
    QFETCH(QByteArray, quitAt);
    QFETCH(QStringList, report);

    QTemporaryDir dataDir;
    QVERIFY(dataDir.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kQuitChildVariable), QString::fromLatin1(quitAt));
    setMachineDataFolder(environment, dataDir.path());
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(30000));
    const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
    QStringList reported;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String(kReportPrefix))) {
            reported << line.mid(int(qstrlen(kReportPrefix))).trimmed();
        }
    }
    QCOMPARE(reported, report);
}

// A worker that does not stop within the limit (here an endless tick) is named in the log, and the process
// ends at once with the watchdog's code, without waiting for it.
void TstWorkerLineUp::stuckWorkerEndsTheProcess()
{
    QTemporaryDir dataDir;
    QVERIFY(dataDir.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kStuckChildVariable), QStringLiteral("1"));
    const QString dataFolder = setMachineDataFolder(environment, dataDir.path());
    const QString logFolder = dataFolder + QStringLiteral("/QuorvaneAgent/logs");
    QVERIFY(makeLogFolders(dataFolder));

    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), ShutdownWatchdog::ExitCode);

    const QStringList logs = QDir(logFolder).entryList(QDir::Files);
    QCOMPARE(logs.size(), 1);
    QFile logFile(logFolder + QLatin1Char('/') + logs.first());
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLocal8Bit(logFile.readAll()).split(QLatin1Char('\n'));
    const QStringList messages =
        traceBodies(lines, QStringLiteral("ShutdownWatchdog::endTheProcess"), QtWarningMsg);
    QCOMPARE(messages.size(), 1);
    const QString named = QStringLiteral("WATCHDOG: WORKER NOT STOPPED WITHIN  %1  ms, ENDING THE PROCESS:  "
                                         "\"IPC_PW (LineUpRecorder__0x")
                              .arg(kChildStopLimitMs);
    QVERIFY2(messages.first().startsWith(named), qPrintable(messages.first()));
}

void TstWorkerLineUp::quitHandlerStopsIpcWorkerFirst()
{
    auto *manager = new VeltranoWorkerManager;
    ProcessContext::instance().workerManager = manager;
    auto *ipc = manager->addWorker<LineUpRecorder>(QStringLiteral("IPC_PW"));
    auto *antivirus = manager->addWorker<LineUpRecorder>(QStringLiteral("BITDEFENDER_PW"));
    ipc->setUp(QStringLiteral("IPC_PW"), antivirus);
    antivirus->setUp(QStringLiteral("BITDEFENDER_PW"), ipc);
    manager->initWorkers();
    QVERIFY(manager->startWorkers());
    QTRY_VERIFY(ipc->isReady() && antivirus->isReady());

    // A reply queued to the IPC worker while it is still busy with a tick: the stop waits behind it.
    QMetaObject::invokeMethod(ipc, "slot_Busy", Qt::QueuedConnection);
    QTRY_COMPARE(peekJournal(), QStringList{QStringLiteral("busy IPC_PW")});
    takeJournal();
    QMetaObject::invokeMethod(ipc, "slot_Send", Qt::QueuedConnection,
                              Q_ARG(QString, QStringLiteral("reply")));
    // The main thread blocks in the quit handler; the tick ends a little later from another thread.
    std::thread releaser([ipc]() {
        QThread::msleep(100);
        ipc->release.release();
    });
    ShutdownWatchdog watchdog;
    shutDownWorkers(manager, watchdog);
    releaser.join();

    const QStringList expected = {
        QStringLiteral("send reply"),
        QStringLiteral("stop IPC_PW, other thread running"),
        QStringLiteral("stop BITDEFENDER_PW, other thread ended"),
        QStringLiteral("delete IPC_PW"),
        QStringLiteral("delete BITDEFENDER_PW"),
    };
    QCOMPARE(takeJournal(), expected);
    QVERIFY(ProcessContext::instance().workerManager == nullptr);
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kStuckChildVariable)) {
        return runStuckLineUp(argc, argv);
    }
    if (qEnvironmentVariableIsSet(kQuitChildVariable)) {
        return runQuitDuringSetUp(argc, argv, qgetenv(kQuitChildVariable));
    }
    QCoreApplication application(argc, argv);
    TstWorkerLineUp test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_workerlineup.moc"
