// The bytes the service sends, through a real local socket into the IPC worker, read tick by tick as the
// worker reads them; whole commands go on to the antivirus worker's handler (no SDK loaded).
#include "bitdefenderproxy.h"
#include "fuzzservice.h"
#include "ipcproxy.h"
#include "processcontext.h"

#include <QCoreApplication>

#include <cstdint>

namespace {

class InboundIpcProxy : public IpcProxy
{
public:
    InboundIpcProxy() : IpcProxy(1000, nullptr) {}
    using IpcProxy::slot_ReadFromSvc;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzService service;
    static VeltranoWorkerManager *pManager = [] {
        auto *manager = new VeltranoWorkerManager;
        manager->addWorker<BitDefenderProxy>(QStringLiteral("BITDEFENDER_PW"));
        ProcessContext::instance().workerManager = manager;
        return manager;
    }();
    Q_UNUSED(pManager);

    InboundIpcProxy ipc;
    QLocalSocket *pPeer = service.accept(ipc);
    pPeer->write(reinterpret_cast<const char *>(data), qint64(size));
    pPeer->waitForBytesWritten(10000);
    // Every frame takes at least its four count bytes, and a tick reads at most one.
    for (size_t nTick = 0; nTick < size / 4 + 2; ++nTick) {
        QCoreApplication::processEvents();
        ipc.slot_ReadFromSvc();
    }
    delete pPeer;
    QCoreApplication::processEvents();
    return 0;
}
