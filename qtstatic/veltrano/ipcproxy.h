#pragma once

#include "baseveltrano.h"
#include "serverlink.h"

#include <QByteArray>
#include <QDataStream>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QMutex>
#include <QPointer>
#include <QString>

#include <deque>
#include <utility>

class MessageObject;

// The IPC worker: holds the link to the agent service ("bitdefender_ipc"), reads at most one frame per
// heartbeat tick and hands each command to the worker named by its "dst", and writes the texts other
// workers queue to it. A frame is one QString in QDataStream version Qt_5_0.
//
// Both directions are bounded. An inbound frame of more than MaxFrameBytes is skipped as its bytes arrive,
// and the socket buffers at most ReadBufferBytes, so a service that sends faster than the worker reads is
// slowed by the socket. Envelopes queued for the service through queueToSvc hold at most MaxQueuedBytes
// (a larger single one is taken when nothing else waits); beyond that they are dropped and counted.
//
// Each text sent is logged first, then written. The texts queued during a burst are written in batches,
// many small frames in one write, and a large frame a piece at a time; the service gets the same bytes in
// the same order as from one write per frame.
//
// The link is opened once, when the worker's thread starts, and never reopened. It is used only after the
// server has been identified and accepted by the trust rule.
class IpcProxy : public BaseVeltrano
{
    Q_OBJECT

public:
    // Text bytes of the largest inbound frame that is read; a larger one is skipped.
    static constexpr quint32 MaxFrameBytes = 64 * 1024 * 1024;
    // Above the largest frame with its byte count, so that a frame that may be read always fits.
    static constexpr qint64 ReadBufferBytes = qint64(MaxFrameBytes) + 1024 * 1024;
    // Frame bytes of the envelopes waiting to be written, and of the socket's unsent bytes.
    static constexpr qint64 MaxQueuedBytes = 64 * 1024 * 1024;
    // Dropped envelopes are logged at most once per this interval.
    static constexpr int DropReportIntervalMs = 10000;

    IpcProxy(int heartBeatInterval, QObject *parent);
    ~IpcProxy() override;

    // Thread-safe: queues a text to be written to the service on this worker's thread, as a queued call of
    // slot_SendToSvc would. False if it was dropped: the queue is full, or the worker is stopping.
    bool queueToSvc(const QString &text);

    void init() override;

    // Closes the link and stops the worker. The socket is gone afterwards.
    virtual void closeLink();

    // Who may serve the link, ServerLink::defaultTrustRule unless replaced (a test refuses a server without
    // a second user account this way). Set it before the worker starts.
    void setTrustRule(ServerLink::TrustRule rule) { trustRule = std::move(rule); }

    // How long a write may wait for the service to take a frame, 30 s unless changed (a test shortens it).
    // Set it before the worker starts.
    void setWriteTimeout(int nMs) { nWriteTimeoutMs = nMs; }

protected slots:
    void slot_ReadFromSvc();
    void slot_OnError(QLocalSocket::LocalSocketError socketError);
    void slot_OnDisconnected();
    void slot_OnReadChannelFinished();
    void slot_OnChannelReadyRead(int channel);

public slots:
    void slot_SendHelloToMother();
    void slot_SendToSvc(QString text);
    // Borrows the object: it is serialised, written, and left to its caller. Direct calls only.
    void slot_SendToSvc(MessageObject *pMessageObject);
    void slot_ConnectToSvc();

private slots:
    // Writes the queued texts in order, a batch at a time, and comes back for the rest.
    void slot_SendQueuedToSvc();
    void slot_SkipOversizedFrame();

protected:
    // The link's socket on the worker's thread, for a subclass that observes it; null once released.
    QLocalSocket *socket() const { return pSocket.data(); }

    // Overrides of the base's slots; the base's meta-object already lists them.
    void timerEvent(QTimerEvent *event) override;
    void afterStart() override;

private:
    void linkUp();
    bool frameIncomplete() const;
    void releaseSocket();

    bool takeQueuedText(QString &text);
    enum class WriteOutcome { Written, Stopped, TimedOut, Lost };
    // The frame of a logged text: added to the batch, or written a piece at a time when it is large.
    void writeText(const QString &text);
    // Hands the batch to the socket and waits until everything unsent has left.
    void writeBatch();
    void writeInPieces(const QString &text);
    bool flushOrReport();
    WriteOutcome waitForUnsentAtMost(qint64 nMost, const QElapsedTimer &elapsed);
    bool startSkipIfOversized();
    void reportDroppedEnvelopes();

    // A QPointer, since closeLink() hands the socket to deleteLater.
    QPointer<QLocalSocket> pSocket;
    QDataStream inStream;
    QString qsServerName;

    // While a write waits in steps: the steps' time-outs are not reported.
    bool bQuietTimeouts = false;
    // Text bytes of an oversized inbound frame still to be skipped.
    quint64 nSkipBytes = 0;

    // Shared with the threads that queue envelopes. A drain is posted when the first text arrives and none
    // is pending; it counts the bytes of the texts it takes until they have been written.
    QMutex queueLock;
    std::deque<QString> queuedTexts;
    bool bDrainPosted = false;
    qint64 nQueuedBytes = 0;
    quint64 nDroppedEnvelopes = 0;

    // Frames logged and not yet handed to the socket: small ones go out together.
    QByteArray outBatch;

    // This worker's thread only.
    quint64 nDroppedReported = 0;
    QElapsedTimer lastDropReport;
    ServerLink::TrustRule trustRule = &ServerLink::defaultTrustRule;
    int nWriteTimeoutMs = 30000;
};
