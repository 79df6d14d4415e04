#include "workerlineup.h"

#include "bitdefenderproxy.h"
#include "ipcproxy.h"
#include "quitsignals.h"
#include "shutdownwatchdog.h"
#include "veltranoconstants.h"

#include <QCoreApplication>
#include <QThread>

#include <memory>

namespace {

// "<key> (<worker>)". The worker's name is written on its own thread as it starts, so it is read only
// once the worker says it is ready; before that the class name stands for it.
QString describe(const QString &qsKey, BaseVeltrano *pWorker)
{
    const QString qsWorker =
        pWorker->isReady() ? pWorker->name() : QString::fromLatin1(pWorker->metaObject()->className());
    return QStringLiteral("%1 (%2)").arg(qsKey, qsWorker);
}

} // namespace

void bringUpWorkers(QCoreApplication *application, ShutdownWatchdog &watchdog)
{
    auto *manager = new VeltranoWorkerManager;
    ProcessContext::instance().workerManager = manager;

    // Once, whoever emits aboutToQuit.
    auto bStopped = std::make_shared<bool>(false);
    QObject::connect(
        application, &QCoreApplication::aboutToQuit, application,
        [manager, &watchdog, bStopped]() {
            if (!*bStopped) {
                *bStopped = true;
                shutDownWorkers(manager, watchdog);
            }
        },
        Qt::DirectConnection);

    const QString ipcKey = QString::fromLatin1(Veltrano::kIpcWorkerKey);
    const QString antivirusKey = QString::fromLatin1(Veltrano::kAntivirusWorkerKey);
    manager->addWorker<IpcProxy>(ipcKey);
    manager->findWorker(ipcKey)->setHeartBeatInterval(1000);
    manager->addWorker<BitDefenderProxy>(antivirusKey);
    manager->findWorker(antivirusKey)->setHeartBeatInterval(2000);
    setUpAndStartWorkers(manager, watchdog);
}

bool setUpAndStartWorkers(VeltranoWorkerManager *manager, ShutdownWatchdog &watchdog)
{
    const auto quitSeen = [&watchdog]() {
        if (!quitWasRequested()) {
            return false;
        }
        watchdog.arm();
        return true;
    };
    // In key order: the antivirus worker loads the SDK before the IPC worker is set up.
    const bool bSetUp = manager->initWorkers([&](const QString &qsKey, BaseVeltrano *pWorker) {
        if (quitSeen()) {
            return false;
        }
        watchdog.setPhase(ShutdownWatchdog::Phase::StartingUp,
                          QStringLiteral("setting up ") + describe(qsKey, pWorker));
        return true;
    });
    // A quit during the last worker's set-up, or just after it, is seen here.
    if (!bSetUp || quitSeen()) {
        return false;
    }
    QThread::usleep(300);
    manager->startWorkers();
    return true;
}

void shutDownWorkers(VeltranoWorkerManager *manager, ShutdownWatchdog &watchdog)
{
    watchdog.arm();
    // The cause of the stop comes before the stop's own lines.
    noteQuitReachedTheEventLoop();
    watchdog.logQuitCause();
    manager->stopWorkers([&watchdog](const QString &qsKey, BaseVeltrano *pWorker) {
        watchdog.setPhase(ShutdownWatchdog::Phase::StoppingWorker, describe(qsKey, pWorker));
    });
    watchdog.setPhase(ShutdownWatchdog::Phase::Ending,
                      QStringLiteral("deleting the workers, unloading the SDK"));
    delete manager;
    if (ProcessContext::instance().workerManager == manager) {
        ProcessContext::instance().workerManager = nullptr;
    }
    watchdog.setPhase(ShutdownWatchdog::Phase::Ending, QStringLiteral("ending the application"));
    noteOrderlyStopEnded();
}
