#include "avbridge.h"

#include "registrystandin.h"
#include "testplatform.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QThread>

BridgeFolder::BridgeFolder() : folder(folderTemplate(QStringLiteral("vav")))
{
    // Saved before the validity check, because the destructor puts it back even when no folder
    // could be made.
    oldTempFolder = QDir::tempPath();
    if (!folder.isValid()) {
        return;
    }
    setTempFolder(path());
    QDir(path()).mkdir(QStringLiteral("reg"));
    qputenv("VELTRANO_REGISTRY_DIR", QFile::encodeName(path() + QStringLiteral("/reg")));
    qputenv("VELTRANO_EPSDK_TRACE", QFile::encodeName(sdkTracePath()));
}

BridgeFolder::~BridgeFolder()
{
    qunsetenv("VELTRANO_EPSDK_TRACE");
    qunsetenv("VELTRANO_REGISTRY_DIR");
    setTempFolder(oldTempFolder);
}

bool BridgeFolder::setInstallLocation(const QString &installLocation)
{
    return writeSdkRegistry(path() + QStringLiteral("/reg"), installLocation);
}

QString BridgeFolder::sdkTracePath() const
{
    return path() + QStringLiteral("/sdk-trace.txt");
}

QStringList BridgeFolder::sdkTrace() const
{
    QFile file(sdkTracePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringList();
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Drops the empty piece after the last newline: "a\nb\n" splits into three parts and comes
    // back as two.
    lines.removeAll(QString());
    return lines;
}

AvBridge::AvBridge(Ipc ipc)
{
    pManager = new VeltranoWorkerManager;
    // This pointer is shared by the whole process, so a second AvBridge alive at the same time
    // would replace the first one's manager.
    ProcessContext::instance().workerManager = pManager;
    if (ipc == Ipc::Real) {
        pIpc = pManager->addWorker<IpcProxy>(kIpcKey);
        pIpc->setHeartBeatInterval(kIpcHeartbeatMs);
    } else if (ipc == Ipc::Foreign) {
        // pIpc stays null here, so command() calls the handler directly, as it does with
        // Ipc::None.
        pManager->addWorker<ForeignWorker>(kIpcKey)->setHeartBeatInterval(0);
    }
    pAv = pManager->addWorker<BitDefenderProxy>(kAvKey);
}

AvBridge::~AvBridge()
{
    shutdown();
}

void AvBridge::start()
{
    pManager->initWorkers();
    pManager->startWorkers();
}

void AvBridge::shutdown()
{
    // The destructor gets here again after an explicit shutdown().
    if (!pManager) {
        return;
    }
    pManager->stopWorkers();
    delete pManager;
    pManager = nullptr;
    pIpc = nullptr;
    pAv = nullptr;
    ProcessContext::instance().workerManager = nullptr;
}

void AvBridge::command(const QString &text)
{
    BitDefenderProxy *pWorker = pAv;
    if (!pIpc) {
        pWorker->getIncomingMessage(text);
        return;
    }
    // Waited for with this thread's events running, not with a blocking call: the service end may be read
    // on this thread, and the IPC worker may be writing to it first, which on a Windows pipe waits until
    // the reader has taken the bytes.
    QEventLoop loop;
    QMetaObject::invokeMethod(
        pIpc,
        [pWorker, text, &loop]() {
            pWorker->getIncomingMessage(text);
            // Queued to the loop's own thread, so a handler that finishes before exec() begins
            // still ends the loop; a direct quit() at that moment would be lost.
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    loop.exec();
}

void AvBridge::flushAntivirusThread()
{
    // Events posted earlier run first, so the empty call returns after them. The worker's thread
    // must be running and must not be the caller's, or this waits forever.
    QMetaObject::invokeMethod(
        pAv, []() {}, Qt::BlockingQueuedConnection);
}
