// The watchdog over the whole end of the real veltrano process: a quit request while an SDK call of the
// start-up or of the unloading never returns ends the process 30 s later with the watchdog's code and
// line; the runs wait 30 s each, so they run side by side, all started at once. One during a slow
// start-up ends it in order once the call returns, and the service that listens is never connected to.
#include "bridgerun.h"
#include "bridgetexts.h"

#include "localclock.h"
#include "testplatform.h"

#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

#ifdef Q_OS_WIN
#include "windowsquit.h"
#endif
#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const int kTimeoutMs = 30000;
// The watchdog's limit, and time for the rest.
const int kEndTimeoutMs = 30000 + 30000;
const QString kConnectFailed = QStringLiteral("***** slot_InError: ");

const char kUnloadingLine[] = "NOT ENDED WITHIN  30000  ms OF THE QUIT REQUEST, ENDING THE PROCESS:  "
                              "\"deleting the workers, unloading the SDK\"";

struct Case
{
    const char *name;
    const char *stall;     // VELTRANO_EPSDK_STALL
    const char *quitAfter; // the SDK trace line after which the quit is asked for
    bool bServing;         // the start-up completes: asked to quit once the IPC worker runs
    int nExitCode;
    const char *watchdogLine; // the watchdog's message after "WATCHDOG: "; null: none
    bool bQuitMessage; // on Windows asked by the quit message, which a main thread stuck in a call sees only
                       // after it; otherwise by Ctrl+C, whose handler runs on a thread of its own
};

const Case kCases[] = {
    {"GetInstance never returns", "GetInstance=-1", "GetInstance", false, 3,
     "NOT ENDED WITHIN  30000  ms OF THE QUIT REQUEST, ENDING THE PROCESS:  "
     "\"setting up BITDEFENDER_PW (BitDefenderProxy)\"",
     false},
    {"RegisterCallbacks never returns", "RegisterCallbacks=-1", "RegisterCallbacks", false, 3,
     "NOT ENDED WITHIN  30000  ms OF THE QUIT REQUEST, ENDING THE PROCESS:  "
     "\"setting up BITDEFENDER_PW (BitDefenderProxy)\"",
     false},
    {"UnregisterCallbacks never returns", "UnregisterCallbacks=-1", nullptr, true, 3, kUnloadingLine, true},
    {"UnregisterCallbacks takes 40 s", "UnregisterCallbacks=40000", nullptr, true, 3, kUnloadingLine, true},
    {"ReleaseInstance never returns", "ReleaseInstance=-1", nullptr, true, 3, kUnloadingLine, true},
};

// The watchdog's line is a warning of its own function; the quit request's cause a debug line of its file.
const QString kWatchdogLocation = QStringLiteral("ShutdownWatchdog::endTheProcess");
const QString kQuitCauseLocation = traceLocation(QStringLiteral("qtstatic/veltrano/shutdownwatchdog"));

QStringList quitCauses(const QStringList &lines)
{
    return traceBodies(lines, kQuitCauseLocation, QtDebugMsg);
}

// The messages of the watchdog's lines on the run's standard output, which is each run's own: on Windows
// the runs share a log folder, and runs started within the same second share a log file.
QStringList watchdogMessages(const BridgeRun &run)
{
    return traceBodies(run.outputLines(), kWatchdogLocation, QtWarningMsg);
}

