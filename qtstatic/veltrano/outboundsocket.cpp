/*
 * Forwards calls through a QPointer, which turns null when the socket is deleted; writes then do
 * nothing and queries report no link and nothing unsent.
 */
#include "outboundsocket.h"

#include <QLocalSocket>
#include <QSignalBlocker>

LocalOutboundSocket::LocalOutboundSocket(QLocalSocket *pSocket) : pSocket(pSocket) {}

LocalOutboundSocket::~LocalOutboundSocket()
{
    // The socket can outlive this object, and the handler would then still be called.
    QObject::disconnect(takenConnection);
}

bool LocalOutboundSocket::isConnected() const
{
    return pSocket && pSocket->state() == QLocalSocket::ConnectedState;
}

qint64 LocalOutboundSocket::bytesToWrite() const
{
    return pSocket ? pSocket->bytesToWrite() : 0;
}

void LocalOutboundSocket::write(const QByteArray &bytes)
{
    if (pSocket) {
        pSocket->write(bytes);
    }
}

void LocalOutboundSocket::flush()
{
    if (pSocket) {
        pSocket->flush();
    }
}

bool LocalOutboundSocket::waitForBytesWritten(int nMs)
{
    return pSocket && pSocket->waitForBytesWritten(nMs);
}

void LocalOutboundSocket::abort()
{
    if (pSocket) {
        // abort() can emit disconnected() before it returns; blocked, it reaches no slot.
        const QSignalBlocker blocker(pSocket.data());
        pSocket->abort();
    }
}

void LocalOutboundSocket::setTakenHandler(std::function<void(qint64)> handler)
{
    // Otherwise the old handler would still run beside the new one.
    QObject::disconnect(takenConnection);
    if (pSocket) {
        takenConnection =
            QObject::connect(pSocket.data(), &QLocalSocket::bytesWritten, pSocket.data(), std::move(handler));
    }
}
