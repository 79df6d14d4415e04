#include "workerlineup.h"

#include "bitdefenderproxy.h"
#include "ipcproxy.h"
#include "logoutput.h"
#include "shutdownwatchdog.h"
#include "veltranoconstants.h"

#include <QCoreApplication>
#include <QThread>

void bringUpWorkers(QCoreApplication *application)
{
    auto *manager = new VeltranoWorkerManager;
    ProcessContext::instance().workerManager = manager;

    QObject::connect(
        application, &QCoreApplication::aboutToQuit, application, [manager]() { shutDownWorkers(manager); },
        Qt::DirectConnection);

    const QString ipcKey = QString::fromLatin1(Veltrano::kIpcWorkerKey);
    const QString antivirusKey = QString::fromLatin1(Veltrano::kAntivirusWorkerKey);
    manager->addWorker<IpcProxy>(ipcKey);
    manager->findWorker(ipcKey)->setHeartBeatInterval(1000);
    manager->addWorker<BitDefenderProxy>(antivirusKey);
    manager->findWorker(antivirusKey)->setHeartBeatInterval(2000);

    // In key order: the antivirus worker loads the SDK before the IPC worker is set up.
    manager->initWorkers();
    QThread::usleep(300);
    manager->startWorkers();
}

void shutDownWorkers(VeltranoWorkerManager *manager, int nStopLimitMs)
{
    logStopBegins();
    ShutdownWatchdog watchdog(nStopLimitMs);
    manager->stopWorkers([&watchdog](const QString &qsKey, BaseVeltrano *pWorker) {
        // The worker's name is written on its own thread as it starts, so it is read only once the
        // worker says it is ready; before that the class name stands for it.
        const QString qsWorker =
            pWorker->isReady() ? pWorker->name() : QString::fromLatin1(pWorker->metaObject()->className());
        watchdog.watch(QStringLiteral("%1 (%2)").arg(qsKey, qsWorker));
    });
    watchdog.disarm();
    delete manager;
    if (ProcessContext::instance().workerManager == manager) {
        ProcessContext::instance().workerManager = nullptr;
    }
}
