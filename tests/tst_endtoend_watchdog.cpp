// The watchdog over the whole end of the real veltrano process: a quit request while an SDK call of the
// start-up or of the unloading never returns ends the process 30 s later with the watchdog's code and
// line; one during a slow start-up ends it in order once the call returns. The runs wait 30 s each, so
// they run side by side, all started at once.
#include "bridgerun.h"
#include "bridgetexts.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

const int kTimeoutMs = 30000;
// The watchdog's limit, and time for the rest.
const int kEndTimeoutMs = 30000 + 30000;

struct Case
{
    const char *name;
    const char *stall;     // VELTRANO_EPSDK_STALL
    const char *quitAfter; // the SDK trace line after which the quit is asked for
    bool bLinked;          // the start-up completes: the service is greeted first
    int nExitCode;
    const char *watchdogLine; // the end of the watchdog's line; null: none
    bool bOnWindows;          // the quit message reaches a main thread stuck in a call only after it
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
    {"UnregisterCallbacks never returns", "UnregisterCallbacks=-1", nullptr, true, 3,
     "NOT ENDED WITHIN  30000  ms OF THE QUIT REQUEST, ENDING THE PROCESS:  "
     "\"deleting the workers, unloading the SDK\"",
     true},
    {"UnregisterCallbacks takes 40 s", "UnregisterCallbacks=40000", nullptr, true, 3,
     "NOT ENDED WITHIN  30000  ms OF THE QUIT REQUEST, ENDING THE PROCESS:  "
     "\"deleting the workers, unloading the SDK\"",
     true},
    {"ReleaseInstance never returns", "ReleaseInstance=-1", nullptr, true, 3,
     "NOT ENDED WITHIN  30000  ms OF THE QUIT REQUEST, ENDING THE PROCESS:  "
     "\"deleting the workers, unloading the SDK\"",
     true},
    {"quit during a slow GetInstance", "GetInstance=3000", "GetInstance", false, 0, nullptr, true},
    {"quit during a slow RegisterCallbacks", "RegisterCallbacks=3000", "RegisterCallbacks", false, 0, nullptr,
     true},
};

bool traceHas(const BridgeRun &run, const char *prefix)
{
    for (const QByteArray &line : run.traceLines()) {
        if (line.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

} // namespace

class TstEndToEndWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void quitAtEveryPhaseEnds();
};

void TstEndToEndWatchdog::quitAtEveryPhaseEnds()
{
    std::vector<const Case *> cases;
    std::vector<std::unique_ptr<BridgeRun>> runs;
    for (const Case &c : kCases) {
#ifdef Q_OS_WIN
        if (!c.bOnWindows) {
            qInfo("skipped on Windows: %s (the quit message waits for the main thread)", c.name);
            continue;
        }
#endif
        auto run = std::make_unique<BridgeRun>();
        QVERIFY2(run->isValid(), qPrintable(run->error()));
        run->setEnvironmentVariable(QStringLiteral("VELTRANO_EPSDK_STALL"), QString::fromLatin1(c.stall));
        QVERIFY2(run->listen() && run->start(), qPrintable(run->error()));
        cases.push_back(&c);
        runs.push_back(std::move(run));
    }
    // Each is asked to quit inside the call it names, or once it serves.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        BridgeRun &run = *runs[i];
        const Case &c = *cases[i];
        if (c.bLinked) {
            QVERIFY2(run.waitForClient(kTimeoutMs) && run.waitForFrame(0, kGreeting, kTimeoutMs), c.name);
        } else {
            QVERIFY2(QTest::qWaitFor([&]() { return traceHas(run, c.quitAfter); }, kTimeoutMs), c.name);
        }
        QVERIFY2(run.askToQuit(), c.name);
    }
    QVERIFY(QTest::qWaitFor(
        [&]() {
            for (const auto &run : runs) {
                if (run->isRunning()) {
                    return false;
                }
            }
            return true;
        },
        kEndTimeoutMs));

    for (std::size_t i = 0; i < runs.size(); ++i) {
        BridgeRun &run = *runs[i];
        const Case &c = *cases[i];
        const QString why = QStringLiteral("%1: exit code %2, log:\n%3")
                                .arg(QLatin1String(c.name))
                                .arg(run.exitCode())
                                .arg(run.logLines().mid(run.logLines().size() - 8).join('\n'));
        QVERIFY2(run.exitCode() == c.nExitCode, qPrintable(why));
        const QStringList watchdogLines = run.logLines().filter(QStringLiteral("**  WATCHDOG: "));
        if (c.watchdogLine) {
            QVERIFY2(watchdogLines.size() == 1 &&
                         watchdogLines.first().endsWith(QLatin1String(c.watchdogLine)),
                     qPrintable(why));
        } else {
            QVERIFY2(watchdogLines.isEmpty(), qPrintable(why));
            // In order: the SDK released and freed, and the service never reached.
            const QByteArrayList trace = run.traceLines();
            QVERIFY2(trace.size() >= 3 &&
                         trace.mid(trace.size() - 3) ==
                             (QByteArrayList{"UnregisterCallbacks", "ReleaseInstance", "Unloaded"}),
                     qPrintable(why));
            QVERIFY2(run.frames().isEmpty(), qPrintable(why));
        }
    }
}

QTEST_GUILESS_MAIN(TstEndToEndWatchdog)

#include "tst_endtoend_watchdog.moc"