bool traceHas(const BridgeRun &run, const char *prefix)
{
    for (const QByteArray &line : run.traceLines()) {
        if (line.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

bool allEnded(const std::vector<std::unique_ptr<BridgeRun>> &runs)
{
    for (const auto &run : runs) {
        if (run->isRunning()) {
            return false;
        }
    }
    return true;
}

#ifdef Q_OS_UNIX
// The names the run's log file may get if it starts within the next 20 seconds.
QStringList comingLogFileNames(const BridgeRun &run)
{
    QStringList names;
    const qint64 nNow = QDateTime::currentMSecsSinceEpoch();
    for (int i = -1; i < 20; ++i) {
        names << run.logFolder() + QStringLiteral("Veltrano_") +
                     LocalClock::fileStamp(LocalClock::at(nNow + qint64(i) * 1000)) + QStringLiteral(".log");
    }
    return names;
}

// What waits for the log, made before the run starts (or once it serves: bWhileRunning).
struct LogTrap
{
    const char *name;
    std::function<bool(BridgeRun &run, std::vector<int> &readers)> make;
    bool bWhileRunning;
    bool bNeedsRoot;
};

bool makeFifos(const QStringList &paths, std::vector<int> *pReaders)
{
    for (const QString &path : paths) {
        const QByteArray name = QFile::encodeName(path);
        if (mkfifo(name.constData(), 0644) != 0) {
            return false;
        }
        if (pReaders) {
            const int fd = open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                return false;
            }
            pReaders->push_back(fd);
        }
    }
    return true;
}

const LogTrap kLogTraps[] = {
    {"log file names link to /dev/null",
     [](BridgeRun &run, std::vector<int> &) {
         for (const QString &path : comingLogFileNames(run)) {
             if (!QFile::link(QStringLiteral("/dev/null"), path)) {
                 return false;
             }
         }
         return true;
     },
     false, false},
    {"log file names are fifos without a reader",
     [](BridgeRun &run, std::vector<int> &) { return makeFifos(comingLogFileNames(run), nullptr); }, false,
     false},
    {"log file names are fifos with a reader",
     [](BridgeRun &run, std::vector<int> &readers) { return makeFifos(comingLogFileNames(run), &readers); },
     false, false},
    {"log file replaced by a fifo while running",
     [](BridgeRun &run, std::vector<int> &) {
         const QString path = run.logFilePath();
         return QFile::rename(path, path + QStringLiteral(".old")) && makeFifos(QStringList{path}, nullptr);
     },
     true, false},
    {"log folder read-only",
     [](BridgeRun &run, std::vector<int> &) {
         run.setMountSetUp(QStringLiteral("mount -t tmpfs -o ro tmpfs \"$1\""));
         return true;
     },
     false, true},
    {"log folder full",
     [](BridgeRun &run, std::vector<int> &) {
         run.setMountSetUp(QStringLiteral("mount -t tmpfs -o size=64k tmpfs \"$1\" && "
                                          "{ cat /dev/zero > \"$1/fill\" 2>/dev/null; true; }"));
         return true;
     },
     false, true},
};
#endif

} // namespace

class TstEndToEndWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void quitAtEveryPhaseEnds();
    void quitDuringStartUpEndsItUnserved_data();
    void quitDuringStartUpEndsItUnserved();
    void watchdogEndsWhateverTheLogIs();
    void quitCauseIsLogged_data();
    void quitCauseIsLogged();
    void secondQuitRequestEndsAtOnce_data();
    void secondQuitRequestEndsAtOnce();
};

