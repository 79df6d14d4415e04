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

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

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

    bool isValid() const { return !qsPath.isEmpty(); }
    QString path() const { return qsPath; }

    // Writes the SDK's key with "InstallLocation" set to folder; a null folder writes the key without it.
    bool setInstallLocation(const QString &folder);
    // The stand-in SDK's lifecycle trace, one entry per line.
    QStringList sdkTrace() const;
    QString sdkTracePath() const;

private:
    QString qsPath;
    QByteArray oldTmpDir;
};

// The agent service's end of the link: takes the one connection and decodes every whole frame it gets.
class ServicePeer
{
public:
    bool listen();
    QString errorString() const { return server.errorString(); }
    bool waitForPeer();
    // Texts of the frames received so far; false from isValid() once a malformed frame has come.
    QStringList texts();
    bool isValid() const { return bValid; }
    // Waits until at least n texts have come.
    bool waitForCount(int n, int nTimeoutMs = 10000);
    // Waits until the texts received so far satisfy done. Reads as soon as bytes arrive, so that a fast
    // writer is never held up by a reader that polls.
    bool waitUntil(const std::function<bool(const QStringList &)> &done, int nTimeoutMs = 10000);
    void write(const QString &text);
    // Closes the connection; what has come so far stays readable through texts().
    void close();

private:
    void readFrames();

    QLocalServer server;
    QLocalSocket *pPeer = nullptr;
    QByteArray pending;
    QStringList received;
    bool bValid = true;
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
    // IPC worker's thread, returning once the handler has. Without a real IPC worker, on this thread.
    void command(const QString &text);
    // Returns once everything queued to the antivirus worker's thread so far has run there.
    void flushAntivirusThread();

    VeltranoWorkerManager *pManager = nullptr;
    IpcProxy *pIpc = nullptr;
    BitDefenderProxy *pAv = nullptr;
};

// A trace line split into its level, location and message parts (the text after "**").
struct TraceLine
{
    QtMsgType type;
    QString location;
    QString body;
};

// Every captured message in order; a message that is not a trace line gets an empty location.
QList<TraceLine> traceLines(const LogCapture &log);
// The bodies of the trace lines of one location and level, in order.
QStringList traceBodies(const LogCapture &log, const QString &location, QtMsgType type);
// Captured messages that are not trace lines (Qt's own warnings, for instance).
QStringList foreignLines(const LogCapture &log);
// A QString part as a trace line writes it: quoted and escaped by QDebug.
QString quoted(const QString &text);
