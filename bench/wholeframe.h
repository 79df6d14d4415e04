#pragma once

#include <QLocalSocket>
#include <QtEndian>

// The text bytes of the frame at the head of what the socket has read, once all of them are there (a null
// text has none); -1 while the frame is incomplete. Frames are taken whole, so a large one is not re-read
// piecemeal.
inline qint64 wholeFrameBytes(QLocalSocket &socket)
{
    if (socket.bytesAvailable() < 4) {
        return -1;
    }
    const QByteArray head = socket.peek(4);
    const quint32 nCount = qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(head.constData()));
    const qint64 nBytes = nCount == 0xffffffffu ? 0 : qint64(nCount);
    return socket.bytesAvailable() < 4 + nBytes ? -1 : nBytes;
}