void TstEndToEndWatchdog::quitAtEveryPhaseEnds()
{
    std::vector<const Case *> cases;
    std::vector<std::unique_ptr<BridgeRun>> runs;
    for (const Case &c : kCases) {
        auto run = std::make_unique<BridgeRun>();
        QVERIFY2(run->isValid(), qPrintable(run->error()));
        run->setEnvironmentVariable(QStringLiteral("VELTRANO_EPSDK_STALL"), QString::fromLatin1(c.stall));
        // No service: on Windows the runs would share one pipe name. The IPC worker's failed connect shows
        // that it runs.
        QVERIFY2(run->start(), qPrintable(run->error()));
        cases.push_back(&c);
        runs.push_back(std::move(run));
    }
    // Each is asked to quit inside the call it names, or once it serves.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        BridgeRun &run = *runs[i];
        const Case &c = *cases[i];
        if (c.bServing) {
            QVERIFY2(run.waitForOutput(kConnectFailed, kTimeoutMs), c.name);
        } else {
            QVERIFY2(QTest::qWaitFor([&]() { return traceHas(run, c.quitAfter); }, kTimeoutMs), c.name);
        }
#ifdef Q_OS_WIN
        if (!c.bQuitMessage) {
            QVERIFY2(sendConsoleEvent(run.processId(), ConsoleEvent::CtrlC), c.name);
            continue;
        }
#endif
        QVERIFY2(run.askToQuit(), c.name);
    }
    QVERIFY(QTest::qWaitFor([&]() { return allEnded(runs); }, kEndTimeoutMs));

    for (std::size_t i = 0; i < runs.size(); ++i) {
        BridgeRun &run = *runs[i];
        const Case &c = *cases[i];
        const QString why = QStringLiteral("%1: exit code %2, output:\n%3")
                                .arg(QLatin1String(c.name))
                                .arg(run.exitCode())
                                .arg(run.outputLines().mid(run.outputLines().size() - 8).join('\n'));
        QVERIFY2(run.exitCode() == c.nExitCode, qPrintable(why));
        QVERIFY2(watchdogMessages(run) ==
                     QStringList{QStringLiteral("WATCHDOG: ") + QLatin1String(c.watchdogLine)},
                 qPrintable(why));
    }
}

void TstEndToEndWatchdog::quitDuringStartUpEndsItUnserved_data()
{
    QTest::addColumn<QString>("stall");
    QTest::addColumn<QByteArray>("call"); // the SDK trace line after which the quit is asked for

    QTest::newRow("quit during a slow GetInstance") << "GetInstance=3000" << QByteArray("GetInstance");
    QTest::newRow("quit during a slow RegisterCallbacks")
        << "RegisterCallbacks=3000" << QByteArray("RegisterCallbacks");
}

// A quit asked for while the antivirus worker's set-up waits in the SDK ends the start-up once the call
// returns: the IPC worker is never started, so the service that listens is never connected to, and the
// process ends in order, without the watchdog. On Windows by the quit message, which the main thread sees
// once the call has returned. One run at a time: on Windows every service has the same pipe name.
void TstEndToEndWatchdog::quitDuringStartUpEndsItUnserved()
{
    QFETCH(QString, stall);
    QFETCH(QByteArray, call);

    BridgeRun run;
    QVERIFY2(run.isValid(), qPrintable(run.error()));
    run.setEnvironmentVariable(QStringLiteral("VELTRANO_EPSDK_STALL"), stall);
    QVERIFY2(run.listen() && run.start(), qPrintable(run.error()));
    QVERIFY2(QTest::qWaitFor([&]() { return traceHas(run, call.constData()); }, kTimeoutMs),
             run.traceLines().join('\n').constData());
    QVERIFY(run.askToQuit());
    QString why;
    QVERIFY2(run.waitForEnd(kTimeoutMs, why), qPrintable(why));

    const QString output = run.output();
    QVERIFY2(run.outputLines().filter(QStringLiteral("WATCHDOG: ")).isEmpty(), qPrintable(output));
    // In order: the SDK released and freed.
    const QByteArrayList trace = run.traceLines();
    QVERIFY2(trace.size() >= 3 && trace.mid(trace.size() - 3) ==
                                      (QByteArrayList{"UnregisterCallbacks", "ReleaseInstance", "Unloaded"}),
             trace.join('\n').constData());
    // The IPC worker never started: no start line, no connection, nothing sent.
    QVERIFY2(traceBodies(run.outputLines(), kIpcLocation, QtDebugMsg)
                 .filter(QStringLiteral("=== START ==="))
                 .isEmpty(),
             qPrintable(output));
    QCOMPARE(run.connectionCount(), 0);
    QVERIFY2(run.frames().isEmpty(), qPrintable(run.frames().join('\n')));
}

