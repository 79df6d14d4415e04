#pragma once

#include "baseveltrano.h"

#include <QByteArray>
#include <QDataStream>
#include <QLocalSocket>
#include <QPointer>
#include <QString>

class MessageObject;

// The IPC worker: holds the link to the agent service ("bitdefender_ipc"), reads at most one frame per
// heartbeat tick and hands each command to the worker named by its "dst", and writes the texts other
// workers queue to it. A frame is one QString in QDataStream version Qt_5_0.
//
// The link is opened once, when the worker's thread starts, and never reopened. It is used only after the
// server has been identified and accepted (ServerLink::isTrustedServer).
class IpcProxy : public BaseVeltrano
{
    Q_OBJECT

public:
    IpcProxy(int heartBeatInterval, QObject *parent);
    ~IpcProxy() override;

    void init() override;

    // Closes the link and stops the worker. The socket is gone afterwards.
    virtual void closeLink();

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
};
