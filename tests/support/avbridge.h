#pragma once

// The antivirus worker assembled as the line-up does it, against a real local server in the test that
// stands in for the agent service, with the registry stand-in pointing at an SDK folder.

#include "baseveltrano.h"
#include "bitdefenderproxy.h"
#include "bridgetexts.h"
#include "frames.h"
#include "ipcproxy.h"
#include "logcapture.h"
#include "processcontext.h"
#include "servicepeer.h"
#include "tracelines.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A folder of its own for one test: TMPDIR (the service's socket lies in it, so its path stays short),
// the registry stand-in's files and the stand-in SDK's trace file. The environment is restored on
// destruction.
class BridgeFolder
{
public:
    BridgeFolder();
    ~BridgeFolder();
    BridgeFolder(const BridgeFolder &) = delete;
    BridgeFolder &operator=(const BridgeFolder &) = delete;

    bool isValid() const { return folder.isValid(); }
    QString path() const { return folder.path(); }

    // Writes the SDK's key with its install location; a null one writes the key without the value.
    bool setInstallLocation(const QString &installLocation);
    // The stand-in SDK's lifecycle trace, one entry per line.
    QStringList sdkTrace() const;
    QString sdkTracePath() const;

private:
    QTemporaryDir folder;
    QString oldTempFolder;
};

// A worker under the IPC worker's key that is not an IpcProxy.
class ForeignWorker : public BaseVeltrano
{
public:
    ForeignWorker(int heartBeatInterval, QObject *parent)
        : BaseVeltrano(QStringLiteral("FOREIGN"), parent, heartBeatInterval)
    {}
};

class AvBridge
{
public:
    enum class Ipc { Real, None, Foreign };
    static const int kIpcHeartbeatMs = 20;

    explicit AvBridge(Ipc ipc = Ipc::Real);
    ~AvBridge();
    AvBridge(const AvBridge &) = delete;
    AvBridge &operator=(const AvBridge &) = delete;

    // Initialises (the SDK is loaded here) and starts the workers in key order.
    void start();
    // Stops the workers in reverse key order and deletes the registry with them.
    void shutdown();
    // Hands text to the antivirus worker's command handler as a frame read by the IPC worker does: on the
    // IPC worker's thread, returning once the handler has, with this thread's events running meanwhile.
    // Without a real IPC worker, on this thread.
    void command(const QString &text);
    // Returns once everything queued to the antivirus worker's thread so far has run there.
    void flushAntivirusThread();

    VeltranoWorkerManager *pManager = nullptr;
    IpcProxy *pIpc = nullptr;
    BitDefenderProxy *pAv = nullptr;
};