// With the SDK's unloading hung, the watchdog ends the process whatever stands at the log file's path; its
// line reaches standard output at least.
void TstEndToEndWatchdog::watchdogEndsWhateverTheLogIs()
{
#ifndef Q_OS_UNIX
    QSKIP("links, fifos and mount namespaces are the Linux side's");
#else
    std::vector<const LogTrap *> traps;
    std::vector<std::unique_ptr<BridgeRun>> runs;
    std::vector<int> readers;
    const auto closeReaders = qScopeGuard([&readers]() {
        for (const int fd : readers) {
            close(fd);
        }
    });
    for (const LogTrap &trap : kLogTraps) {
        if (trap.bNeedsRoot && !isSuperUser()) {
            qInfo("skipped, needs root for a mount namespace: %s", trap.name);
            continue;
        }
        auto run = std::make_unique<BridgeRun>();
        QVERIFY2(run->isValid(), qPrintable(run->error()));
        run->setEnvironmentVariable(QStringLiteral("VELTRANO_EPSDK_STALL"),
                                    QStringLiteral("UnregisterCallbacks=-1"));
        if (!trap.bWhileRunning) {
            QVERIFY2(trap.make(*run, readers), trap.name);
        }
        QVERIFY2(run->listen() && run->start(), qPrintable(run->error()));
        traps.push_back(&trap);
        runs.push_back(std::move(run));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        BridgeRun &run = *runs[i];
        const LogTrap &trap = *traps[i];
        QVERIFY2(run.waitForClient(kTimeoutMs) && run.waitForFrame(0, kGreeting, kTimeoutMs), trap.name);
        if (trap.bWhileRunning) {
            QVERIFY2(trap.make(run, readers), trap.name);
        }
        QVERIFY2(run.askToQuit(), trap.name);
    }
    QVERIFY(QTest::qWaitFor([&]() { return allEnded(runs); }, kEndTimeoutMs));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        BridgeRun &run = *runs[i];
        const QString why = QStringLiteral("%1: exit code %2, output:\n%3")
                                .arg(QLatin1String(traps[i]->name))
                                .arg(run.exitCode())
                                .arg(run.outputLines().mid(run.outputLines().size() - 8).join('\n'));
        QVERIFY2(run.exitCode() == 3, qPrintable(why));
        QVERIFY2(watchdogMessages(run) ==
                     QStringList{QStringLiteral("WATCHDOG: ") + QLatin1String(kUnloadingLine)},
                 qPrintable(why));
    }
#endif
}

void TstEndToEndWatchdog::quitCauseIsLogged_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("cause");
#ifdef Q_OS_UNIX
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
    QTest::newRow("SIGHUP") << int(SIGHUP) << QStringLiteral("SIGHUP");
#endif
}

// The signal that stops the bridge is named once in its log, before the stop's own lines.
void TstEndToEndWatchdog::quitCauseIsLogged()
{
#ifndef Q_OS_UNIX
    QSKIP("the Windows ways are in tst_endtoend_windowsquit");
#else
    QFETCH(int, signalNumber);
    QFETCH(QString, cause);
    BridgeRun run;
    QVERIFY2(run.isValid() && run.listen() && run.start() && run.waitForClient(kTimeoutMs) &&
                 run.waitForFrame(0, kGreeting, kTimeoutMs),
             qPrintable(run.error()));
    QCOMPARE(kill(pid_t(run.processId()), signalNumber), 0);
    QString why;
    QVERIFY2(run.waitForEnd(kTimeoutMs, why), qPrintable(why));
    const QStringList lines = run.logLines();
    QCOMPARE(quitCauses(lines), QStringList{QStringLiteral("QUIT REQUESTED: ") + cause});
    const int nCause = indexOfTrace(lines, kQuitCauseLocation, QStringLiteral("QUIT REQUESTED: ") + cause);
    const int nIpc = indexOfTrace(lines, kIpcLocation, QStringLiteral("DESTRUCTOR"));
    QVERIFY2(nCause >= 0 && nIpc > nCause, qPrintable(lines.join('\n')));
#endif
}

