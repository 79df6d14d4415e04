#pragma once

#include "baseveltrano.h"
#include "droptally.h"
#include "inboundframes.h"
#include "outboundwriter.h"
#include "serverlink.h"

#include <QLocalSocket>
#include <QPointer>
#include <QString>

#include <utility>

class MessageObject;

// The IPC worker: holds the link to the agent service ("bitdefender_ipc"), reads at most one frame per
// heartbeat tick and hands each command to the worker named by its "dst", and writes the texts other
// workers queue to it. A frame is one QString in QDataStream version Qt_5_0.
//
// Both directions are bounded. What comes in takes the road of InboundFrames: a frame of more than
// MaxFrameBytes is skipped as its bytes arrive, and the socket buffers at most ReadBufferBytes, so a service
// that sends faster than the worker reads is slowed by the socket. What goes out takes the road of
// OutboundWriter: a bounded queue, written in batches and pieces, with every text either written whole or
// counted in a drop line. Commands that have come whole and are still unread when the link goes or the stop
// comes are counted in drop lines of their own. This worker writes the lines of both roads.
//
// The link is opened once, when the worker's thread starts, and never reopened. It is used only after the
// server has been identified and accepted by the trust rule.
class IpcProxy : public BaseVeltrano, private OutboundWriter::Trace
{
    Q_OBJECT

public:
    // Text bytes of the largest inbound frame that is read; a larger one is skipped.
    static constexpr quint32 MaxFrameBytes = InboundFrames::DefaultMaxFrameBytes;
    // Above the largest frame with its byte count, so that a frame that may be read always fits: one that a
    // full buffer holds in part, behind other frames, is completed once they are read.
    static constexpr qint64 ReadBufferBytes = qint64(MaxFrameBytes) + InboundFrames::ReadBufferSlackBytes;
    // Frame bytes of the envelopes waiting to be written, and of the socket's unsent bytes.
    static constexpr qint64 MaxQueuedBytes = OutboundWriter::DefaultMaxQueuedBytes;

    IpcProxy(int heartBeatInterval, QObject *parent);
    ~IpcProxy() override;

    // Thread-safe: queues a text to be written to the service on this worker's thread, as a queued call of
    // slot_SendToSvc would. False if it was dropped, and counted: the queue is full, or the worker is
    // stopping.
    bool queueToSvc(const QString &text);

    void init() override;

    // Closes the link and stops the worker. The socket is gone afterwards.
    virtual void closeLink();

    // Who may serve the link, ServerLink::defaultTrustRule unless replaced (a test refuses a server without
    // a second user account this way). Set it before the worker starts.
    void setTrustRule(ServerLink::TrustRule rule) { trustRule = std::move(rule); }

    // How long a write may wait for the service to take a frame, 30 s unless changed (a test shortens it).
    // Set it before the worker starts.
    void setWriteTimeout(int nMs) { writer.setWriteTimeout(nMs); }
    // The bound on what waits to be written, MaxQueuedBytes unless changed. Set it before the worker starts.
    void setMaxQueuedBytes(qint64 nBytes) { writer.setMaxQueuedBytes(nBytes); }
    // How long the stop goes on writing a frame the service is taking, and how long without progress, 1 s
    // and 200 ms unless changed (a test that must see a frame finished on a slow machine lengthens them).
    // Set them before the worker starts.
    void setStopLimits(int nFinishMs, int nStallMs) { writer.setStopLimits(nFinishMs, nStallMs); }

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

public:
    // An override of the base's slot, which its meta-object already lists: finishes or cuts off what is
    // being written, logs what was dropped, then the base's stop.
    void stop() override;

private slots:
    // Writes the queued texts in order, a batch at a time, and comes back for the rest.
    void slot_SendQueuedToSvc();

protected:
    // The link's socket on the worker's thread, for a subclass that observes it; null once released.
    QLocalSocket *socket() const { return pSocket.data(); }

    // Overrides of the base's slots; the base's meta-object already lists them.
    void timerEvent(QTimerEvent *event) override;
    void afterStart() override;

private:
    void postDrain();
    void linkUp();
    void releaseSocket();
    // Counts what the lost link held, and reads nothing more from it.
    void countHeldAtLinkLoss(bool bFetchDelivered);
    // Counts what the link held at the stop, and reads nothing more from it.
    void countHeldAtStop();
    // The inbound drop lines, logged as soon as they are counted.
    void reportUnreadCommands();
    // The drop lines: those that are due, or every count not yet logged.
    void reportDrops(bool bAll);

    // OutboundWriter::Trace
    void sending(const QString &text) override;
    void writeFailed() override;

    // A QPointer, since closeLink() hands the socket to deleteLater.
    QPointer<QLocalSocket> pSocket;
    QString qsServerName;

    // Commands received whole and never read: when the link was lost, and at the stop; and a frame that
    // had only partly come when the link was lost.
    DropTally unreadAtLinkLoss;
    DropTally unreadAtStop;
    DropTally partialAtLinkLoss;

    InboundFrames inbound;
    OutboundWriter writer;

    // This worker's thread only.
    ServerLink::TrustRule trustRule = &ServerLink::defaultTrustRule;
};
