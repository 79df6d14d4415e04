#pragma once

#include "baseveltrano.h"
#include "serverlink.h"

#include <QByteArray>
#include <QDataStream>
#include <QLocalSocket>
#include <QPointer>
#include <QString>

#include <utility>

class MessageObject;

// The IPC worker: holds the link to the agent service ("bitdefender_ipc"), reads at most one frame per
// heartbeat tick and hands each command to the worker named by its "dst", and writes the texts other
// workers queue to it. A frame is one QString in QDataStream version Qt_5_0.
//
// The link is opened once, when the worker's thread starts, and never reopened. It is used only after the
// server has been identified and accepted by the trust rule.
class IpcProxy : public BaseVeltrano
{
    Q_OBJECT

public:
    IpcProxy(int heartBeatInterval, QObject *parent);
    ~IpcProxy() override;

    void init() override;

    // Closes the link and stops the worker. The socket is gone afterwards.
    virtual void closeLink();

    // Who may serve the link, ServerLink::defaultTrustRule unless replaced (a test refuses a server without
    // a second user account this way). Set it before the worker starts.
    void setTrustRule(ServerLink::TrustRule rule) { trustRule = std::move(rule); }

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
    void writeFrame(const QByteArray &frame);

    // A QPointer, since closeLink() hands the socket to deleteLater.
    QPointer<QLocalSocket> pSocket;
    QDataStream inStream;
    QString qsServerName;
    ServerLink::TrustRule trustRule = &ServerLink::defaultTrustRule;
};