void TstEndToEndWatchdog::secondQuitRequestEndsAtOnce_data()
{
    QTest::addColumn<QString>("stall");
    QTest::addColumn<bool>("serving");    // the start-up completes: the first request comes once it serves
    QTest::addColumn<QByteArray>("call"); // the SDK trace line of the call that hangs
    QTest::addColumn<QString>("phase");
    QTest::newRow("stop hangs in UnregisterCallbacks")
        << "UnregisterCallbacks=-1" << true << QByteArray("UnregisterCallbacks")
        << "deleting the workers, unloading the SDK";
    QTest::newRow("start-up hangs in GetInstance") << "GetInstance=-1" << false << QByteArray("GetInstance")
                                                   << "setting up BITDEFENDER_PW (BitDefenderProxy)";
}

// A second request while the start-up or the stop hangs in the SDK ends the process at once, the way the
// watchdog does: its line naming the request, exit code 3, long before the watchdog's limit.
void TstEndToEndWatchdog::secondQuitRequestEndsAtOnce()
{
    QFETCH(QString, stall);
    QFETCH(bool, serving);
    QFETCH(QByteArray, call);
    QFETCH(QString, phase);
    BridgeRun run;
    QVERIFY2(run.isValid(), qPrintable(run.error()));
    run.setEnvironmentVariable(QStringLiteral("VELTRANO_EPSDK_STALL"), stall);
#ifdef Q_OS_WIN
    const auto ask = [&run]() { return sendConsoleEvent(run.processId(), ConsoleEvent::CtrlC); };
    const QString cause = QStringLiteral("Ctrl+C");
#else
    const auto ask = [&run]() { return run.askToQuit(); };
    const QString cause = QStringLiteral("SIGTERM");
#endif
    const auto inTheCall = [&]() { return traceHas(run, call.constData()); };
    if (serving) {
        QVERIFY2(run.listen() && run.start() && run.waitForClient(kTimeoutMs) &&
                     run.waitForFrame(0, kGreeting, kTimeoutMs),
                 qPrintable(run.error()));
        QVERIFY(ask());
        QVERIFY2(QTest::qWaitFor(inTheCall, kTimeoutMs), run.traceLines().join('\n').constData());
    } else {
        QVERIFY2(run.start(), qPrintable(run.error()));
        QVERIFY2(QTest::qWaitFor(inTheCall, kTimeoutMs), run.traceLines().join('\n').constData());
        QVERIFY(ask());
    }
    // The first request is taken (its line written) before the second comes.
    QVERIFY2(run.waitForOutput(QStringLiteral("QUIT REQUESTED: ") + cause, kTimeoutMs),
             qPrintable(run.output()));
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    QVERIFY(ask());
    QVERIFY(QTest::qWaitFor([&]() { return !run.isRunning(); }, kTimeoutMs));
    QVERIFY2(sinceSecond.elapsed() < 10000, qPrintable(QString::number(sinceSecond.elapsed())));
    const QString why = QStringLiteral("exit code %1, output:\n%2").arg(run.exitCode()).arg(run.output());
    QVERIFY2(run.exitCode() == 3, qPrintable(why));
    QVERIFY2(watchdogMessages(run) ==
                 QStringList{QStringLiteral("WATCHDOG: SECOND QUIT REQUEST (") + cause +
                             QStringLiteral("), ENDING THE PROCESS:  \"") + phase + QStringLiteral("\"")},
             qPrintable(why));
    QVERIFY2(quitCauses(run.outputLines()) == QStringList{QStringLiteral("QUIT REQUESTED: ") + cause},
             qPrintable(why));
}

QTEST_GUILESS_MAIN(TstEndToEndWatchdog)

#include "tst_endtoend_watchdog.moc"
