#pragma once

#include "frames.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>
#include <QStringList>

#include <functional>

// The agent service's end of the link, held by the test: a real local server that takes the first
// connection as its peer and decodes every whole frame the peer sends. A later connection shows among the
// texts as "<second connection>", since the bridge must never connect twice.
class ServicePeer
{
public:
    ServicePeer();
    ~ServicePeer();
    ServicePeer(const ServicePeer &) = delete;
    ServicePeer &operator=(const ServicePeer &) = delete;

    // Serves a bridge whose temporary folder is tempDir (a null one: this process's own).
    bool listen(const QString &tempDir = QString());
    QString errorString() const { return server.errorString(); }
    // Stops taking connections; the peer stays.
    void stopListening() { server.close(); }

    // Who reads what the peer sends: this class, or the test itself through peer().
    enum class Reading { Collect, ByTest };
    // Waits for the peer.
    bool waitForPeer(int nTimeoutMs = 10000, Reading reading = Reading::Collect);
    // The peer's socket, null before it connects and after close().
    QLocalSocket *peer() const { return pPeer; }
    // Connections made so far, the peer's included.
    int connectionCount();

    // Everything the peer has sent so far, and the texts of its whole frames. isValid() is false once a
    // malformed frame has come.
    QByteArray bytes();
    QStringList texts();
    bool isValid() const { return reader.isValid(); }
    // Waits until at least n texts have come.
    bool waitForCount(int n, int nTimeoutMs = 10000);
    // Waits until the texts received so far satisfy done. Reads as soon as bytes arrive, so that a fast
    // writer is never held up by a reader that polls.
    bool waitUntil(const std::function<bool(const QStringList &)> &done, int nTimeoutMs = 10000);

    // Writes raw bytes, or one frame; true once all of them are handed to the system.
    bool write(const QByteArray &bytes);
    bool write(const QString &text);
    // Aborts the connection from this side; what has come so far stays readable.
    void close();

private:
    void takeConnections();
    void readPeer();

    QLocalServer server;
    QLocalSocket *pPeer = nullptr;
    int nConnections = 0;
    bool bCollecting = false;
    QByteArray received;
    FrameReader reader;
    QStringList receivedTexts;
};
