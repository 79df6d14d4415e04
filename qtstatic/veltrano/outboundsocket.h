#pragma once

#include <QByteArray>
#include <QMetaObject>
#include <QPointer>
#include <QtGlobal>

#include <functional>

class QLocalSocket;

// What OutboundWriter needs of the socket it writes to, so that a test can stand in for the system's side
// of the link and decide how much of what was written it has taken.
class OutboundSocket
{
public:
    virtual ~OutboundSocket() = default;

    virtual bool isConnected() const = 0;
    // Bytes handed to the socket that the system has not taken yet.
    virtual qint64 bytesToWrite() const = 0;
    virtual void write(const QByteArray &bytes) = 0;
    virtual void flush() = 0;
    // Waits at most nMs for the system to take bytes; false if it took none.
    virtual bool waitForBytesWritten(int nMs) = 0;
    // Closes the link at once; no disconnection is reported for it.
    virtual void abort() = 0;
    // Called on the writer's thread with each count of bytes the system takes.
    virtual void setTakenHandler(std::function<void(qint64)> handler) = 0;
};

// The link's QLocalSocket. It may be deleted while attached; it is then a link that is not open.
class LocalOutboundSocket : public OutboundSocket
{
public:
    explicit LocalOutboundSocket(QLocalSocket *pSocket);
    ~LocalOutboundSocket() override;
    LocalOutboundSocket(const LocalOutboundSocket &) = delete;
    LocalOutboundSocket &operator=(const LocalOutboundSocket &) = delete;

    bool isConnected() const override;
    qint64 bytesToWrite() const override;
    void write(const QByteArray &bytes) override;
    void flush() override;
    bool waitForBytesWritten(int nMs) override;
    void abort() override;
    void setTakenHandler(std::function<void(qint64)> handler) override;

private:
    QPointer<QLocalSocket> pSocket;
    QMetaObject::Connection takenConnection;
};
